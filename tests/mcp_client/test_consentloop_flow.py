"""The core steps of the authorization-code flow: discovery, session preparation, callback
validation and the token exchange."""

from __future__ import annotations

import asyncio
import dataclasses
import hmac
import json
import socket

import httpx
import pytest
from authz_server import (
    authz,  # noqa: F401
    discovery_at,
    made_clients,  # noqa: F401
    mcp_config,
    no_proxy,  # noqa: F401
    query_pairs,
)

from tolvane_runtime.mcp_client import consentloop
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow, AuthorizationSession, PkcePair
from tolvane_runtime.mcp_client.discovery import DiscoveryCache
from tolvane_runtime.mcp_client.exceptions import (
    McpConsentloopAborted,
    McpOAuthConfigurationError,
    McpOAuthSecurityError,
)
from tolvane_runtime.mcp_client.redirect_listener import AuthorizationCallback
from tolvane_runtime.mcp_client.storage import ClientRegistration, RegistrationStore

MISMATCH = "OAuth state mismatch \u2014 possible CSRF"
REDIRECT = "http://127.0.0.1:50001/callback"
SESSION = AuthorizationSession(state="st", pkce=PkcePair("v" * 64, "c" * 43), redirect_uri=REDIRECT,
                               resource="https://mcp.example/mcp")


def ours(made):
    return [client for client, kwargs in made if kwargs == {"timeout": 30.0, "verify": True}]


def registration(secret=None):
    return ClientRegistration(issuer="https://as", client_id="the-client", client_secret=secret,
                              redirect_uris=(REDIRECT,))


def flow_at(base, secret=None, **kwargs):
    return AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp"), discovery=discovery_at(base),
                                 registration=registration(secret), **kwargs)


# --- callback validation ---------------------------------------------------------


@pytest.mark.parametrize(("state", "error", "description", "code", "expected"), [
    ("st", None, None, "the-code", "the-code"),
    ("st", "access_denied", None, "the-code", (McpConsentloopAborted, "access_denied")),
    ("st", "access_denied", "The user said no", None, (McpConsentloopAborted, "The user said no")),
    ("st", "access_denied", "", None, (McpConsentloopAborted, "access_denied")),
    ("st", "", "", "", (McpConsentloopAborted, "Authorization callback missing code")),
    ("st", None, None, None, (McpConsentloopAborted, "Authorization callback missing code")),
    ("other", "access_denied", "desc", "the-code", (McpOAuthSecurityError, MISMATCH)),
    (None, "access_denied", None, None, (McpOAuthSecurityError, MISMATCH)),
    ("st ", None, None, "the-code", (McpOAuthSecurityError, MISMATCH)),
    ("s\u0442", None, None, "the-code", (McpOAuthSecurityError, MISMATCH)),
    ("st\ud800", None, None, "the-code", (McpOAuthSecurityError, MISMATCH)),
    ("st\x00", None, None, "the-code", (McpOAuthSecurityError, MISMATCH)),
    (b"st", None, None, "the-code", (McpOAuthSecurityError, MISMATCH)),
])
def test_validate_callback(state, error, description, code, expected):
    flow = AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp"))
    callback = AuthorizationCallback(code=code, state=state, error=error, error_description=description)
    validates_as(flow, callback, expected)


def validates_as(flow, callback, expected):
    """The code, or the (error type, message), that validate_callback gives for state "st"."""
    if isinstance(expected, str):
        assert flow.validate_callback(callback, expected_state="st") == expected
    else:
        with pytest.raises(expected[0]) as caught:
            flow.validate_callback(callback, expected_state="st")
        assert str(caught.value) == expected[1]
        assert type(caught.value) is expected[0]


ISSUER_MISMATCH = "OAuth issuer mismatch \u2014 possible mix-up"
NO_ISS = "Authorization callback missing iss"


def discovered(issuer, *, advertised):
    """A discovery result whose metadata says (or not) that the server sends iss."""
    found = discovery_at(issuer)
    metadata = dataclasses.replace(found.authorization_server,
                                   authorization_response_iss_parameter_supported=advertised)
    return dataclasses.replace(found, authorization_server=metadata)


