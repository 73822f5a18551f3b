"""Values that typed input models hold, as a server reads them: enum members
in every place a value is written as text, and JSON bodies holding dates,
UUIDs, decimals, sets and nested models."""

from __future__ import annotations

import datetime as dt
import json
from typing import Any
from urllib.parse import parse_qsl, unquote, urlsplit

import httpx
import pytest
from pydantic import Field, create_model

from rest_recording_server import base_url, connector, parse_multipart, run, server  # noqa: F401
from rest_typed_values import ORDER, UID, Item, Kind, Level, Plain, Status
from tolvane_runtime import rest
from tolvane_runtime.rest import RestResponseOutput


def execute(base_url, model, template="/items"):
    c = connector(base_url)
    return run(lambda: c.execute_rest("POST", template, model, output_model=RestResponseOutput,
                                      trace_id="t", auth=False))


# Each location: the field's metadata, and how the server reads the texts
# sent for the field named "v".
def read_path(recorded):
    return [unquote(urlsplit(recorded.target).path.rsplit("/", 1)[1])]


def read_query(recorded):
    return [text for name, text in parse_qsl(urlsplit(recorded.target).query) if name == "v"]


def read_form(recorded):
    return [text for name, text in parse_qsl(recorded.body.decode()) if name == "v"]


def read_multipart(recorded):
    return [payload.decode() for name, _, _, payload in parse_multipart(recorded) if name == "v"]


LOCATIONS = {
    "path": ({"tv_in": "path"}, read_path),
    "query exploded": ({"tv_in": "query"}, read_query),
    "query not exploded": ({"tv_in": "query", "tv_explode": False}, read_query),
    "header": ({"tv_in": "header", "tv_wire_name": "X-V"}, lambda recorded: [recorded.header("X-V")]),
    "form": ({"tv_in": "body", "tv_media_type": "application/x-www-form-urlencoded"}, read_form),
    "multipart": ({"tv_in": "body", "tv_media_type": "multipart/form-data"}, read_multipart),
}

@pytest.mark.parametrize("where", list(LOCATIONS))
@pytest.mark.parametrize(
    ("value", "text", "elsewise"),
    [
        pytest.param(Status.ACTIVE, "active", {}, id="str mixin"),
        pytest.param(Plain.ON, "on-value", {}, id="plain Enum"),
        pytest.param(Kind.BULK, "bulk", {}, id="StrEnum"),
        pytest.param(Level.HIGH, "3", {}, id="IntEnum"),
        pytest.param([Status.ACTIVE, Plain.ON, Level.HIGH], "active,on-value,3", {
            "query exploded": ["active", "on-value", "3"],
            # A list in a form field is the text form of the whole list.
            "form": ["['active', 'on-value', 3]"],
            "multipart": ["['active', 'on-value', 3]"],
        }, id="list of members"),
        pytest.param(True, "True", {}, id="a boolean keeps its text"),
    ],
)
def test_enum_members_are_sent_as_their_values(server, base_url, where, value, text, elsewise):
    extra, read = LOCATIONS[where]
    if extra["tv_in"] == "body":
        form = create_model("Form", v=(Any, ...))
        model = create_model("Input", payload=(form, Field(json_schema_extra=extra)))(payload=form(v=value))
    else:
        model = create_model("Input", v=(Any, Field(json_schema_extra=extra)))(v=value)
    execute(base_url, model, "/items/{v}" if where == "path" else "/items")
    assert read(server.only) == elsewise.get(where, [text])


@pytest.mark.parametrize(
    ("value", "location", "explode", "expected"),
    [
        pytest.param({Plain.ON: Status.ACTIVE}, "query", None, [("on-value", "active")], id="exploded query map"),
        pytest.param({Plain.ON: Status.ACTIVE}, "query", False, "on-value,active", id="query map"),
        pytest.param({Plain.ON: Level.HIGH}, "path", True, "on-value%3D3", id="exploded path map"),
        pytest.param({"k": [Plain.ON]}, "header", None, "{'k': ['on-value']}", id="header map's text form"),
        pytest.param([{Status.ACTIVE}], "header", None, "{'active'}", id="set inside a header list"),
    ],
)
def test_members_inside_mappings_and_containers(value, location, explode, expected):
    assert rest.encode_param_value(value, style=None, explode=explode, location=location) == expected


