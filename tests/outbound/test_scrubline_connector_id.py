"""The run-scoped connector id, its log filter, the root-logger installer and the log helpers."""

from __future__ import annotations

import asyncio
import contextvars
import io
import logging
import re
import threading

import httpx
import pytest

from tolvane_runtime import scrubline as sl

MASK = "***REDACTED***"


@pytest.fixture
def bound():
    """Binds a connector id for the test and undoes it afterwards."""
    tokens = []

    def bind(value):
        tokens.append(sl.set_log_connector_id(value))
        return tokens[-1]

    yield bind
    for token in reversed(tokens):
        sl.reset_log_connector_id(token)


class Capture(logging.Handler):
    """Keeps every record and its formatted text."""

    def __init__(self, fmt="%(message)s"):
        super().__init__()
        self.setFormatter(logging.Formatter(fmt))
        self.records: list[logging.LogRecord] = []
        self.lines: list[str] = []

    def emit(self, record):
        self.records.append(record)
        self.lines.append(self.format(record))


@pytest.fixture
def root():
    """The real root logger, its filters, handlers and level restored afterwards."""
    logger = logging.getLogger()
    saved = (logger.filters[:], logger.handlers[:], logger.level)
    logger.filters[:] = []
    logger.handlers[:] = []
    logger.setLevel(logging.INFO)
    yield logger
    logger.filters[:], logger.handlers[:] = saved[0], saved[1]
    logger.setLevel(saved[2])


# ---------------------------------------------------------------------------
# The context variable


def test_the_context_variable_is_the_interpreters():
    var = sl._log_connector_id_ctx
    assert isinstance(var, contextvars.ContextVar)
    assert var.name == "tv_log_connector_id"
    assert contextvars.Context().run(var.get) is None


@pytest.mark.parametrize(
    ("value", "expected"),
    [("  slack \t", "slack"), ("fhir_epic", "fhir_epic"), ("   ", None), ("", None), (None, None)],
)
def test_set_get_reset(value, expected):
    assert sl.get_log_connector_id() is None
    token = sl.set_log_connector_id(value)
    assert isinstance(token, contextvars.Token)
    assert token.var is sl._log_connector_id_ctx
    assert sl.get_log_connector_id() == expected
    assert sl._log_connector_id_ctx.get() == expected
    assert sl.reset_log_connector_id(token) is None
    assert sl.get_log_connector_id() is None


def test_nested_bindings_and_tokens_behave_as_the_interpreters():
    outer = sl.set_log_connector_id("slack")
    inner = sl.set_log_connector_id("stripe")
    assert sl.get_log_connector_id() == "stripe"
    sl.reset_log_connector_id(inner)
    assert sl.get_log_connector_id() == "slack"
    sl.reset_log_connector_id(outer)
    assert sl.get_log_connector_id() is None

    plain: contextvars.ContextVar[str | None] = contextvars.ContextVar("plain", default=None)

    def refusal(var, reset, token):
        with pytest.raises(Exception) as caught:
            reset(token)
        text = str(caught.value).replace(repr(var), "VAR")
        return type(caught.value), re.sub(r" at 0x[0-9a-f]+", "", text)

    # A token used twice.
    ours, theirs = sl.set_log_connector_id("a"), plain.set("a")
    sl.reset_log_connector_id(ours)
    plain.reset(theirs)
    assert refusal(sl._log_connector_id_ctx, sl.reset_log_connector_id, ours) == refusal(
        plain, plain.reset, theirs)
    # A token made in another context.
    ours = contextvars.copy_context().run(sl.set_log_connector_id, "a")
    theirs = contextvars.copy_context().run(plain.set, "a")
    assert refusal(sl._log_connector_id_ctx, sl.reset_log_connector_id, ours) == refusal(
        plain, plain.reset, theirs)
    # A token of another variable.
    other = plain.set("a")
    with pytest.raises(ValueError):
        sl.reset_log_connector_id(other)
    plain.reset(other)
    with pytest.raises(TypeError):
        sl.reset_log_connector_id("not a token")
    assert sl.get_log_connector_id() is None


def test_tasks_inherit_the_id_threads_do_not():
    seen: dict[str, object] = {}

    def in_thread(label):
        seen[label] = sl.get_log_connector_id()

    async def child():
        seen["task"] = sl.get_log_connector_id()
        token = sl.set_log_connector_id("stripe")
        seen["task rebound"] = sl.get_log_connector_id()
        sl.reset_log_connector_id(token)

    async def run():
        token = sl.set_log_connector_id("fhir_epic")
        await asyncio.create_task(child())
        seen["after task"] = sl.get_log_connector_id()
        await asyncio.to_thread(in_thread, "to_thread")
        await asyncio.get_running_loop().run_in_executor(None, in_thread, "executor")
        t = threading.Thread(target=in_thread, args=("thread",))
        t.start()
        t.join()
        sl.reset_log_connector_id(token)

    asyncio.run(run())
    assert seen == {
        "task": "fhir_epic", "task rebound": "stripe", "after task": "fhir_epic",
        "to_thread": "fhir_epic", "executor": None, "thread": None,
    }
    assert sl.get_log_connector_id() is None


