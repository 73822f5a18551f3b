"""The stand-ins for the host's MCP client modules work as the library relies on."""

from __future__ import annotations

import asyncio
import dataclasses
import errno
import json
import os
import socket
import stat
import subprocess
import sys
import textwrap

import httpx
import pytest
from tvpaths import PACKAGE_ROOT
from mcp_loopback import (
    CannedApp,
    authorization_server_metadata,
    protected_resource_metadata,
    serve,
    well_known_path,
)

from tolvane_runtime.mcp_client import bootknobs, discovery, exceptions
from tolvane_runtime.mcp_client.config import (
    AuthClientConfig,
    AuthConfig,
    AuthDcrConfig,
    AuthDiscoveryConfig,
    AuthRedirectConfig,
    AuthTokenConfig,
    McpClientConfig,
    McpServerConfig,
    RedirectMode,
    TokenStoreMode,
)
from tolvane_runtime.mcp_client.redirect_listener import AuthorizationCallback, LoopbackRedirectListener
from tolvane_runtime.mcp_client.storage import ClientRegistration, RegistrationStore, TokenManager


def make_config(url: str, **auth: object) -> McpClientConfig:
    return McpClientConfig(server=McpServerConfig(url=url), auth=AuthConfig(**auth))  # type: ignore[arg-type]


# --- config ---------------------------------------------------------------


def test_records_keep_camel_case_keywords_under_snake_case_names_unchanged():
    client = AuthClientConfig(clientId=" id ", clientSecret=" s3cret-value ")
    redirect = AuthRedirectConfig(mode=RedirectMode.CONFIGURED_URL, url=" https://x/cb ",
                                  loopbackHost="::1", loopbackPath="cb")
    auth = AuthConfig(production=1, scopes=" a b ", client=client, redirect=redirect,  # type: ignore[arg-type]
                      discovery=AuthDiscoveryConfig(cacheTtlSeconds="7"),  # type: ignore[arg-type]
                      dcr=AuthDcrConfig(enabled=False),
                      token=AuthTokenConfig(refreshLeadSeconds=-1, store=TokenStoreMode.CONFIGURED_SECRET_STORE),
                      registrationStorePath=" ", issuerOverride="https://as")
    config = McpClientConfig(server=McpServerConfig(url=" HTTPS://Example.COM:443/mcp/ "), auth=auth)

    a = config.auth
    assert (a.client.id, a.client.secret) == (" id ", " s3cret-value ")
    assert (a.redirect.mode, a.redirect.url, a.redirect.loopback_host, a.redirect.loopback_path) == (
        RedirectMode.CONFIGURED_URL, " https://x/cb ", "::1", "cb")
    assert (a.production, a.scopes, a.discovery.cache_ttl_seconds, a.dcr.enabled) == (1, " a b ", "7", False)
    assert (a.token.refresh_lead_seconds, a.token.store) == (-1, TokenStoreMode.CONFIGURED_SECRET_STORE)
    assert (a.registration_store_path, a.issuer_override) == (" ", "https://as")
    assert config.server.url == " HTTPS://Example.COM:443/mcp/ "
    json.dumps(a.dcr.client_name)
    assert "s3cret-value" not in repr(config)
    with pytest.raises(dataclasses.FrozenInstanceError):
        config.auth = auth  # type: ignore[misc]


def test_record_defaults():
    a = AuthConfig()
    assert (a.production, a.scopes, a.client.id, a.client.secret, a.dcr.enabled) == (False, "", "", "", True)
    assert (a.registration_store_path, a.redirect.mode) == (None, RedirectMode.LOOPBACK)


@pytest.mark.parametrize(("url", "canonical"), [
    ("https://mcp.example.com/mcp", "https://mcp.example.com/mcp"),
    ("HTTPS://MCP.Example.com:443/mcp/", "https://mcp.example.com/mcp"),
    ("http://127.0.0.1:8080/", "http://127.0.0.1:8080"),
    ("https://user:pw@mcp.example.com/a?b=1#frag", "https://mcp.example.com/a?b=1"),
    ("http://[::1]:80/mcp", "http://[::1]/mcp"),
])
def test_canonical_server_url(url, canonical):
    assert make_config(url).canonical_server_url == canonical


