"""Client registration: the configured client, a stored registration, or RFC 7591 dynamic
registration against a real authorization server."""

from __future__ import annotations

import asyncio
import dataclasses
import json
import logging
import re
import socket
from datetime import UTC, datetime

import httpx
import pytest
from authz_server import (
    authz,  # noqa: F401
    discovery_at,
    made_clients,  # noqa: F401
    mcp_config,
    no_proxy,  # noqa: F401
)

from tolvane_runtime.mcp_client import dcr
from tolvane_runtime.mcp_client.discovery import discover
from tolvane_runtime.mcp_client.exceptions import McpOAuthConfigurationError, McpOAuthRegistrationError
from tolvane_runtime.mcp_client.storage import ClientRegistration, RegistrationStore

URIS = ["http://127.0.0.1:50000/callback", "https://app.example/cb"]
NO_CLIENT = ("No client_id configured and authorization server does not support DCR. Set "
             "auth.client.id (and optional auth.client.secret) in configuration.")


def ours(made):
    """The clients this module made itself: 30-second timeout, certificates verified."""
    return [client for client, kwargs in made if kwargs == {"timeout": 30.0, "verify": True}]


def register(config, discovery, **kwargs):
    return asyncio.run(dcr.register_dynamic_client(config, discovery, redirect_uris=list(URIS), **kwargs))


@pytest.mark.parametrize("secret", ["", "operator-secret"])
def test_dynamic_registration_with_a_real_server(authz, made_clients, secret):
    config = authz.config(client_secret=secret, scopes="  mcp:read mcp:write \t")
    discovery = asyncio.run(discover(config))
    before = datetime.now(UTC)

    registration = register(config, discovery)

    (request,) = authz.requests_to("/register")
    body = json.loads(request.body)
    method = "client_secret_basic" if secret else "none"
    assert list(body.items()) == [
        ("client_name", config.auth.dcr.client_name),
        ("redirect_uris", URIS),
        ("grant_types", ["authorization_code", "refresh_token"]),
        ("response_types", ["code"]),
        ("token_endpoint_auth_method", method),
        ("scope", "mcp:read mcp:write"),
    ]
    assert request.headers["content-type"] == "application/json"
    assert "authorization" not in request.headers

    issued = authz.authority.clients[registration.client_id]
    assert registration == ClientRegistration(
        issuer=authz.issuer, client_id=issued.client_id, client_secret=issued.client_secret,
        redirect_uris=tuple(URIS), token_endpoint_auth_method=method,
        registered_at=registration.registered_at)
    assert (registration.client_secret is None) == (not secret)
    stamp = datetime.fromisoformat(registration.registered_at)
    assert registration.registered_at.endswith("+00:00") and stamp.utcoffset().total_seconds() == 0
    assert before <= stamp <= datetime.now(UTC)

    (client,) = ours(made_clients)
    assert client.is_closed