@pytest.mark.parametrize(
    ("body", "media_type", "expected"),
    [
        pytest.param(Plain.ON, "text/plain", b"on-value", id="member"),
        pytest.param(Level.HIGH, "application/octet-stream", b"3", id="IntEnum member"),
        pytest.param(
            create_model("Doc", kind=(Plain, ...), tags=(list[Status], ...))(kind=Plain.ON, tags=[Status.ACTIVE]),
            "text/plain", b"{'kind': 'on-value', 'tags': ['active']}", id="model's dump"),
    ],
)
def test_members_in_other_media_type_bodies(body, media_type, expected):
    assert rest._encode_request_body(body, media_type) == {"content": expected}


# --- JSON bodies ----------------------------------------------------------


ITEM_JSON = {"itemId": "item-7", "wait": 90.0}
ORDER_JSON = {
    "orderId": str(UID), "day": "2024-01-02", "at_utc": "2024-01-02T03:04:05Z",
    "at_offset": "2024-01-02T03:04:05+02:00", "total": "10.50", "status": "on-value", "codes": [1, 2],
    "item": ITEM_JSON,
}


def json_input(body):
    return create_model("JsonInput", body=(Any, Field(json_schema_extra={"tv_in": "body"})))(body=body)


@pytest.mark.parametrize(
    ("body", "expected"),
    [
        pytest.param(ORDER, ORDER_JSON, id="model of rich fields"),
        pytest.param([Item(itemId=1), Item(itemId=2, note="n")],
                     [{"itemId": "item-1", "wait": 90.0}, {"itemId": "item-2", "note": "n", "wait": 90.0}],
                     id="list of models"),
        pytest.param({"order": ORDER, "when": dt.date(2024, 5, 6), "none": None},
                     {"order": ORDER_JSON, "when": "2024-05-06", "none": None}, id="map holding a model"),
    ],
)
def test_json_bodies_as_pydantic_writes_them(server, base_url, body, expected):
    execute(base_url, json_input(body))
    recorded = server.only
    assert recorded.header("Content-Type") == "application/json"
    assert json.loads(recorded.body) == expected


@pytest.mark.parametrize(
    "body",
    [
        {"name": "wídget ☃", "ratio": 0.1, "big": 2**70, "flags": [True, False, None], "pair": ("a", 1)},
        [{"nested": {"deep": [1.5e-7, -0.0]}}, "text", 3],
        {1: "int key", 2.5: "float key", None: "none key", Status.ACTIVE: Status.ACTIVE, "level": Level.HIGH},
        "bare text",
    ],
    ids=["object", "array", "keys of every kind", "text"],
)
def test_json_native_bodies_go_out_as_the_http_client_writes_them(server, base_url, body):
    execute(base_url, json_input(body))
    assert server.only.body == httpx.Request("POST", "http://h", json=body).content


@pytest.mark.parametrize(
    "body",
    [object(), [1, {"a": object()}], create_model("Loose", x=(Any, ...))(x=object())],
    ids=["object", "object inside a list", "object inside a model"],
)
def test_a_body_nothing_can_write_fails_before_anything_is_sent(server, base_url, body):
    with pytest.raises(TypeError, match="^Object of type object is not JSON serializable$"):
        execute(base_url, json_input(body))
    assert server.requests == []


def self_holding():
    value: list[Any] = [1, dt.date(2024, 1, 2)]
    value.append(value)
    return value


def deep(levels=100_000):
    value: Any = Plain.ON
    for _ in range(levels):
        value = [{"k": value}]
    return value


@pytest.mark.parametrize(
    ("encode", "error"),
    [
        pytest.param(lambda: rest._encode_request_body(deep(), "application/json"), RecursionError, id="deep JSON"),
        pytest.param(lambda: rest._encode_request_body(self_holding(), "application/json"), ValueError,
                     id="JSON body holding itself"),
        pytest.param(lambda: rest.encode_param_value(deep(), style=None, explode=None, location="header"),
                     RecursionError, id="deep header value"),
        pytest.param(lambda: rest._encode_request_body({"v": deep()}, "application/x-www-form-urlencoded"),
                     RecursionError, id="deep form field"),
    ],
)
def test_values_too_deep_or_holding_themselves_raise_instead_of_crashing(encode, error):
    with pytest.raises(error):
        encode()
