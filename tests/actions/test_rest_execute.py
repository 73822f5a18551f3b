"""execute_rest end to end against a recording server on 127.0.0.1, through
the real outbound gate and the real httpx client."""

from __future__ import annotations

import asyncio
import binascii
import contextvars
import json
import logging
import socket
import ssl
import threading
from typing import Any
from urllib.parse import parse_qsl, urlsplit

import httpx
import pydantic
import pytest
import trustme
from pydantic import BaseModel, Field, model_validator

from rest_recording_server import (  # noqa: F401 - fixtures
    HOST,
    HeaderOnlyAuth,
    RecordingServer,
    Reply,
    SplitResolver,
    StaticAuth,
    VendorConnector,
    base_url,
    connector,
    run,
    server,
)
from tolvane_runtime import egressguard, rest
from tolvane_runtime.base_connector import BaseConnector
from tolvane_runtime.rest import RestConnector, RestResponseOutput


def at(where: str, **more):
    return {"tv_in": where, **more}


class GetItem(BaseModel):
    action: str = "get_item"
    tenant: str = Field(json_schema_extra=at("path"))
    item_id: int = Field(json_schema_extra=at("path", tv_wire_name="id"))
    page: int = Field(1, json_schema_extra=at("query"))
    tags: list[str] = Field(default_factory=list, json_schema_extra=at("query"))
    filter: dict[str, str] = Field(default_factory=dict, json_schema_extra=at("query", tv_explode=False))
    request_id: str = Field("r-1", json_schema_extra=at("header", tv_wire_name="X-Request-Id"))
    langs: list[str] = Field(default_factory=lambda: ["en", "de"], json_schema_extra=at("header", tv_wire_name="Accept-Language"))


class Empty(BaseModel):
    pass


def execute(c, method="GET", template="/items", params=None, *, output_model=RestResponseOutput, **kwargs):
    return c.execute_rest(method, template, params if params is not None else Empty(),
                          output_model=output_model, trace_id="trace-1", **kwargs)


def call(c, *args, resolver=None, **kwargs):
    return run(lambda: execute(c, *args, **kwargs), resolver)


class RecordingClient(httpx.AsyncClient):
    """The real client, noting how it was made and what it was asked."""

    made: list[RecordingClient] = []

    def __init__(self, **kwargs):
        RecordingClient.made.append(self)
        self.kwargs = kwargs
        self.requests: list[dict[str, Any]] = []
        super().__init__(**kwargs)

    async def request(self, *args, **kwargs):
        self.requests.append(kwargs)
        return await super().request(*args, **kwargs)


@pytest.fixture
def clients(monkeypatch):
    RecordingClient.made = []
    monkeypatch.setattr(httpx, "AsyncClient", RecordingClient)
    return RecordingClient.made


# --- The module's surface -------------------------------------------------


def test_surface():
    assert rest.__all__ == [
        "RestResponseOutput", "RestConnector", "SsrfBlockedError", "encode_param_value", "split_params_by_location",
    ]
    assert rest.SsrfBlockedError is egressguard.SsrfBlockedError
    assert issubclass(RestResponseOutput, BaseModel) and issubclass(RestConnector, BaseConnector)
    assert list(RestResponseOutput.model_fields) == ["status_code", "headers", "body"]
    first, second = RestResponseOutput(status_code=200), RestResponseOutput(status_code=201)
    assert first.headers == {} and first.headers is not second.headers and first.body is None
    first.body = "mutable"
    assert RestResponseOutput.__doc__ == "Generic HTTP response envelope when no typed JSON success schema exists."
    assert RestConnector._tv_abstract_base is True
    assert RestConnector.default_base_url == "" and RestConnector.output_model is RestResponseOutput


def test_constructor_hands_the_base_exactly_its_seven_keywords():
    class Recorder(BaseConnector):
        def __init__(self, **kwargs):
            self.received = list(kwargs.items())
            super().__init__(**kwargs)

    class Connector(RestConnector, Recorder):
        pass

    provider, hook, secrets = StaticAuth(), object(), object()
    c = Connector(base_url="https://x.example", config={"a": 1}, tenant_id="t", secret_provider=secrets,
                  policy_hook=hook, auth_provider=provider, auth_providers={"s": provider}, config_name="n")
    assert c.received == [
        ("secret_provider", secrets), ("policy_hook", hook), ("auth_provider", provider),
        ("auth_providers", {"s": provider}), ("config", {"a": 1}), ("tenant_id", "t"), ("config_name", "n"),
    ]
    assert c._base_url_override == "https://x.example" and c.tenant_id == "t"
    with pytest.raises(TypeError):
        Connector("https://x.example")


