"""Key-driven redaction of log records: the key test, the value rewrite and the filter."""

from __future__ import annotations

import collections
import copy
import io
import logging

import pytest

from tolvane_runtime import scrubline as sl

MASK = "***REDACTED***"


@pytest.fixture
def log():
    """A private logger carrying the redaction filter, with a formatting handler."""
    logger = logging.Logger("runtime.resilience")
    logger.propagate = False
    stream = io.StringIO()
    handler = logging.StreamHandler(stream)
    handler.setFormatter(logging.Formatter("%(message)s"))
    logger.addHandler(handler)
    logger.addFilter(sl.SanitizingLogFilter())
    records: list[logging.LogRecord] = []
    keep = logging.Handler()
    keep.emit = records.append  # type: ignore[method-assign]
    logger.addHandler(keep)
    logger.stream = stream  # type: ignore[attr-defined]
    logger.records = records  # type: ignore[attr-defined]
    return logger


def make_record(msg="m", args=(), extra=None, name="runtime.resilience"):
    return logging.Logger(name).makeRecord(name, logging.INFO, __file__, 1, msg, args, None,
                                           extra=extra)


def test_constants():
    assert sl.REDACTED == MASK
    assert sl._SENSITIVE_SUBSTRINGS == {"patient", "ssn", "secret", "password", "email", "phone",
                                        "dob", "encounter", "resourceid"}
    assert sl._ALWAYS_REDACT_KEYS == frozenset({"search_params", "query_params", "body", "params",
                                                "payload", "raw_body", "given_name",
                                                "family_name", "birthdate", "name"})
    assert isinstance(sl._ALWAYS_REDACT_KEYS, frozenset)
    assert isinstance(sl._LOG_RECORD_STANDARD_KEYS, frozenset)
    assert len(sl._LOG_RECORD_STANDARD_KEYS) == 22
    # Every attribute that the interpreter's LogRecord sets itself is standard.
    assert set(vars(make_record())) <= sl._LOG_RECORD_STANDARD_KEYS


@pytest.mark.parametrize(
    ("key", "sensitive"),
    [
        # whole lower-cased key, not normalised
        ("search_params", True), ("SEARCH_PARAMS", True), ("name", True), ("Name", True),
        ("birthdate", True), ("Body", True), ("RAW_BODY", True),
        ("searchParams", False), ("raw-body", False), ("rawBody", False), ("name ", False),
        # substrings of the normalised key, wherever they are
        ("class_name", True), ("processName", True), ("adobe_id", True), ("Patient-Id", True),
        ("client_secret", True), ("resource id", True), ("telephone", True),
        ("E-Mail", True), ("s_s-n", True),
        ("resource\tid", False), ("username", False), ("tool_name", False),
        ("full_name", False), ("access_token", False), ("trace_id", False), ("", False),
        # beyond ASCII: full Unicode lower-casing, only "_", "-" and " " removed
        ("Über_EMAIL", True), ("Patient\u00a0Id", True), ("\udc80SSN", True),
        ("Resource\u00a0Id", False), ("PAT\u0130ENT", False), ("näme", False),
        ("x" * 300 + "_phone", True), ("x" * 300, False),
    ],
)
def test_key_test(key, sensitive):
    assert sl.is_sensitive_key(key) is sensitive
    assert (sl.sanitize_value(key, "v") == MASK) is sensitive


@pytest.mark.parametrize(
    ("key", "normalized"),
    [
        ("Patient-Resource_ID", "patientresourceid"),
        ("a\tB c\u00a0D", "a\tbc\u00a0d"),
        ("PAT\u0130ENT", "pati\u0307ent"),
        ("\u212a_x", "kx"),
    ],
)
def test_normalize_key(key, normalized):
    assert sl._normalize_key(key) == normalized


