"""Placing an input model's fields in the request and serialising path,
query and header values by their OpenAPI styles."""

from __future__ import annotations

from urllib.parse import quote, unquote

import pytest
from pydantic import BaseModel, Field

from tolvane_runtime import rest


def at(where: str, **more):
    return {"tv_in": where, **more}


class Nested(BaseModel):
    inner_value: int = Field(1, alias="innerValue")


class Placed(BaseModel):
    action: str = Field("list", json_schema_extra=at("query"))
    item_id: int = Field(json_schema_extra=at("path", tv_wire_name="id"))
    owner: str = Field(json_schema_extra=at("path", tv_wire_name="", tv_style="simple"))
    page: int | None = Field(None, json_schema_extra=at("query"))
    tags: list[str] = Field(json_schema_extra=at("query", tv_explode=False))
    trace: str = Field(alias="X-Trace-Alias", json_schema_extra=at("header", tv_wire_name="X-Trace"))
    unplaced: str = "nowhere"
    wrong_case: str = Field("q", json_schema_extra=at("Query"))
    cookie: str = Field("c", json_schema_extra=at("cookie"))
    edited: str = Field("e", json_schema_extra=lambda schema: schema.update(tv_in="query"))
    first_body: Nested = Field(json_schema_extra=at("body", tv_media_type="application/xml"))
    payload: Nested = Field(json_schema_extra=at("body", tv_media_type=""))
    again: str = Field(json_schema_extra=at("path", tv_wire_name="id", tv_explode=True))


def placed(**overrides) -> Placed:
    values = dict(
        item_id=7, owner="me", tags=["a", "b"], **{"X-Trace-Alias": "t-1"},
        first_body=Nested(), payload=Nested(innerValue=5), again="later",
    )
    values.update(overrides)
    return Placed(**values)


def test_fields_are_split_by_location_in_field_order():
    model = placed()
    path, query, header, body, media_type = rest.split_params_by_location(model)

    # Two path fields share the wire name "id": the later one's entry takes
    # the earlier one's place; an empty wire name falls back to the field name.
    assert list(path.items()) == [("id", ("later", None, True)), ("owner", ("me", "simple", None))]
    # "action" is never sent; a None field is not even an empty parameter.
    assert query == {"tags": (["a", "b"], None, False)}
    # The wire name, never the alias.
    assert header == {"X-Trace": ("t-1", None, None)}
    # The last body field wins; it is the model's own attribute, not a dump.
    assert body is model.payload
    assert media_type == "application/json"


def test_body_attribute_keeps_bytes_and_media_type():
    class Upload(BaseModel):
        data: bytes = Field(json_schema_extra=at("body", tv_media_type="application/octet-stream"))

    *_, body, media_type = rest.split_params_by_location(Upload(data=b"\x00\xff"))
    assert body == b"\x00\xff" and isinstance(body, bytes)
    assert media_type == "application/octet-stream"


def test_none_body_and_unplaced_fields_give_nothing():
    class Quiet(BaseModel):
        action: str = Field("x", json_schema_extra=at("path"))
        note: str = "n"
        body: dict | None = Field(None, json_schema_extra=at("body"))

    assert rest.split_params_by_location(Quiet()) == ({}, {}, {}, None, None)


def test_field_extra_is_the_dict_itself_or_a_new_empty_one():
    model = placed()
    assert rest._field_extra(model, "item_id") is Placed.model_fields["item_id"].json_schema_extra
    for name in ("edited", "unplaced", "no_such_field"):
        first, second = rest._field_extra(model, name), rest._field_extra(model, name)
        assert first == {} and first is not second


PATH, QUERY, HEADER = "path", "query", "header"


@pytest.mark.parametrize(
    ("location", "value", "style", "explode", "expected"),
    [
        (PATH, 42, None, None, "42"),
        (PATH, "a/b c", None, None, "a%2Fb%20c"),
        (PATH, ["x", "y"], "simple", False, "x%2Cy"),
        (PATH, {"role": "admin", "id": 5}, "simple", True, "role%3Dadmin%2Cid%3D5"),
        (PATH, {"role": "admin", "id": 5}, "simple", False, "role%2Cadmin%2Cid%2C5"),
        (PATH, ("x", 1), "", 0, "x%2C1"),
        (PATH, "é~._-", None, None, "%C3%A9~._-"),
        (QUERY, [1, 2], None, None, ["1", "2"]),
        (QUERY, [1, 2], "form", False, "1,2"),
        (QUERY, {"a": 1, "b": 2}, None, None, [("a", "1"), ("b", "2")]),
        (QUERY, {"a": 1, "b": 2}, "form", False, "a,1,b,2"),
        (QUERY, True, None, None, "True"),
        (QUERY, [], None, None, []),
        (QUERY, [], None, False, ""),
        (HEADER, ["a", "b"], None, True, "a,b"),
        (HEADER, {"k": 1}, None, None, "{'k': 1}"),
        (HEADER, "as is, unencoded/ é", None, None, "as is, unencoded/ é"),
    ],
)
def test_worked_encodings(location, value, style, explode, expected):
    got = rest.encode_param_value(value, style=style, explode=explode, location=location)
    assert got == expected


