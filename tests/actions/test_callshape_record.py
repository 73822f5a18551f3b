"""The SDK-call record and its default strategies: walking to the method,
building its keyword arguments, invoking it."""

from __future__ import annotations

import dataclasses
import inspect
import types
import warnings

import pytest

from callshape_fakes import Colour, DiscoveryClient, FileInput, Owner
from tolvane_runtime import callshape as cs
from tolvane_runtime.callshape import Callshape

FLAT_WARNING = (
    "Callshape(call_segments=False) with no `invoke` override still uses default_invoke, which "
    "calls `.execute()` on the SDK method's return value. Flat-class SDKs (e.g. "
    "stripe.Charge.create(...)) usually have no `.execute()` step \u2014 pass an `invoke=` "
    "override that returns the result directly."
)
NAVIGATE_WARNING = (
    "navigate_resource is deprecated and unused by the execute path; use default_resolve_method "
    "(or a Callshape.resolve_method override) instead."
)
FRESH = "fresh map"

FIELDS = [
    ("resource_segments", dataclasses.MISSING),
    ("method_name", dataclasses.MISSING),
    ("kwargs_from_model", FRESH),
    ("body_from_model", None),
    ("body_constant", None),
    ("constant_kwargs", FRESH),
    ("computed_kwargs", FRESH),
    ("include_empty_body", False),
    ("build_kwargs", None),
    ("post_process", None),
    ("call_segments", True),
    ("resolve_method", None),
    ("invoke", None),
    ("input_model", None),
    ("output_model", None),
    ("alias_tolerant", False),
    ("mcp_normalize", None),
    ("requires_auth", True),
    ("scopes", None),
    ("rate_limit", None),
    ("deprecated", False),
]


def model(**overrides):
    return FileInput(fileId="f-1", **overrides)


def next_line() -> int:
    return inspect.currentframe().f_back.f_lineno + 1


# ---------------------------------------------------------------------------
# The record


def test_record_is_a_frozen_dataclass_with_its_fields_in_order():
    assert dataclasses.is_dataclass(Callshape)
    assert Callshape.__dataclass_params__.frozen
    assert Callshape.__bases__ == (object,)
    fields = dataclasses.fields(Callshape)
    assert [f.name for f in fields] == [name for name, _ in FIELDS]
    for f, (_, default) in zip(fields, FIELDS):
        if default == FRESH:
            assert f.default is dataclasses.MISSING and f.default_factory is dict, f.name
        else:
            assert f.default is default, f.name


def test_defaulted_maps_are_fresh_per_instance_and_stay_mutable():
    a, b = Callshape(("files",), "list"), Callshape(("files",), "list")
    for name in ("kwargs_from_model", "constant_kwargs", "computed_kwargs"):
        assert getattr(a, name) == {} and getattr(a, name) is not getattr(b, name)
    given = {"a": "b"}
    spec = Callshape(("files",), "list", kwargs_from_model=given)
    assert spec.kwargs_from_model is given
    spec.kwargs_from_model["c"] = "d"
    assert given == {"a": "b", "c": "d"}


def test_fields_cannot_be_assigned_or_deleted():
    spec = Callshape(("files",), "list")
    with pytest.raises(dataclasses.FrozenInstanceError):
        spec.method_name = "get"
    with pytest.raises(dataclasses.FrozenInstanceError):
        del spec.call_segments
    assert spec.method_name == "list"


def test_equality_is_field_by_field_and_position_follows_field_order():
    by_name = Callshape(resource_segments=("files",), method_name="list", kwargs_from_model={"a": "b"})
    by_position = Callshape(("files",), "list", {"a": "b"})
    assert by_name == by_position
    assert by_name != Callshape(("files",), "list", {"a": "b"}, requires_auth=False)
    assert by_name != Callshape(("files",), "get", {"a": "b"})
    assert dataclasses.replace(by_name, scopes=["s"]).scopes == ["s"]