class Labelled:
    """A key object whose text form is sensitive."""

    def __str__(self) -> str:
        return "patient_ref"

    def __repr__(self) -> str:
        return "Labelled()"

    def __deepcopy__(self, memo):
        return self


LABEL = Labelled()


@pytest.mark.parametrize(
    ("key", "value", "expected"),
    [
        ("user", {"email": "a@b.c", "age": 3, 7: {"dob": "2000-01-01"}},
         {"email": MASK, "age": 3, 7: {"dob": MASK}}),
        ("phones", ["555-1234", "555-9876"], MASK),
        ("tags", ["about a patient"], ["about a patient"]),
        ("items", ({"ssn": "123-45-6789"},), ({"ssn": MASK},)),
        ("payload", {"anything": 1}, MASK),
        ("ssn", None, MASK),
        ("password", 42, MASK),
        ("outer", {"inner": [{"secret": "s", "ok": ("x", {"phone": 1})}]},
         {"inner": [{"secret": MASK, "ok": ("x", {"phone": MASK})}]}),
        ("refs", {LABEL: "p-1", 5: "five"}, {LABEL: MASK, 5: "five"}),
    ],
)
def test_sanitize_value(key, value, expected):
    before = copy.deepcopy(value)
    result = sl.sanitize_value(key, value)
    assert result == expected
    assert type(result) is type(expected)
    assert value == before


def test_nested_key_objects_are_kept_not_their_text():
    value = {7: {"dob": 1}, LABEL: "x"}
    result = sl.sanitize_value("user", value)
    assert [type(k) for k in result] == [int, Labelled]
    assert next(iter(result)) == 7


@pytest.mark.parametrize(
    "value",
    ["text mentioning a patient", 42, 1.5, True, None, {"a", "b"}, b"ssn", frozenset({1}), object()],
)
def test_other_values_come_back_as_the_same_object(value):
    assert sl.sanitize_value("note", value) is value


def test_containers_are_always_new_and_plain():
    class MyDict(dict):
        pass

    class MyList(list):
        pass

    Point = collections.namedtuple("Point", "x y")
    inner = {"k": "v"}
    for value, plain in [
        ({"a": inner}, dict), ([inner], list), ((inner,), tuple),
        (MyDict(a=1), dict), (collections.OrderedDict(a=1), dict), (MyList([1]), list),
        (Point(1, 2), tuple), ({}, dict), ([], list), ((), tuple),
    ]:
        result = sl.sanitize_value("ok", value)
        assert type(result) is plain
        assert result == (dict(value) if isinstance(value, dict) else plain(value))
        if value:
            assert result is not value
    outer = {"a": inner}
    assert sl.sanitize_value("ok", outer)["a"] is not inner


def test_a_dict_subclass_is_read_through_its_items():
    class Shown(dict):
        def items(self):
            return [("visible", self["visible"]), ("email", "from items()")]

    value = Shown(visible=1, hidden="never read")
    assert sl.sanitize_value("ok", value) == {"visible": 1, "email": MASK}
    assert sl.sanitize_mapping(value) == {"visible": 1, "email": MASK}


def test_sanitize_mapping():
    args = {"patient_id": "p-1", "count": 3, 9: {"ssn": 1}}
    result = sl.sanitize_mapping(args)
    assert result == {"patient_id": MASK, "count": 3, 9: {"ssn": MASK}}
    assert args == {"patient_id": "p-1", "count": 3, 9: {"ssn": 1}}
    assert result is not args


@pytest.mark.parametrize(
    ("value", "masked"),
    [
        ("x" * 100, False), ("x" * 101, True), ("é" * 100, False), ("é" * 101, True),
        ("a PHI_Marker here", True), ("phi_marker", True), ("phi-marker", False),
        ("PHI_MAR\u212aER", True), ("\udc80phi_marker", True), ("", False),
    ],
)
def test_positional_text_argument(value, masked):
    result = sl._redact_sensitive_string_arg(value)
    if masked:
        assert result == MASK
    else:
        assert result is value


