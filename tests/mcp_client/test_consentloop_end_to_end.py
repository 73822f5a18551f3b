"""Whole authorizations against a real authorization server on 127.0.0.1."""

from __future__ import annotations

import asyncio
import base64
import logging
import os
import shutil
import subprocess
import threading
import webbrowser

import httpx
import pytest
import trustme
from authz_server import (
    RESOURCE_METADATA_PATH,
    BrowserStandIn,
    authz,  # noqa: F401
    no_proxy,  # noqa: F401
    query_pairs,
    redirect_location,
    serve_authz,
    split,  # noqa: F401
)
from mcp_loopback import well_known_path

from tolvane_runtime.mcp_client import consentloop, exceptions
from tolvane_runtime.mcp_client.config import RedirectMode
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow
from tolvane_runtime.mcp_client.storage import RegistrationStore


@pytest.fixture
def browser(monkeypatch):
    stand_in = BrowserStandIn()
    monkeypatch.setattr(webbrowser, "open", stand_in.open)
    return stand_in


def test_loopback_run_registers_authorizes_and_exchanges(authz, browser, caplog, monkeypatch):
    started_on_loop_thread = []
    real_start = threading.Thread.start

    def watch_start(thread):
        if threading.current_thread() is threading.main_thread():
            started_on_loop_thread.append(thread.name)
        real_start(thread)

    monkeypatch.setattr(threading.Thread, "start", watch_start)
    caplog.set_level(logging.DEBUG)
    flow = AuthorizationCodeFlow(authz.config(scopes=" mcp:read mcp:write "))

    async def run():
        tokens = await flow.run_loopback_authorization(timeout=5.0)
        await browser.settle()
        return tokens

    tokens = asyncio.run(run())

    issued = authz.authority.tokens[-1]
    assert (tokens.access_token, tokens.refresh_token) == (issued["access_token"], issued["refresh_token"])
    assert (tokens.token_type, tokens.expires_in, tokens.scope) == ("Bearer", issued["expires_in"],
                                                                     "mcp:read mcp:write")
    assert tokens.raw == issued
    assert authz.authority.codes == {}  # the code was used up

    # One redirect URI, the listener's, in the registration, the browser's request and the exchange.
    session = flow.pending_session
    assert session.redirect_uri.startswith("http://127.0.0.1:") and session.redirect_uri.endswith("/callback")
    (registration,) = authz.registrations()
    assert registration["redirect_uris"] == [session.redirect_uri]
    assert registration["token_endpoint_auth_method"] == "none"
    assert dict(query_pairs(browser.opened[0]))["redirect_uri"] == session.redirect_uri
    (form,) = authz.token_forms()
    assert dict(form)["redirect_uri"] == session.redirect_uri
    assert "authorization" not in authz.requests_to("/token")[0].headers

    assert started_on_loop_thread == []
    ours = [r for r in caplog.records if r.name.startswith("runtime.")]
    assert ours == []  # the browser was opened, so nothing is logged
    secrets_seen = (tokens.access_token, tokens.refresh_token, session.pkce.code_verifier)
    for record in caplog.records:
        if record.thread == threading.main_thread().ident:
            text = record.getMessage()
            assert not any(s in text for s in secrets_seen), record


def test_configured_url_run_in_production_with_a_confidential_client(authz):
    redirect = "https://client.example/oauth/callback"
    authz.add_client("operator-client", "s3cr:et+x", [redirect])
    config = authz.config(production=True, mode=RedirectMode.CONFIGURED_URL, redirect_url=f"  {redirect} ",
                          client_id="operator-client", client_secret="s3cr:et+x")
    flow = AuthorizationCodeFlow(config)

    async def run():
        url = await flow.start_authorization()
        pasted = await redirect_location(url)
        return await flow.complete_authorization_with_callback_url(f"  {pasted}#ignored \n")

    tokens = asyncio.run(run())

    assert tokens.access_token == authz.authority.tokens[-1]["access_token"]
    assert flow.pending_session is None
    assert authz.registrations() == []
    basic = authz.requests_to("/token")[0].headers["authorization"]
    assert base64.b64decode(basic.removeprefix("Basic ")) == b"operator-client:s3cr:et+x"


def test_a_used_code_is_refused_and_the_session_stays_pending(authz):
    flow = AuthorizationCodeFlow(authz.config(mode=RedirectMode.CONFIGURED_URL))

    async def run():
        url = await flow.start_authorization()
        pasted = await redirect_location(url)
        session = flow.pending_session
        code = dict(query_pairs(pasted))["code"]
        await flow.exchange_code(code, session=session)
        with pytest.raises(exceptions.McpConsentloopAborted) as caught:
            await flow.complete_authorization_with_callback_url(pasted)
        return session, caught.value

    session, error = asyncio.run(run())
    assert str(error) == "Token exchange failed with HTTP 400"
    assert flow.pending_session is session


