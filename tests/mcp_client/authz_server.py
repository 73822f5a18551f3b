"""A real OAuth 2.0 authorization server on 127.0.0.1 for the MCP client flow tests.

Authlib's Flask authorization server behind a :class:`mcp_loopback.CannedApp`
that publishes the metadata documents and records every request:

- RFC 8414 metadata for the issuer (the server's origin) and, when the MCP
  server shares that origin, RFC 9728 protected-resource metadata for it at
  ``<origin>/mcp``;
- ``/register``: open RFC 7591 registration (no initial access token); a
  public client ("none") gets no secret;
- ``/authorize``: approves at once and redirects with code and state, after
  checking the client's registered redirect URI, an S256 code challenge and
  the resource;
- ``/token``: the authorization-code grant, checking the PKCE verifier, the
  redirect URI, Basic credentials of confidential clients and the resource;
  each code works once.

``serve_authz`` runs it over plain HTTP or, given a trustme CA, over TLS.
``serve_split`` runs it beside an MCP server on another origin, the usual
deployment, whose endpoint takes the tokens the authorization server issued.
"""

from __future__ import annotations

import asyncio
import contextlib
import hmac
import json
import ssl
import threading
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any
from urllib.parse import parse_qsl, urlsplit
from wsgiref.simple_server import make_server

import httpx
import pytest
from authlib.integrations.flask_oauth2 import AuthorizationServer
from authlib.oauth2.rfc6749 import (
    AuthorizationCodeMixin,
    ClientMixin,
    InvalidRequestError,
    OAuth2Error,
)
from authlib.oauth2.rfc6749.grants import AuthorizationCodeGrant
from authlib.oauth2.rfc7591 import ClientRegistrationEndpoint
from authlib.oauth2.rfc7636 import CodeChallenge
from flask import Flask
from mcp_loopback import (
    CannedApp,
    LoopbackServer,
    Recorded,
    _QuietHandler,
    _ThreadingServer,
    authorization_server_metadata,
    protected_resource_metadata,
    serve,
    well_known_path,
)

from tolvane_runtime.mcp_client.config import (
    AuthClientConfig,
    AuthConfig,
    AuthDcrConfig,
    AuthRedirectConfig,
    McpClientConfig,
    McpServerConfig,
    RedirectMode,
)
from tolvane_runtime.mcp_client.discovery import AuthorizationServerMetadata, DiscoveryResult

_AsyncClient = httpx.AsyncClient  # the test's own clients, untouched by made_clients
PROXY_VARIABLES = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR")
RESOURCE_METADATA_PATH = "/.well-known/oauth-protected-resource/mcp"


@pytest.fixture(autouse=True)
def no_proxy(monkeypatch: pytest.MonkeyPatch) -> None:
    """No proxy and no certificate store from the environment: every request goes straight
    to the loopback servers, verified against the default trust store."""
    for name in PROXY_VARIABLES:
        monkeypatch.delenv(name, raising=False)
        monkeypatch.delenv(name.lower(), raising=False)
    monkeypatch.setenv("NO_PROXY", "*")


@pytest.fixture
def made_clients(monkeypatch: pytest.MonkeyPatch) -> list[tuple[httpx.AsyncClient, dict[str, Any]]]:
    """Every httpx.AsyncClient made while the test runs, with the keywords it was made with."""
    made: list[tuple[httpx.AsyncClient, dict[str, Any]]] = []

    class Recording(_AsyncClient):
        def __init__(self, **kwargs: Any) -> None:
            made.append((self, kwargs))
            super().__init__(**kwargs)

    monkeypatch.setattr(httpx, "AsyncClient", Recording)
    return made


def discovery_at(base: str, *, registration: bool = True) -> DiscoveryResult:
    """A discovery result for an authorization server at ``base``, as the host's discovery
    would return it."""
    return DiscoveryResult(issuer=base, authorization_server=AuthorizationServerMetadata(
        issuer=base, authorization_endpoint=f"{base}/authorize", token_endpoint=f"{base}/token",
        registration_endpoint=f"{base}/register" if registration else None))


class InvalidTargetError(OAuth2Error):
    """RFC 8707: the resource is not one this server issues tokens for."""

    error = "invalid_target"


