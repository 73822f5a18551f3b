"""Configuration documents: validation, the record type, errors and redaction."""

from __future__ import annotations

import copy
import dataclasses
import json
import random

import pytest

from tolvane_runtime import settlebook as sb

NAME_MSG = "config document requires a non-empty string 'name'"
OBJECT_MSG = "config document must be a JSON object"
SURROGATE = "holds a lone surrogate, which the tenants file cannot hold"


def chain(depth: int) -> dict:
    return json.loads('{"a":' * depth + "1" + "}" * depth)


def listed_chain(pairs: int) -> dict:
    """`pairs` mappings, each holding a list under its key: twice as many
    containers as the file has levels."""
    return json.loads('{"a":[' * pairs + "1" + "]}" * pairs)


@pytest.mark.parametrize(
    ("doc", "message"),
    [
        ({}, NAME_MSG),
        ([], OBJECT_MSG),
        ("main", OBJECT_MSG),
        (None, OBJECT_MSG),
        ({"name": None}, NAME_MSG),
        ({"name": "   "}, NAME_MSG),
        ({"name": "\u2003\n"}, NAME_MSG),  # Unicode white space counts as blank
        ({"name": 5}, NAME_MSG),
        ({"name": "", "config": []}, NAME_MSG),  # name is checked first
        ({"name": " main "}, None),
        ({"name": "a", "default": 1}, "config 'default' must be a boolean"),
        ({"name": "a", "default": "true"}, "config 'default' must be a boolean"),
        ({"name": "a", "default": None}, "config 'default' must be a boolean"),
        ({"name": "a", "default": False}, None),
        ({"name": "a", "config": None}, "config 'config' block must be a JSON object"),
        ({"name": "a", "config": {}}, None),
        ({"name": "a", "auth": []}, "config 'auth' block must be a JSON object"),
        ({"name": "a", "default": 0, "config": 1}, "config 'default' must be a boolean"),
        ({"name": "a", "auth_schemes": []}, "config 'auth_schemes' block must be a JSON object"),
        ({"name": "a", "auth_schemes": {}}, None),
        ({"name": "a", "auth_schemes": {" ": {}}}, "config 'auth_schemes' keys must be non-empty strings"),
        ({"name": "a", "auth_schemes": {1: {}}}, "config 'auth_schemes' keys must be non-empty strings"),
        ({"name": "a", "auth_schemes": {"oauth": "x"}}, "config 'auth_schemes['oauth']' must be a JSON object"),
        ({"name": "a", "auth_schemes": {"a": 1, "": {}}}, "config 'auth_schemes['a']' must be a JSON object"),
        ({"name": "a", "auth_schemes": {"o'k": 1}}, "config 'auth_schemes[\"o'k\"]' must be a JSON object"),
        ({"name": "a", "auth_schemes": {"t\n": 1}}, "config 'auth_schemes['t\\n']' must be a JSON object"),
        ({"name": "a", "exposed_via": "mcp", "other": {"any": [1.5, None]}}, None),
        ({"name": "a", 7: "non-text key", None: 1, 2.5: True}, None),
        # What the tenants file cannot hold, anywhere in the document.
        ({"name": "a", "config": {"k": ["ok", "b\ud800"]}}, f"config 'a' {SURROGATE}"),
        ({"name": "a", "other": [{"\udfffk": 1}]}, f"config 'a' {SURROGATE}"),
        ({"name": "a\udc80"}, f"config 'a\\udc80' {SURROGATE}"),
        ({"name": "a", "config": {"k": "\U0001f600", "t": ("\ud800",)}}, f"config 'a' {SURROGATE}"),
        ({"name": "a", "config": {"k": "\U0001f600", "t": {"ok", "\ud800"}}}, f"config 'a' {SURROGATE}"),
        ({"name": "a", "config": chain(995)}, None),
        ({"name": "a", "config": chain(996)}, "config 'a' is nested too deeply for the tenants file"),
        ({"name": "a", "config": {"rows": [[chain(993)]], "empty": [[]]}}, None),
        ({"name": "a", "config": {"rows": [[chain(994)]]}}, "config 'a' is nested too deeply for the tenants file"),
        ({"name": "a", "config": listed_chain(597)}, None),
        ({"name": "a", "config": listed_chain(598)}, "config 'a' is nested too deeply for the tenants file"),
    ],
)
def test_validate_doc(doc, message):
    if message is None:
        assert sb._validate_doc(doc) is doc
    else:
        with pytest.raises(sb.SettlebookError) as info:
            sb._validate_doc(doc)
        assert type(info.value) is sb.SettlebookError
        assert str(info.value) == message