# --- Base URL and path ----------------------------------------------------


class Baked(RestConnector):
    default_base_url = "https://baked.example/api//"


@pytest.mark.parametrize(
    ("cls", "given", "expected"),
    [
        (Baked, "https://given.example/v2/", "https://given.example/v2"),
        (Baked, None, "https://baked.example/api"),
        (Baked, " \t", "https://baked.example/api"),
        (RestConnector, "https://only.example", "https://only.example"),
    ],
)
def test_base_url(cls, given, expected):
    assert cls(base_url=given).resolve_base_url() == expected


def test_missing_base_url_fails_first_and_names_the_subclass():
    class Unconfigured(RestConnector):
        pass

    provider = StaticAuth()
    with pytest.raises(RuntimeError) as raised:
        call(Unconfigured(auth_provider=provider, base_url="  "))
    assert str(raised.value) == (
        "Unconfigured: no base_url configured (set connectors.yaml base_url or default_base_url)"
    )
    assert provider.calls == []


class WithBody(BaseModel):
    key: str = Field("q-canary", json_schema_extra=at("query"))
    body: dict[str, int] = Field(default_factory=lambda: {"a": 1}, json_schema_extra=at("body"))


# The path is appended to the base URL, so anything after a "?" or "#" there
# would take it in and send every action to the base path. A bare "?" or "#"
# counts too: urlsplit reports it as empty, but followed by the path it shows
# the path as the query or fragment.
@pytest.mark.parametrize("method", ["GET", "POST", "DELETE"])
@pytest.mark.parametrize(
    "suffix", ["/v1?api-version=2024-02-01&sig=canary", "/v1#canary", "/v1/?", "/v1#", "?canary=1"],
)
def test_base_url_with_a_query_or_fragment_is_refused_before_anything_else(server, caplog, method, suffix):
    caplog.set_level(logging.INFO, logger="runtime.rest")
    provider = StaticAuth({"Authorization": "Bearer t"})
    resolver = SplitResolver()
    with pytest.raises(ValueError) as raised:
        call(connector(f"http://{HOST}:{server.port}{suffix}", provider), method, "/items", WithBody(),
             resolver=resolver)
    assert str(raised.value) == "VendorConnector: the base URL may carry no query or fragment"
    error = raised.value
    assert "canary" not in repr(error.args) and error.__cause__ is None and error.__context__ is None
    assert provider.calls == [] and resolver.calls == [] and server.requests == []
    assert rest_records(caplog) == []


@pytest.mark.parametrize(
    ("base", "target"),
    [
        ("/v1", "/v1/items"),
        ("", "/items"),
        # Escaped delimiters are path text.
        ("/v1%3Fapi-version%3D1%23x", "/v1%3Fapi-version%3D1%23x/items"),
    ],
)
def test_base_url_without_a_query_or_fragment_keeps_its_path(server, base, target):
    call(connector(f"http://{HOST}:{server.port}{base}"), "GET", "/items", auth=False)
    assert server.only.target == target


def test_request_is_built_from_the_model_and_the_provider(server, base_url):
    resolver = SplitResolver()
    provider = StaticAuth({"Authorization": "Bearer abc"}, {"api_key": "k-1", "page": "9"})
    params = GetItem(tenant="acme co/eu", item_id=7, page=2, tags=["a", "b"], filter={"k": "v"})
    result = call(connector(base_url, provider), "get", "/tenants/{tenant}/items/{id}", params, resolver=resolver)

    recorded = server.only
    target = urlsplit(recorded.target)
    assert recorded.method == "GET"
    assert target.path == "/v1/tenants/acme%20co%2Feu/items/7"
    # The provider's pair replaces the model's "page" and follows the others.
    assert parse_qsl(target.query) == [("tags", "a"), ("tags", "b"), ("filter", "k,v"), ("api_key", "k-1"), ("page", "9")]
    assert recorded.header("X-Request-Id") == "r-1"
    assert recorded.header("Accept-Language") == "en,de"
    assert recorded.header("Authorization") == "Bearer abc"
    assert recorded.header("Content-Type") is None and recorded.body == b""
    assert provider.calls == ["get_headers", "get_query_params"]
    # The gate looked the name up before the client connected.
    assert resolver.calls == [("gate", HOST, server.port), ("connect", HOST.encode(), server.port)]
    assert result == RestResponseOutput(status_code=200, headers=result.headers, body={})


