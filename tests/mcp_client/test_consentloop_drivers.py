"""The loopback run, and the configured-url start and completion, with the pending session."""

from __future__ import annotations

import asyncio
import dataclasses
import json
import logging
import socket
import webbrowser
from urllib.parse import parse_qsl, urlencode

import httpx
import pytest
from authz_server import (
    BrowserStandIn,
    authz,  # noqa: F401
    discovery_at,
    mcp_config,
    no_proxy,  # noqa: F401
    query_pairs,
)

from tolvane_runtime.mcp_client import consentloop
from tolvane_runtime.mcp_client.config import RedirectMode
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow
from tolvane_runtime.mcp_client.exceptions import (
    McpConsentloopAborted,
    McpOAuthConfigurationError,
    McpOAuthSecurityError,
)
from tolvane_runtime.mcp_client.redirect_listener import LoopbackRedirectListener
from tolvane_runtime.mcp_client.storage import ClientRegistration

LOOPBACK, CONFIGURED = RedirectMode.LOOPBACK, RedirectMode.CONFIGURED_URL
MISMATCH = "OAuth state mismatch \u2014 possible CSRF"
NOT_REGISTERED = "Callback URL does not match registered redirect_uri"
NO_SESSION = "No pending authorization session; call start_authorization first"
MALFORMED = ("redirect_uri must hold no user information, backslash, fragment, control character "
             "or white space")
NOT_NAMED_LOOPBACK = ("redirect_uri must begin with https:// unless it is http on 127.0.0.1, [::1] "
                      "or localhost")


@pytest.fixture
def listeners(monkeypatch):
    """Every loopback listener the flow makes, counting its close() calls."""
    made = []

    class Watched(LoopbackRedirectListener):
        def __init__(self, **kwargs):
            super().__init__(**kwargs)
            self.kwargs, self.closes = kwargs, 0
            made.append(self)

        async def close(self):
            self.closes += 1
            await super().close()

    monkeypatch.setattr(consentloop, "LoopbackRedirectListener", Watched)
    return made


@pytest.fixture
def browser(monkeypatch):
    stand_in = BrowserStandIn()
    monkeypatch.setattr(webbrowser, "open", stand_in.open)
    return stand_in


@pytest.fixture
def no_browser(monkeypatch):
    def refuse(*args, **kwargs):
        raise AssertionError("the browser must not be opened")

    monkeypatch.setattr(webbrowser, "open", refuse)


# --- loopback run ------------------------------------------------------------------


@pytest.mark.parametrize(("production", "mode", "message"), [
    (True, LOOPBACK, "auth.production disables HTTP loopback; use configured-url mode with "
                     "start_authorization / complete_authorization_with_callback_url"),
    (True, CONFIGURED, "auth.production disables HTTP loopback; use configured-url mode with "
                       "start_authorization / complete_authorization_with_callback_url"),
    (False, CONFIGURED, "run_loopback_authorization requires auth.redirect.mode=loopback"),
])
def test_a_loopback_run_is_refused_before_any_listener(listeners, production, mode, message):
    flow = AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp", production=production, mode=mode))
    with pytest.raises(McpOAuthConfigurationError) as caught:
        asyncio.run(flow.run_loopback_authorization())
    assert str(caught.value) == message
    assert listeners == []


def test_without_the_browser_the_url_is_logged_once(authz, listeners, no_browser, caplog):
    visitor = BrowserStandIn()

    class User(logging.Handler):  # reads the log and opens the URL by hand
        def emit(self, record):
            visitor.open(record.args[0])

    user = User()
    logger = logging.getLogger("runtime.mcp_client.consentloop")
    logger.addHandler(user)
    caplog.set_level(logging.DEBUG, logger="runtime")
    flow = AuthorizationCodeFlow(authz.config(loopback_host="localhost", loopback_path="/cb/x"))

    async def run():
        tokens = await flow.run_loopback_authorization(open_browser=False, timeout=5.0)
        await visitor.settle()
        return tokens

    try:
        tokens = asyncio.run(run())
    finally:
        logger.removeHandler(user)

    assert tokens.access_token == authz.authority.tokens[-1]["access_token"]
    (record,) = [r for r in caplog.records if r.name.startswith("runtime.")]
    (url,) = visitor.opened
    assert (record.name, record.levelno, record.msg, record.args) == (
        "runtime.mcp_client.consentloop", logging.INFO, "Open this URL to authorize: %s", (url,))
    assert set(vars(record)) - set(vars(logging.makeLogRecord({}))) <= {"message", "asctime"}
    (listener,) = listeners
    assert listener.kwargs == {"host": "localhost", "path": "/cb/x"}
    assert listener.closes == 1
    redirect_uri = flow.pending_session.redirect_uri
    assert redirect_uri.startswith("http://localhost:") and redirect_uri.endswith("/cb/x")
    assert dict(query_pairs(url))["redirect_uri"] == redirect_uri