@pytest.mark.parametrize(("status", "body", "expected"), [
    (200, {"client_id": "abc", "client_secret": "s", "token_endpoint_auth_method": "client_secret_post"},
     ("abc", "s", "client_secret_post")),
    (201, {"client_id": 12345}, ("12345", None, "none")),
    (201, {"client_id": "abc", "token_endpoint_auth_method": "", "redirect_uris": ["x"]}, ("abc", None, "none")),
    (201, {"client_id": "abc", "token_endpoint_auth_method": 7}, ("abc", None, "7")),
    (200, {"client_id": 0}, (McpOAuthRegistrationError, "DCR response missing client_id")),
    (201, {"client_id": ""}, (McpOAuthRegistrationError, "DCR response missing client_id")),
    (201, {"client_secret": "leaked?"}, (McpOAuthRegistrationError, "DCR response missing client_id")),
    (201, "not json", (json.JSONDecodeError, "Expecting value")),
    (201, "[1, 2]", (AttributeError, "get")),
    (202, {"client_id": "abc"}, (McpOAuthRegistrationError, 'DCR failed with HTTP 202: {"client_id": "abc"}')),
    (204, "", (McpOAuthRegistrationError, "DCR failed with HTTP 204: ")),
    (400, "\u00e9" * 600, (McpOAuthRegistrationError, "DCR failed with HTTP 400: " + "\u00e9" * 500)),
    (500, "x" * 499 + "yz", (McpOAuthRegistrationError, "DCR failed with HTTP 500: " + "x" * 499 + "y")),
    # What the server issued stays hidden, however the answer spells it.
    (202, {"client_id": "c-1", "client_secret": "cs-CANARY/1", "registration_access_token": "rat CANARY+2"},
     (McpOAuthRegistrationError, 'DCR failed with HTTP 202: {"client_id": "c-1", "client_secret": '
                                 '"[redacted]", "registration_access_token": "[redacted]"}')),
    (400, '{"client_secret": "cs-CANARY\\/1", "seen": "cs-CANARY%2f1 cs-CANARY\\u002F1"}',
     (McpOAuthRegistrationError, 'DCR failed with HTTP 400: {"client_secret": "[redacted]", '
                                 '"seen": "[redacted] [redacted]"}')),
    (409, '{"registration_access_token": "rat-CANARY", "pad": "%s"}' % ("p" * 600),
     (McpOAuthRegistrationError, 'DCR failed with HTTP 409: {"registration_access_token": "[redacted]", '
                                 '"pad": "' + "p" * 448)),
    # Cut short, the body no longer parses: the values after the keys are masked all the same.
    (400, '{"client_id": "c-1", "registration_access_token": "rat-CANARY", "client_secret": "cs-CANA',
     (McpOAuthRegistrationError, 'DCR failed with HTTP 400: {"client_id": "c-1", '
                                 '"registration_access_token": "[redacted]", "client_secret": "[redacted]')),
    # The same quoted one level down, in a JSON string or a form value: the keys are
    # spelled as the text around them spells its own characters.
    (400, '{"error": "invalid_client_metadata", "detail": "{\\"registration_access_token\\": '
          '\\"rat-CANARY\\", \\"client_secret\\": \\"cs-CANA',
     (McpOAuthRegistrationError, 'DCR failed with HTTP 400: {"error": "invalid_client_metadata", "detail": '
                                 '"{\\"registration_access_token\\": \\"[redacted]\\", \\"client_secret\\": '
                                 '\\"[redacted]')),
    (400, 'error=invalid_client_metadata&request=client_id%3Dc-1%26registration_access_token%3Drat-CANARY'
          '%26client_secret%3Dcs-CANA',
     (McpOAuthRegistrationError, 'DCR failed with HTTP 400: error=invalid_client_metadata&request=client_id%3Dc-1'
                                 '%26registration_access_token%3D[redacted]%26client_secret%3D[redacted]')),
    (400, 'error=invalid_client_metadata&request=client_id%3dc-1%26registration_access_token%3drat-CANARY'
          '%26client_secret%3dcs-CANA',
     (McpOAuthRegistrationError, 'DCR failed with HTTP 400: error=invalid_client_metadata&request=client_id%3dc-1'
                                 '%26registration_access_token%3d[redacted]%26client_secret%3d[redacted]')),
    (400, 'error=invalid_client_metadata&request=%7B%22registration_access_token%22%3A+%22rat-CANARY%22%2C+'
          '%22client_secret%22%3A+%22cs-CANA',
     (McpOAuthRegistrationError, 'DCR failed with HTTP 400: error=invalid_client_metadata&request='
                                 '%7B%22registration_access_token%22%3A+%22[redacted]%22%2C+%22client_secret%22%3A+'
                                 '%22[redacted]')),
])
def test_registration_answers(http_server, made_clients, status, body, expected):
    text = body if isinstance(body, str) else json.dumps(body)
    http_server.app.respond("/register", status, text, method="POST",
                            headers=[("Content-Type", "application/json; charset=utf-8")])
    config = mcp_config("https://mcp.example/mcp")
    discovery = discovery_at(http_server.base_url)

    if isinstance(expected[0], type):
        error_type, message = expected
        with pytest.raises(error_type) as caught:
            register(config, discovery)
        assert type(caught.value) is error_type or error_type is json.JSONDecodeError
        assert message in str(caught.value)
        if error_type is McpOAuthRegistrationError:
            assert str(caught.value) == message
    else:
        registration = register(config, discovery)
        assert (registration.client_id, registration.client_secret,
                registration.token_endpoint_auth_method) == expected
        assert registration.issuer == http_server.base_url
    (client,) = ours(made_clients)
    assert client.is_closed


# A backslash may be read as itself or begin an escape, which multiplies the readings
# of a run to follow; the plain answer has the same length.
RUN = 4000