@pytest.mark.parametrize(
    ("template", "params", "target"),
    [
        ("items", Empty(), "/v1/items"),
        ("", Empty(), "/v1/"),
        ("/items/{id}.json", GetItem(tenant="t", item_id=1), "/v1/items/1.json"),
        # An empty value that no placeholder takes changes nothing.
        ("/items/{id}", GetItem(tenant="", item_id=1), "/v1/items/1"),
        ("/files/{tenant}", GetItem(tenant="...", item_id=1), "/v1/files/..."),
        ("/files/{tenant}", GetItem(tenant="a/..", item_id=1), "/v1/files/a%2F.."),
        ("/files/{tenant}x", GetItem(tenant="..", item_id=1), "/v1/files/..x"),
        # A dot segment that the template itself spells is its author's.
        ("/./files/{id}", GetItem(tenant="t", item_id=1), "/v1/files/1"),
    ],
)
def test_paths(server, base_url, template, params, target):
    call(connector(base_url), "GET", template, params, auth=False)
    assert urlsplit(server.only.target).path == target


class OptionalId(BaseModel):
    tenant: str = Field("tenant-canary", json_schema_extra=at("path"))
    item_id: int | None = Field(None, json_schema_extra=at("path", tv_wire_name="id"))


DOT_SEGMENT = "path parameter values must not form a '.' or '..' path segment"


def tenant(value):
    return GetItem(tenant=value, item_id=1)


@pytest.mark.parametrize(
    ("template", "params", "message"),
    [
        ("/files/{tenant}", tenant(".."), DOT_SEGMENT),
        ("/files/{tenant}", tenant("."), DOT_SEGMENT),
        ("{tenant}", tenant(".."), DOT_SEGMENT),
        ("/a/{tenant}/b", tenant("."), DOT_SEGMENT),
        ("/{tenant}{tenant}/x", tenant("."), DOT_SEGMENT),
        # Each of these would reach another resource: the collection, or a
        # placeholder sent literally.
        ("/items/{tenant}", tenant(""), "path value for placeholder '{tenant}' must not be empty"),
        ("/items/{tenant}/{id}", tenant(""), "path value for placeholder '{tenant}' must not be empty"),
        ("/{tenant}/items/{item}", tenant("tenant-canary"), "path placeholder '{item}' has no value"),
        ("/{tenant}/items/{id}", OptionalId(), "path placeholder '{id}' has no value"),
        ("/{tenant}/{{id}", OptionalId(), "path placeholder '{id}' has no value"),
    ],
)
def test_paths_off_the_templates_endpoint_are_refused_before_anything_else(server, base_url, template, params, message):
    provider = StaticAuth()
    resolver = SplitResolver()
    with pytest.raises(ValueError) as raised:
        call(connector(base_url, provider), "GET", template, params, resolver=resolver)
    assert str(raised.value) == message
    assert "canary" not in repr(raised.value.args)
    assert provider.calls == [] and resolver.calls == [] and server.requests == []


# --- Authentication ---------------------------------------------------------


class AskingConnector(VendorConnector):
    def resolve_auth_provider(self, auth_scheme=None):
        self.asked.append(auth_scheme)
        return super().resolve_auth_provider(auth_scheme)


class Query(BaseModel):
    a: int = Field(1, json_schema_extra=at("query"))
    page: int = Field(3, json_schema_extra=at("query"))
    lower: str | None = Field(None, json_schema_extra=at("header", tv_wire_name="authorization"))


@pytest.mark.parametrize(
    ("auth", "scheme", "asked", "authorization", "query"),
    [
        (False, None, [], [], [("a", "1"), ("page", "3")]),
        (True, None, [None], ["Bearer default"], [("page", "3"), ("a", "2")]),
        (True, "partner", ["partner"], ["Bearer partner"], [("a", "1"), ("page", "3")]),
        (True, "header-only", ["header-only"], ["Bearer header-only"], [("a", "1"), ("page", "3")]),
    ],
)
def test_auth_provider_selection_and_merge(server, base_url, auth, scheme, asked, authorization, query):
    c = AskingConnector(
        base_url=base_url,
        auth_provider=StaticAuth({"Authorization": "Bearer default"}, {"a": "2"}),
        auth_providers={"partner": StaticAuth({"Authorization": "Bearer partner"}, {}), "header-only": HeaderOnlyAuth()},
    )
    c.asked = []
    call(c, "GET", "/q", Query(), auth=auth, auth_scheme=scheme)
    recorded = server.only
    assert c.asked == asked
    assert [v for k, v in recorded.headers if k.lower() == "authorization"] == authorization
    assert parse_qsl(urlsplit(recorded.target).query) == query


