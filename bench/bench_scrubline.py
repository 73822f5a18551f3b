"""The log filters against no filters and against the same filters in plain Python.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_scrubline.py
"""

from __future__ import annotations

import contextvars
import io
import logging

from benchutil import compare, report

from tolvane_runtime import scrubline

# ---------------------------------------------------------------------------
# The same two filters written in plain Python: the baseline.

_REDACTED = "***REDACTED***"
_SUBSTRINGS = {"patient", "ssn", "secret", "password", "email", "phone", "dob", "encounter",
               "resourceid"}
_ALWAYS = frozenset({"search_params", "query_params", "body", "params", "payload", "raw_body",
                     "given_name", "family_name", "birthdate", "name"})
_STANDARD = frozenset({"name", "msg", "args", "levelname", "levelno", "pathname", "filename",
                       "module", "exc_info", "exc_text", "stack_info", "lineno", "funcName",
                       "created", "msecs", "relativeCreated", "thread", "threadName",
                       "processName", "process", "message", "taskName"})
_plain_ctx: contextvars.ContextVar[str | None] = contextvars.ContextVar("plain_ctx", default=None)


def _normalize(key: str) -> str:
    return key.lower().replace("_", "").replace("-", "").replace(" ", "")


def _sensitive(key: str) -> bool:
    if key.lower() in _ALWAYS:
        return True
    normalized = _normalize(key)
    return any(part in normalized for part in _SUBSTRINGS)


def _value(key: str, value):
    if _sensitive(key):
        return _REDACTED
    if isinstance(value, dict):
        return {k: _value(k if isinstance(k, str) else str(k), v) for k, v in value.items()}
    if isinstance(value, list):
        return [_value(key, item) for item in value]
    if isinstance(value, tuple):
        return tuple(_value(key, item) for item in value)
    return value


def _arg(value: str) -> str:
    if len(value) > 100 or "phi_marker" in value.lower():
        return _REDACTED
    return value


class PlainSanitizingFilter(logging.Filter):
    def filter(self, record):
        args = record.args
        if args:
            if isinstance(args, dict):
                record.args = {k: _value(k if isinstance(k, str) else str(k), v)
                               for k, v in args.items()}
            elif isinstance(args, tuple):
                record.args = tuple(_arg(a) if isinstance(a, str) else a for a in args)
        attrs = record.__dict__
        for name in list(attrs):
            if name not in _STANDARD:
                attrs[name] = _value(name if isinstance(name, str) else str(name), attrs[name])
        return True


class PlainConnectorIdFilter(logging.Filter):
    def filter(self, record):
        if not getattr(record, "connector_id", None):
            bound = _plain_ctx.get()
            if bound:
                record.connector_id = bound
        return True


# ---------------------------------------------------------------------------

FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


def root_like(filters) -> logging.Logger:
    """A root logger object with a formatting handler on an in-memory stream."""
    logger = logging.RootLogger(logging.INFO)
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter(FORMAT))
    logger.addHandler(handler)
    for f in filters:
        logger.addFilter(f)
    logger.stream = stream  # type: ignore[attr-defined]
    return logger


def drain(logger) -> None:
    logger.stream.seek(0)
    logger.stream.truncate()


def one_call(logger):
    def call():
        logger.info("user %s ran %s", "alice", "patient_search",
                    extra={"trace_id": "t-1", "payload": {"q": "x"}, "patient_id": "p1",
                           "tenant": "acme", "attempt": 2})
    return call


def twenty_extras() -> dict:
    extra = {}
    for i in range(5):
        extra[f"field_{i}"] = f"value {i}"
        extra[f"count_{i}"] = i
        extra[f"meta_{i}"] = {"source": "ehr", "email": "x@example.org", "tags": ["a", "b"]}
        extra[f"patient_ref_{i}"] = "Patient/123"
    return extra


def main() -> None:
    root = logging.getLogger()
    saved_filters, saved_level, saved_handlers = root.filters[:], root.level, root.handlers[:]
    try:
        # The real root logger with the module's installer...
        root.filters[:] = []
        root.handlers[:] = []
        root.setLevel(logging.INFO)
        stream = io.StringIO()
        handler = logging.StreamHandler(stream)
        handler.setFormatter(logging.Formatter(FORMAT))
        root.addHandler(handler)
        scrubline.install_sanitizing_log_filter()
        root.stream = stream  # type: ignore[attr-defined]
        # ... against root loggers of the same class without filters, and with
        # the plain-Python pair.
        bare = root_like([])
        plain = root_like([PlainConnectorIdFilter(), PlainSanitizingFilter()])

        token = scrubline.set_log_connector_id("fhir_epic")
        plain_token = _plain_ctx.set("fhir_epic")
        number = 20_000
        ours, none = compare(one_call(root), one_call(bare), number=number)
        python, _ = compare(one_call(plain), one_call(bare), number=number, repeat=5)
        for logger in (root, bare, plain):
            drain(logger)
        print(f"{'root logger call, 5 extras, 2 args':<40} filtered {ours * 1e6:7.2f} us   "
              f"unfiltered {none * 1e6:7.2f} us   cost x{ours / none:4.2f}   (target: x1.30 or less)")
        print(f"{'  same with plain-Python filters':<40} filtered {python * 1e6:7.2f} us   "
              f"unfiltered {none * 1e6:7.2f} us   cost x{python / none:4.2f}")
        scrubline.reset_log_connector_id(token)
        _plain_ctx.reset(plain_token)

        extra = twenty_extras()
        record_ours = bare.makeRecord("runtime.bench", logging.INFO, __file__, 1,
                                      "%s", ("x",), None, extra=extra)
        record_plain = bare.makeRecord("runtime.bench", logging.INFO, __file__, 1,
                                       "%s", ("x",), None, extra=extra)
        ours_f, plain_f = scrubline.SanitizingLogFilter(), PlainSanitizingFilter()
        ours, base = compare(lambda: ours_f.filter(record_ours),
                             lambda: plain_f.filter(record_plain), number=20_000)
        assert ({k: record_ours.__dict__[k] for k in extra}
                == {k: record_plain.__dict__[k] for k in extra})
        report("redaction filter, record of 20 extras", ours, base, "x4.00 or more")
    finally:
        root.filters[:] = saved_filters
        root.handlers[:] = saved_handlers
        root.setLevel(saved_level)
        root.__dict__.pop("stream", None)


if __name__ == "__main__":
    main()