# `advertised` None: the flow holds no discovery result.
@pytest.mark.parametrize(("advertised", "state", "error", "iss", "expected"), [
    (False, "st", None, None, "the-code"),
    (False, "st", None, "https://as", "the-code"),
    (True, "st", None, "https://as", "the-code"),
    (None, "st", None, None, "the-code"),
    # Another server's code (RFC 9207), whatever else the callback says.
    (False, "st", None, "https://evil.example", (McpOAuthSecurityError, ISSUER_MISMATCH)),
    (True, "st", "access_denied", "https://evil.example", (McpOAuthSecurityError, ISSUER_MISMATCH)),
    (False, "st", None, "https://as/", (McpOAuthSecurityError, ISSUER_MISMATCH)),
    (False, "st", None, "HTTPS://as", (McpOAuthSecurityError, ISSUER_MISMATCH)),
    (True, "st", None, "", (McpOAuthSecurityError, ISSUER_MISMATCH)),
    (None, "st", None, "https://as", (McpOAuthSecurityError, ISSUER_MISMATCH)),
    # A server that says it names itself in every response did not send this one.
    (True, "st", None, None, (McpOAuthSecurityError, NO_ISS)),
    (True, "st", "access_denied", None, (McpOAuthSecurityError, NO_ISS)),
    # The state is still tested first.
    (True, "other", None, "https://evil.example", (McpOAuthSecurityError, MISMATCH)),
])
def test_the_callbacks_issuer(advertised, state, error, iss, expected):
    found = None if advertised is None else discovered("https://as", advertised=advertised)
    flow = AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp"), discovery=found)
    validates_as(flow, AuthorizationCallback(code="the-code", state=state, error=error, iss=iss), expected)


def test_states_are_compared_in_constant_time_on_utf8(monkeypatch):
    compared = []
    real = hmac.compare_digest
    monkeypatch.setattr(hmac, "compare_digest", lambda a, b: compared.append((a, b)) or real(a, b))
    flow = AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp"))
    callback = AuthorizationCallback(code="c", state="\u00e9t\u00e9")
    with pytest.raises(McpOAuthSecurityError):
        flow.validate_callback(callback, expected_state="ete")
    assert flow.validate_callback(callback, expected_state="\u00e9t\u00e9") == "c"
    assert compared == [("\u00e9t\u00e9".encode(), b"ete"), ("\u00e9t\u00e9".encode(), "\u00e9t\u00e9".encode())]


# --- token exchange ------------------------------------------------------------


FULL = {"access_token": "at", "token_type": "bearer", "expires_in": 3600, "refresh_token": "rt",
        "scope": "a b", "id_token": "x", "extra": [1]}


@pytest.mark.parametrize(("status", "body", "expected"), [
    (200, FULL, ("at", "bearer", 3600, "rt", "a b", FULL)),
    (200, {"access_token": "at"}, ("at", "Bearer", None, None, None, {"access_token": "at"})),
    (200, {"access_token": "at", "token_type": "", "expires_in": " 3600 "},
     ("at", "Bearer", 3600, None, None, {"access_token": "at", "token_type": "", "expires_in": " 3600 "})),
    (200, {"access_token": "at", "expires_in": True, "refresh_token": None, "scope": ["a"]},
     ("at", "Bearer", None, None, ["a"], {"access_token": "at", "expires_in": True, "refresh_token": None,
                                          "scope": ["a"]})),
    (200, {"access_token": 12, "token_type": 5, "expires_in": 59.9},
     ("12", "5", 59, None, None, {"access_token": 12, "token_type": 5, "expires_in": 59.9})),
    (200, {"access_token": ""}, (McpConsentloopAborted, "Token response missing access_token")),
    (200, {"access_token": None, "token_type": "Bearer"}, (McpConsentloopAborted, "Token response missing access_token")),
    (200, "[]", (AttributeError, None)),
    (200, "not json", (json.JSONDecodeError, None)),
    (201, {"access_token": "at"}, (McpConsentloopAborted, "Token exchange failed with HTTP 201")),
    (400, {"error": "invalid_grant", "error_description": "echoes v" + "v" * 63},
     (McpConsentloopAborted, "Token exchange failed with HTTP 400")),
])
def test_token_answers(http_server, made_clients, status, body, expected):
    http_server.app.respond("/token", status, body if isinstance(body, str) else json.dumps(body),
                            method="POST", headers=[("Content-Type", "application/json")])
    flow = flow_at(http_server.base_url)
    if isinstance(expected[0], type):
        error_type, message = expected
        with pytest.raises(error_type) as caught:
            asyncio.run(flow.exchange_code("the-code", session=SESSION))
        if message is not None:
            assert str(caught.value) == message
    else:
        tokens = asyncio.run(flow.exchange_code("the-code", session=SESSION))
        got = (tokens.access_token, tokens.token_type, tokens.expires_in, tokens.refresh_token,
               tokens.scope, tokens.raw)
        assert got == expected
    (client,) = ours(made_clients)
    assert client.is_closed