def test_provider_headers_merge_case_sensitively(server, base_url):
    call(connector(base_url, StaticAuth({"Authorization": "Bearer p"})), "GET", "/q", Query(lower="Basic m"))
    assert [(k, v) for k, v in server.only.headers if k.lower() == "authorization"] == [
        ("authorization", "Basic m"), ("Authorization", "Bearer p"),
    ]


def test_auth_provider_failure_sends_nothing(server, base_url):
    class Broken(StaticAuth):
        async def get_query_params(self):
            raise PermissionError("token endpoint refused")

    with pytest.raises(PermissionError):
        call(connector(base_url, Broken()))
    assert server.requests == []


# --- Content-Type ----------------------------------------------------------


class OneText(BaseModel):
    text: str


def body_input(media_type, ctype_field=None):
    from pydantic import create_model

    fields: dict[str, Any] = {"body": (Any, Field(None, json_schema_extra=at("body", tv_media_type=media_type)))}
    if ctype_field:
        fields["ctype"] = (str, Field(json_schema_extra=at("header", tv_wire_name=ctype_field)))
    return create_model("BodyInput", **fields)


@pytest.mark.parametrize(
    ("media_type", "body", "provider", "expected", "sent"),
    [
        ("application/json", {"a": 1}, {}, ["application/json"], b'{"a":1}'),
        ("application/fhir+json", {"a": 1}, {}, ["application/json"], b'{"a":1}'),
        ("Application/JSON", {"a": 1}, {}, ["Application/JSON"], b'{"a":1}'),
        # Parameters ride along in the header; the type alone picks the encoding.
        ("application/json; charset=utf-8", {"a": 1, "ok": True, "none": None}, {},
         ["application/json; charset=utf-8"], b'{"a":1,"ok":true,"none":null}'),
        ("application/vnd.api+json; ext=bulk", [1], {}, ["application/vnd.api+json; ext=bulk"], b"[1]"),
        ("Application/JSON; charset=utf-8", OneText(text="aGk="), {}, ["Application/JSON; charset=utf-8"],
         b'{"text":"aGk="}'),
        ("text/plain", "hi", {}, ["text/plain"], b"hi"),
        ("application/octet-stream", b"\x00", {}, ["application/octet-stream"], b"\x00"),
        ("application/json", None, {}, [], b""),
        ("application/json", {"a": 1}, {"Content-Type": "application/fhir+json"}, ["application/fhir+json"], b'{"a":1}'),
        ("application/json", {"a": 1}, {"content-type": "application/fhir+json"},
         ["application/fhir+json", "application/json"], b'{"a":1}'),
    ],
)
def test_default_content_type(server, base_url, media_type, body, provider, expected, sent):
    params = body_input(media_type)(body=body)
    call(connector(base_url, StaticAuth(provider)), "POST", "/b", params)
    recorded = server.only
    assert [v for k, v in recorded.headers if k.lower() == "content-type"] == expected
    assert recorded.body == sent


@pytest.mark.parametrize(
    ("media_type", "body", "error"),
    [
        # The decoder's own error, for a one-text-field model it must decode.
        ("application/octet-stream", OneText(text="abcde"), binascii.Error),
        ("application/x-www-form-urlencoded", [1], ValueError),
        ("multipart/form-data", "a=1", ValueError),
        ("application/json", {"a": object()}, TypeError),
    ],
)
def test_a_body_that_cannot_be_sent_is_refused_before_the_provider_is_asked(server, base_url, media_type,
                                                                            body, error):
    provider = StaticAuth({"Authorization": "Bearer p"})
    with pytest.raises(error):
        call(connector(base_url, provider), "POST", "/b", body_input(media_type)(body=body))
    assert provider.calls == [] and server.requests == []


