"""The MCP client's configuration from the environment."""

from __future__ import annotations

import logging
import os

import pytest

from tolvane_runtime.mcp_client import bootknobs, config
from tolvane_runtime.mcp_client.config import RedirectMode, TokenStoreMode

URL = "https://mcp.example.com/mcp"
MISSING_URL = "MCP server URL required (argument or TV_MCP_SERVER_URL)"


def build(monkeypatch, env: dict[str, str], server_url: str | None = URL):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    return bootknobs.config_from_env(server_url=server_url)


def test_defaults_with_nothing_set():
    c = bootknobs.config_from_env(server_url=URL)
    a = c.auth
    assert type(c) is config.McpClientConfig
    assert c.server.url == URL
    assert (a.production, a.scopes, a.client.id, a.client.secret) == (False, "", "", "")
    assert (a.redirect.mode, a.redirect.url, a.redirect.loopback_host, a.redirect.loopback_path) == (
        RedirectMode.LOOPBACK, "http://127.0.0.1:0/callback", "127.0.0.1", "/callback")
    assert (a.discovery.cache_ttl_seconds, a.token.refresh_lead_seconds, a.token.store) == (
        3600, 60, TokenStoreMode.OS_KEYCHAIN)
    assert a.dcr.enabled is True and a.production is False
    assert a.dcr.client_name == config.AuthDcrConfig().client_name
    assert (a.registration_store_path, a.issuer_override) == (None, None)


@pytest.mark.parametrize(("env", "expected"), [
    ({"TV_MCP_OAUTH_PRODUCTION": " Yes\t"}, (True, RedirectMode.CONFIGURED_URL)),
    ({"TV_MCP_OAUTH_PRODUCTION": "\u2003on\u00a0"}, (True, RedirectMode.CONFIGURED_URL)),
    ({"TV_MCP_OAUTH_PRODUCTION": "enabled"}, (False, RedirectMode.LOOPBACK)),
    ({"TV_MCP_OAUTH_REDIRECT_MODE": "  Configured-URL \n"}, (False, RedirectMode.CONFIGURED_URL)),
    ({"TV_MCP_OAUTH_REDIRECT_MODE": "configured_url"}, (False, RedirectMode.LOOPBACK)),
    # Chosen before trimming: blanks are a value, so the production default does not apply.
    ({"TV_MCP_OAUTH_PRODUCTION": "1", "TV_MCP_OAUTH_REDIRECT_MODE": "   "}, (True, RedirectMode.LOOPBACK)),
    ({"TV_MCP_OAUTH_PRODUCTION": "1", "TV_MCP_OAUTH_REDIRECT_MODE": ""}, (True, RedirectMode.CONFIGURED_URL)),
])
def test_production_and_redirect_mode(monkeypatch, env, expected):
    a = build(monkeypatch, env).auth
    assert (a.production, a.redirect.mode) == expected


@pytest.mark.parametrize(("value", "store"), [
    ("CONFIGURED-SECRET-STORE", TokenStoreMode.CONFIGURED_SECRET_STORE),
    (" configured-secret-store\u3000", TokenStoreMode.CONFIGURED_SECRET_STORE),
    ("vault", TokenStoreMode.OS_KEYCHAIN),
])
def test_token_store(monkeypatch, value, store):
    assert build(monkeypatch, {"TV_MCP_OAUTH_TOKEN_STORE": value}).auth.token.store is store


def test_text_values_trimmed_or_kept_as_the_table_says(monkeypatch):
    a = build(monkeypatch, {
        "TV_MCP_OAUTH_SCOPES": "\u2003 openid  mcp:tools \n",
        # Undecodable bytes of the environment arrive as lone surrogates.
        "TV_MCP_OAUTH_CLIENT_ID": " c\udcffid ",
        "TV_MCP_OAUTH_CLIENT_SECRET": "\ts3cr\u00e9t\u00a0",
        "TV_MCP_OAUTH_REDIRECT_URL": " https://app.example/cb ",
        "TV_MCP_OAUTH_LOOPBACK_HOST": " ::1",
        "TV_MCP_OAUTH_LOOPBACK_PATH": "/cb ",
        "TV_MCP_OAUTH_REGISTRATION_PATH": "  ",
        "TV_MCP_OAUTH_ISSUER_OVERRIDE": " https://as.example ",
        "TOOLHIVE_MCP_BEARER_TOKEN": "platform-token",
    }).auth
    assert (a.scopes, a.client.id, a.client.secret) == ("openid  mcp:tools", "c\udcffid", "s3cr\u00e9t")
    assert (a.redirect.url, a.redirect.loopback_host, a.redirect.loopback_path) == (
        " https://app.example/cb ", " ::1", "/cb ")
    assert (a.registration_store_path, a.issuer_override) == ("  ", " https://as.example ")