@dataclass
class Client(ClientMixin):
    client_id: str
    client_secret: str | None
    redirect_uris: list[str]
    token_endpoint_auth_method: str
    grant_types: list[str] = field(default_factory=lambda: ["authorization_code", "refresh_token"])
    response_types: list[str] = field(default_factory=lambda: ["code"])

    def get_client_id(self) -> str:
        return self.client_id

    def get_default_redirect_uri(self) -> str | None:
        return None  # the request must name one of the registered URIs

    def get_allowed_scope(self, scope: str | None) -> str:
        return scope or ""

    def check_redirect_uri(self, redirect_uri: str) -> bool:
        return redirect_uri in self.redirect_uris

    def check_client_secret(self, client_secret: str) -> bool:
        return self.client_secret is not None and hmac.compare_digest(
            self.client_secret.encode(), client_secret.encode())

    def check_endpoint_auth_method(self, method: str, endpoint: str) -> bool:
        return method == self.token_endpoint_auth_method if endpoint == "token" else True

    def check_response_type(self, response_type: str) -> bool:
        return response_type in self.response_types

    def check_grant_type(self, grant_type: str) -> bool:
        return grant_type in self.grant_types


@dataclass
class Code(AuthorizationCodeMixin):
    code: str
    client_id: str
    redirect_uri: str
    scope: str
    code_challenge: str
    code_challenge_method: str
    resource: str | None

    def get_redirect_uri(self) -> str:
        return self.redirect_uri

    def get_scope(self) -> str:
        return self.scope


class S256Challenge(CodeChallenge):
    """PKCE required, and only with S256."""

    SUPPORTED_CODE_CHALLENGE_METHOD = ["S256"]

    def validate_code_challenge(self, grant: Any, redirect_uri: str) -> None:
        data = grant.request.payload.data
        if not data.get("code_challenge") or data.get("code_challenge_method") != "S256":
            raise InvalidRequestError("An S256 code challenge is required")
        super().validate_code_challenge(grant, redirect_uri)


