"""Request bodies: the HTTP client's arguments per media type, and what
actually reaches the server."""

from __future__ import annotations

import base64
import binascii
from typing import Any
from urllib.parse import parse_qsl

import pytest
from pydantic import BaseModel, Field, create_model

from rest_recording_server import StaticAuth, base_url, connector, parse_multipart, run, server  # noqa: F401
from tolvane_runtime import rest
from tolvane_runtime.rest import RestResponseOutput

PAYLOAD = bytes(range(256)) * 2
PADDED = base64.b64encode(b"\x00binary payload\xff" * 4).decode()  # 88 characters, ends "=="
assert len(PADDED) >= 64 and PADDED.endswith("=")


class Alias(BaseModel):
    given_name: str = Field(alias="givenName")
    nickname: str | None = None


class OneText(BaseModel):
    text: str


class TwoFields(BaseModel):
    a: str
    b: int


@pytest.mark.parametrize(
    ("body", "media_type", "expected"),
    [
        pytest.param(None, "multipart/form-data", {}, id="no body"),
        pytest.param({"a": 1}, None, {"json": {"a": 1}}, id="default JSON"),
        pytest.param({"a": 1}, "Application/JSON", {"json": {"a": 1}}, id="JSON any case"),
        pytest.param([1, "two"], "application/vnd.api+json", {"json": [1, "two"]}, id="+json list"),
        pytest.param(Alias(givenName="Ann"), "application/json", {"json": {"givenName": "Ann"}}, id="model by alias"),
        pytest.param({"a": True, "b": 5}, "application/x-www-form-urlencoded", {"data": {"a": "True", "b": "5"}}, id="form texts"),
        # The type without its parameters decides, in any letter case.
        pytest.param({"a": 1, "ok": True, "none": None}, "application/json; charset=utf-8",
                     {"json": {"a": 1, "ok": True, "none": None}}, id="JSON with parameter"),
        pytest.param(OneText(text="aGk="), "Application/JSON ;charset=UTF-8", {"json": {"text": "aGk="}},
                     id="one-text model under JSON with parameter"),
        pytest.param([1], "application/vnd.api+json; ext=bulk", {"json": [1]}, id="+json with parameter"),
        pytest.param({"a": True}, "Application/X-WWW-Form-Urlencoded; charset=utf-8", {"data": {"a": "True"}},
                     id="form with parameter"),
        pytest.param({"a": "1"}, "Multipart/Form-Data; boundary=b", {"files": [("a", (None, "1"))]},
                     id="multipart with parameter"),
        pytest.param("dGVzdA==", "Application/Octet-Stream; x=y", {"content": b"test"}, id="raw with parameter"),
        pytest.param(bytearray(b"ba"), "application/octet-stream", {"content": b"ba"}, id="bytearray"),
        pytest.param("dGVzdA==", "application/octet-stream", {"content": b"test"}, id="base64 text decoded"),
        pytest.param("abcde", "application/octet-stream", {"content": b"abcde"}, id="undecodable text as UTF-8"),
        pytest.param(OneText(text="aGk="), "application/octet-stream", {"content": b"hi"}, id="one-text model decoded"),
        pytest.param(TwoFields(a="x", b=2), "text/plain", {"content": b"{'a': 'x', 'b': 2}"}, id="model as its dump's text"),
        pytest.param(12.5, "application/octet-stream", {"content": b"12.5"}, id="number as text"),
        # Text under a textual type is the text itself, never base64 input.
        pytest.param("test", "text/plain", {"content": b"test"}, id="text/plain"),
        pytest.param("<a>dGVzdA==</a>", "application/xml", {"content": b"<a>dGVzdA==</a>"}, id="application/xml"),
        pytest.param("dGVzdA==", "Application/Atom+XML", {"content": b"dGVzdA=="}, id="+xml"),
        pytest.param("héllo", "text/csv; charset=utf-8", {"content": "héllo".encode()}, id="text with parameter"),
        pytest.param(OneText(text="test"), "text/plain", {"content": b"test"}, id="one-text model under text"),
    ],
)
def test_body_arguments(body, media_type, expected):
    assert rest._encode_request_body(body, media_type) == expected


def test_multipart_arguments():
    body = {"file": PAYLOAD, "encoded": PADDED, "unpadded": PADDED.rstrip("="), "n": 3, "nested": {"k": [1]}}
    args = rest._encode_request_body(body, "multipart/form-data")
    assert args == {
        "data": {"unpadded": PADDED.rstrip("="), "n": "3", "nested": "{'k': [1]}"},
        "files": [("file", ("file", PAYLOAD)), ("encoded", ("encoded", base64.b64decode(PADDED)))],
    }
    assert rest._encode_request_body({}, "multipart/mixed") == {}


@pytest.mark.parametrize(
    ("body", "media_type", "message"),
    [
        ([1], "application/x-www-form-urlencoded", "form-urlencoded body must be an object"),
        ("a=1", "application/x-www-form-urlencoded", "form-urlencoded body must be an object"),
        (5, "multipart/form-data", "multipart body must be an object"),
    ],
)
def test_form_bodies_must_be_objects(body, media_type, message):
    with pytest.raises(ValueError) as raised:
        rest._encode_request_body(body, media_type)
    assert str(raised.value) == message