@pytest.mark.parametrize(
    ("location", "style", "message"),
    [
        (PATH, "label", "unsupported path style: label"),
        (PATH, "matrix", "unsupported path style: matrix"),
        (HEADER, "form", "unsupported header style: form"),
        (QUERY, "spaceDelimited", "unsupported query style: spaceDelimited"),
        (QUERY, "pipeDelimited", "unsupported query style: pipeDelimited"),
        ("cookie", "deepObject", "unsupported query style: deepObject"),
        (QUERY, "simple", "unsupported query style: simple"),
    ],
)
def test_unsupported_styles_are_refused(location, style, message):
    with pytest.raises(ValueError) as raised:
        rest.encode_param_value("v", style=style, explode=None, location=location)
    assert str(raised.value) == message


# OpenAPI's "Style Examples" for the subset served here: color as the
# string "blue", the array blue, black, brown and the object R=100, G=200,
# B=150; path values percent-decoded before comparing.
STRING, ARRAY, OBJECT = "blue", ["blue", "black", "brown"], {"R": 100, "G": 200, "B": 150}


@pytest.mark.parametrize(
    ("style", "explode", "value", "expected"),
    [
        ("form", False, "", "color="),
        ("form", False, STRING, "color=blue"),
        ("form", False, ARRAY, "color=blue,black,brown"),
        ("form", False, OBJECT, "color=R,100,G,200,B,150"),
        ("form", True, "", "color="),
        ("form", True, STRING, "color=blue"),
        ("form", True, ARRAY, "color=blue&color=black&color=brown"),
        ("form", True, OBJECT, "R=100&G=200&B=150"),
        ("simple", False, STRING, "blue"),
        ("simple", False, ARRAY, "blue,black,brown"),
        ("simple", False, OBJECT, "R,100,G,200,B,150"),
        ("simple", True, STRING, "blue"),
        ("simple", True, ARRAY, "blue,black,brown"),
        ("simple", True, OBJECT, "R=100,G=200,B=150"),
    ],
)
def test_openapi_style_examples(style, explode, value, expected):
    entry = {"color": (value, style, explode)}
    if style == "form":
        pairs = rest._build_query_pairs(entry)
        assert "&".join(f"{name}={text}" for name, text in pairs) == expected
        return
    assert unquote(rest._apply_path_template("{color}", entry)) == expected
    if not isinstance(value, dict):
        # Headers carry an object as its text form, unlike the table.
        assert rest._build_headers(entry) == {"color": expected}


def test_path_template_replaces_every_occurrence_and_leaves_unknown_ones():
    assert rest._apply_path_template("/items/{id}/{id}", {"id": (7, None, None)}) == "/items/7/7"
    assert rest._apply_path_template("/items/{missing}", {"id": (7, None, None)}) == "/items/{missing}"
    # Braces in a value are encoded, so they cannot form another placeholder.
    params = {"a": ("{b}", None, None), "b": ("x", None, None)}
    assert rest._apply_path_template("/{a}/{b}", params) == "/%7Bb%7D/x"


@pytest.mark.parametrize("text", ["plain", "a b/c?d#e&f=g", "\x00nul", "ünï©ødé 漢字", "~-._!*'()", "%2E%2e", "\U0001f600"])
def test_path_values_are_quoted_like_quote_with_no_safe_characters(text):
    assert rest.encode_param_value(text, style=None, explode=None, location="path") == quote(text, safe="")


def test_path_value_with_a_lone_surrogate_fails_like_quote():
    with pytest.raises(UnicodeEncodeError) as ours:
        rest.encode_param_value("a\ud800", style=None, explode=None, location="path")
    with pytest.raises(UnicodeEncodeError) as theirs:
        quote("a\ud800", safe="")
    assert str(ours.value) == str(theirs.value)


def test_query_pairs_and_headers_keep_declared_order_and_names():
    query = {
        "ids": ([1, 2], None, None),
        "filter": ({"x-y": "1", "z": 2}, None, True),
        "q": ("a b", "", None),
    }
    assert rest._build_query_pairs(query) == [
        ("ids", "1"), ("ids", "2"), ("x-y", "1"), ("z", "2"), ("q", "a b"),
    ]
    headers = {"X-Tags": (["a", "b"], None, None), "x-count": (3, None, None)}
    assert rest._build_headers(headers) == {"X-Tags": "a,b", "x-count": "3"}