# --- exceptions -----------------------------------------------------------


@pytest.mark.parametrize("name", exceptions.__all__)
def test_errors_take_one_message_and_escape_http_error_handlers(name):
    cls = getattr(exceptions, name)
    assert not issubclass(cls, httpx.HTTPError)
    with pytest.raises(cls, match="^boom$"):
        try:
            raise cls("boom")
        except httpx.HTTPError:  # the library raises them inside such blocks
            pytest.fail("caught as an HTTP error")


# --- storage --------------------------------------------------------------


def registration(issuer: str = "https://as.example", **overrides: object) -> ClientRegistration:
    values: dict[str, object] = dict(issuer=issuer, client_id="cid", client_secret="top-secret-1",
                                     redirect_uris=("http://127.0.0.1:5000/cb",),
                                     token_endpoint_auth_method="client_secret_basic",
                                     registered_at="2026-01-01T00:00:00+00:00")
    values.update(overrides)
    return ClientRegistration(**values)  # type: ignore[arg-type]


def test_store_survives_a_reload_in_a_private_file(tmp_path):
    path = tmp_path / "state" / "registrations.json"
    first, second = registration(), registration("https://other.example", client_secret=None, redirect_uris=())
    store = RegistrationStore(str(path))
    assert store.get(first.issuer) is None
    store.save(first)
    store.save(second)
    store.save(dataclasses.replace(first, client_id="cid-2"))

    reloaded = RegistrationStore(str(path))
    assert reloaded.get(first.issuer) == dataclasses.replace(first, client_id="cid-2")
    assert reloaded.get(second.issuer) == second
    assert reloaded.get("https://unknown") is None
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert os.listdir(path.parent) == ["registrations.json"]
    assert "top-secret-1" not in repr(reloaded.get(first.issuer))


def test_store_replaces_a_readable_file_with_a_private_one(tmp_path):
    path = tmp_path / "registrations.json"
    path.write_text('{"version": 1, "registrations": {}}')
    path.chmod(0o644)
    RegistrationStore(str(path)).save(registration())
    assert stat.S_IMODE(path.stat().st_mode) == 0o600


@pytest.mark.parametrize("content", [
    b'{"registrations": {"x": "secret-in-file"',
    b'{"registrations": {"x": {"client_id": "c", "client_secret": "secret-in-file\xff"}}}',
], ids=["truncated JSON", "not UTF-8"])
def test_store_refuses_a_corrupt_file_without_echoing_it(tmp_path, content):
    path = tmp_path / "registrations.json"
    path.write_bytes(content)
    with pytest.raises(ValueError) as caught:
        RegistrationStore(str(path)).get("x")
    error = caught.value
    shown = [str(error), repr(error), repr(error.__cause__), repr(error.__context__)]
    assert not any("secret-in-file" in text for text in shown), shown


def test_stores_without_a_path_share_the_process_memory_and_token_manager():
    store = RegistrationStore(None)
    store.save(registration())
    store.save(registration("https://other.example", client_id="other"))
    assert store.get("https://as.example") == registration()
    # Another store without a path, as each flow makes one, holds what the first saved.
    assert RegistrationStore(None).get("https://other.example") == registration(
        "https://other.example", client_id="other")
    assert RegistrationStore(None).path is None
    TokenManager()


# --- redirect listener ----------------------------------------------------