@pytest.mark.parametrize(("value", "expected"), [
    ("120", 120), (" 120 ", 120), ("+5", 5), ("-3", -3), ("0", 0), ("1_000", 1000),
    ("\u0663\u0660", 30), ("\u2003 7 \n", 7), ("9" * 40, int("9" * 40)),
])
def test_integers_convert_as_int_does(monkeypatch, value, expected):
    a = build(monkeypatch, {"TV_MCP_OAUTH_DISCOVERY_TTL": value, "TV_MCP_OAUTH_REFRESH_LEAD": value}).auth
    assert a.discovery.cache_ttl_seconds == expected
    assert a.token.refresh_lead_seconds == expected


@pytest.mark.parametrize(("ttl", "lead", "bad"), [
    ("", "60", ""), ("12abc", "60", "12abc"), ("3.5", "60", "3.5"), ("0x10", "60", "0x10"),
    ("12abc", "also-bad", "12abc"), ("60", "", ""), ("60", "1 2", "1 2"),
])
def test_bad_integer_raises_ints_own_error(monkeypatch, ttl, lead, bad):
    with pytest.raises(ValueError) as caught:
        build(monkeypatch, {"TV_MCP_OAUTH_DISCOVERY_TTL": ttl, "TV_MCP_OAUTH_REFRESH_LEAD": lead})
    with pytest.raises(ValueError) as python:
        int(bad)
    assert str(caught.value) == str(python.value)


@pytest.mark.parametrize(("value", "enabled"), [("on", False), ("TRUE", False), ("off", True),
                                                ("0", True), ("disabled", True)])
def test_dcr_disabled_flag(monkeypatch, value, enabled):
    assert build(monkeypatch, {"TV_MCP_OAUTH_DCR_DISABLED": value}).auth.dcr.enabled is enabled


@pytest.mark.parametrize(("argument", "variable", "url"), [
    (None, " https://env.example/mcp ", "https://env.example/mcp"),
    ("", "https://env.example/mcp", "https://env.example/mcp"),
    ("\u3000https://arg.example\u3000", "https://env.example/mcp", "https://arg.example"),
])
def test_server_url_choice(monkeypatch, argument, variable, url):
    assert build(monkeypatch, {"TV_MCP_SERVER_URL": variable}, argument).server.url == url


class RecordingEnviron(dict):
    """os.environ that remembers which names were asked for."""

    def __init__(self, values):
        super().__init__(values)
        self.asked: list[str] = []

    def get(self, name, default=None):
        self.asked.append(name)
        return super().get(name, default)


ALL_READ = [
    "TV_MCP_SERVER_URL", "TV_MCP_OAUTH_PRODUCTION", "TV_MCP_OAUTH_REDIRECT_MODE",
    "TV_MCP_OAUTH_TOKEN_STORE", "TV_MCP_OAUTH_SCOPES", "TV_MCP_OAUTH_CLIENT_ID",
    "TV_MCP_OAUTH_CLIENT_SECRET", "TV_MCP_OAUTH_REDIRECT_URL", "TV_MCP_OAUTH_LOOPBACK_HOST",
    "TV_MCP_OAUTH_LOOPBACK_PATH", "TV_MCP_OAUTH_DISCOVERY_TTL", "TV_MCP_OAUTH_DCR_DISABLED",
    "TV_MCP_OAUTH_REFRESH_LEAD", "TV_MCP_OAUTH_REGISTRATION_PATH", "TV_MCP_OAUTH_ISSUER_OVERRIDE",
]


@pytest.mark.parametrize(("argument", "variable"), [(None, None), ("", ""), ("  \n", "https://env"),
                                                    (None, " \t ")])
def test_missing_url_fails_before_reading_anything_else(monkeypatch, argument, variable):
    env = RecordingEnviron({"TV_MCP_OAUTH_DISCOVERY_TTL": "bad"})
    if variable is not None:
        env["TV_MCP_SERVER_URL"] = variable
    monkeypatch.setattr(os, "environ", env)
    with pytest.raises(ValueError, match=f"^{MISSING_URL.replace('(', '[(]').replace(')', '[)]')}$"):
        bootknobs.config_from_env(server_url=argument)
    assert set(env.asked) <= {"TV_MCP_SERVER_URL"}