def test_a_redirect_of_the_token_endpoint_is_not_followed(http_server, made_clients):
    http_server.app.respond("/token", 307, "", method="POST", headers=[("Location", "/elsewhere")])
    http_server.app.json("/elsewhere", {"access_token": "stolen"}, method="POST")
    with pytest.raises(McpConsentloopAborted, match="^Token exchange failed with HTTP 307$"):
        asyncio.run(flow_at(http_server.base_url).exchange_code("the-code", session=SESSION))
    assert http_server.app.paths() == ["/token"]


@pytest.mark.parametrize(("secret", "authorization"), [
    (None, None), ("", None), ("sec:ret", "Basic dGhlLWNsaWVudDpzZWM6cmV0"),
])
def test_the_token_request(http_server, secret, authorization):
    http_server.app.json("/token", {"access_token": "at"}, method="POST")
    asyncio.run(flow_at(http_server.base_url, secret).exchange_code("the-code", session=SESSION))
    (request,) = http_server.app.requests
    assert (request.method, request.path) == ("POST", "/token")
    assert request.headers["content-type"] == "application/x-www-form-urlencoded"
    assert request.headers.get("authorization") == authorization
    assert query_pairs("?" + request.body.decode()) == [
        ("grant_type", "authorization_code"), ("code", "the-code"), ("redirect_uri", REDIRECT),
        ("client_id", "the-client"), ("code_verifier", "v" * 64), ("resource", "https://mcp.example/mcp")]


def closed_port() -> int:
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