def test_the_authorization_server_is_found_through_the_resource_metadata(authz, tmp_path):
    store_path = str(tmp_path / "registrations.json")
    config = authz.config(mode=RedirectMode.CONFIGURED_URL, store_path=store_path)

    async def authorize(flow):
        await flow.ensure_discovery(www_authenticate=authz.www_authenticate)
        url = await flow.start_authorization()
        return await flow.complete_authorization_with_callback_url(await redirect_location(url))

    asyncio.run(authorize(AuthorizationCodeFlow(config)))
    asyncio.run(authorize(AuthorizationCodeFlow(config)))

    assert len(authz.registrations()) == 1  # the second flow reused the stored registration
    stored = RegistrationStore(store_path).get(authz.issuer)
    assert stored.redirect_uris == ("http://127.0.0.1:0/callback",)
    assert len(authz.authority.tokens) == 2
    assert authz.requests_to("/.well-known/oauth-protected-resource/mcp")


@pytest.mark.parametrize("mode", [RedirectMode.LOOPBACK, RedirectMode.CONFIGURED_URL])
def test_a_flow_without_a_challenge_finds_the_authorization_server_on_another_origin(split, browser, mode):
    flow = AuthorizationCodeFlow(split.config(mode=mode))

    async def run():
        if mode is RedirectMode.LOOPBACK:
            tokens = await flow.run_loopback_authorization(timeout=5.0)
            await browser.settle()
        else:
            url = await flow.start_authorization()
            tokens = await flow.complete_authorization_with_callback_url(await redirect_location(url))
        return tokens, await split.call_mcp(tokens.access_token), await split.call_mcp("not-issued")

    tokens, authorized, refused = asyncio.run(run())

    assert (authorized.status_code, refused.status_code) == (200, 401)
    assert tokens.access_token == split.authz.authority.tokens[-1]["access_token"]
    # The MCP server was asked for its metadata once, and for nothing else but the call.
    assert split.app.paths() == [RESOURCE_METADATA_PATH, "/mcp", "/mcp"]
    assert len(split.authz.requests_to(well_known_path())) == 1
    assert dict(split.authz.token_forms()[0])["resource"] == split.mcp_url
    assert len(split.authz.registrations()) == 1


CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(CHROMIUM is None, reason="Debian's chromium package is not installed")
def test_loopback_run_with_headless_chromium(authz, monkeypatch, tmp_path):
    launched = []
    # The browser is its own program: no sanitizer runtime preloaded into it.
    browser_env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "PYTHONMALLOC")}

    def open_in_chromium(url, new=0, autoraise=True):
        launched.append(subprocess.Popen(
            [CHROMIUM, "--headless", "--no-sandbox", "--disable-gpu", "--no-proxy-server",
             "--no-first-run", f"--user-data-dir={tmp_path}", "--dump-dom", url],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=browser_env))
        return True

    monkeypatch.setattr(webbrowser, "open", open_in_chromium)
    flow = AuthorizationCodeFlow(authz.config())
    try:
        tokens = asyncio.run(flow.run_loopback_authorization(timeout=30.0))
    finally:
        for process in launched:
            try:
                page, _ = process.communicate(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                page, _ = process.communicate()

    assert tokens.access_token == authz.authority.tokens[-1]["access_token"]
    assert b"authorization response was received" in page


def test_clients_made_by_the_module_verify_certificates(monkeypatch, tmp_path):
    ca = trustme.CA()
    with serve_authz(ca=ca) as tls:
        assert tls.base_url.startswith("https://")
        config = tls.config(mode=RedirectMode.CONFIGURED_URL, redirect_url="https://client.example/cb")
        flow = AuthorizationCodeFlow(config)

        async def authorize():
            url = await flow.start_authorization()
            return await flow.complete_authorization_with_callback_url(await redirect_location(url))

        # With the test CA in the trust store, every step works over TLS.
        monkeypatch.setenv("SSL_CERT_FILE", tls.ca_file)
        tokens = asyncio.run(authorize())
        assert tokens.access_token == tls.authority.tokens[-1]["access_token"]

        # Without it, the clients that registration and the exchange make refuse the server.
        monkeypatch.delenv("SSL_CERT_FILE")
        fresh = AuthorizationCodeFlow(config, discovery=asyncio.run(flow.ensure_discovery()),
                                      registration_store=RegistrationStore(str(tmp_path / "own.json")))
        with pytest.raises(exceptions.McpOAuthRegistrationError) as refused:
            asyncio.run(fresh.prepare_authorization_session(redirect_uri="https://client.example/cb"))
        asyncio.run(flow.start_authorization())  # discovery and registration are held
        with pytest.raises(exceptions.McpConsentloopAborted) as aborted:
            asyncio.run(flow.exchange_code("a-code", session=flow.pending_session))
    for error, prefix in ((refused.value, "DCR HTTP error: "), (aborted.value, "Token exchange HTTP error: ")):
        assert str(error).startswith(prefix)
        assert isinstance(error.__cause__, httpx.ConnectError)
        assert "CERTIFICATE_VERIFY_FAILED" in str(error.__cause__)
    assert len(tls.registrations()) == 1 and len(tls.authority.tokens) == 1