def test_reads_in_order_and_never_the_platform_credentials(monkeypatch, caplog):
    env = RecordingEnviron({"TV_MCP_SERVER_URL": URL, "TOOLHIVE_MCP_BEARER_TOKEN": "t",
                            "TOOLHIVE_MCP_API_KEY": "k", "TV_MCP_OAUTH_CLIENT_SECRET": "never-logged"})
    monkeypatch.setattr(os, "environ", env)
    with caplog.at_level(logging.DEBUG):
        bootknobs.config_from_env()
        bootknobs.config_from_env(server_url=URL)
    assert env.asked == ALL_READ + ALL_READ[1:]
    assert caplog.records == []


def test_records_built_by_keyword_from_the_names_bound_in_the_module(monkeypatch):
    calls: list[tuple[str, list[str]]] = []

    def recorder(name):
        real = getattr(config, name)

        def make(*args, **kwargs):
            assert args == ()
            calls.append((name, list(kwargs)))
            return real(**kwargs)
        return make

    for name in ("McpClientConfig", "McpServerConfig", "AuthConfig", "AuthClientConfig",
                 "AuthRedirectConfig", "AuthDiscoveryConfig", "AuthDcrConfig", "AuthTokenConfig"):
        monkeypatch.setattr(bootknobs, name, recorder(name))
    built = bootknobs.config_from_env(server_url=URL)
    assert calls == [
        ("McpServerConfig", ["url"]),
        ("AuthClientConfig", ["clientId", "clientSecret"]),
        ("AuthRedirectConfig", ["mode", "url", "loopbackHost", "loopbackPath"]),
        ("AuthDiscoveryConfig", ["cacheTtlSeconds"]),
        ("AuthDcrConfig", ["enabled"]),
        ("AuthTokenConfig", ["refreshLeadSeconds", "store"]),
        ("AuthConfig", ["production", "scopes", "client", "redirect", "discovery", "dcr", "token",
                        "registrationStorePath", "issuerOverride"]),
        ("McpClientConfig", ["server", "auth"]),
    ]
    assert type(built.auth.production) is bool and type(built.auth.dcr.enabled) is bool


def test_record_constructor_errors_pass_unchanged(monkeypatch):
    class Refused(Exception):
        pass

    def refuse(**kwargs):
        raise Refused(kwargs["url"])

    monkeypatch.setattr(bootknobs, "McpServerConfig", refuse)
    with pytest.raises(Refused, match="^https://x$"):
        bootknobs.config_from_env(server_url="https://x")


@pytest.mark.parametrize(("bearer", "api_key", "token"), [
    (" \u2003bearer-1 ", "key-1", "bearer-1"),
    (None, " key-1\n", "key-1"),
    ("", "key-1", "key-1"),
    (None, None, None),
    ("   ", "key-1", None),  # chosen before trimming
    (None, "\t", None),
])
def test_legacy_static_mcp_token(monkeypatch, bearer, api_key, token):
    for name, value in (("TOOLHIVE_MCP_BEARER_TOKEN", bearer), ("TOOLHIVE_MCP_API_KEY", api_key)):
        if value is not None:
            monkeypatch.setenv(name, value)
    assert bootknobs.legacy_static_mcp_token() == token


@pytest.mark.parametrize(("value", "user_id"), [(None, "default-user"), ("", "default-user"),
                                                (" alice\u00a0", "alice"), ("   ", "")])
def test_mcp_oauth_user_id(monkeypatch, value, user_id):
    if value is not None:
        monkeypatch.setenv("TV_MCP_OAUTH_USER_ID", value)
    assert bootknobs.mcp_oauth_user_id() == user_id


@pytest.mark.parametrize(("value", "enabled"), [(None, False), ("TRUE", True), (" yes ", True),
                                                ("1", True), ("enabled", False), ("", False)])
def test_mcp_oauth_enabled(monkeypatch, value, enabled):
    if value is not None:
        monkeypatch.setenv("TV_MCP_OAUTH_ENABLED", value)
    assert bootknobs.mcp_oauth_enabled() is enabled


@pytest.mark.parametrize(("val", "result"), [(None, False), ("On", True), ("\u2003yes\u2003", True),
                                             ("y", False), ("", False), ("true\x00", False)])
def test_truthy(val, result):
    assert bootknobs._truthy(val) is result