def test_positional_arguments_of_a_record(log):
    exact, long_, marked, number, mapping = "a" * 100, "b" * 101, "x PHI_Marker y", 42, {"ssn": "1"}

    class Text(str):
        pass

    log.info("%s|%s|%s|%s|%s|%s", exact, long_, marked, number, mapping, Text("c" * 101))
    record = log.records[-1]
    assert type(record.args) is tuple
    assert record.args[0] is exact
    assert record.args[1:3] == (MASK, MASK)
    assert record.args[3] is number
    assert record.args[4] is mapping
    assert record.args[5] == MASK
    assert log.stream.getvalue() == f"{exact}|{MASK}|{MASK}|42|{{'ssn': '1'}}|{MASK}\n"


def test_a_single_mapping_argument(log, capsys):
    log.info("%(patient_id)s has %(count)d", {"patient_id": "p-1", "count": 3})
    assert log.stream.getvalue() == f"{MASK} has 3\n"
    # A masked value under a numeric placeholder fails in the handler, which
    # reports it on its error path and leaves the caller alone.
    log.info("%(patient_id)d", {"patient_id": 7})
    assert "Logging error" in capsys.readouterr().err
    assert log.stream.getvalue() == f"{MASK} has 3\n"


def test_extra_attributes_msg_and_standard_attributes(log):
    payload = {"q": "Smith", "nested": {"ok": 1}}
    log.info("payload for %s", "t1", extra={"payload": payload, "trace_id": "t1",
                                            "patient_count": 4, "tags": ["a"], 7: {"dob": 1},
                                            LABEL: "p-1"})
    record = log.records[-1]
    assert record.payload == MASK
    assert payload == {"q": "Smith", "nested": {"ok": 1}}
    assert record.trace_id == "t1"
    assert record.patient_count == MASK
    assert record.tags == ["a"]
    # Names that are not text are judged by their str() and kept.
    assert record.__dict__[7] == {"dob": MASK}
    assert record.__dict__[LABEL] == MASK
    assert record.msg == "payload for %s"
    assert record.name == "runtime.resilience"
    assert log.stream.getvalue() == "payload for t1\n"


def test_rewrite_keeps_standard_objects_and_is_stable():
    message = "already formatted: ssn 123-45-6789"
    record = make_record(message, ("arg",), extra={"ssn": "1", "data": {"email": "e"}})
    standard = {k: v for k, v in vars(record).items() if k in sl._LOG_RECORD_STANDARD_KEYS}
    sl.sanitize_log_record(record)
    for k, v in standard.items():
        if k != "args":
            assert vars(record)[k] is v, k
    assert record.msg is message
    assert record.args == ("arg",) and record.args is not standard["args"]
    assert (record.ssn, record.data) == (MASK, {"email": MASK})
    once = dict(vars(record))
    sl.sanitize_log_record(record)
    assert vars(record) == once


@pytest.mark.parametrize(
    "args",
    [(), {}, collections.UserDict({"ssn": 1}), ["ssn"]],
    ids=["empty-tuple", "empty-dict", "non-dict-mapping", "list"],
)
def test_args_that_stay_as_they_are(args):
    record = make_record()
    record.args = args
    sl.sanitize_log_record(record)
    assert record.args is args


def test_filter_returns_true_and_the_same_record():
    f = sl.SanitizingLogFilter()
    assert isinstance(f, logging.Filter)
    assert type(f).__mro__[1] is logging.Filter
    for record in (make_record(), make_record(extra={"ssn": 1})):
        assert f.filter(record) is True


def test_errors_of_a_value_reach_the_log_statement(log):
    class Broken(dict):
        def items(self):
            raise LookupError("items failed")

    with pytest.raises(LookupError, match="items failed"):
        log.info("m", extra={"first": {"email": "e"}, "second": Broken(a=1)})
    assert log.records == []
