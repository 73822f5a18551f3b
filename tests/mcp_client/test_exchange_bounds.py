"""The MCP client's own exchanges (discovery, registration, the code exchange) end within
their deadline and read a bounded answer, whatever the peer does: an answer that never
ends, or one that comes a byte at a time."""

from __future__ import annotations

import asyncio
import time
from collections.abc import Callable, Iterable, Iterator
from typing import Any

import httpx
import pytest
from authz_server import discovery_at, mcp_config, no_proxy  # noqa: F401
from mcp_loopback import serve

from tolvane_runtime.mcp_client import consentloop, dcr, discovery
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow, AuthorizationSession, PkcePair
from tolvane_runtime.mcp_client.exceptions import (
    McpConsentloopAborted,
    McpOAuthConfigurationError,
    McpOAuthRegistrationError,
)
from tolvane_runtime.mcp_client.storage import ClientRegistration

LIMIT = 1024 * 1024
GUARD = 10.0  # a regression fails here instead of hanging the suite
REDIRECT = "http://127.0.0.1:50001/callback"


def streaming(status: str, chunk: bytes, *, interval: float = 0.0) -> Callable[..., Iterable[bytes]]:
    """A WSGI app that answers every request with `chunk` again and again, without a
    length, waiting `interval` seconds before each, until the client goes away."""

    def app(environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterator[bytes]:
        environ["wsgi.input"].read(int(environ.get("CONTENT_LENGTH") or 0))
        start_response(status, [("Content-Type", "application/json")])

        def body() -> Iterator[bytes]:
            while True:
                time.sleep(interval)
                yield chunk

        return body()

    return app


async def register(base: str) -> object:
    return await dcr.register_dynamic_client(
        mcp_config("https://mcp.example/mcp"), discovery_at(base), redirect_uris=[REDIRECT])


async def exchange(base: str) -> object:
    flow = AuthorizationCodeFlow(
        mcp_config("https://mcp.example/mcp"), discovery=discovery_at(base),
        registration=ClientRegistration(issuer=base, client_id="the-client", client_secret="cs-CANARY",
                                        redirect_uris=(REDIRECT,)))
    session = AuthorizationSession(state="st", pkce=PkcePair("v" * 64, "c" * 43),
                                   redirect_uri=REDIRECT, resource="https://mcp.example/mcp")
    return await flow.exchange_code("the-code", session=session)


async def discover(base: str) -> object:
    return await discovery.discover(mcp_config(f"{base}/mcp"))


EXCHANGES = {
    "registration": (register, dcr, McpOAuthRegistrationError, "DCR response exceeds {limit} bytes",
                     "DCR HTTP error: {timeout}"),
    "code-exchange": (exchange, consentloop, McpConsentloopAborted,
                      "Token response exceeds {limit} bytes", "Token exchange HTTP error: {timeout}"),
    "discovery": (discover, discovery, McpOAuthConfigurationError,
                  "Protected resource metadata at {base}/.well-known/oauth-protected-resource/mcp "
                  "exceeds {limit} bytes",
                  "Protected resource metadata request failed: {timeout}"),
}


def run_guarded(call: Callable[[str], Any], base: str) -> BaseException:
    async def main() -> object:
        return await asyncio.wait_for(call(base), GUARD)

    with pytest.raises(Exception) as caught:
        asyncio.run(main())
    return caught.value


@pytest.mark.parametrize("name", list(EXCHANGES))
def test_an_endless_answer_stops_at_the_bound_with_the_modules_own_error(name):
    call, _, error_type, too_large, _ = EXCHANGES[name]
    with serve(streaming("200 OK", b" " * 65536)) as server:
        error = run_guarded(call, server.base_url)

    assert type(error) is error_type
    assert str(error) == too_large.format(base=server.base_url, limit=LIMIT)


@pytest.mark.parametrize("name", list(EXCHANGES))
def test_a_slow_drip_answer_ends_at_the_deadline_with_httpxs_timeout_as_the_cause(name, monkeypatch):
    # Each byte comes well within the read timeout; only the deadline of the whole
    # request ends it.
    call, module, error_type, _, failed = EXCHANGES[name]
    monkeypatch.setattr(module, "_TIMEOUT", 0.5)
    with serve(streaming("200 OK", b" ", interval=0.05)) as server:
        error = run_guarded(call, server.base_url)

    assert type(error) is error_type
    assert isinstance(error.__cause__, httpx.ReadTimeout)
    assert str(error) == failed.format(timeout="no complete answer within 0.5 seconds")


def test_the_body_of_a_refused_code_exchange_is_not_read() -> None:
    with serve(streaming("500 Internal Server Error", b"e" * 65536)) as server:
        error = run_guarded(exchange, server.base_url)

    assert type(error) is McpConsentloopAborted
    assert str(error) == "Token exchange failed with HTTP 500"