def test_concurrent_tasks_keep_their_own_ids():
    async def run_one(connector, delay):
        token = sl.set_log_connector_id(connector)
        await asyncio.sleep(delay)
        seen = sl.get_log_connector_id()
        sl.reset_log_connector_id(token)
        return seen

    async def run():
        return await asyncio.gather(run_one("slack", 0.01), run_one("stripe", 0))

    assert asyncio.run(run()) == ["slack", "stripe"]


# ---------------------------------------------------------------------------
# Tool names


@pytest.mark.parametrize(
    ("tool", "expected"),
    [
        ("fhir_epic.search_patients", "fhir_epic"), ("fhir_epic_search", "fhir_epic"),
        ("slack", "slack"), ("slack_post_message", "slack"), ("slack_x.y", "slack"),
        ("  stripe_refund \n", "stripe"), ("google_drive.list", "google_drive"),
        ("google_drive_list", "google_drive"), ("fhir_cerner_read", "fhir_cerner"),
        ("smtp.send", "smtp"), ("http_generic", "http_generic"),
        ("slackbot", None), ("Slack_post", None), ("SLACK.post", None), ("other.tool", None),
        (".slack", None), ("stripe.", "stripe"), ("tv_select_tenant", None),
        ("TV.list_tenants", None), ("Tv_x", None), ("", None), ("   ", None), (None, None),
    ],
)
def test_connector_id_from_tool_name(tool, expected):
    assert sl.connector_id_from_tool_name(tool) == expected


def test_known_connector_ids_longest_first():
    assert sl._KNOWN_CONNECTOR_IDS == ("google_drive", "http_generic", "fhir_cerner", "salesforce",
                                       "fhir_epic", "stripe", "slack", "smtp")


# ---------------------------------------------------------------------------
# The connector-id filter


def test_connector_id_filter_on_records(bound):
    logger = logging.Logger("runtime.test")
    logger.propagate = False
    handler = Capture("%(connector_id)s: %(message)s")
    logger.addHandler(handler)
    f = sl.ConnectorIdLogFilter()
    assert isinstance(f, logging.Filter)
    logger.addFilter(f)

    nothing = logger.makeRecord("runtime.test", logging.INFO, __file__, 1, "m", (), None)
    assert f.filter(nothing) is True
    assert not hasattr(nothing, "connector_id")

    bound("  fhir_cerner ")
    logger.info("own", extra={"connector_id": "slack"})
    logger.info("empty", extra={"connector_id": ""})
    logger.info("none", extra={"connector_id": None})
    logger.info("absent")
    assert handler.lines == ["slack: own", "fhir_cerner: empty", "fhir_cerner: none",
                             "fhir_cerner: absent"]


# ---------------------------------------------------------------------------
# The installer and the reach of the filters


def test_install_puts_both_filters_on_the_root_logger_once(root):
    sl.install_sanitizing_log_filter()
    assert [type(f) for f in root.filters] == [sl.ConnectorIdLogFilter, sl.SanitizingLogFilter]
    first = root.filters[:]
    sl.install_sanitizing_log_filter()
    assert root.filters == first
    assert all(a is b for a, b in zip(root.filters, first))
    assert not any(h.filters for h in root.handlers)


@pytest.mark.parametrize("present", ["SanitizingLogFilter", "ConnectorIdLogFilter"])
def test_install_counts_a_subclass_already_present(root, present):
    subclass = type("Mine", (getattr(sl, present),), {})
    mine = subclass()
    root.addFilter(mine)
    sl.install_sanitizing_log_filter()
    assert root.filters[0] is mine
    assert len(root.filters) == 2
    missing = sl.ConnectorIdLogFilter if present == "SanitizingLogFilter" else sl.SanitizingLogFilter
    assert type(root.filters[1]) is missing


def test_reach_root_records_filtered_named_logger_records_not(root, bound):
    handler = Capture("%(name)s %(message)s %(payload)s %(connector_id)s")
    root.addHandler(handler)
    sl.install_sanitizing_log_filter()
    bound("fhir_epic")
    payload = {"ssn": "123-45-6789"}

    root.info("on root", extra={"payload": payload, "connector_id": None})
    # Records of named loggers go to the root's handlers without passing the
    # root logger's own filters.
    named = logging.getLogger("runtime.resilience")
    named.info("on named", extra={"payload": payload, "connector_id": None})

    assert handler.lines == [
        f"root on root {MASK} fhir_epic",
        "runtime.resilience on named {'ssn': '123-45-6789'} None",
    ]