def test_lower_case_content_type_field_does_not_suppress_the_default(server, base_url):
    params = body_input("application/json", "content-type")(body={"a": 1}, ctype="application/x-custom")
    call(connector(base_url), "POST", "/b", params, auth=False)
    assert [(k, v) for k, v in server.only.headers if k.lower() == "content-type"] == [
        ("content-type", "application/x-custom"), ("Content-Type", "application/json"),
    ]


# --- Logging and the gate ----------------------------------------------------


def rest_records(caplog):
    return [r for r in caplog.records if r.name == "runtime.rest"]


def test_info_record_shows_the_sanitised_url(server, caplog):
    caplog.set_level(logging.INFO, logger="runtime.rest")
    c = connector(f"http://user:pw@{HOST}:{server.port}/v1/", StaticAuth({}, {"api_key": "k"}))
    call(c, "get", "/items/{id}", GetItem(tenant="t", item_id=7))
    (record,) = rest_records(caplog)
    assert (record.levelno, record.getMessage(), record.args) == (logging.INFO, "Executing REST call", ())
    extras = {k: v for k, v in vars(record).items() if k in ("trace_id", "connector_id", "method", "url")}
    assert list(extras.items()) == [
        ("trace_id", "trace-1"), ("connector_id", "vendor"), ("method", "get"),
        ("url", f"http://{HOST}:{server.port}/v1/items/7"),
    ]


def private_answer():
    async def resolve(host, port, **kwargs):
        return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", ("10.0.0.5", port))]

    return resolve


@pytest.mark.parametrize(
    ("host", "allowlist", "resolver", "message"),
    [
        ("localhost", None, None, "url host is blocked by outbound security policy"),
        ("127.0.0.1", None, None, "url host resolves to a blocked network target"),
        (HOST, "other.example", None, "url host is not on the egress allowlist"),
        (HOST, None, private_answer(), "url host resolves to a blocked network target"),
    ],
)
def test_refused_destinations_are_logged_and_never_contacted(
    server, clients, caplog, monkeypatch, host, allowlist, resolver, message
):
    if allowlist:
        monkeypatch.setenv("TV_REST_ALLOWED_HOSTS", allowlist)
    caplog.set_level(logging.INFO, logger="runtime.rest")
    c = connector(f"http://{host}:{server.port}/v1", StaticAuth({}, {"api_key": "k"}))
    with pytest.raises(rest.SsrfBlockedError) as raised:
        call(c, resolver=resolver)
    assert str(raised.value) == message and isinstance(raised.value, ValueError)
    (record,) = rest_records(caplog)
    assert record.url == f"http://{host}:{server.port}/v1/items"
    assert clients == [] and server.requests == []


# --- The client --------------------------------------------------------------


def test_one_client_closed_before_the_response_is_examined(server, base_url, clients):
    seen = []

    class Checked(BaseModel):
        ok: bool

        @model_validator(mode="before")
        @classmethod
        def client_is_closed(cls, data):
            seen.append(clients[-1].is_closed)
            return data

    server.script(Reply(body=b'{"ok": true}'))
    result = call(connector(base_url), params=GetItem(tenant="t", item_id=1, tags=["x"]),
                  output_model=Checked, auth=False)
    assert seen == [True] and result.ok is True
    (client,) = clients
    assert client.kwargs.keys() == {"timeout", "trust_env", "follow_redirects", "verify"}
    assert (client.kwargs["timeout"], client.kwargs["trust_env"], client.kwargs["follow_redirects"]) == (30.0, False, False)
    assert isinstance(client.kwargs["verify"], ssl.SSLContext)
    (request,) = client.requests
    assert request.keys() == {"method", "url", "headers", "params", "timeout"}
    assert request["params"] == (("page", "1"), ("tags", "x"), ("filter", "")) and request["timeout"] == 30.0


def test_transport_failure_propagates_after_closing_the_client(clients):
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        port = probe.getsockname()[1]
    with pytest.raises(httpx.ConnectError):
        call(connector(f"http://{HOST}:{port}"), auth=False)
    assert [c.is_closed for c in clients] == [True]


@pytest.mark.parametrize(("value", "expected"), [(None, 30.0), (" 1e1 ", 10.0), ("0.25", 0.25)])
def test_timeout_is_read_at_each_call(server, base_url, clients, monkeypatch, value, expected):
    if value is not None:
        monkeypatch.setenv("TV_TIMEOUT", value)
    call(connector(base_url), auth=False)
    assert clients[0].kwargs["timeout"] == expected and clients[0].requests[0]["timeout"] == expected