def run_with_the_browser(flow, browser):
    async def run():
        tokens = await flow.run_loopback_authorization(timeout=5.0)
        await browser.settle()
        return tokens

    return asyncio.run(run())


def test_with_the_browser_nothing_is_logged(authz, listeners, browser, caplog):
    caplog.set_level(logging.DEBUG, logger="runtime")
    flow = AuthorizationCodeFlow(authz.config())
    tokens = run_with_the_browser(flow, browser)
    assert tokens.access_token == authz.authority.tokens[-1]["access_token"]
    assert [r for r in caplog.records if r.name.startswith("runtime.")] == []
    (url,) = browser.opened
    assert dict(query_pairs(url))["state"] == flow.pending_session.state
    assert listeners[0].closes == 1


def bindable(address):  # all of 127.0.0.0/8 is this machine's on Linux, not everywhere
    try:
        with socket.socket() as probe:
            probe.bind((address, 0))
    except OSError:
        return False
    return True


@pytest.mark.parametrize("host", [
    pytest.param(host, marks=pytest.mark.skipif(not bindable(host), reason=f"{host} is not local here"))
    for host in ("127.0.0.2", "127.1.2.3")
])
def test_a_loopback_run_on_any_loopback_address(authz, listeners, browser, host):
    flow = AuthorizationCodeFlow(authz.config(loopback_host=host))
    tokens = run_with_the_browser(flow, browser)
    assert tokens.access_token == authz.authority.tokens[-1]["access_token"]
    redirect_uri = flow.pending_session.redirect_uri
    assert redirect_uri.startswith(f"http://{host}:")
    (registration,) = authz.registrations()
    assert registration["redirect_uris"] == [redirect_uri]
    assert listeners[0].closes == 1


def forged(url):  # straight to the listener with a made-up state
    return dict(query_pairs(url))["redirect_uri"] + "?code=forged&state=forged"


def denied(url):  # the user refuses: an error redirect with the right state
    params = dict(query_pairs(url))
    return params["redirect_uri"] + f"?error=access_denied&state={params['state']}"


@pytest.mark.parametrize(("visit", "token_status", "expected"), [
    (forged, 200, (McpOAuthSecurityError, MISMATCH)),
    (denied, 200, (McpConsentloopAborted, "access_denied")),
    (None, 200, (TimeoutError, "")),
    (lambda url: url, 500, (McpConsentloopAborted, "Token exchange failed with HTTP 500")),
])
def test_the_listener_is_closed_once_however_the_run_ends(authz, listeners, monkeypatch, visit,
                                                          token_status, expected):
    visitor = BrowserStandIn()
    monkeypatch.setattr(webbrowser, "open", lambda url: visit is None or visitor.open(visit(url)))
    if token_status != 200:
        authz.front.respond("/token", token_status, "boom", method="POST")
    flow = AuthorizationCodeFlow(authz.config())

    async def run():
        try:
            await flow.run_loopback_authorization(timeout=5.0 if visit else 0.1)
        finally:
            await visitor.settle()

    with pytest.raises(expected[0]) as caught:
        asyncio.run(run())
    assert str(caught.value) == expected[1]
    (listener,) = listeners
    assert listener.closes == 1
    assert flow.pending_session is not None  # the run's session stays pending


def test_a_cancelled_run_closes_its_listener(authz, listeners, monkeypatch):
    monkeypatch.setattr(webbrowser, "open", lambda url: True)  # nobody comes back
    flow = AuthorizationCodeFlow(authz.config())

    async def run():
        await asyncio.wait_for(flow.run_loopback_authorization(), 0.2)

    with pytest.raises(TimeoutError):
        asyncio.run(run())
    (listener,) = listeners
    assert listener.closes == 1