def test_one_text_model_that_does_not_decode_raises_the_decoder_error():
    with pytest.raises(binascii.Error):
        rest._encode_request_body(OneText(text="abcde"), "application/octet-stream")


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        (PADDED, True),
        ("A" * 62 + "==", True),
        ("A" * 63 + "=", True),
        (PADDED.rstrip("="), False),  # unpadded
        ("QUJD" * 15 + "QQ==", True),
        ("A" * 58 + "==", False),  # too short
        ("A" * 65 + "==", False),  # length not a multiple of 4
        ("A" * 61 + "=" + "AA", False),  # padding inside the text
        ("A" * 61 + "-==", False),  # outside the alphabet
        ("A" * 61 + "===", False),  # three pads
        ("A" * 62 + "=\n", False),
    ],
)
def test_looks_base64(text, expected):
    assert rest._looks_base64(text) is expected


def body_model(media_type: str | None, annotation: Any = Any):
    extra = {"tv_in": "body"}
    if media_type is not None:
        extra["tv_media_type"] = media_type
    return create_model("BodyInput", body=(annotation, Field(None, json_schema_extra=extra)))


def send(base_url, media_type, body, *, auth=None, model=None, headers=None):
    model = model or body_model(media_type)
    params = model(body=body, **(headers or {}))
    c = connector(base_url, auth=auth)
    return run(lambda: c.execute_rest(
        "POST", "/upload", params, output_model=RestResponseOutput, trace_id="t", auth=auth is not None,
    ))


def test_multipart_on_the_wire(server, base_url):
    body = {"note": "hello", "file": PAYLOAD, "encoded": PADDED, "count": 2}
    send(base_url, "multipart/form-data", body)
    assert parse_multipart(server.only) == [
        ("note", None, None, b"hello"),
        ("count", None, None, b"2"),
        ("file", "file", "application/octet-stream", PAYLOAD),
        ("encoded", "encoded", "application/octet-stream", base64.b64decode(PADDED)),
    ]


def test_multipart_with_only_text_fields_stays_multipart(server, base_url):
    send(base_url, "multipart/form-data", {"a": "1", "b": "two words", "c": 3})
    assert parse_multipart(server.only) == [
        ("a", None, None, b"1"), ("b", None, None, b"two words"), ("c", None, None, b"3"),
    ]


def test_multipart_model_with_only_none_fields_sends_no_body(server, base_url):
    class Parts(BaseModel):
        file: bytes | None = None
        note: str | None = None

    send(base_url, None, Parts(), model=create_model(
        "PartsInput", body=(Parts, Field(json_schema_extra={"tv_in": "body", "tv_media_type": "multipart/form-data"}))
    ))
    recorded = server.only
    assert recorded.body == b""
    assert recorded.header("Content-Type") is None


def test_form_on_the_wire(server, base_url):
    send(base_url, "application/x-www-form-urlencoded", {"a": True, "b": "x y&z"})
    recorded = server.only
    assert recorded.header("Content-Type") == "application/x-www-form-urlencoded"
    assert parse_qsl(recorded.body.decode()) == [("a", "True"), ("b", "x y&z")]


FHIR = {"Authorization": "Bearer t", "Content-Type": "application/fhir+json", "Accept": "application/fhir+json"}


def with_header_field(media_type):
    extra = {"tv_in": "body", "tv_media_type": media_type}
    return create_model(
        "WithContentType",
        body=(Any, Field(None, json_schema_extra=extra)),
        ctype=(str | None, Field(None, json_schema_extra={"tv_in": "header", "tv_wire_name": "Content-Type"})),
    )


def test_form_and_multipart_keep_their_own_content_type_over_the_providers(server, base_url):
    send(base_url, "application/x-www-form-urlencoded", {"a": "1"}, auth=StaticAuth(FHIR))
    send(base_url, "multipart/form-data", {"a": "1", "f": b"\x01"}, auth=StaticAuth(FHIR))
    # A JSON body keeps the provider's type, as does a request without a body.
    send(base_url, "application/json", {"a": "1"}, auth=StaticAuth(FHIR))
    send(base_url, "multipart/form-data", None, auth=StaticAuth(FHIR))

    form, multipart, json_body, no_body = server.requests
    assert form.header("Content-Type") == "application/x-www-form-urlencoded"
    assert parse_qsl(form.body.decode()) == [("a", "1")]
    assert parse_multipart(multipart) == [("a", None, None, b"1"), ("f", "f", "application/octet-stream", b"\x01")]
    for recorded in (form, multipart, json_body, no_body):
        assert recorded.header("Accept") == "application/fhir+json"
    assert json_body.header("Content-Type") == "application/fhir+json"
    assert no_body.header("Content-Type") == "application/fhir+json"


@pytest.mark.parametrize(("media_type", "body", "sent"), [
    # The provider's header wins over the input model's for a JSON body ...
    ("application/json", {"a": "1"}, "application/fhir+json"),
    # ... and the input model's over the provider's for a form.
    ("application/x-www-form-urlencoded", {"a": "1"}, "application/x-www-form-urlencoded; charset=utf-8"),
])
def test_which_content_type_wins_when_the_model_and_the_provider_both_give_one(server, base_url, media_type,
                                                                             body, sent):
    send(base_url, None, body, auth=StaticAuth(FHIR), model=with_header_field(media_type),
         headers={"ctype": "application/x-www-form-urlencoded; charset=utf-8"})
    assert server.only.header("Content-Type") == sent