def test_listener_hands_over_a_real_browser_redirect():
    async def scenario():
        listener = LoopbackRedirectListener(host="127.0.0.1", path="/callback")
        binding = await listener.start()
        try:
            assert binding.redirect_uri == f"http://127.0.0.1:{binding.port}/callback"
            async with httpx.AsyncClient() as client:
                stray = await client.get(f"http://127.0.0.1:{binding.port}/favicon.ico")
                page = await client.get(binding.redirect_uri + "?code=the-code&state=s%2B1&code=late"
                                        "&error_description=&iss=https%3A%2F%2Fas.example")
            callback = await listener.wait_for_callback(timeout=1.0)
        finally:
            await listener.close()
        return stray, page, callback

    stray, page, callback = asyncio.run(scenario())
    assert stray.status_code == 404
    assert page.status_code == 200
    assert page.headers["content-type"].startswith("text/html")
    assert page.headers["cache-control"] == "no-store"
    assert "the-code" not in page.text
    assert callback == AuthorizationCallback(code="the-code", state="s+1", error=None, error_description=None,
                                             iss="https://as.example")
    assert "the-code" not in repr(callback)


def test_listener_reports_an_error_redirect_and_times_out_without_one():
    async def scenario():
        listener = LoopbackRedirectListener(host="localhost", path="/cb")
        binding = await listener.start()
        try:
            with pytest.raises(TimeoutError):
                await listener.wait_for_callback(timeout=0.05)
            async with httpx.AsyncClient() as client:
                await client.get(f"http://127.0.0.1:{binding.port}/cb?error=access_denied&state=x")
            return binding, await listener.wait_for_callback(timeout=1.0)
        finally:
            await listener.close()
            await listener.close()

    binding, callback = asyncio.run(scenario())
    assert binding.redirect_uri == f"http://localhost:{binding.port}/cb"
    assert (callback.error, callback.state, callback.code) == ("access_denied", "x", None)


def test_a_localhost_listener_leaves_no_loopback_address_of_its_port_to_another_process():
    # A browser may try ::1 or 127.0.0.1 for "localhost": a process that could
    # listen on either, on the listener's port, would receive the code.
    async def scenario():
        listener = LoopbackRedirectListener(host="localhost", path="/cb")
        binding = await listener.start()
        try:
            for family, address in ((socket.AF_INET6, "::1"), (socket.AF_INET, "127.0.0.1")):
                with socket.socket(family, socket.SOCK_STREAM) as squatter:
                    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                    squatter.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
                    with pytest.raises(OSError) as taken:
                        squatter.bind((address, binding.port))
                    assert taken.value.errno == errno.EADDRINUSE
            async with httpx.AsyncClient() as browser:
                page = await browser.get(f"http://[::1]:{binding.port}/cb?code=c&state=s")
            return binding, page, await listener.wait_for_callback(timeout=1.0)
        finally:
            await listener.close()

    binding, page, callback = asyncio.run(scenario())
    assert binding.redirect_uri == f"http://localhost:{binding.port}/cb"
    assert page.status_code == 200
    assert (callback.code, callback.state) == ("c", "s")


def ipv6_loopback() -> bool:
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as probe:
            probe.bind(("::1", 0))
    except OSError:
        return False
    return True


def held(family: int, address: str, port: int) -> bool:
    with socket.socket(family, socket.SOCK_STREAM) as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind((address, port))
        except OSError as exc:
            assert exc.errno == errno.EADDRINUSE
            return True
    return False


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback address")
@pytest.mark.parametrize("squatted", [1, 7, 8])
def test_a_localhost_listener_moves_on_from_ports_another_process_holds_on_ipv6(monkeypatch, squatted):
    # Another process listens on ::1 on exactly the port that each of the first
    # `squatted` binds of 127.0.0.1 gets.
    squatters: list[socket.socket] = []
    real_start_server = asyncio.start_server

    async def start_server(*args, host, port, **kwargs):
        server = await real_start_server(*args, host=host, port=port, **kwargs)
        if host == "127.0.0.1" and len(squatters) < squatted:
            squatter = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            squatter.bind(("::1", server.sockets[0].getsockname()[1]))
            squatter.listen()
            squatters.append(squatter)
        return server

    monkeypatch.setattr(asyncio, "start_server", start_server)

    async def scenario():
        listener = LoopbackRedirectListener(host="localhost", path="/cb")
        try:
            binding = await listener.start()
        except OSError as exc:
            return exc, None
        try:
            return binding, (held(socket.AF_INET, "127.0.0.1", binding.port),
                             held(socket.AF_INET6, "::1", binding.port))
        finally:
            await listener.close()

    try:
        outcome, holds = asyncio.run(scenario())
        given_up = [squatter.getsockname()[1] for squatter in squatters]
        # Each port given up is free again on 127.0.0.1.
        assert not any(held(socket.AF_INET, "127.0.0.1", port) for port in given_up)
    finally:
        for squatter in squatters:
            squatter.close()
    assert len(given_up) == squatted
    if squatted < 8:
        assert outcome.port not in given_up
        assert outcome.redirect_uri == f"http://localhost:{outcome.port}/cb"
        assert holds == (True, True)
    else:
        assert isinstance(outcome, OSError) and outcome.errno == errno.EADDRINUSE


