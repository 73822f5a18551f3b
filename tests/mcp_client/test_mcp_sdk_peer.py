"""The whole authorization chain judged by the MCP python SDK's own server side.

The SDK's authorization server (its auth routes over a small in-memory provider
that approves at once) runs on one loopback origin, and an SDK MCP server on
another: streamable HTTP, with the SDK's bearer-token check and its protected
resource metadata. The flow starts with no challenge from the MCP server, finds
the authorization server through that metadata, and the token it gets must open
the MCP server's ``initialize``.
"""

from __future__ import annotations

import asyncio
import contextlib
import secrets
import socket
import threading
import time
import webbrowser
from collections.abc import Iterator
from dataclasses import dataclass, field
from typing import Any

import httpx
import pytest
import uvicorn
from authz_server import RESOURCE_METADATA_PATH, BrowserStandIn, no_proxy, redirect_location  # noqa: F401
from mcp.server.auth.provider import (
    AccessToken,
    AuthorizationCode,
    AuthorizationParams,
    ProviderTokenVerifier,
    construct_redirect_uri,
)
from mcp.server.auth.routes import create_auth_routes
from mcp.server.auth.settings import AuthSettings, ClientRegistrationOptions
from mcp.server.mcpserver import MCPServer
from mcp.shared.auth import OAuthClientInformationFull, OAuthToken
from starlette.applications import Starlette

from tolvane_runtime.mcp_client.bootknobs import config_from_env
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow

CONFIGURED_REDIRECT = "https://client.example/oauth/callback"
CONFIDENTIAL_ID = "operator-client"
# Characters that Basic credentials must carry through unchanged.
CONFIDENTIAL_SECRET = "s3cr:et+x/="
INITIALIZE = {
    "jsonrpc": "2.0", "id": 1, "method": "initialize",
    "params": {"protocolVersion": "2025-06-18", "capabilities": {},
               "clientInfo": {"name": "tolvane-test", "version": "0"}},
}


@dataclass
class InMemoryProvider:
    """An authorization server's state that approves every request at once, as the
    SDK's example providers do; tokens carry the resource the code was issued for."""

    clients: dict[str, OAuthClientInformationFull] = field(default_factory=dict)
    codes: dict[str, AuthorizationCode] = field(default_factory=dict)
    tokens: dict[str, AccessToken] = field(default_factory=dict)
    registered: list[str] = field(default_factory=list)

    async def get_client(self, client_id: str) -> OAuthClientInformationFull | None:
        return self.clients.get(client_id)

    async def register_client(self, client_info: OAuthClientInformationFull) -> None:
        assert client_info.client_id is not None
        self.clients[client_info.client_id] = client_info
        self.registered.append(client_info.client_id)

    async def authorize(self, client: OAuthClientInformationFull, params: AuthorizationParams) -> str:
        assert client.client_id is not None
        code = secrets.token_urlsafe(32)
        self.codes[code] = AuthorizationCode(
            code=code, scopes=params.scopes or [], expires_at=time.time() + 300,
            client_id=client.client_id, code_challenge=params.code_challenge,
            redirect_uri=params.redirect_uri,
            redirect_uri_provided_explicitly=params.redirect_uri_provided_explicitly,
            resource=params.resource)
        return construct_redirect_uri(str(params.redirect_uri), code=code, state=params.state)

    async def load_authorization_code(self, client: OAuthClientInformationFull,
                                      authorization_code: str) -> AuthorizationCode | None:
        return self.codes.get(authorization_code)

    async def exchange_authorization_code(self, client: OAuthClientInformationFull,
                                          authorization_code: AuthorizationCode) -> OAuthToken:
        del self.codes[authorization_code.code]
        token = secrets.token_urlsafe(32)
        self.tokens[token] = AccessToken(
            token=token, client_id=authorization_code.client_id, scopes=authorization_code.scopes,
            expires_at=int(time.time()) + 3600, resource=authorization_code.resource)
        return OAuthToken(access_token=token, token_type="Bearer", expires_in=3600,
                          scope=" ".join(authorization_code.scopes) or None)

    async def load_access_token(self, token: str) -> AccessToken | None:
        return self.tokens.get(token)


class PathRecorder:
    """Records the path of every HTTP request that reaches the wrapped ASGI app."""

    def __init__(self, app: Any) -> None:
        self.app = app
        self.paths: list[str] = []

    async def __call__(self, scope: Any, receive: Any, send: Any) -> None:
        if scope["type"] == "http":
            self.paths.append(scope["path"])
        await self.app(scope, receive, send)