class CodeGrant(AuthorizationCodeGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["client_secret_basic", "none"]

    def validate_authorization_request(self) -> str:
        redirect_uri = super().validate_authorization_request()
        if self.request.payload.data.get("resource") != self.server.resource:
            raise InvalidTargetError(redirect_uri=redirect_uri)
        return redirect_uri

    def save_authorization_code(self, code: str, request: Any) -> None:
        data = request.payload.data
        self.server.codes[code] = Code(
            code=code, client_id=request.client.client_id, redirect_uri=request.payload.redirect_uri,
            scope=request.scope or "", code_challenge=data.get("code_challenge"),
            code_challenge_method=data.get("code_challenge_method"), resource=data.get("resource"))

    def query_authorization_code(self, code: str, client: Client) -> Code | None:
        item = self.server.codes.get(code)
        return item if item is not None and item.client_id == client.client_id else None

    def delete_authorization_code(self, authorization_code: Code) -> None:
        self.server.codes.pop(authorization_code.code, None)

    def authenticate_user(self, authorization_code: Code) -> str:
        return "the-user"

    def validate_token_request(self) -> None:
        super().validate_token_request()
        if self.request.form.get("resource") != self.request.authorization_code.resource:
            raise InvalidTargetError()


class Registration(ClientRegistrationEndpoint):
    def authenticate_token(self, request: Any) -> bool:
        return True  # open registration

    def get_server_metadata(self) -> dict[str, Any]:
        return self.server.metadata

    def generate_client_secret(self, request: Any) -> str | None:
        if request.payload.data.get("token_endpoint_auth_method") == "none":
            return None
        return super().generate_client_secret(request)

    def save_client(self, client_info: dict[str, Any], client_metadata: dict[str, Any],
                    request: Any) -> Client:
        client = Client(client_id=client_info["client_id"], client_secret=client_info["client_secret"],
                        redirect_uris=list(client_metadata["redirect_uris"]),
                        token_endpoint_auth_method=client_metadata["token_endpoint_auth_method"])
        self.server.clients[client.client_id] = client
        return client


class Authority(AuthorizationServer):
    """Authlib's server with in-memory clients, codes and tokens."""

    def __init__(self, app: Flask, issuer: str, resource: str) -> None:
        self.clients: dict[str, Client] = {}
        self.codes: dict[str, Code] = {}
        self.tokens: list[dict[str, Any]] = []
        self.resource = resource
        self.metadata = authorization_server_metadata(issuer)
        super().__init__(app, query_client=self.clients.get, save_token=self._keep)
        self.register_grant(CodeGrant, [S256Challenge(required=True)])
        self.register_endpoint(Registration)

    def _keep(self, token: dict[str, Any], request: Any) -> None:
        self.tokens.append(dict(token))


def _flask_app(issuer: str, resource: str) -> tuple[Flask, Authority]:
    app = Flask("tolvane-test-authority")
    app.config["OAUTH2_REFRESH_TOKEN_GENERATOR"] = True
    authority = Authority(app, issuer, resource)

    @app.post("/register")
    def register() -> Any:
        return authority.create_endpoint_response("client_registration")

    @app.get("/authorize")
    def authorize() -> Any:
        request = authority.create_oauth2_request(None)
        try:
            grant = authority.get_authorization_grant(request)
        except OAuth2Error as error:
            return authority.handle_error_response(request, error)
        return authority.create_authorization_response(request, grant_user="the-user", grant=grant)

    @app.post("/token")
    def token() -> Any:
        return authority.create_token_response()

    return app, authority


@dataclass
class AuthzServer:
    """A running authorization server and the MCP server URL it protects."""

    base_url: str
    front: CannedApp
    authority: Authority
    ca_file: str | None = None

    @property
    def issuer(self) -> str:
        return self.base_url

    @property
    def mcp_url(self) -> str:
        return self.authority.resource

    @property
    def www_authenticate(self) -> str:
        return f'Bearer resource_metadata="{self.base_url}{RESOURCE_METADATA_PATH}"'

    def requests_to(self, path: str) -> list[Recorded]:
        return [r for r in list(self.front.requests) if r.path == path]

    def registrations(self) -> list[dict[str, Any]]:
        return [json.loads(r.body) for r in self.requests_to("/register")]

    def token_forms(self) -> list[list[tuple[str, str]]]:
        return [parse_qsl(r.body.decode(), keep_blank_values=True) for r in self.requests_to("/token")]

    def add_client(self, client_id: str, secret: str | None, redirect_uris: list[str]) -> Client:
        client = Client(client_id, secret, redirect_uris,
                        "client_secret_basic" if secret else "none")
        self.authority.clients[client_id] = client
        return client

    def config(self, **options: Any) -> McpClientConfig:
        return mcp_config(self.mcp_url, **options)


def query_pairs(url: str) -> list[tuple[str, str]]:
    """The query parameters of ``url`` in their order, decoded."""
    return parse_qsl(urlsplit(url).query, keep_blank_values=True)


def mcp_config(server_url: str, *, production: bool = False,
               mode: RedirectMode = RedirectMode.LOOPBACK,
               redirect_url: str = "http://127.0.0.1:0/callback", client_id: str = "",
               client_secret: str = "", scopes: str = "", dcr_enabled: bool = True,
               store_path: str | None = None, loopback_host: str = "127.0.0.1",
               loopback_path: str = "/callback") -> McpClientConfig:
    """A client configuration built with the host records' own keywords."""
    return McpClientConfig(
        server=McpServerConfig(url=server_url),
        auth=AuthConfig(
            production=production, scopes=scopes,
            client=AuthClientConfig(clientId=client_id, clientSecret=client_secret),
            redirect=AuthRedirectConfig(mode=mode, url=redirect_url, loopbackHost=loopback_host,
                                        loopbackPath=loopback_path),
            dcr=AuthDcrConfig(enabled=dcr_enabled), registrationStorePath=store_path))


@contextlib.contextmanager
def serve_authz(*, ca: Any = None, resource: str | None = None) -> Iterator[AuthzServer]:
    """An authorization server on http://127.0.0.1:<port>, or https:// with a trustme ``ca``,
    for the MCP server at ``resource``, by default ``<origin>/mcp`` of its own origin."""
    server = make_server("127.0.0.1", 0, lambda e, s: [], server_class=_ThreadingServer,
                         handler_class=_QuietHandler)
    port = server.server_address[1]
    scheme = "https" if ca is not None else "http"
    base = f"{scheme}://127.0.0.1:{port}"
    if ca is not None:
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
        server.socket = context.wrap_socket(server.socket, server_side=True)

    flask_app, authority = _flask_app(base, resource or base + "/mcp")
    front = CannedApp(fallback=flask_app)
    front.json(well_known_path(), authority.metadata)
    if resource is None:
        front.json(RESOURCE_METADATA_PATH, protected_resource_metadata(base + "/mcp", [base]))
    server.set_app(front)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    try:
        if ca is None:
            yield AuthzServer(base, front, authority)
        else:
            with ca.cert_pem.tempfile() as ca_file:
                yield AuthzServer(base, front, authority, ca_file)
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)