@pytest.mark.parametrize("host", ["0.0.0.0", "::", "", "192.0.2.1", "example.com"])
def test_listener_binds_loopback_only(host):
    async def scenario():
        with pytest.raises(exceptions.McpOAuthConfigurationError):
            await LoopbackRedirectListener(host=host, path="/callback").start()

    asyncio.run(scenario())


def test_listener_on_ipv6_loopback_stops_answering_after_close():
    async def scenario():
        listener = LoopbackRedirectListener(host="::1", path="/callback")
        binding = await listener.start()
        assert binding.redirect_uri == f"http://[::1]:{binding.port}/callback"
        await listener.close()
        with pytest.raises(RuntimeError):
            await listener.wait_for_callback(timeout=1.0)
        async with httpx.AsyncClient() as client:
            with pytest.raises(httpx.ConnectError):
                await client.get(binding.redirect_uri)

    asyncio.run(scenario())


# --- discovery --------------------------------------------------------------


def run_discover(config, header=None, cache=None):
    return asyncio.run(discovery.discover(config, www_authenticate=header, cache=cache))


def test_discovers_the_servers_own_authorization_server(metadata_server):
    result = run_discover(make_config(metadata_server.url("/mcp")))
    base = metadata_server.base_url
    assert result.issuer == base
    assert result.authorization_server.authorization_endpoint == f"{base}/authorize"
    assert result.authorization_server.token_endpoint == f"{base}/token"
    assert result.authorization_server.registration_endpoint == f"{base}/register"


def test_challenge_names_resource_metadata_that_points_elsewhere(http_server):
    with serve(CannedApp()) as auth_server:
        issuer = auth_server.url("/tenant-1")
        auth_server.app.json(well_known_path("/tenant-1"), authorization_server_metadata(issuer, registration=False))
        mcp_url = http_server.url("/mcp")
        http_server.app.json("/.well-known/oauth-protected-resource/mcp",
                             protected_resource_metadata(mcp_url, [issuer]))
        header = (' Bearer error="invalid_token", resource_metadata='
                  f'"{http_server.url("/.well-known/oauth-protected-resource/mcp")}" ')
        config = make_config(mcp_url, discovery=AuthDiscoveryConfig(cacheTtlSeconds=60))
        cache = discovery.discovery_cache_for_config(config)
        cache.clear()
        first = run_discover(config, header, cache)
        again = run_discover(config, header, cache)

    assert first.issuer == issuer
    assert first.authorization_server.registration_endpoint is None
    assert again is first
    assert http_server.app.paths() == ["/.well-known/oauth-protected-resource/mcp"]
    assert discovery.discovery_cache_for_config(config) is cache


def test_issuer_override_wins_and_zero_ttl_does_not_cache(http_server):
    with serve(CannedApp()) as auth_server:
        auth_server.app.json(well_known_path(), authorization_server_metadata(auth_server.base_url))
        config = make_config(http_server.url("/mcp"), issuerOverride=auth_server.base_url,
                             discovery=AuthDiscoveryConfig(cacheTtlSeconds=0))
        cache = discovery.discovery_cache_for_config(config)
        for _ in range(2):
            assert run_discover(config, None, cache).issuer == auth_server.base_url
        assert len(auth_server.app.requests) == 2
    assert http_server.app.requests == []


