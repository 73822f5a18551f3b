"""Discovery without a challenge: the MCP server's well-known resource metadata, then its
origin; the issuer's RFC 8414 metadata, then its OpenID Connect discovery document."""

from __future__ import annotations

import asyncio

import pytest
from mcp_loopback import (
    CannedApp,
    authorization_server_metadata,
    protected_resource_metadata,
    serve,
    well_known_path,
)

from tolvane_runtime.mcp_client import discovery
from tolvane_runtime.mcp_client.config import (
    AuthConfig,
    AuthDiscoveryConfig,
    McpClientConfig,
    McpServerConfig,
)
from tolvane_runtime.mcp_client.exceptions import McpOAuthConfigurationError, McpOAuthSecurityError

PRM = "/.well-known/oauth-protected-resource"
ASM = well_known_path()
OPENID = "/.well-known/openid-configuration"


def config_for(url, **auth):
    return McpClientConfig(server=McpServerConfig(url=url), auth=AuthConfig(
        discovery=AuthDiscoveryConfig(cacheTtlSeconds=60), **auth))


def discover_twice(config):
    """Two discoveries through the configuration's cache; the second must be the first."""
    cache = discovery.discovery_cache_for_config(config)
    cache.clear()
    first = asyncio.run(discovery.discover(config, cache=cache))
    assert asyncio.run(discovery.discover(config, cache=cache)) is first
    return first


@pytest.fixture
def elsewhere():
    """An authorization server on another origin than the MCP server's."""
    with serve(CannedApp()) as server:
        server.app.json(ASM, authorization_server_metadata(server.base_url))
        yield server


# The MCP server's origin also serves metadata of its own, so that taking it as the
# issuer shows up as a result rather than as an error.
@pytest.mark.parametrize(("server_path", "served", "found", "asked"), [
    ("/mcp", {PRM + "/mcp": "elsewhere", PRM: "origin"}, "elsewhere", [PRM + "/mcp"]),
    ("/mcp", {PRM: "elsewhere"}, "elsewhere", [PRM + "/mcp", PRM]),
    ("/mcp", {}, "origin", [PRM + "/mcp", PRM, ASM]),
    ("", {PRM: "elsewhere"}, "elsewhere", [PRM]),
    ("/mcp", {PRM + "/mcp": "html", PRM: "elsewhere"}, "elsewhere", [PRM + "/mcp", PRM]),
    ("/mcp", {PRM + "/mcp": 401, PRM: "elsewhere"}, "elsewhere", [PRM + "/mcp", PRM]),
    # A redirect is not followed, even to a document that would have answered.
    ("/mcp", {PRM + "/mcp": "moved"}, "origin", [PRM + "/mcp", PRM, ASM]),
])
def test_the_resource_metadata_is_looked_for_path_inserted_then_at_the_root_then_the_origin(
        metadata_server, elsewhere, server_path, served, found, asked):
    mcp_url = metadata_server.url(server_path)
    issuers = {"elsewhere": elsewhere.base_url, "origin": metadata_server.base_url}
    elsewhere.app.json("/moved", protected_resource_metadata(mcp_url, [elsewhere.base_url]))
    for path, what in served.items():
        if what == "html":
            metadata_server.app.respond(path, 200, "<html>not here</html>")
        elif what == "moved":
            metadata_server.app.respond(path, 302, headers=[("Location", elsewhere.url("/moved"))])
        elif isinstance(what, int):
            metadata_server.app.respond(path, what)
        else:
            metadata_server.app.json(path, protected_resource_metadata(mcp_url, [issuers[what]]))

    result = discover_twice(config_for(mcp_url))

    assert result.issuer == issuers[found]
    assert result.authorization_server.token_endpoint == issuers[found] + "/token"
    assert metadata_server.app.paths() == asked
    assert elsewhere.app.paths() == ([ASM] if found == "elsewhere" else [])


@pytest.mark.parametrize(("issuer_path", "rfc8414_status", "asked"), [
    ("", 200, [ASM]),
    ("", 404, [ASM, OPENID]),
    ("/tenant-1", 404, [well_known_path("/tenant-1"), "/tenant-1" + OPENID]),
])
def test_the_openid_configuration_stands_in_where_rfc8414_metadata_answers_404(
        metadata_server, elsewhere, issuer_path, rfc8414_status, asked):
    issuer = elsewhere.url(issuer_path)
    document = authorization_server_metadata(issuer)
    elsewhere.app.json(well_known_path(issuer_path), document, status=rfc8414_status)
    elsewhere.app.json(issuer_path + OPENID, {**document, "token_endpoint": issuer + "/oidc-token"})
    metadata_server.app.json(PRM + "/mcp", protected_resource_metadata(
        metadata_server.url("/mcp"), [issuer]))

    result = discover_twice(config_for(metadata_server.url("/mcp")))

    assert result.issuer == issuer
    token_path = "/token" if rfc8414_status == 200 else "/oidc-token"
    assert result.authorization_server.token_endpoint == issuer + token_path
    assert elsewhere.app.paths() == asked


@pytest.mark.parametrize(("served", "error", "message", "asked_elsewhere"), [
    # Well-known resource metadata written for another resource, at either place.
    ({PRM + "/mcp": {"resource": "{origin}/other"}}, McpOAuthSecurityError,
     "does not describe the configured MCP server", []),
    ({PRM: {"resource": "{origin}"}}, McpOAuthSecurityError,
     "does not describe the configured MCP server", []),
    ({PRM + "/mcp": {"authorization_servers": []}}, McpOAuthConfigurationError,
     "names no authorization server", []),
    # The OpenID document must name the issuer it was asked for.
    ({OPENID: {"issuer": "https://other-issuer.example"}}, McpOAuthSecurityError,
     "openid-configuration names another issuer", [ASM, OPENID]),
    ({OPENID: 404}, McpOAuthConfigurationError,
     f"{ASM} failed with HTTP 404, and to .*{OPENID} with HTTP 404", [ASM, OPENID]),
    # Only a 404 sends the client to the OpenID document.
    ({ASM: 500}, McpOAuthConfigurationError, f"{ASM} failed with HTTP 500$", [ASM]),
])
def test_unusable_well_known_documents_are_refused(http_server, served, error, message, asked_elsewhere):
    with serve(CannedApp()) as authority:
        mcp_url = http_server.url("/mcp")
        resource = protected_resource_metadata(mcp_url, [authority.base_url])
        if not any(path.startswith(PRM) for path in served):
            http_server.app.json(PRM + "/mcp", resource)
        for path, change in served.items():
            app = http_server.app if path.startswith(PRM) else authority.app
            if isinstance(change, int):
                app.respond(path, change)
                continue
            base = resource if path.startswith(PRM) else authorization_server_metadata(authority.base_url)
            changed = {k: v.replace("{origin}", http_server.base_url) if isinstance(v, str) else v
                       for k, v in change.items()}
            app.json(path, {**base, **changed})

        with pytest.raises(error, match=message):
            asyncio.run(discovery.discover(config_for(mcp_url)))

        assert authority.app.paths() == asked_elsewhere