@pytest.fixture
def authz() -> Iterator[AuthzServer]:
    """A fresh authorization server over plain HTTP on 127.0.0.1."""
    with serve_authz() as running:
        yield running


def bearer_endpoint(authority: Authority, path: str) -> Callable[..., Iterable[bytes]]:
    """A WSGI app serving the MCP endpoint at ``path``: 200 for a bearer token that
    ``authority`` issued, 401 for any other request, 404 elsewhere."""

    def app(environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        if environ.get("PATH_INFO") != path:
            start_response("404 Not Found", [("Content-Length", "0")])
            return [b""]
        bearer = environ.get("HTTP_AUTHORIZATION", "").removeprefix("Bearer ")
        if any(hmac.compare_digest(bearer, t["access_token"]) for t in list(authority.tokens)):
            body = json.dumps({"jsonrpc": "2.0", "id": 1, "result": {}}).encode()
            start_response("200 OK", [("Content-Type", "application/json"),
                                      ("Content-Length", str(len(body)))])
            return [body]
        start_response("401 Unauthorized", [("WWW-Authenticate", 'Bearer error="invalid_token"'),
                                            ("Content-Length", "0")])
        return [b""]

    return app


@dataclass
class SplitDeployment:
    """An MCP server and its authorization server on two origins of 127.0.0.1.

    The MCP server's ``app`` is a CannedApp that serves its protected-resource metadata at
    the well-known URI (``RESOURCE_METADATA_PATH``) and records every request."""

    authz: AuthzServer
    resource: LoopbackServer

    @property
    def mcp_url(self) -> str:
        return self.resource.url("/mcp")

    @property
    def app(self) -> CannedApp:
        app = self.resource.app
        assert isinstance(app, CannedApp)
        return app

    def config(self, **options: Any) -> McpClientConfig:
        return mcp_config(self.mcp_url, **options)

    async def call_mcp(self, access_token: str) -> httpx.Response:
        """The MCP call that the token is for."""
        async with _AsyncClient(timeout=5.0) as client:
            return await client.post(self.mcp_url, headers={"Authorization": f"Bearer {access_token}"},
                                     json={"jsonrpc": "2.0", "id": 1, "method": "initialize"})


@contextlib.contextmanager
def serve_split() -> Iterator[SplitDeployment]:
    """An MCP server and its authorization server on another origin; see SplitDeployment."""
    with serve(CannedApp()) as resource:
        mcp_url = resource.url("/mcp")
        with serve_authz(resource=mcp_url) as authz_server:
            front = resource.app
            assert isinstance(front, CannedApp)
            front.json(RESOURCE_METADATA_PATH, protected_resource_metadata(mcp_url, [authz_server.issuer]))
            front.fallback = bearer_endpoint(authz_server.authority, "/mcp")
            yield SplitDeployment(authz_server, resource)


@pytest.fixture
def split() -> Iterator[SplitDeployment]:
    """An MCP server and its authorization server on two origins; see SplitDeployment."""
    with serve_split() as running:
        yield running



class BrowserStandIn:
    """What ``webbrowser.open`` does for a user: visit the URL and follow the authorization
    server's redirect, here into the loopback listener, on the running event loop."""

    def __init__(self) -> None:
        self.opened: list[str] = []
        self.answers: list[httpx.Response | httpx.HTTPError] = []
        self._visits: list[asyncio.Task[None]] = []

    def open(self, url: str, new: int = 0, autoraise: bool = True) -> bool:
        self.opened.append(url)
        self._visits.append(asyncio.get_running_loop().create_task(self._visit(url)))
        return True

    async def _visit(self, url: str) -> None:
        async with _AsyncClient(follow_redirects=True, timeout=5.0) as client:
            try:
                self.answers.append(await client.get(url))
            except httpx.HTTPError as exc:  # the listener may close before its page is read
                self.answers.append(exc)

    async def settle(self) -> None:
        await asyncio.gather(*self._visits)


async def redirect_location(url: str) -> str:
    """The URL the authorization server sends the browser back to (not followed)."""
    async with _AsyncClient(timeout=5.0) as client:
        response = await client.get(url)
    assert response.status_code == 302, response.text
    return response.headers["location"]