def test_a_listeners_redirect_uri_obeys_the_rules_too(authz, listeners, no_browser, monkeypatch):
    class Stray(consentloop.LoopbackRedirectListener):  # a host's listener that gets its URI wrong
        async def start(self):
            binding = await super().start()
            return dataclasses.replace(binding, redirect_uri=binding.redirect_uri + "#frag")

    monkeypatch.setattr(consentloop, "LoopbackRedirectListener", Stray)
    flow = AuthorizationCodeFlow(authz.config())
    with pytest.raises(McpOAuthConfigurationError) as caught:
        asyncio.run(flow.run_loopback_authorization(timeout=1.0))
    assert str(caught.value) == MALFORMED
    assert flow.pending_session is None
    assert authz.front.requests == []
    (listener,) = listeners
    assert listener.closes == 1


def test_a_listener_that_fails_to_start_is_not_closed(listeners):
    flow = AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp", loopback_host="192.0.2.1"))
    with pytest.raises(McpOAuthConfigurationError, match="must be a loopback address"):
        asyncio.run(flow.run_loopback_authorization())
    (listener,) = listeners
    assert listener.closes == 0
    assert flow.pending_session is None


# --- configured-url start and completion ---------------------------------------


APP = "https://app.example:8443/oauth/cb"


def configured_flow(base, *, production=False, redirect_url=APP, iss_advertised=False):
    config = mcp_config("https://mcp.example/mcp", production=production, mode=CONFIGURED,
                        redirect_url=redirect_url)
    registration = ClientRegistration(issuer=base, client_id="the-client", redirect_uris=(APP,))
    found = discovery_at(base)
    if iss_advertised:
        found = dataclasses.replace(found, authorization_server=dataclasses.replace(
            found.authorization_server, authorization_response_iss_parameter_supported=True))
    return AuthorizationCodeFlow(config, discovery=found, registration=registration)


def test_start_in_loopback_mode_is_refused(http_server, no_browser):
    flow = AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp"), discovery=discovery_at(http_server.base_url))
    with pytest.raises(McpOAuthConfigurationError,
                       match="^start_authorization is for configured-url mode; use run_loopback_authorization$"):
        asyncio.run(flow.start_authorization())
    assert flow.pending_session is None


@pytest.mark.parametrize(("production", "configured", "passed", "expected"), [
    (False, APP, None, APP),
    (False, APP, "", APP),
    (False, APP, "http://127.0.0.1:7/cb", "http://127.0.0.1:7/cb"),
    (False, APP, "http://[::1]:7/cb", "http://[::1]:7/cb"),
    (False, APP, "https://other.example/cb", "https://other.example/cb"),
    (True, APP, "https://other.example/cb", "https://other.example/cb"),
    # A redirect URI of the caller obeys the configuration's rules too.
    (False, APP, "HTTP://127.0.0.1:7/cb", "HTTP://127.0.0.1:7/cb"),
    (False, APP, "http://evil.example/cb", NOT_NAMED_LOOPBACK),
    (False, APP, "javascript:alert(1)", NOT_NAMED_LOOPBACK),
    (False, APP, "http://127.0.0.2:7/cb", NOT_NAMED_LOOPBACK),
    (True, APP, "http://127.0.0.1:7/cb", "auth.production requires redirect_uri to use https://"),
    (True, APP, "HTTP://127.0.0.1:7/cb", "auth.production requires redirect_uri to use https://"),
    (True, APP, "HTTPS://other.example/cb", "HTTPS://other.example/cb"),
    # Browsers read these as another host than urlsplit, or cut or drop the code.
    (False, APP, "http://evil.example\\@127.0.0.1:7/cb", MALFORMED),
    (False, APP, "javascript://127.0.0.1/%0aalert(1)", NOT_NAMED_LOOPBACK),
    (False, APP, "http://127.0.0.1:7/cb#x", MALFORMED),
    (False, APP, " https://other.example/cb", MALFORMED),
    (True, APP, "https://evil.example\\@app.example/cb", MALFORMED),
    (True, APP, "https://me@app.example/cb", MALFORMED),
    # The configuration is checked on every start, whatever the caller passes.
    (False, "http://evil.example/cb", "https://ok.example/cb",
     "auth.redirect.url must be HTTPS unless it is a loopback IP literal"),
    (False, " ", "https://ok.example/cb", "auth.redirect.url is required for configured-url mode"),
    (True, "https://app.example/cb#done", "https://ok.example/cb",
     "auth.redirect.url must hold no user information, backslash, fragment, control character "
     "or white space"),
    (True, "http://127.0.0.1/cb", "https://ok.example/cb",
     "auth.production requires auth.redirect.url to use https://"),
])
def test_the_redirect_uri_of_a_start(http_server, no_browser, caplog, production, configured, passed, expected):
    caplog.set_level(logging.DEBUG, logger="runtime")
    flow = configured_flow(http_server.base_url, production=production, redirect_url=configured)
    if expected.lower().startswith(("http://", "https://")):
        url = asyncio.run(flow.start_authorization(redirect_uri=passed))
        assert flow.pending_session.redirect_uri == expected
        assert dict(query_pairs(url))["redirect_uri"] == expected
    else:
        with pytest.raises(McpOAuthConfigurationError) as caught:
            asyncio.run(flow.start_authorization(redirect_uri=passed))
        assert str(caught.value) == expected
        assert flow.pending_session is None
    assert caplog.records == []
    assert http_server.app.requests == []


