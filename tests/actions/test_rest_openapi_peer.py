"""What `execute_rest` sends, read by openapi-core's request unmarshaller on a
loopback server against a small OpenAPI 3.0 document: enum members in every
parameter location and form field, and JSON bodies of rich values, as a
server built from that document reads them."""

from __future__ import annotations

import datetime as dt
import enum
import threading
from typing import Any

import pytest
from openapi_core import OpenAPI
from openapi_core.contrib.werkzeug import WerkzeugOpenAPIRequest
from pydantic import BaseModel, Field, create_model
from werkzeug.serving import make_server
from werkzeug.wrappers import Request, Response

from rest_recording_server import connector, run
from rest_typed_values import ORDER, RICH, UID, Kind, Level, Plain, Status
from tolvane_runtime.rest import RestResponseOutput


class Odd(enum.Enum):
    TEXT = "é ü&=+"


STATUS = {"type": "string", "enum": ["active", "on-value", "bulk", "é ü&=+"]}
LEVEL = {"type": "integer", "enum": [1, 3]}


def strict(required, **properties):
    return {"type": "object", "required": required, "properties": properties, "additionalProperties": False}


FORM = strict(["status", "level"], status=STATUS, level=LEVEL)
# openapi-core takes every multipart part as text and casts none of them.
MULTIPART = strict(["status", "level"], status=STATUS, level={"type": "string", "enum": ["1", "3"]})


PARAMETERS = [
    {"name": "kind", "in": "path", "required": True, "schema": STATUS},
    {"name": "level", "in": "query", "schema": LEVEL},
    {"name": "tags", "in": "query", "schema": {"type": "array", "items": STATUS}},
    {"name": "state", "in": "query", "style": "form", "explode": False, "schema": STATUS},
    {"name": "codes", "in": "query", "style": "form", "explode": False, "schema": {"type": "array", "items": LEVEL}},
    {"name": "X-Kind", "in": "header", "schema": STATUS},
    {"name": "X-Level", "in": "header", "schema": LEVEL},
    {"name": "X-Kinds", "in": "header", "schema": {"type": "array", "items": STATUS}},
]

DOCUMENT = {
    "openapi": "3.0.3",
    "info": {"title": "vendor", "version": "1"},
    "servers": [{"url": "/v1"}],
    "paths": {
        "/items/{kind}": {
            "post": {
                "parameters": PARAMETERS,
                "requestBody": {
                    "content": {
                        "application/json": {"schema": {"$ref": "#/components/schemas/Order"}},
                        "application/x-www-form-urlencoded": {"schema": FORM},
                        "multipart/form-data": {"schema": MULTIPART},
                    },
                },
                "responses": {"200": {"description": "accepted"}},
            }
        }
    },
    "components": {
        "schemas": {
            "Order": strict(
                ["orderId", "day", "at_utc", "at_offset", "total", "status", "codes", "item"],
                orderId={"type": "string", "format": "uuid"},
                day={"type": "string", "format": "date"},
                at_utc={"type": "string", "format": "date-time"},
                at_offset={"type": "string", "format": "date-time"},
                total={"type": "string", "pattern": r"^-?\d+(\.\d+)?$"},
                status=STATUS,
                codes={"type": "array", "items": {"type": "integer"}, "uniqueItems": True},
                comment={"type": "string"},  # a None is left out, never sent as null
                item={"$ref": "#/components/schemas/Item"},
            ),
            "Item": strict(["itemId", "wait"], itemId={"type": "string", "pattern": r"^item-\d+$"},
                           note={"type": "string"}, wait={"type": "number"}),
        }
    },
}


class OpenApiPeer:
    """A werkzeug server on 127.0.0.1 that unmarshals every request against
    `DOCUMENT` and keeps the results."""

    def __init__(self) -> None:
        self._openapi = OpenAPI.from_dict(DOCUMENT)  # checks the document itself first
        self.results: list[Any] = []
        self._server = make_server("127.0.0.1", 0, self._app, threaded=True)
        self.port = self._server.server_port
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.01,), daemon=True)
        self._thread.start()

    @Request.application
    def _app(self, request: Request) -> Response:
        self.results.append(self._openapi.request_unmarshaller.unmarshal(WerkzeugOpenAPIRequest(request)))
        return Response("{}", content_type="application/json")

    @property
    def only(self):
        assert len(self.results) == 1, self.results
        result = self.results[0]
        assert not result.errors, [f"{error!r}: {error.__cause__!r}" for error in result.errors]
        return result

    def close(self) -> None:
        self._server.shutdown()
        self._server.server_close()


@pytest.fixture
def peer():
    p = OpenApiPeer()
    yield p
    p.close()


def send(peer: OpenApiPeer, model: BaseModel) -> None:
    c = connector(f"http://api.vendor.example:{peer.port}/v1/")
    output = run(lambda: c.execute_rest("POST", "/items/{kind}", model, output_model=RestResponseOutput,
                                        trace_id="t", auth=False))
    assert output.status_code == 200


