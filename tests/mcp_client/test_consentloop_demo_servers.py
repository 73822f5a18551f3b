"""Whole authorizations against the demo's MCP server and its authorization server, which
names itself in every authorization response (RFC 9207): flows of one process register
once per authorization server, and a code that another server issued is never exchanged."""

from __future__ import annotations

import asyncio
import webbrowser
from collections.abc import Callable, Iterator
from urllib.parse import parse_qsl, urlencode, urlsplit

import httpx
import pytest
from authz_server import no_proxy, query_pairs  # noqa: F401
from local_services import McpWorld

from tolvane_runtime.mcp_client.bootknobs import config_from_env
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow
from tolvane_runtime.mcp_client.exceptions import McpOAuthSecurityError

REDIRECT = "http://127.0.0.1:8765/callback"  # nothing listens: the user pastes where it leads


@pytest.fixture
def worlds() -> Iterator[tuple[McpWorld, McpWorld]]:
    """Two MCP servers, each with its own authorization server."""
    with McpWorld() as first, McpWorld() as second:
        yield first, second


def use(monkeypatch: pytest.MonkeyPatch, world: McpWorld, mode: str) -> None:
    for name, value in {"TV_MCP_SERVER_URL": world.mcp_url, "TV_MCP_OAUTH_REDIRECT_MODE": mode,
                        "TV_MCP_OAUTH_REDIRECT_URL": REDIRECT}.items():
        monkeypatch.setenv(name, value)


async def redirected(url: str) -> str:
    """Where the authorization server sends the browser back to."""
    async with httpx.AsyncClient(timeout=5.0) as browser:
        answer = await browser.get(url)
    assert answer.status_code == 302, answer.text
    return answer.headers["location"]


async def authorize(flow: AuthorizationCodeFlow) -> str:
    """A configured-url authorization to its end; returns the access token."""
    url = await flow.start_authorization()
    return (await flow.complete_authorization_with_callback_url(await redirected(url))).access_token


def test_flows_of_one_process_register_once_per_authorization_server(worlds, monkeypatch):
    first, second = worlds

    async def run():
        tokens = []
        for world, flows in ((first, 3), (second, 1)):
            use(monkeypatch, world, "configured-url")
            for _ in range(flows):
                tokens.append(await authorize(AuthorizationCodeFlow(config_from_env())))
        return tokens

    tokens = asyncio.run(run())

    assert set(tokens) == first.tokens | second.tokens and len(set(tokens)) == 4
    assert (len(first.clients), len(second.clients)) == (1, 1)


def keep(location: str) -> str:
    return location


def without_iss(location: str) -> str:
    parts = urlsplit(location)
    query = [(k, v) for k, v in parse_qsl(parts.query) if k != "iss"]
    return parts._replace(query=urlencode(query)).geturl()


@pytest.mark.parametrize("mode", ["configured-url", "loopback"])
@pytest.mark.parametrize(("edit", "message"), [
    (keep, "OAuth issuer mismatch \u2014 possible mix-up"),
    # A response without iss is not the server's own when its metadata says it sends one.
    (without_iss, "Authorization callback missing iss"),
])
def test_a_code_of_another_authorization_server_goes_nowhere(
        worlds, monkeypatch, mode: str, edit: Callable[[str], str], message: str):
    honest, attacker = worlds
    visits: list[asyncio.Task[None]] = []

    def mixed_up(url: str) -> str:
        """The attacker's authorization endpoint sends the browser on to the honest one,
        with the honest server's client and this flow's state and code challenge; the
        honest server answers on the same redirect URI, naming itself in iss."""
        params = dict(query_pairs(url))
        honest.clients["honest-client"] = {"client_id": "honest-client", "client_secret": "s",
                                           "redirect_uris": [params["redirect_uri"]]}
        params.update(client_id="honest-client", resource=honest.mcp_url)
        return f"{honest.issuer}/authorize?{urlencode(params)}"

    async def follow(url: str) -> None:
        callback = edit(await redirected(mixed_up(url)))
        async with httpx.AsyncClient(timeout=5.0) as browser:
            await browser.get(callback)  # into the loopback listener

    monkeypatch.setattr(webbrowser, "open",
                        lambda url: visits.append(asyncio.get_running_loop().create_task(follow(url))))
    use(monkeypatch, attacker, mode)
    flow = AuthorizationCodeFlow(config_from_env())

    async def run():
        if mode == "loopback":
            try:
                return await flow.run_loopback_authorization(timeout=5.0)
            finally:
                await asyncio.gather(*visits)
        url = await flow.start_authorization()
        return await flow.complete_authorization_with_callback_url(edit(await redirected(mixed_up(url))))

    with pytest.raises(McpOAuthSecurityError) as caught:
        asyncio.run(run())

    assert str(caught.value) == message
    assert attacker.token_requests == 0  # neither the code nor the verifier reached it
    assert len(honest.codes) == 1 and honest.tokens == set()