def test_the_process_cache_keeps_to_the_ttl_the_configuration_reads(metadata_server, monkeypatch):
    url = metadata_server.url("/mcp")
    discovery.discovery_cache_for_config(make_config(url)).clear()

    def fetched(ttl: str) -> int:
        """Requests that one discovery made, with the TTL set as the environment says."""
        monkeypatch.setenv("TV_MCP_OAUTH_DISCOVERY_TTL", ttl)
        config = bootknobs.config_from_env(server_url=url)
        before = len(metadata_server.app.requests)
        run_discover(config, None, discovery.discovery_cache_for_config(config))
        return len(metadata_server.app.requests) - before

    assert [fetched("3600"), fetched("3600")] == [3, 0]
    # TTL 0: nothing read from the cache, nothing kept in it.
    assert [fetched("0"), fetched("0")] == [3, 3]
    assert fetched("3600") == 0


UNUSABLE = "gives an unusable {}: it must be an absolute http or https URL without user information"


@pytest.mark.parametrize(("serve_as", "error", "message"), [
    ({"status": 404}, exceptions.McpOAuthConfigurationError, "failed with HTTP 404"),
    ({"body": "<html>"}, exceptions.McpOAuthConfigurationError, "is not JSON"),
    ({"doc": ["not", "an", "object"]}, exceptions.McpOAuthConfigurationError, "not a JSON object"),
    ({"drop": "token_endpoint"}, exceptions.McpOAuthConfigurationError, "has no token_endpoint"),
    ({"issuer": "https://evil.example"}, exceptions.McpOAuthSecurityError, "names another issuer"),
    # The server URL's credentials stay out of the fallback issuer, so out of the
    # requests to it and out of the message.
    ({"issuer": "https://evil.example", "credentials": True}, exceptions.McpOAuthSecurityError,
     r"^Authorization server metadata at http://127\.0\.0\.1:\d+/\.well-known/oauth-authorization-server "
     "names another issuer$"),
    # Endpoints the browser would run, or that would forge a log line or carry credentials.
    ({"set": {"authorization_endpoint": "javascript:alert(1)//"}}, exceptions.McpOAuthSecurityError,
     UNUSABLE.format("authorization_endpoint")),
    ({"set": {"authorization_endpoint": "file:///etc/passwd#"}}, exceptions.McpOAuthSecurityError,
     UNUSABLE.format("authorization_endpoint")),
    ({"set": {"authorization_endpoint": "data:text/html,<script>alert(1)</script>"}},
     exceptions.McpOAuthSecurityError, UNUSABLE.format("authorization_endpoint")),
    ({"set": {"authorization_endpoint": "/usr/bin/xcalc #"}}, exceptions.McpOAuthSecurityError,
     UNUSABLE.format("authorization_endpoint")),
    ({"set": {"authorization_endpoint": "https://as.example/a\nOpen this URL to authorize: https://x"}},
     exceptions.McpOAuthSecurityError, UNUSABLE.format("authorization_endpoint")),
    ({"set": {"token_endpoint": "https://user:pw@as.example/token"}}, exceptions.McpOAuthSecurityError,
     UNUSABLE.format("token_endpoint")),
    ({"set": {"token_endpoint": "https://as.example/to\u00a0ken"}}, exceptions.McpOAuthSecurityError,
     UNUSABLE.format("token_endpoint")),
    ({"set": {"registration_endpoint": "ftp://as.example/register"}}, exceptions.McpOAuthSecurityError,
     UNUSABLE.format("registration_endpoint")),
    ({"set": {"registration_endpoint": "https:///register"}}, exceptions.McpOAuthSecurityError,
     UNUSABLE.format("registration_endpoint")),
])
def test_unusable_authorization_server_metadata_is_refused(http_server, serve_as, error, message):
    doc = serve_as.get("doc", authorization_server_metadata(serve_as.get("issuer", http_server.base_url)))
    if "drop" in serve_as:
        del doc[serve_as["drop"]]
    doc = {**doc, **serve_as.get("set", {})} if isinstance(doc, dict) else doc
    if "body" in serve_as:
        http_server.app.respond(well_known_path(), 200, serve_as["body"])
    else:
        http_server.app.json(well_known_path(), doc, status=serve_as.get("status", 200))
    server_url = http_server.url("/mcp")
    if serve_as.get("credentials"):
        server_url = server_url.replace("http://", "http://mcp-user:s3cret@")
    with pytest.raises(error, match=message) as caught:
        run_discover(make_config(server_url))
    assert "s3cret" not in str(caught.value)
    assert all("authorization" not in r.headers for r in http_server.app.requests)