@pytest.mark.timeout(10)  # the masking runs on the loop's own thread, where wait_for could not end it
@pytest.mark.parametrize(("secret", "error", "shown"), [
    ("\\" * RUN + "Z", "\\" * RUN, "(withheld: too costly to mask)"),
    ("s" * 2 * RUN + "Z", "e" * 2 * RUN, ('{"client_secret": "[redacted]", "error": "' + "e" * 2 * RUN)[:500]),
    # Runs in the value after a key quoted one level down: followed once, and masked.
    ("cs-CANARY", '{"registration_access_token": "' + "\\" * 2 * RUN,
     '{"client_secret": "[redacted]", "error": "{\\"registration_access_token\\": \\"[redacted]"}'),
    ("cs-CANARY", "request=client_secret%3D" + "%" * 2 * RUN,
     '{"client_secret": "[redacted]", "error": "request=client_secret%3D[redacted]"}'),
], ids=["backslash-runs", "plain", "backslash-runs-after-an-escaped-key", "percent-runs-after-an-encoded-key"])
def test_an_answer_built_to_slow_the_masking_is_withheld_within_the_deadline(
        http_server, secret, error, shown):
    http_server.app.respond("/register", 400, json.dumps({"client_secret": secret, "error": error}),
                            method="POST", headers=[("Content-Type", "application/json")])
    discovery = discovery_at(http_server.base_url)

    with pytest.raises(McpOAuthRegistrationError) as caught:
        register(mcp_config("https://mcp.example/mcp"), discovery)

    assert str(caught.value) == f"DCR failed with HTTP 400: {shown}"


@pytest.mark.parametrize(("enabled", "advertised", "message"), [
    (False, True, "Dynamic Client Registration is disabled in config"),
    (True, False, "Authorization server does not advertise registration_endpoint"),
    (False, False, "Dynamic Client Registration is disabled in config"),
])
def test_registration_that_cannot_be_attempted(http_server, made_clients, enabled, advertised, message):
    config = mcp_config("https://mcp.example/mcp", dcr_enabled=enabled)
    discovery = discovery_at(http_server.base_url, registration=advertised)
    if advertised is False:
        discovery = dataclasses.replace(discovery, authorization_server=dataclasses.replace(
            discovery.authorization_server, registration_endpoint=""))
    with pytest.raises(McpOAuthRegistrationError, match=f"^{message}$"):
        register(config, discovery)
    assert http_server.app.requests == [] and made_clients == []


@pytest.fixture
def silent_port():
    """A port that accepts connections and never answers."""
    with socket.create_server(("127.0.0.1", 0)) as listener:
        yield listener.getsockname()[1]


def closed_port() -> int:
    with socket.create_server(("127.0.0.1", 0)) as s:
        return s.getsockname()[1]


def test_http_errors_are_wrapped_and_the_own_client_closed(made_clients):
    discovery = discovery_at(f"http://127.0.0.1:{closed_port()}")
    with pytest.raises(McpOAuthRegistrationError) as caught:
        register(mcp_config("https://mcp.example/mcp"), discovery)
    assert str(caught.value) == f"DCR HTTP error: {caught.value.__cause__}"
    assert isinstance(caught.value.__cause__, httpx.ConnectError)
    (client,) = ours(made_clients)
    assert client.is_closed


def test_a_callers_client_is_used_and_left_open(authz, silent_port, made_clients):
    config = authz.config()
    discovery = discovery_at(authz.base_url)

    async def scenario():
        async with httpx.AsyncClient(headers={"X-Caller": "yes"}) as caller:
            registration = await dcr.register_dynamic_client(
                config, discovery, redirect_uris=URIS, http_client=caller)
            assert not caller.is_closed
            impatient = httpx.AsyncClient(timeout=0.05)
            with pytest.raises(McpOAuthRegistrationError) as caught:
                await dcr.register_dynamic_client(
                    config, discovery_at(f"http://127.0.0.1:{silent_port}"), redirect_uris=URIS,
                    http_client=impatient)
            assert not impatient.is_closed
            await impatient.aclose()
            return registration, caught.value

    registration, error = asyncio.run(scenario())
    assert registration.client_id in authz.authority.clients
    assert authz.requests_to("/register")[0].headers["x-caller"] == "yes"
    assert isinstance(error.__cause__, httpx.ReadTimeout)
    assert str(error).startswith("DCR HTTP error: ")
    assert ours(made_clients) == []


def resolve(config, discovery, uris=URIS, **kwargs):
    return asyncio.run(dcr.resolve_client_registration(config, discovery, redirect_uris=list(uris), **kwargs))