# ---------------------------------------------------------------------------
# Log helpers


@pytest.mark.parametrize(
    ("explicit", "bind", "expected"),
    [
        (None, None, {"trace_id": "t1", "mode": "backend"}),
        (None, "fhir_cerner", {"trace_id": "t1", "mode": "backend", "connector_id": "fhir_cerner"}),
        ("  fhir_epic ", "fhir_cerner",
         {"trace_id": "t1", "mode": "backend", "connector_id": "fhir_epic"}),
        ("   ", "fhir_cerner", {"trace_id": "t1", "mode": "backend"}),
        ("", "fhir_cerner", {"trace_id": "t1", "mode": "backend", "connector_id": "fhir_cerner"}),
    ],
)
def test_fhir_log_extra(bound, explicit, bind, expected):
    if bind:
        bound(bind)
    extra = sl.fhir_log_extra("t1", mode="backend", connector_id=explicit)
    assert extra == expected
    assert list(extra) == list(expected)
    with pytest.raises(TypeError):
        sl.fhir_log_extra("t1", "backend")  # type: ignore[misc]


CANARIES = ("QUERYCANARY", "AUTHCANARY", "BODYCANARY", "COOKIECANARY", "RESPHEADERCANARY")


def status_error(status: int, body: bytes) -> httpx.HTTPStatusError:
    request = httpx.Request(
        "GET", "https://api.example.org/v1/patients?api_key=QUERYCANARY",
        headers={"Authorization": "Bearer AUTHCANARY", "Cookie": "s=COOKIECANARY"},
    )
    response = httpx.Response(status, content=body, request=request,
                              headers={"X-Debug": "RESPHEADERCANARY"})
    with pytest.raises(httpx.HTTPStatusError) as caught:
        response.raise_for_status()
    return caught.value


@pytest.mark.parametrize(
    ("status", "body", "length"),
    [(404, b"BODYCANARY" + b"x" * 502, 512), (500, b"", 0), (502, "é".encode() * 3, 3)],
)
def test_log_http_status_error(bound, status, body, length):
    logger = logging.Logger("runtime.connector")
    logger.propagate = False
    handler = Capture("%(levelname)s %(message)s %(trace_id)s %(connector_id)s")
    logger.addHandler(handler)
    bound("fhir_epic")

    sl.log_http_status_error(logger, "FHIR read failed", status_error(status, body), trace_id="t9")

    [record] = handler.records
    assert record.levelno == logging.ERROR
    assert record.msg == "%s | status=%s | body_length=%s"
    assert record.args == ("FHIR read failed", status, length)
    assert (record.trace_id, record.connector_id) == ("t9", "fhir_epic")
    assert record.pathname == __file__
    assert handler.lines == [
        f"ERROR FHIR read failed | status={status} | body_length={length} t9 fhir_epic"]
    everything = repr(vars(record)) + handler.lines[0]
    assert not [c for c in CANARIES if c in everything]


def test_log_http_status_error_connector_id_choice(bound):
    logger = logging.Logger("runtime.connector")
    logger.propagate = False
    handler = Capture()
    logger.addHandler(handler)
    exc = status_error(400, b"x")
    sl.log_http_status_error(logger, "no id", exc, trace_id="t1")
    bound("slack")
    sl.log_http_status_error(logger, "explicit", exc, trace_id="t2", connector_id=" stripe ")
    sl.log_http_status_error(logger, "blank", exc, trace_id="t3", connector_id="  ")
    extras = [{k: vars(r).get(k) for k in ("trace_id", "connector_id")} for r in handler.records]
    assert extras == [
        {"trace_id": "t1", "connector_id": None},
        {"trace_id": "t2", "connector_id": "stripe"},
        {"trace_id": "t3", "connector_id": None},
    ]


def test_log_http_status_error_reads_the_body_even_when_error_is_off():
    logger = logging.Logger("runtime.connector", level=logging.CRITICAL)
    request = httpx.Request("GET", "https://api.example.org/x")
    unread = httpx.Response(503, request=request, stream=httpx.ByteStream(b"streamed"))
    exc = httpx.HTTPStatusError("boom", request=request, response=unread)
    with pytest.raises(httpx.ResponseNotRead):
        sl.log_http_status_error(logger, "m", exc, trace_id="t")
    with pytest.raises(AttributeError):
        sl.log_http_status_error(logger, "m", ValueError("no response"), trace_id="t")


def test_filters_on_the_root_with_the_helpers(root, bound):
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(message)s [%(connector_id)s] %(mode)s"))
    root.addHandler(handler)
    sl.install_sanitizing_log_filter()
    bound(sl.connector_id_from_tool_name("fhir_epic.search_patients"))
    root.info("searched %s", "p" * 101, extra=sl.fhir_log_extra("t1", mode="backend"))
    assert stream.getvalue() == f"searched {MASK} [fhir_epic] backend\n"