@pytest.mark.parametrize("endpoint", [
    "javascript:alert(1)//", "file:///etc/passwd#", "/usr/bin/xcalc #",
    "https://as.example/a\nOpen this URL to authorize: https://x", "https://user:pw@as.example/a",
])
@pytest.mark.parametrize("mode", [LOOPBACK, CONFIGURED])
def test_an_authorization_url_that_is_no_web_address_is_neither_opened_nor_logged(
        http_server, listeners, no_browser, caplog, mode, endpoint):
    # Whoever made the discovery result: the host's own discovery may not check it.
    caplog.set_level(logging.DEBUG, logger="runtime")
    found = discovery_at(http_server.base_url)
    found = dataclasses.replace(found, authorization_server=dataclasses.replace(
        found.authorization_server, authorization_endpoint=endpoint))
    flow = AuthorizationCodeFlow(mcp_config("https://mcp.example/mcp", mode=mode, redirect_url=APP),
                                 discovery=found)

    async def run():
        if mode is LOOPBACK:
            return await flow.run_loopback_authorization(open_browser=False, timeout=0.1)
        return await flow.start_authorization(open_browser=True)

    with pytest.raises(McpOAuthSecurityError, match="^The authorization_endpoint must be an absolute "
                       "http or https URL without user information, control characters or white space$"):
        asyncio.run(run())
    assert caplog.records == []
    assert http_server.app.requests == []  # nor registered for
    assert flow.pending_session is None
    assert [listener.closes for listener in listeners] == ([1] if mode is LOOPBACK else [])


def test_start_opens_the_browser_on_request(http_server, browser):
    flow = configured_flow(http_server.base_url)

    async def start():
        url = await flow.start_authorization(open_browser=True)
        await browser.settle()
        return url

    assert browser.opened == [asyncio.run(start())]


def complete(flow, pasted):
    return asyncio.run(flow.complete_authorization_with_callback_url(pasted))