@pytest.mark.parametrize(
    ("options", "warns"),
    [
        ({"call_segments": False}, True),
        ({"call_segments": False, "invoke": lambda m, kw: m(**kw)}, False),
        ({"call_segments": True}, False),
        ({}, False),
    ],
)
def test_construction_check_warns_at_the_constructing_line(options, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = next_line()
        spec = Callshape(("Charge",), "create", **options)
    assert spec.method_name == "create"
    if not warns:
        assert caught == []
        return
    [w] = caught
    assert w.category is UserWarning
    assert str(w.message) == FLAT_WARNING
    assert (w.filename, w.lineno) == (__file__, line)


# ---------------------------------------------------------------------------
# Keyword building


def build(spec, m=None):
    return cs.build_method_kwargs(spec, DiscoveryClient(), model() if m is None else m)


@pytest.mark.parametrize(
    ("options", "m", "expected"),
    [
        pytest.param({}, None, {}, id="only-required"),
        pytest.param({"constant_kwargs": {"fields": "id", "n": 1}}, None, {"fields": "id", "n": 1},
                     id="only-constants"),
        pytest.param({"constant_kwargs": {"pageSize": 10}, "kwargs_from_model": {"page_size": "pageSize"}},
                     None, {"pageSize": 10}, id="none-keeps-constant"),
        pytest.param({"constant_kwargs": {"pageSize": 10, "trashed": True},
                      "kwargs_from_model": {"page_size": "pageSize", "include_trashed": "trashed"}},
                     model(page_size=0, include_trashed=False), {"pageSize": 0, "trashed": False},
                     id="false-and-zero-replace-constant"),
        pytest.param({"constant_kwargs": {"q": "const", "x": 1},
                      "kwargs_from_model": {"query": "q", "file_id": "x"},
                      "computed_kwargs": {"q": lambda m: "computed", "x": lambda m: None}},
                     model(query="mapped"), {"q": "computed", "x": "f-1"},
                     id="computed-over-mapped-over-constant"),
        pytest.param({"body_constant": {}}, None, {}, id="empty-constant-body"),
        pytest.param({"body_constant": {}, "include_empty_body": True}, None, {"body": {}},
                     id="empty-constant-body-included"),
        pytest.param({"include_empty_body": True}, None, {}, id="no-body-fields"),
        pytest.param({"body_from_model": {"query": "q", "page_size": "n"}}, None, {},
                     id="all-body-values-none"),
        pytest.param({"body_from_model": {"query": "q"}, "include_empty_body": True}, None, {"body": {}},
                     id="all-body-values-none-included"),
        pytest.param({"body_from_model": {"query": "q", "tags": "tags"},
                      "body_constant": {"q": "const", "kind": "drive#file"},
                      "constant_kwargs": {"body": "replaced"}},
                     model(query="mine"), {"body": {"q": "mine", "kind": "drive#file", "tags": []}},
                     id="model-over-constant-body"),
    ],
)
def test_keyword_building_follows_the_steps(options, m, expected):
    assert build(Callshape(("files",), "list", **options), m) == expected


def test_model_values_pass_as_the_same_objects():
    m = model(owner=Owner(name="ann"), tags=["a"], colour=Colour.BLUE)
    owner, tags = m.owner, m.tags
    spec = Callshape(
        ("files",), "list",
        kwargs_from_model={"owner": "owner", "colour": "colour", "file_id": "fileId", "shout": "shout"},
        body_from_model={"tags": "tags", "owner": "who"},
    )
    kwargs = build(spec, m)
    assert kwargs["owner"] is owner and kwargs["body"]["who"] is owner
    assert kwargs["body"]["tags"] is tags
    assert kwargs["colour"] is Colour.BLUE
    assert kwargs == {"owner": owner, "colour": Colour.BLUE, "fileId": "f-1", "shout": "F-1",
                      "body": {"tags": tags, "who": owner}}


def test_building_never_changes_the_records_maps():
    constant, body_constant = {"fields": "id"}, {"kind": "drive#file"}
    spec = Callshape(("files",), "list", kwargs_from_model={"file_id": "fileId"},
                     constant_kwargs=constant, body_from_model={"query": "q"}, body_constant=body_constant)
    first = build(spec, model(query="x"))
    assert first["body"] is not body_constant and first is not constant
    first["extra"] = 1
    first["body"]["more"] = 2
    assert constant == {"fields": "id"} and body_constant == {"kind": "drive#file"}
    assert build(spec) == {"fields": "id", "fileId": "f-1", "body": {"kind": "drive#file"}}


def test_attribute_names_are_read_literally_and_absent_ones_skipped():
    spec = Callshape(("files",), "list",
                     kwargs_from_model={"owner.name": "ownerName", "fileId": "alias", "nope": "n"},
                     body_from_model={"owner.name": "who"})
    assert build(spec, model(owner=Owner(name="ann"))) == {}


def test_model_property_errors_pass_unchanged():
    spec = Callshape(("files",), "list", kwargs_from_model={"broken": "b"})
    with pytest.raises(ValueError, match="^broken property$") as info:
        build(spec)
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_default_build_kwargs_takes_every_argument_by_keyword():
    args = dict(kwargs_from_model={"file_id": "id"}, body_from_model=None, body_constant=None,
                constant_kwargs={}, computed_kwargs={}, include_empty_body=False, model=model())
    assert cs.default_build_kwargs(**args) == {"id": "f-1"}
    with pytest.raises(TypeError, match="takes 0 positional arguments"):
        cs.default_build_kwargs(*args.values())
    del args["include_empty_body"]
    with pytest.raises(TypeError, match="missing 1 required keyword-only argument: 'include_empty_body'"):
        cs.default_build_kwargs(**args)


def test_other_mappings_are_read_through_their_items():
    proxy = types.MappingProxyType
    kwargs = cs.default_build_kwargs(
        kwargs_from_model=proxy({"file_id": "id"}), body_from_model=proxy({"query": "q"}),
        body_constant=proxy({"k": 1}), constant_kwargs=proxy({"c": 2}),
        computed_kwargs=proxy({"z": lambda m: 3}), include_empty_body=False, model=model(query="x"))
    assert kwargs == {"c": 2, "id": "f-1", "z": 3, "body": {"k": 1, "q": "x"}}
    assert type(kwargs) is dict and type(kwargs["body"]) is dict


def test_a_computing_function_that_changes_its_map_fails_as_a_loop_would():
    computed = {}
    computed["a"] = lambda m: computed.setdefault("b", lambda m: 2)
    with pytest.raises(RuntimeError, match="dictionary changed size during iteration"):
        cs.default_build_kwargs(kwargs_from_model={}, body_from_model=None, body_constant=None,
                                constant_kwargs={}, computed_kwargs=computed,
                                include_empty_body=False, model=model())


# ---------------------------------------------------------------------------
# Walking to the method and invoking it


def test_walk_calls_each_segment_then_reads_the_method():
    client = DiscoveryClient()
    method = cs.default_resolve_method(Callshape(("files", "permissions"), "list"), client)
    assert client.calls == [("files",), ("permissions",)]
    assert method.__name__ == "list" and method.__self__.__class__.__name__ == "_Permissions"
    assert cs.default_resolve_method(Callshape((), "files"), client) == client.files


def test_walk_without_calls_reads_plain_attributes():
    class Api:
        class Charge:
            @staticmethod
            def create(**kw):
                return kw

    spec = Callshape(("Charge",), "create", call_segments=False, invoke=lambda m, kw: m(**kw))
    assert cs.default_resolve_method(spec, Api) is Api.Charge.create


@pytest.mark.parametrize("segments", [("drives",), ("files.list",), ("files", "nope")])
def test_a_missing_segment_raises_the_interpreters_attribute_error(segments):
    client = DiscoveryClient()
    with pytest.raises(AttributeError) as ours:
        cs.default_resolve_method(Callshape(segments, "list"), client)
    current = DiscoveryClient()
    with pytest.raises(AttributeError) as python:
        for name in segments:
            current = getattr(current, name)()
    assert type(ours.value) is AttributeError
    assert str(ours.value) == str(python.value)
    assert ours.value.name == segments[-1]
    assert ours.value.__cause__ is None and ours.value.__context__ is None


def test_default_invoke_calls_with_keywords_then_execute():
    client = DiscoveryClient()
    kwargs = {"q": "x", "pageSize": 0}
    result = cs.default_invoke(client.files().list, kwargs)
    assert result == {"method": "list", "kwargs": kwargs}
    assert client.calls[1:] == [("list", kwargs), ("execute", "list")]
    assert cs.default_invoke(client.files().list, types.MappingProxyType({"a": 1}))["kwargs"] == {"a": 1}
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not int"):
        cs.default_invoke(client.files().list, 5)


def test_navigate_resource_warns_on_every_call_and_calls_every_segment():
    client = DiscoveryClient()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        first = next_line()
        reached = cs.navigate_resource(client, ("files", "permissions"))
        second = next_line()
        assert cs.navigate_resource(client, ()) is client
    assert type(reached).__name__ == "_Permissions"
    assert client.calls == [("files",), ("permissions",)]
    assert [(w.category, str(w.message), w.filename, w.lineno) for w in caught] == [
        (DeprecationWarning, NAVIGATE_WARNING, __file__, first),
        (DeprecationWarning, NAVIGATE_WARNING, __file__, second),
    ]