@contextlib.contextmanager
def running(app: Any, sock: socket.socket) -> Iterator[None]:
    """Serves ``app`` with uvicorn on the bound ``sock`` in a thread, lifespan included;
    the process's logging set-up is left as it is."""
    server = uvicorn.Server(uvicorn.Config(app, log_config=None, lifespan="on"))
    thread = threading.Thread(target=server.run, kwargs={"sockets": [sock]}, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 30
        while not server.started:
            assert thread.is_alive() and time.monotonic() < deadline, "uvicorn did not start"
            time.sleep(0.01)
        yield
    finally:
        server.should_exit = True
        thread.join(timeout=30)
        sock.close()
    assert not thread.is_alive()


def bound_socket() -> socket.socket:
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    return sock


def origin(sock: socket.socket) -> str:
    return f"http://127.0.0.1:{sock.getsockname()[1]}"


@dataclass
class SdkDeployment:
    """The running pair: the MCP endpoint, the issuer's state and the paths the MCP server
    was asked for."""

    mcp_url: str
    provider: InMemoryProvider
    resource_paths: list[str]

    async def initialize(self, access_token: str | None) -> httpx.Response:
        headers = {"Accept": "application/json, text/event-stream"}
        if access_token is not None:
            headers["Authorization"] = f"Bearer {access_token}"
        async with httpx.AsyncClient(timeout=10.0) as client:
            return await client.post(self.mcp_url, json=INITIALIZE, headers=headers)


@pytest.fixture
def sdk() -> Iterator[SdkDeployment]:
    """The SDK's authorization server and MCP server, each on its own loopback origin."""
    as_sock, rs_sock = bound_socket(), bound_socket()
    mcp_url = origin(rs_sock) + "/mcp"
    provider = InMemoryProvider()
    settings = AuthSettings(issuer_url=origin(as_sock), resource_server_url=mcp_url,
                            validate_token_resource=True)
    authorization_server = Starlette(routes=create_auth_routes(
        provider, issuer_url=settings.issuer_url,
        client_registration_options=ClientRegistrationOptions(enabled=True)))
    mcp_server = MCPServer("peer", token_verifier=ProviderTokenVerifier(provider), auth=settings)
    resource = PathRecorder(mcp_server.streamable_http_app(json_response=True))
    with running(authorization_server, as_sock), running(resource, rs_sock):
        yield SdkDeployment(mcp_url, provider, resource.paths)


@pytest.mark.parametrize(("mode", "client_id", "client_secret"), [
    ("loopback", "", ""),
    ("configured-url", "", ""),
    ("configured-url", CONFIDENTIAL_ID, CONFIDENTIAL_SECRET),
])
def test_the_sdk_server_takes_the_token_of_a_flow_started_without_a_challenge(
        sdk, monkeypatch, mode, client_id, client_secret):
    if client_id:
        sdk.provider.clients[client_id] = OAuthClientInformationFull(
            client_id=client_id, client_secret=client_secret, redirect_uris=[CONFIGURED_REDIRECT],
            token_endpoint_auth_method="client_secret_basic")
    for name, value in {"TV_MCP_SERVER_URL": sdk.mcp_url, "TV_MCP_OAUTH_REDIRECT_MODE": mode,
                        "TV_MCP_OAUTH_REDIRECT_URL": CONFIGURED_REDIRECT,
                        "TV_MCP_OAUTH_CLIENT_ID": client_id,
                        "TV_MCP_OAUTH_CLIENT_SECRET": client_secret}.items():
        monkeypatch.setenv(name, value)
    browser = BrowserStandIn()
    monkeypatch.setattr(webbrowser, "open", browser.open)
    flow = AuthorizationCodeFlow(config_from_env())

    async def run():
        if mode == "loopback":
            tokens = await flow.run_loopback_authorization(timeout=10.0)
            await browser.settle()
        else:
            url = await flow.start_authorization()
            tokens = await flow.complete_authorization_with_callback_url(await redirect_location(url))
        return tokens, await sdk.initialize(tokens.access_token), await sdk.initialize(None)

    tokens, authorized, refused = asyncio.run(run())

    assert authorized.status_code == 200, authorized.text
    answer = authorized.json()
    assert answer["id"] == 1 and answer["result"]["serverInfo"]["name"] == "peer"
    assert refused.status_code == 401
    issued = sdk.provider.tokens[tokens.access_token]
    assert (issued.resource, issued.client_id) == (sdk.mcp_url, client_id or sdk.provider.registered[0])
    assert sdk.provider.registered == ([] if client_id else [issued.client_id])
    # No challenge came first: the MCP server was asked for its metadata, then called.
    assert sdk.resource_paths == [RESOURCE_METADATA_PATH, "/mcp", "/mcp"]