@pytest.mark.parametrize("value", ["abc", "", "30s"])
def test_bad_timeout_fails_after_the_gate_and_before_connecting(server, base_url, clients, monkeypatch, value):
    monkeypatch.setenv("TV_TIMEOUT", value)
    resolver = SplitResolver()
    with pytest.raises(ValueError, match="could not convert string to float"):
        call(connector(base_url), auth=False, resolver=resolver)
    assert [kind for kind, *_ in resolver.calls] == ["gate"]
    assert clients == [] and server.requests == []


def test_timeout_against_a_stalling_server(server, base_url, monkeypatch):
    monkeypatch.setenv("TV_TIMEOUT", "0.2")
    server.script(Reply(delay=10))
    loop_time = []

    async def timed():
        start = asyncio.get_running_loop().time()
        try:
            await execute(connector(base_url), auth=False)
        finally:
            loop_time.append(asyncio.get_running_loop().time() - start)

    with pytest.raises(httpx.ReadTimeout):
        run(timed)
    assert loop_time[0] < 3


@pytest.fixture
def proxy():
    s = RecordingServer()
    yield s
    s.close()


@pytest.mark.parametrize("flag", ["1", " Yes ", "off"])
def test_trust_env_decides_whether_the_proxy_variables_count(server, base_url, proxy, monkeypatch, flag):
    for name in ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("HTTP_PROXY", f"http://127.0.0.1:{proxy.port}")
    monkeypatch.setenv("TV_REST_TRUST_ENV", flag)
    call(connector(base_url), "GET", "/items", Query(), auth=False)
    if flag == "off":
        assert server.only.target == "/v1/items?a=1&page=3" and proxy.requests == []
    else:
        assert proxy.only.target == f"http://{HOST}:{server.port}/v1/items?a=1&page=3" and server.requests == []


@pytest.fixture
def tls_server():
    ca = trustme.CA()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ca.issue_cert(HOST).configure_cert(context)
    s = RecordingServer(tls=context)
    s.ca = ca
    yield s
    s.close()


def test_tls_trust_follows_the_environment_and_is_built_once(tls_server, tmp_path, clients, monkeypatch):
    right, wrong = tmp_path / "right.pem", tmp_path / "wrong.pem"
    tls_server.ca.cert_pem.write_to_path(str(right))
    trustme.CA().cert_pem.write_to_path(str(wrong))
    c = connector(f"https://{HOST}:{tls_server.port}/v1", auth=None)

    def attempt(trust_env, cafile):
        monkeypatch.setenv("TV_REST_TRUST_ENV", trust_env)
        monkeypatch.setenv("SSL_CERT_FILE", str(cafile))
        try:
            return call(c, auth=False).status_code
        except httpx.ConnectError as error:
            assert "CERTIFICATE_VERIFY_FAILED" in str(error)
            return "refused"

    outcomes = [attempt("1", right), attempt("1", right), attempt("0", right), attempt("1", wrong), attempt("1", right)]
    assert outcomes == [200, 200, "refused", "refused", 200]
    contexts = [client.kwargs["verify"] for client in clients]
    assert contexts[0] is contexts[1]
    assert len({id(ctx) for ctx in contexts}) == 4


# --- Responses --------------------------------------------------------------


@pytest.mark.parametrize(("status", "kind", "reason"), [(404, "Client error", "Not Found"), (503, "Server error", "Service Unavailable")])
def test_error_status_raises_the_clients_status_error(server, base_url, caplog, status, kind, reason):
    caplog.set_level(logging.DEBUG, logger="runtime.rest")
    server.script(Reply(status=status, body=b'{"error": "x"}'))
    with pytest.raises(httpx.HTTPStatusError) as raised:
        call(connector(base_url, StaticAuth({}, {"api_key": "k"})))
    error = raised.value
    assert type(error) is httpx.HTTPStatusError
    assert str(error) == (
        f"{kind} '{status} {reason}' for url 'http://{HOST}:{server.port}/v1/items'\n"
        f"For more information check: https://developer.mozilla.org/en-US/docs/Web/HTTP/Status/{status}"
    )
    assert error.response.status_code == status and error.response.json() == {"error": "x"}
    assert error.request is error.response.request and error.request.url.params["api_key"] == "k"
    assert [r.getMessage() for r in rest_records(caplog)] == ["Executing REST call"]