@pytest.mark.parametrize(("document", "error"), [
    ({"resource": "https://other.example/mcp", "authorization_servers": ["https://as"]},
     exceptions.McpOAuthSecurityError),
    ({"authorization_servers": ["https://as"]}, exceptions.McpOAuthSecurityError),
    ({"resource": "{mcp}", "authorization_servers": []}, exceptions.McpOAuthConfigurationError),
])
def test_resource_metadata_for_another_resource_or_without_servers_is_refused(http_server, document, error):
    if document.get("resource") == "{mcp}":
        document["resource"] = http_server.url("/mcp/")
    http_server.app.json("/prm", document)
    header = f'Bearer resource_metadata="{http_server.url("/prm")}"'
    with pytest.raises(error):
        run_discover(make_config(http_server.url("/mcp")), header)


def test_transport_failure_is_a_configuration_error_with_its_cause():
    # Nothing listens on the discard port of the loopback address.
    config = make_config("http://127.0.0.1:9/mcp")
    with pytest.raises(exceptions.McpOAuthConfigurationError) as caught:
        run_discover(config)
    assert isinstance(caught.value.__cause__, httpx.HTTPError)


@pytest.mark.parametrize(("header", "url"), [
    ('Bearer resource_metadata="https://r.example/.well-known/oauth-protected-resource"',
     "https://r.example/.well-known/oauth-protected-resource"),
    ("Bearer realm=x,RESOURCE_METADATA = https://r.example/m, scope=\"a\"", "https://r.example/m"),
    ('Bearer xresource_metadata="https://no", resource_metadata="https://yes"', "https://yes"),
    ('Bearer resource_metadata=""', None),
    ('Bearer realm="x"', None),
    ("", None),
])
def test_parse_resource_metadata_url(header, url):
    assert discovery.parse_resource_metadata_url(header) == url


@pytest.mark.parametrize(("module", "host_module", "missing"), [
    ("bootknobs", "config", "TokenStoreMode"),
    ("consentloop", "discovery", "discover"),
    ("consentloop", "redirect_listener", "LoopbackRedirectListener"),
    ("consentloop", "dcr", "resolve_redirect_uris"),
    ("dcr", "storage", "RegistrationStore"),
    ("dcr", "exceptions", "McpOAuthRegistrationError"),
])
def test_a_module_fails_to_import_when_its_host_module_lacks_a_name(module, host_module, missing):
    script = textwrap.dedent(f"""
        import sys, types
        import tolvane_runtime.mcp_client.{host_module} as real
        stub = types.ModuleType(real.__name__)
        for name in dir(real):
            if name != "{missing}":
                setattr(stub, name, getattr(real, name))
        sys.modules[real.__name__] = stub
        try:
            import tolvane_runtime.mcp_client.{module}
        except ImportError as e:
            inner = e.__cause__  # the extension loader wraps the error of the set-up
            print(type(inner).__name__, inner.name, inner)
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": str(PACKAGE_ROOT)})
    source = f"tolvane_runtime.mcp_client.{host_module}"
    assert out.stdout.strip() == f"ImportError {source} cannot import name '{missing}' from '{source}'"