def placed(parameter: dict[str, Any]) -> dict[str, Any]:
    """The field metadata that puts a field where the document declares it."""
    extra = {"tv_in": parameter["in"], "tv_wire_name": parameter["name"]}
    if "style" in parameter:
        extra["tv_style"] = parameter["style"]
    if "explode" in parameter:
        extra["tv_explode"] = parameter["explode"]
    return extra


class FormFields(BaseModel):
    status: Any
    level: Any


@pytest.mark.parametrize(
    ("name", "value", "expected"),
    [
        pytest.param("kind", Plain.ON, {"path": {"kind": "on-value"}}, id="path, plain Enum"),
        pytest.param("kind", Odd.TEXT, {"path": {"kind": "é ü&=+"}}, id="path, value to escape"),
        pytest.param("level", Level.HIGH, {"query": {"level": 3}}, id="query, IntEnum"),
        pytest.param("tags", [Status.ACTIVE, Plain.ON, Kind.BULK], {"query": {"tags": ["active", "on-value", "bulk"]}},
                     id="exploded query list"),
        pytest.param("state", Kind.BULK, {"query": {"state": "bulk"}}, id="query not exploded, StrEnum"),
        pytest.param("state", Odd.TEXT, {"query": {"state": "é ü&=+"}}, id="query, value to escape"),
        pytest.param("codes", [Level.HIGH, Level.LOW], {"query": {"codes": [3, 1]}}, id="query list not exploded"),
        pytest.param("X-Kind", Status.ACTIVE, {"header": {"X-Kind": "active"}}, id="header, str mixin"),
        pytest.param("X-Level", Level.LOW, {"header": {"X-Level": 1}}, id="header, IntEnum"),
        pytest.param("X-Kinds", [Plain.ON, Kind.BULK], {"header": {"X-Kinds": ["on-value", "bulk"]}},
                     id="header list"),
        pytest.param("application/x-www-form-urlencoded", FormFields(status=Plain.ON, level=Level.HIGH),
                     {"body": {"status": "on-value", "level": 3}}, id="form fields"),
        pytest.param("multipart/form-data", FormFields(status=Kind.BULK, level=Level.LOW),
                     {"body": {"status": "bulk", "level": "1"}}, id="multipart fields"),
        pytest.param("application/x-www-form-urlencoded; charset=utf-8", FormFields(status=Plain.ON, level=Level.HIGH),
                     {"body": {"status": "on-value", "level": 3}}, id="form fields, type with a parameter"),
        pytest.param("Multipart/Form-Data", FormFields(status=Kind.BULK, level=Level.LOW),
                     {"body": {"status": "bulk", "level": "1"}}, id="multipart fields, type in capitals"),
    ],
)
def test_enum_members_are_read_as_the_declared_enum_values(peer, name, value, expected):
    # The path parameter is required, so every request fills it.
    fields: dict[str, Any] = {"kind": (Any, Field(Status.ACTIVE, json_schema_extra=placed(PARAMETERS[0])))}
    declared = [p for p in PARAMETERS if p["name"] == name]
    if declared:
        fields[name.lower().replace("-", "_")] = (Any, Field(value, json_schema_extra=placed(declared[0])))
    else:
        fields["body"] = (Any, Field(value, json_schema_extra={"tv_in": "body", "tv_media_type": name}))
    send(peer, create_model("Input", **fields)())
    result = peer.only
    expected = {"path": {"kind": "active"}, "query": {}, "header": {}, "body": None} | expected
    assert {"path": result.parameters.path, "query": result.parameters.query,
            "header": result.parameters.header, "body": result.body} == expected


READ = {
    "orderId": UID, **RICH, "total": "10.50", "status": "on-value", "codes": [1, 2],
    "item": {"itemId": "item-7", "wait": 90.0},
}


# The JSON type with parameters or in other letters is still JSON.
@pytest.mark.parametrize("media_type", [None, "application/json; charset=utf-8", "Application/JSON;charset=UTF-8"])
@pytest.mark.parametrize(
    "body",
    [
        pytest.param(ORDER, id="model"),
        pytest.param({"orderId": UID, **RICH, "status": Plain.ON, "codes": {2, 1}, "item": ORDER.item},
                     id="mapping of rich values"),
    ],
)
def test_json_bodies_are_read_as_the_declared_formats(peer, body, media_type):
    extra = {"tv_in": "body"} | ({"tv_media_type": media_type} if media_type else {})
    model = create_model("JsonInput", kind=(Any, Field(Kind.BULK, json_schema_extra={"tv_in": "path"})),
                         body=(Any, Field(body, json_schema_extra=extra)))
    send(peer, model())
    result = peer.only
    assert result.parameters.path == {"kind": "bulk"}
    assert result.body == READ
    # Equal instants could still differ in the offset written.
    assert [result.body[k].utcoffset() for k in ("at_utc", "at_offset")] == [dt.timedelta(0), dt.timedelta(hours=2)]
