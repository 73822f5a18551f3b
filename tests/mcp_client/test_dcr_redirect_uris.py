"""Which redirect URIs the MCP client may use."""

from __future__ import annotations

import pytest
from authz_server import mcp_config, no_proxy  # noqa: F401

from tolvane_runtime.mcp_client import dcr
from tolvane_runtime.mcp_client.config import RedirectMode
from tolvane_runtime.mcp_client.exceptions import McpOAuthConfigurationError

LOOPBACK, CONFIGURED = RedirectMode.LOOPBACK, RedirectMode.CONFIGURED_URL
LISTENER = "http://127.0.0.1:49152/callback"
PRODUCTION_HTTPS = "auth.production requires auth.redirect.url to use https://"
HTTPS_UNLESS_LOOPBACK = "auth.redirect.url must be HTTPS unless it is a loopback IP literal"
MALFORMED = ("redirect_uri must hold no user information, backslash, fragment, control character "
             "or white space")
CONFIGURED_MALFORMED = ("auth.redirect.url must hold no user information, backslash, fragment, "
                        "control character or white space")
NOT_LOOPBACK = "redirect_uri must begin with https:// unless it is http on a loopback IP or localhost"


@pytest.mark.parametrize(("production", "mode", "url", "loopback_uri", "expected"), [
    # Production: HTTPS only, loopback mode refused whatever is passed.
    (True, LOOPBACK, "https://app.example/cb", LISTENER,
     "auth.production does not allow auth.redirect.mode=loopback"),
    (True, CONFIGURED, " \thttps://app.example/cb\n", None, ["https://app.example/cb"]),
    (True, CONFIGURED, "HTTPS://app.example/cb", None, ["HTTPS://app.example/cb"]),
    (True, CONFIGURED, "hTTpS://app.example/cb", None, ["hTTpS://app.example/cb"]),
    (True, CONFIGURED, "http://127.0.0.1:8080/cb", None,
     "auth.production requires auth.redirect.url to use https://"),
    (True, CONFIGURED, "   ", None, "auth.redirect.url is required for configured-url mode"),
    # Where a browser would find another host than urlsplit, or drop or cut the code.
    (True, CONFIGURED, "https://evil.example\\@app.example/cb", None, CONFIGURED_MALFORMED),
    (True, CONFIGURED, "https://user:pw@app.example/cb", None, CONFIGURED_MALFORMED),
    (True, CONFIGURED, "https://app.example/cb#done", None, CONFIGURED_MALFORMED),
    (True, CONFIGURED, "https://app.example/c\u2028b", None, CONFIGURED_MALFORMED),
    (True, CONFIGURED, "HTTPS://user:pw@app.example/cb", None, CONFIGURED_MALFORMED),
    (True, CONFIGURED, "httpsx://app.example/cb", None, PRODUCTION_HTTPS),
    # Loopback mode: the listener's URI, never the configured URL.
    (False, LOOPBACK, "https://ignored.example/cb", LISTENER, [LISTENER]),
    (False, LOOPBACK, "", "http://[::1]:5/x", ["http://[::1]:5/x"]),
    (False, LOOPBACK, "https://app.example/cb", None, "loopback redirect URI is required for DCR in loopback mode"),
    (False, LOOPBACK, "https://app.example/cb", "", "loopback redirect URI is required for DCR in loopback mode"),
    # Every loopback address the listener may bind, and localhost, in any letter case.
    (False, LOOPBACK, "", "http://127.0.0.2:5/cb", ["http://127.0.0.2:5/cb"]),
    (False, LOOPBACK, "", "http://127.1.2.3:5/cb", ["http://127.1.2.3:5/cb"]),
    (False, LOOPBACK, "", "HTTP://127.0.0.1:5/cb", ["HTTP://127.0.0.1:5/cb"]),
    (False, LOOPBACK, "", "hTtP://LocalHost:5/cb", ["hTtP://LocalHost:5/cb"]),
    (False, LOOPBACK, "", "http://127.0.0.1:5/cb#x", MALFORMED),
    (False, LOOPBACK, "", "http://me@127.0.0.2:5/cb", MALFORMED),
    (False, LOOPBACK, "", "http://evil.example\\@127.1.2.3/cb", MALFORMED),
    (False, LOOPBACK, "", "http://127.0.0.2:5/c b", MALFORMED),
    (False, LOOPBACK, "", "http://127.0.0.2:5/cb\x00", MALFORMED),
    (False, LOOPBACK, "", "http://evil.example:5/cb", NOT_LOOPBACK),
    (False, LOOPBACK, "", "ftp://127.0.0.2:5/cb", NOT_LOOPBACK),
    (False, LOOPBACK, "", "HTTPS://127.0.0.2:5/cb", ["HTTPS://127.0.0.2:5/cb"]),
    # Names a browser may take for a loopback address that ipaddress does not.
    (False, LOOPBACK, "", "http://2130706433:5/cb", NOT_LOOPBACK),
    (False, LOOPBACK, "", "http://127.1:5/cb", NOT_LOOPBACK),
    (False, LOOPBACK, "", "http://0.0.0.0:5/cb", NOT_LOOPBACK),
    # Configured URL outside production: HTTPS, or plain HTTP on a loopback literal.
    (False, CONFIGURED, " https://app.example/cb ", LISTENER, ["https://app.example/cb"]),
    (False, CONFIGURED, "http://127.0.0.1:8080/cb", None, ["http://127.0.0.1:8080/cb"]),
    (False, CONFIGURED, "http://LocalHost/cb", None, ["http://LocalHost/cb"]),
    (False, CONFIGURED, "http://[::1]:9/cb", None, ["http://[::1]:9/cb"]),
    (False, CONFIGURED, "http://127.0.0.1:8080/cb?to=a@b", None, ["http://127.0.0.1:8080/cb?to=a@b"]),
    # The loopback exception is for plain http alone, as the rule reads the scheme,
    # with no user information, backslash, fragment, control character or white space.
    (False, CONFIGURED, "http://evil.example\\@127.0.0.1/cb", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "http://user:pw@localhost:1/cb", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "https://user:pw@app.example/cb", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "javascript://127.0.0.1/%0aalert(1)", None, HTTPS_UNLESS_LOOPBACK),
    (False, CONFIGURED, "file://localhost/etc/passwd", None, HTTPS_UNLESS_LOOPBACK),
    (False, CONFIGURED, "data://127.0.0.1/x", None, HTTPS_UNLESS_LOOPBACK),
    (False, CONFIGURED, "ftp://127.0.0.1/x", None, HTTPS_UNLESS_LOOPBACK),
    (False, CONFIGURED, "HTTP://127.0.0.1:8080/cb", None, ["HTTP://127.0.0.1:8080/cb"]),
    (False, CONFIGURED, "Http://[::1]:9/cb", None, ["Http://[::1]:9/cb"]),
    (True, CONFIGURED, "HTTP://127.0.0.1:8080/cb", None, PRODUCTION_HTTPS),
    (False, CONFIGURED, "HTTPS://app.example/cb", None, ["HTTPS://app.example/cb"]),
    (False, CONFIGURED, "http://127.0.0.1/cb#", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "https://app.example/cb#done", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "http://127.0.0.1/c b", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "http://127.0.0.1/cb\x7f", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "https://app.example/c\x00b", None, CONFIGURED_MALFORMED),
    (False, CONFIGURED, "http://127.0.0.2/cb", None, HTTPS_UNLESS_LOOPBACK),
    (False, CONFIGURED, "http://[0:0:0:0:0:0:0:1]/cb", None, HTTPS_UNLESS_LOOPBACK),
    (False, CONFIGURED, "http://app.example/cb", None, HTTPS_UNLESS_LOOPBACK),
    (False, CONFIGURED, "", LISTENER, "auth.redirect.url is required for configured-url mode"),
])
def test_resolve_redirect_uris(production, mode, url, loopback_uri, expected):
    config = mcp_config("https://mcp.example/mcp", production=production, mode=mode, redirect_url=url)
    if isinstance(expected, list):
        assert dcr.resolve_redirect_uris(config, loopback_uri) == expected
        assert dcr.resolve_redirect_uris(config=config, loopback_uri=loopback_uri) == expected
    else:
        with pytest.raises(McpOAuthConfigurationError) as caught:
            dcr.resolve_redirect_uris(config, loopback_uri=loopback_uri)
        assert str(caught.value) == expected


def test_a_malformed_bracketed_host_fails_as_urlsplit_does():
    config = mcp_config("https://mcp.example/mcp", mode=CONFIGURED, redirect_url="http://[::1/cb")
    with pytest.raises(ValueError, match="Invalid IPv6 URL"):
        dcr.resolve_redirect_uris(config)


@pytest.mark.parametrize(("uri", "loopback"), [
    ("http://127.0.0.1/cb", True),
    ("http://LOCALHOST:80", True),
    ("https://[::1]:8443/", True),
    ("http://a:b@127.0.0.1:1/", True),
    ("http://127.0.0.2/", False),
    ("http://[::ffff:127.0.0.1]/", False),
    ("http://localhost.example/", False),
    ("/relative/only", False),
    ("", False),
])
def test_is_loopback_uri(uri, loopback):
    assert dcr._is_loopback_uri(uri) is loopback


@pytest.mark.parametrize(("secret", "method"), [("", "none"), ("s", "client_secret_basic"),
                                                (" ", "client_secret_basic")])
def test_token_endpoint_auth_method(secret, method):
    assert dcr.token_endpoint_auth_method(mcp_config("https://m/", client_secret=secret)) == method