@pytest.mark.parametrize(("secret", "expected_secret", "method"), [
    ("", None, "none"),
    ("op-secret", "op-secret", "client_secret_basic"),
])
def test_a_configured_client_wins_and_touches_nothing(http_server, tmp_path, secret, expected_secret, method):
    path = tmp_path / "registrations.json"
    config = mcp_config("https://mcp.example/mcp", client_id="op-client", client_secret=secret,
                        store_path=str(path))
    store = RegistrationStore(str(path))
    for passed in (store, None):
        registration = resolve(config, discovery_at(http_server.base_url), store=passed)
        assert registration == ClientRegistration(
            issuer=http_server.base_url, client_id="op-client", client_secret=expected_secret,
            redirect_uris=tuple(URIS), token_endpoint_auth_method=method, registered_at="")
    assert not path.exists()
    assert http_server.app.requests == []


class FalsyStore(RegistrationStore):
    """A real store that happens to test false (as an empty container would)."""

    def __len__(self) -> int:
        return 0


def stored(issuer, uris, client_id="stored-client"):
    return ClientRegistration(issuer=issuer, client_id=client_id, client_secret="stored-secret",
                              redirect_uris=tuple(uris), token_endpoint_auth_method="client_secret_basic",
                              registered_at="2026-01-01T00:00:00+00:00")


@pytest.mark.parametrize(("enabled", "advertised"), [(True, True), (False, True), (True, False)])
def test_a_stored_registration_is_reused_when_its_uris_match_as_a_set(http_server, enabled, advertised):
    base = http_server.base_url
    store = FalsyStore(None)
    store.save(stored(base, [URIS[1], URIS[0], URIS[1]]))
    config = mcp_config("https://mcp.example/mcp", dcr_enabled=enabled)
    registration = resolve(config, discovery_at(base, registration=advertised), store=store)
    assert registration == stored(base, [URIS[1], URIS[0], URIS[1]])
    assert http_server.app.requests == []


@pytest.mark.parametrize(("enabled", "advertised"), [(False, True), (True, False)])
def test_changed_uris_without_a_way_to_register(http_server, caplog, enabled, advertised):
    base = http_server.base_url
    store = RegistrationStore(None)
    store.save(stored(base, [URIS[0]]))
    caplog.set_level(logging.DEBUG, logger="runtime")
    config = mcp_config("https://mcp.example/mcp", dcr_enabled=enabled)
    with pytest.raises(McpOAuthConfigurationError, match=f"^{re.escape(NO_CLIENT)}$"):
        resolve(config, discovery_at(base, registration=advertised), store=store)
    assert [(r.name, r.levelno, r.msg, r.args) for r in caplog.records] == [
        ("runtime.mcp_client.dcr", logging.INFO,
         "Redirect URIs changed for issuer %s; re-registering via DCR", (base,))]
    assert store.get(base) == stored(base, [URIS[0]])
    assert http_server.app.requests == []


def test_changed_uris_are_registered_anew_and_stored(authz, caplog):
    store = RegistrationStore(None)
    store.save(stored(authz.issuer, [URIS[0]]))
    caplog.set_level(logging.INFO, logger="runtime")
    registration = resolve(authz.config(), discovery_at(authz.base_url), store=store)
    assert registration.client_id in authz.authority.clients
    assert registration.redirect_uris == tuple(URIS)
    assert store.get(authz.issuer) == registration
    assert [r.getMessage() for r in caplog.records] == [
        f"Redirect URIs changed for issuer {authz.issuer}; re-registering via DCR"]


def test_without_a_store_the_configured_path_is_used(authz, tmp_path, monkeypatch):
    opened = []

    class Watched(RegistrationStore):
        def __init__(self, path):
            opened.append(path)
            super().__init__(path)

    monkeypatch.setattr(dcr, "RegistrationStore", Watched)
    path = str(tmp_path / "state" / "registrations.json")
    config = authz.config(store_path=path)

    first = resolve(config, discovery_at(authz.base_url))
    again = resolve(config, discovery_at(authz.base_url), uris=reversed(URIS))

    assert opened == [path, path]
    assert again == first == RegistrationStore(path).get(authz.issuer)
    assert len(authz.registrations()) == 1


def test_the_store_and_the_http_client_reach_registration(authz):
    async def scenario():
        async with httpx.AsyncClient(headers={"X-Caller": "yes"}) as caller:
            store = FalsyStore(None)
            registration = await dcr.resolve_client_registration(
                authz.config(), discovery_at(authz.base_url), redirect_uris=URIS, store=store,
                http_client=caller)
            assert not caller.is_closed
            return store, registration

    store, registration = asyncio.run(scenario())
    assert store.get(authz.issuer) == registration
    assert authz.requests_to("/register")[0].headers["x-caller"] == "yes"