class Item(BaseModel):
    id: int = 0
    name: str = ""


def test_redirect_is_returned_not_followed(server, base_url):
    server.script(Reply(status=302, headers=[("Location", "http://elsewhere.example/x")], body=b""))
    envelope = call(connector(base_url), auth=False)
    typed = call(connector(base_url), auth=False, output_model=Item)
    assert (envelope.status_code, envelope.headers["location"], envelope.body) == (302, "http://elsewhere.example/x", None)
    assert typed == Item()
    assert [r.target for r in server.requests] == ["/v1/items", "/v1/items"]


@pytest.mark.parametrize(
    ("content_type", "body", "expected"),
    [
        ("application/problem+json", b'{"title": "x"}', {"title": "x"}),
        ("APPLICATION/JSON; charset=utf-8", b"[1, 2]", [1, 2]),
        ("text/plain; charset=utf-8", b"hello", "hello"),
        ("application/json", b"", None),
        ("text/plain", b"", None),
        ("application/json", b"{not json", "{not json"),
        (None, b"raw", "raw"),
    ],
)
def test_envelope_body(server, base_url, content_type, body, expected):
    headers = [("X-Rate", "5")] + ([("Content-Type", content_type)] if content_type else [])
    server.script(Reply(headers=headers, body=body))

    class Derived(RestResponseOutput):
        pass

    result = call(connector(base_url), auth=False, output_model=Derived)
    assert type(result) is RestResponseOutput
    assert result.body == expected and result.status_code == 200
    assert result.headers["x-rate"] == "5" and result.headers["content-length"] == str(len(body))


def test_typed_result(server, base_url):
    server.script(
        Reply(body=b'{"id": 3, "name": "n", "extra": true}'),
        Reply(headers=[("Content-Type", "text/html")], body=b"<html>error</html>"),
        Reply(body=b'{"id": "not a number"}'),
        Reply(body=b""),
    )
    c = connector(base_url)
    assert call(c, auth=False, output_model=Item) == Item(id=3, name="n")
    with pytest.raises(ValueError) as raised:
        call(c, auth=False, output_model=Item)
    assert str(raised.value) == "Expected JSON response for Item, got non-JSON body"
    assert isinstance(raised.value.__cause__, json.JSONDecodeError)
    with pytest.raises(pydantic.ValidationError):
        call(c, auth=False, output_model=Item)
    assert call(c, auth=False, output_model=Item) == Item()


# --- Concurrency -------------------------------------------------------------


def test_concurrent_actions_on_one_connector_run_on_the_callers_loop(server, base_url):
    count = 6
    arrived = threading.Barrier(count, timeout=5)

    def respond(recorded):
        arrived.wait()  # every request is in flight at once, or this breaks
        return Reply(body=json.dumps({"target": recorded.target}).encode())

    server.respond = respond
    loops = []

    class LoopAuth(StaticAuth):
        async def get_headers(self):
            loops.append(asyncio.get_running_loop())
            return await super().get_headers()

    c = connector(base_url, LoopAuth({"Authorization": "Bearer shared"}))

    async def main():
        results = await asyncio.gather(
            *(execute(c, "GET", "/items/{id}", GetItem(tenant="t", item_id=i)) for i in range(count))
        )
        return asyncio.get_running_loop(), results

    loop, results = run(main)
    assert [urlsplit(r.body["target"]).path for r in results] == [f"/v1/items/{i}" for i in range(count)]
    assert loops == [loop] * count


def test_closing_an_action_from_outside_its_tasks_context_closes_its_client(base_url, monkeypatch):
    """A coroutine may be closed from anywhere (a finaliser, a framework):
    the close completes and the client is closed, without a stray error."""
    stalled: list[asyncio.Future[Any]] = []

    class StalledClient(RecordingClient):
        async def request(self, *args, **kwargs):
            stalled.append(asyncio.get_running_loop().create_future())
            return await stalled[-1]

    RecordingClient.made = []
    monkeypatch.setattr(httpx, "AsyncClient", StalledClient)

    async def main():
        coro = execute(connector(base_url), auth=False)
        task = asyncio.get_running_loop().create_task(coro, context=contextvars.Context())
        while not stalled:
            await asyncio.sleep(0)
        coro.close()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    run(main)
    assert [c.is_closed for c in RecordingClient.made] == [True]