def pairs_under(key, pairs: int) -> dict:
    """`pairs` mappings, each holding a list under `key`, inside a config block."""
    node = 1
    for _ in range(pairs):
        node = {key: [node]}
    return {"name": "a", "config": {"v": node}}


# Keys, and whether the writer puts them in the "? key" form.
KEY_FORMS = {
    "128 bytes": ("k" * 128, False),
    "129 bytes": ("k" * 129, True),
    "64 two-byte characters": ("\u00e9" * 64, False),
    "65 two-byte characters": ("\u00e9" * 65, True),
    "32 four-byte characters": ("\U0001f600" * 32, False),
    "33 four-byte characters": ("\U0001f600" * 33, True),
    "tab": ("a\tb", False),
    "line feed": ("a\nb", True),
    "carriage return": ("a\rb", True),
    "next line": ("a\x85b", True),
    "line separator": ("a\u2028b", True),
    "paragraph separator": ("a\u2029b", True),
    "empty bytes": (b"", False),
    "bytes": (b"k", True),  # written as base64 text, which ends in a line break
    "int of 128 digits": (10**127, False),
    "int of 129 characters": (-(10**127), True),
    "float": (2.5, False),
    "None": (None, False),
}


@pytest.mark.parametrize(("key", "deeper"), KEY_FORMS.values(), ids=KEY_FORMS.keys())
def test_a_list_under_a_key_written_in_question_form_is_a_level_deeper(key, deeper):
    # 497 pairs reach the reader's last level when each list counts; 498 pairs
    # are within it only when the lists stand at their keys' indentation.
    assert sb._validate_doc(doc := pairs_under(key, 497)) is doc
    if deeper:
        with pytest.raises(sb.SettlebookError, match="^config 'a' is nested too deeply for the tenants file$"):
            sb._validate_doc(pairs_under(key, 498))
    else:
        sb._validate_doc(pairs_under(key, 498))


def _random_json(rng: random.Random, depth: int = 0):
    kind = rng.randrange(8 if depth < 4 else 5)
    if kind == 0:
        return None
    if kind == 1:
        return rng.choice([True, False, 0, 1, -3.5])
    if kind in (2, 3, 4):
        return rng.choice(["", " ", "name", "main", "x_value", "password", "\u2003"])
    if kind in (5, 6):
        keys = ["name", "default", "config", "auth", "auth_schemes", "exposed_via", "token_value", "k"]
        return {rng.choice(keys): _random_json(rng, depth + 1) for _ in range(rng.randrange(5))}
    return [_random_json(rng, depth + 1) for _ in range(rng.randrange(4))]


def test_arbitrary_json_is_accepted_or_refused_with_a_store_error():
    rng = random.Random(1234)
    store = sb.ConnectorSettlebook()
    for i in range(3000):
        doc = _random_json(rng)
        before = json.dumps(doc, sort_keys=True)
        try:
            store.create("t", f"c{i}", doc)
        except sb.SettlebookError:
            pass
        assert json.dumps(sb.redact(doc), sort_keys=True) is not None
        assert json.dumps(doc, sort_keys=True) == before


def test_error_family():
    assert issubclass(sb.SettlebookError, Exception)
    for cls in (sb.ConfigNotFoundError, sb.ConfigNameConflictError, sb.DefaultDeletionError):
        assert cls.__bases__ == (sb.SettlebookError,)
    for cls in (sb.SettlebookError, sb.ConfigNotFoundError):
        assert not issubclass(cls, (ValueError, LookupError))
    assert str(sb.ConfigNotFoundError("m")) == "m"
    assert sb.ConfigNotFoundError.__module__ == "tolvane_runtime.settlebook"