@pytest.mark.parametrize(("pasted", "outcome"), [
    ("{app}?code=c1&state={state}", "c1"),
    ("  HTTPS://app.example:8443/oauth/cb?state={state}&code=c1#code=other \n", "c1"),
    ("{app}?code=c1&state={state}&code=late&state=forged", "c1"),
    ("?code=%E2%98%83+x&state={state}", "\u2603 x"),
    ("code=c1&state={state}", (McpOAuthSecurityError, MISMATCH)),
    ("{app}/?code=c1&state={state}", (McpOAuthSecurityError, NOT_REGISTERED)),
    ("https://app.example/oauth/cb?code=c1&state={state}", (McpOAuthSecurityError, NOT_REGISTERED)),
    ("https://APP.example:8443/oauth/cb?code=c1&state={state}", (McpOAuthSecurityError, NOT_REGISTERED)),
    ("http://app.example:8443/oauth/cb?code=c1&state={state}", (McpOAuthSecurityError, NOT_REGISTERED)),
    ("https://evil.example:8443/oauth/cb?code=c1&state={state}", (McpOAuthSecurityError, NOT_REGISTERED)),
    ("{app}?code=c1&state=forged", (McpOAuthSecurityError, MISMATCH)),
    ("{app}?code=c1", (McpOAuthSecurityError, MISMATCH)),
    ("{app}?error=access_denied&error_description=No+thanks&state={state}", (McpConsentloopAborted, "No thanks")),
    ("{app}?code=&state={state}", (McpConsentloopAborted, "Authorization callback missing code")),
    ("{app}?code=c1&state={state}\x00", (McpOAuthSecurityError, MISMATCH)),
    # The pasted URL's iss is read too (RFC 9207).
    ("{app}?code=c1&state={state}&iss={issuer}", "c1"),
    ("{app}?code=c1&state={state}&iss=https%3A%2F%2Fevil.example",
     (McpOAuthSecurityError, "OAuth issuer mismatch \u2014 possible mix-up")),
    ("{app}?code=c1&state=\ud800{state}", (McpOAuthSecurityError, MISMATCH)),
    ("https://[::1/cb?code=c1&state={state}", (ValueError, "Invalid IPv6 URL")),
])
def test_completion_with_a_pasted_url(http_server, pasted, outcome):
    http_server.app.json("/token", {"access_token": "at"}, method="POST")
    flow = configured_flow(http_server.base_url)
    asyncio.run(flow.start_authorization())
    session = flow.pending_session
    pasted = pasted.format(app=APP, state=session.state, issuer=http_server.base_url)

    if isinstance(outcome, str):
        assert complete(flow, pasted).access_token == "at"
        (request,) = http_server.app.requests
        assert dict(parse_qsl(request.body.decode()))["code"] == outcome
        assert flow.pending_session is None
    else:
        with pytest.raises(outcome[0]) as caught:
            complete(flow, pasted)
        assert str(caught.value) == outcome[1]
        assert http_server.app.requests == []
        assert flow.pending_session is session


@dataclasses.dataclass(frozen=True)
class FourFields:  # a host's callback record with the fields its contract names, and no more
    code: str | None = None
    state: str | None = None
    error: str | None = None
    error_description: str | None = None


class AnyKeyword:  # a host's record that takes whatever else a callback carries
    def __init__(self, *, code=None, state=None, error=None, error_description=None, **more):
        self.code, self.state, self.error, self.error_description = code, state, error, error_description
        self.iss = more.get("iss")


class KeepsFour:  # takes whatever a callback carries, and keeps only the four fields
    def __init__(self, **fields):
        self.code, self.state = fields.get("code"), fields.get("state")
        self.error, self.error_description = fields.get("error"), fields.get("error_description")


class RewritesIss(AnyKeyword):  # holds an iss, but not the one the URL carried
    def __init__(self, **fields):
        super().__init__(**fields)
        self.iss = "https://elsewhere.example"


ISSUER_MISMATCH = (McpOAuthSecurityError, "OAuth issuer mismatch \u2014 possible mix-up")