def test_http_errors_of_the_exchange(made_clients):
    flow = flow_at(f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(McpConsentloopAborted) as caught:
        asyncio.run(flow.exchange_code("the-code", session=SESSION))
    assert isinstance(caught.value.__cause__, httpx.ConnectError)
    assert str(caught.value) == f"Token exchange HTTP error: {caught.value.__cause__}"
    (client,) = ours(made_clients)
    assert client.is_closed


def test_a_callers_client_is_used_and_left_open(http_server, made_clients):
    http_server.app.json("/token", {"access_token": "at"}, method="POST")
    flow = flow_at(http_server.base_url)

    async def scenario():
        async with httpx.AsyncClient(headers={"X-Caller": "yes"}) as caller:
            tokens = await flow.exchange_code("the-code", session=SESSION, http_client=caller)
            assert not caller.is_closed
            return tokens

    assert asyncio.run(scenario()).access_token == "at"
    assert http_server.app.requests[0].headers["x-caller"] == "yes"
    assert ours(made_clients) == []


def test_an_exchange_without_a_registration_runs_discovery_first(metadata_server):
    flow = AuthorizationCodeFlow(mcp_config(metadata_server.base_url + "/mcp"))
    with pytest.raises(McpOAuthConfigurationError, match="^Client registration not resolved$"):
        asyncio.run(flow.exchange_code("the-code", session=SESSION))
    # The server publishes no resource metadata, so its origin is the issuer.
    assert metadata_server.app.paths() == ["/.well-known/oauth-protected-resource/mcp",
                                           "/.well-known/oauth-protected-resource",
                                           "/.well-known/oauth-authorization-server"]
    assert asyncio.run(flow.ensure_discovery()).issuer == metadata_server.base_url


# --- discovery and session preparation --------------------------------------------


@pytest.fixture
def discover_calls(monkeypatch):
    """discover() calls through the module's own names, each with a cache of its own."""
    calls = []
    real = consentloop.discover

    async def watched(config, **kwargs):
        calls.append(kwargs)
        return await real(config, **kwargs)

    monkeypatch.setattr(consentloop, "discover", watched)
    monkeypatch.setattr(consentloop, "discovery_cache_for_config", lambda config: DiscoveryCache(0))
    return calls


def test_discovery_runs_once_per_flow(authz, discover_calls):
    config = authz.config()
    flow = AuthorizationCodeFlow(config)

    async def scenario():
        first = await flow.ensure_discovery(www_authenticate=authz.www_authenticate)
        again = await flow.ensure_discovery(www_authenticate='Bearer resource_metadata="http://127.0.0.1:1/x"')
        await flow.prepare_authorization_session(redirect_uri=REDIRECT)
        return first, again

    first, again = asyncio.run(scenario())
    assert again is first and first.issuer == authz.issuer
    (call,) = discover_calls
    assert call["www_authenticate"] == authz.www_authenticate
    assert type(call["cache"]) is DiscoveryCache and call["cache"].ttl_seconds == 0


def test_a_flow_given_its_discovery_never_discovers(http_server, discover_calls):
    http_server.app.json("/token", {"access_token": "at"}, method="POST")
    flow = flow_at(http_server.base_url)

    async def scenario():
        await flow.ensure_discovery(www_authenticate="Bearer")
        session, _ = await flow.prepare_authorization_session(redirect_uri=REDIRECT)
        await flow.exchange_code("the-code", session=session)

    asyncio.run(scenario())
    assert discover_calls == []


def test_sessions_share_the_first_registration(authz):
    config = authz.config(scopes=" mcp ")
    flow = AuthorizationCodeFlow(config)
    assert flow.pending_session is None

    async def scenario():
        return (await flow.prepare_authorization_session(redirect_uri=REDIRECT),
                await flow.prepare_authorization_session(redirect_uri="http://localhost:9/other"))

    (first, first_url), (second, second_url) = asyncio.run(scenario())

    (registered,) = authz.registrations()
    assert registered["redirect_uris"] == [REDIRECT]
    (client_id,) = authz.authority.clients
    assert flow.pending_session is second
    assert (first.redirect_uri, second.redirect_uri) == (REDIRECT, "http://localhost:9/other")
    assert first.resource == second.resource == config.canonical_server_url
    assert first.state != second.state and first.pkce != second.pkce
    assert query_pairs(first_url) == [
        ("response_type", "code"), ("client_id", client_id), ("redirect_uri", REDIRECT),
        ("code_challenge", first.pkce.code_challenge), ("code_challenge_method", "S256"),
        ("state", first.state), ("resource", config.canonical_server_url), ("scope", "mcp")]
    assert first_url.startswith(authz.base_url + "/authorize?")
    assert dict(query_pairs(second_url))["client_id"] == client_id


def test_the_flows_store_is_consulted_and_a_failed_preparation_keeps_nothing(http_server, tmp_path):
    store = RegistrationStore(None)
    store.save(dataclasses.replace(registration(), issuer=http_server.base_url))
    config = mcp_config("https://mcp.example/mcp", dcr_enabled=False)
    flow = AuthorizationCodeFlow(config, discovery=discovery_at(http_server.base_url), registration_store=store)
    session, url = asyncio.run(flow.prepare_authorization_session(redirect_uri=REDIRECT))
    assert dict(query_pairs(url))["client_id"] == "the-client"
    assert flow.pending_session is session

    bare = AuthorizationCodeFlow(config, discovery=discovery_at(http_server.base_url),
                                 registration_store=RegistrationStore(str(tmp_path / "empty.json")))
    with pytest.raises(McpOAuthConfigurationError, match="^No client_id configured"):
        asyncio.run(bare.prepare_authorization_session(redirect_uri=REDIRECT))
    assert bare.pending_session is None
    assert http_server.app.requests == []


def test_consentloop_uses_dcr():
    from tolvane_runtime.mcp_client import dcr

    assert consentloop.resolve_client_registration is dcr.resolve_client_registration
    assert consentloop.resolve_redirect_uris is dcr.resolve_redirect_uris