def test_constants():
    assert sb.DEFAULT_TENANT == "__default__"
    assert sb.SECRET_FIELD_MARKERS == (
        "_value",
        "_secret_value",
        "password",
        "token_value",
        "private_key_value",
    )
    assert sb._REDACTION_MASK == "\u2022" * 8
    assert len(sb._REDACTION_MASK.encode()) == 24


def test_config_record_shape():
    names = [f.name for f in dataclasses.fields(sb.ConfigRecord)]
    assert names == ["tenant_id", "connector_id", "name", "default", "raw", "exposed_via"]
    a = sb.ConfigRecord(tenant_id="t", connector_id="c", name="n", default=True, raw={"name": "n"})
    b = sb.ConfigRecord(tenant_id="t", connector_id="c", name="n", default=True, raw={"name": "n"})
    assert a == b and a.exposed_via == [] and a.exposed_via is not b.exposed_via
    a.default = False
    assert a != b


def test_config_record_repr_hides_inline_secrets():
    record = sb.ConfigRecord(
        tenant_id="t",
        connector_id="c",
        name="n",
        default=True,
        raw={"name": "n", "config": {"api_token_value": "s3cr3t"}},
    )
    assert "s3cr3t" not in repr(record)
    assert "name='n'" in repr(record)


MASK = "\u2022" * 8


@pytest.mark.parametrize(
    ("doc", "expected"),
    [
        ({"password": {"user": "u", "x": 1}}, {"password": {"user": "u", "x": 1}}),
        ({"token_value": None}, {"token_value": MASK}),
        ({"api_key_value": ""}, {"api_key_value": MASK}),
        ({"db_password": 5, "Password": "p", "password_ref": "r"}, {"db_password": MASK, "Password": "p", "password_ref": "r"}),
        ({"client_secret": "logical", "client_secret_value": True}, {"client_secret": "logical", "client_secret_value": MASK}),
        ({"items": ["plain", {"client_secret_value": "s"}]}, {"items": ["plain", {"client_secret_value": MASK}]}),
        ({"private_key_value": []}, {"private_key_value": []}),
        ({1: "x", "b": [1, ["password"]]}, {1: "x", "b": [1, ["password"]]}),
        ([{"a_value": 1}, "b_value"], [{"a_value": MASK}, "b_value"]),
        ("text_value", "text_value"),
        (3, 3),
        (None, None),
        (True, True),
    ],
)
def test_redact(doc, expected):
    snapshot = copy.deepcopy(doc)
    out = sb.redact(doc)
    assert out == expected
    assert doc == snapshot
    if not isinstance(doc, (dict, list)):
        assert out is doc


def test_redact_rebuilds_every_container_and_keeps_order():
    leaf = object()
    doc = {"z": {"inner": [leaf, {"k": leaf}]}, "a": leaf, "m_value": leaf}
    out = sb.redact(doc)
    assert list(out) == ["z", "a", "m_value"]
    assert out["z"] is not doc["z"]
    assert out["z"]["inner"] is not doc["z"]["inner"]
    assert out["z"]["inner"][0] is leaf and out["a"] is leaf


def _nested(depth: int):
    root = node = {}
    for _ in range(depth):
        node["config"] = {"x_value": "s"}
        node = node["config"]
    return root


def test_deep_documents_fail_with_an_error_not_a_crash():
    assert sb.redact(_nested(300))["config"]["x_value"] == MASK
    with pytest.raises(RecursionError):
        sb.redact(_nested(200_000))
    store = sb.ConnectorSettlebook()
    deep = {"name": "deep", **_nested(200_000)}
    # Deeper than the tenants file reads back: refused before it is copied.
    with pytest.raises(sb.SettlebookError, match="^config 'deep' is nested too deeply for the tenants file$"):
        sb._validate_doc(deep)
    with pytest.raises(sb.SettlebookError):
        store.create("t", "c", deep)
    store.create("t", "c", {"name": "ok", **_nested(300)})
    assert store.resolve("t", "c", "ok").name == "ok"