# `advertised`: the server's metadata says that it sends iss. A record that
# does not hold the URL's iss, whether or not its signature takes one, is
# checked against the URL's own.
@pytest.mark.parametrize(("record", "advertised", "iss", "outcome"), [
    (FourFields, False, None, "c1"),
    (FourFields, False, "{issuer}", "c1"),
    (FourFields, True, "{issuer}", "c1"),
    (FourFields, False, "https://evil.example", ISSUER_MISMATCH),
    (FourFields, True, "https://evil.example", ISSUER_MISMATCH),
    (FourFields, True, None, (McpOAuthSecurityError, "Authorization callback missing iss")),
    (AnyKeyword, False, "{issuer}", "c1"),
    (AnyKeyword, True, "{issuer}", "c1"),
    (AnyKeyword, False, "https://evil.example", ISSUER_MISMATCH),
    (AnyKeyword, False, None, "c1"),
    (AnyKeyword, True, None, (McpOAuthSecurityError, "Authorization callback missing iss")),
    (KeepsFour, False, None, "c1"),
    (KeepsFour, True, "{issuer}", "c1"),
    (KeepsFour, False, "https://evil.example", ISSUER_MISMATCH),
    (KeepsFour, True, "https://evil.example", ISSUER_MISMATCH),
    (KeepsFour, True, None, (McpOAuthSecurityError, "Authorization callback missing iss")),
    (RewritesIss, False, "{issuer}", "c1"),
    (RewritesIss, True, "{issuer}", "c1"),
    (RewritesIss, True, "https://evil.example", ISSUER_MISMATCH),
])
def test_completion_with_the_hosts_callback_record(http_server, monkeypatch, record, advertised, iss,
                                                   outcome):
    monkeypatch.setattr(consentloop, "AuthorizationCallback", record)
    http_server.app.json("/token", {"access_token": "at"}, method="POST")
    flow = configured_flow(http_server.base_url, iss_advertised=advertised)
    asyncio.run(flow.start_authorization())
    pasted = f"{APP}?code=c1&state={flow.pending_session.state}"
    if iss is not None:
        pasted += "&" + urlencode({"iss": iss.format(issuer=http_server.base_url)})

    if isinstance(outcome, str):
        assert complete(flow, pasted).access_token == "at"
        (request,) = http_server.app.requests
        assert dict(parse_qsl(request.body.decode()))["code"] == outcome
    else:
        with pytest.raises(outcome[0]) as caught:
            complete(flow, pasted)
        assert str(caught.value) == outcome[1]
        assert http_server.app.requests == []


def test_a_pasted_code_that_cannot_be_sent_stays_out_of_the_error(http_server):
    # A pasted text may hold lone surrogates (a terminal's undecodable bytes,
    # as Python reads them); the form encoder's own error would hold the code.
    http_server.app.json("/token", {"access_token": "at"}, method="POST")
    flow = configured_flow(http_server.base_url)
    asyncio.run(flow.start_authorization())
    session = flow.pending_session
    with pytest.raises(ValueError) as caught:
        complete(flow, f"{APP}?code=the-code-\udce9&state={session.state}")
    error = caught.value
    shown = [str(error), repr(error), repr(error.__cause__), repr(error.__context__)]
    assert not any("the-code" in text for text in shown), shown
    assert http_server.app.requests == []
    assert flow.pending_session is session


def test_the_pending_session_through_starts_and_completions(http_server):
    flow = configured_flow(http_server.base_url)
    with pytest.raises(McpOAuthConfigurationError, match=f"^{NO_SESSION}$"):
        complete(flow, f"{APP}?code=c&state=s")

    http_server.app.respond("/token", 500, json.dumps({"error": "server_error"}), method="POST")
    asyncio.run(flow.start_authorization())
    first = flow.pending_session
    first_callback = f"{APP}?code=c1&state={first.state}"
    with pytest.raises(McpConsentloopAborted, match="^Token exchange failed with HTTP 500$"):
        complete(flow, first_callback)
    assert flow.pending_session is first

    asyncio.run(flow.start_authorization())
    second = flow.pending_session
    assert second is not first
    with pytest.raises(McpOAuthSecurityError, match=f"^{MISMATCH}$"):
        complete(flow, first_callback)

    http_server.app.json("/token", {"access_token": "at"}, method="POST")
    assert complete(flow, f"{APP}?code=c2&state={second.state}").access_token == "at"
    assert flow.pending_session is None
    with pytest.raises(McpOAuthConfigurationError, match=f"^{NO_SESSION}$"):
        complete(flow, f"{APP}?code=c2&state={second.state}")


def test_a_production_start_and_completion_through_the_real_server(authz):
    authz.add_client("registered-by-hand", None, [APP])
    config = authz.config(production=True, mode=CONFIGURED, redirect_url=APP, client_id="registered-by-hand")
    flow = AuthorizationCodeFlow(config)

    async def run():
        url = await flow.start_authorization()
        async with httpx.AsyncClient() as user_agent:
            location = (await user_agent.get(url)).headers["location"]
        return await flow.complete_authorization_with_callback_url(location)

    assert asyncio.run(run()).access_token == authz.authority.tokens[-1]["access_token"]
