"""Host module (stand-in for the host package): authorization server discovery.

``discover`` finds the MCP server's authorization server and fetches its
RFC 8414 metadata over httpx:

1. the authorization server is the configured issuer override, else the
   first of ``authorization_servers`` in the RFC 9728 protected-resource
   metadata that a ``WWW-Authenticate`` challenge names (``resource_metadata``),
   else the MCP server's own origin;
2. its metadata comes from ``/.well-known/oauth-authorization-server`` on
   that issuer (the issuer's path, if any, appended after it).

The protected-resource metadata must name the configured server as its
``resource``, and the authorization server metadata must name the expected
issuer, or the result is refused: a challenge cannot send the client to
metadata written for another resource or another server.
"""

from __future__ import annotations

import re
import threading
import time
from dataclasses import dataclass
from typing import Any
from urllib.parse import urlsplit, urlunsplit

import httpx

from .config import McpClientConfig, canonical_url
from .exceptions import McpOAuthConfigurationError, McpOAuthSecurityError

__all__ = [
    "AuthorizationServerMetadata",
    "DiscoveryCache",
    "DiscoveryResult",
    "discover",
    "discovery_cache_for_config",
    "parse_resource_metadata_url",
]

_WELL_KNOWN = "/.well-known/oauth-authorization-server"
_TIMEOUT = 30.0
_RESOURCE_METADATA_RE = re.compile(
    r'resource_metadata\s*=\s*(?:"([^"]*)"|([^\s,"]+))', re.IGNORECASE
)


@dataclass(frozen=True)
class AuthorizationServerMetadata:
    """The parts of an authorization server's RFC 8414 metadata that the client uses."""

    issuer: str
    authorization_endpoint: str
    token_endpoint: str
    # None when the server offers no dynamic client registration.
    registration_endpoint: str | None = None


@dataclass(frozen=True)
class DiscoveryResult:
    """The authorization server found for an MCP server."""

    issuer: str
    authorization_server: AuthorizationServerMetadata
    resource_metadata_url: str | None = None


class DiscoveryCache:
    """Discovery results of one configuration, each kept for ``ttl_seconds``."""

    def __init__(self, ttl_seconds: int) -> None:
        self.ttl_seconds = ttl_seconds
        self._entries: dict[str | None, tuple[float, DiscoveryResult]] = {}
        self._lock = threading.Lock()

    def get(self, key: str | None) -> DiscoveryResult | None:
        """The result stored under ``key`` if it has not expired, else ``None``."""
        with self._lock:
            entry = self._entries.get(key)
            if entry is None:
                return None
            if time.monotonic() >= entry[0]:
                del self._entries[key]
                return None
            return entry[1]

    def put(self, key: str | None, result: DiscoveryResult) -> None:
        """Keep ``result`` under ``key``; nothing is kept when the TTL is not positive."""
        if self.ttl_seconds <= 0:
            return
        with self._lock:
            self._entries[key] = (time.monotonic() + self.ttl_seconds, result)

    def clear(self) -> None:
        """Forget every result."""
        with self._lock:
            self._entries.clear()


_caches: dict[tuple[str, str | None], DiscoveryCache] = {}
_caches_lock = threading.Lock()


def discovery_cache_for_config(config: McpClientConfig) -> DiscoveryCache:
    """The process's discovery cache for this configuration's server and issuer override.

    Raises ValueError for a server URL that cannot be split.
    """
    key = (config.canonical_server_url, config.auth.issuer_override)
    with _caches_lock:
        cache = _caches.get(key)
        if cache is None:
            cache = _caches[key] = DiscoveryCache(config.auth.discovery.cache_ttl_seconds)
        return cache


def parse_resource_metadata_url(www_authenticate: str | None) -> str | None:
    """The RFC 9728 ``resource_metadata`` URL that a ``WWW-Authenticate`` value names,
    quoted or not, or ``None`` when it names none (or an empty one)."""
    if not www_authenticate:
        return None
    for match in _RESOURCE_METADATA_RE.finditer(www_authenticate):
        # The name must stand on its own, so "xresource_metadata" does not count.
        start = match.start()
        if start == 0 or www_authenticate[start - 1] in " \t\r\n,":
            url = match.group(1) if match.group(1) is not None else match.group(2)
            return url.strip() or None
    return None


def _origin(url: str) -> str:
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc, "", "", ""))


def _metadata_url(issuer: str) -> str:
    parts = urlsplit(issuer)
    path = parts.path.rstrip("/")
    return urlunsplit((parts.scheme, parts.netloc, _WELL_KNOWN + path, "", ""))


async def _get_json(client: httpx.AsyncClient, url: str, what: str) -> dict[str, Any]:
    try:
        response = await client.get(url, headers={"Accept": "application/json"})
    except httpx.HTTPError as exc:
        raise McpOAuthConfigurationError(f"{what} request failed: {exc}") from exc
    if response.status_code != 200:
        raise McpOAuthConfigurationError(
            f"{what} request to {url} failed with HTTP {response.status_code}"
        )
    try:
        document = response.json()
    except ValueError:
        raise McpOAuthConfigurationError(f"{what} at {url} is not JSON") from None
    if not isinstance(document, dict):
        raise McpOAuthConfigurationError(f"{what} at {url} is not a JSON object")
    return document


def _names_resource(named: object, server_url: str) -> bool:
    if not isinstance(named, str):
        return False
    try:
        return canonical_url(named) == server_url
    except ValueError:
        return False


def _text(document: dict[str, Any], name: str) -> str | None:
    value = document.get(name)
    return value if isinstance(value, str) and value else None


async def discover(
    config: McpClientConfig,
    *,
    www_authenticate: str | None = None,
    cache: DiscoveryCache | None = None,
) -> DiscoveryResult:
    """Find the authorization server of the configured MCP server and read its metadata.

    ``www_authenticate`` is the value of a ``WWW-Authenticate`` header of the
    MCP server, or None. A ``cache`` from :func:`discovery_cache_for_config`
    spares repeated fetches.

    Raises McpOAuthConfigurationError when a metadata document cannot be
    fetched or lacks what the flow needs, and McpOAuthSecurityError when a
    document names another resource or issuer than expected.
    """
    resource_metadata_url = parse_resource_metadata_url(
        www_authenticate.strip() if www_authenticate else None
    )
    if cache is not None:
        cached = cache.get(resource_metadata_url)
        if cached is not None:
            return cached

    async with httpx.AsyncClient(timeout=_TIMEOUT, follow_redirects=False) as client:
        issuer = config.auth.issuer_override
        if not issuer and resource_metadata_url:
            resource = await _get_json(
                client, resource_metadata_url, "Protected resource metadata"
            )
            if not _names_resource(resource.get("resource"), config.canonical_server_url):
                raise McpOAuthSecurityError(
                    "Protected resource metadata does not describe the configured MCP server"
                )
            servers = resource.get("authorization_servers")
            if not isinstance(servers, list) or not servers or not isinstance(servers[0], str):
                raise McpOAuthConfigurationError(
                    "Protected resource metadata names no authorization server"
                )
            issuer = servers[0]
        if not issuer:
            issuer = _origin(config.server.url)

        metadata_url = _metadata_url(issuer)
        document = await _get_json(client, metadata_url, "Authorization server metadata")

    stated = _text(document, "issuer")
    if stated is None or stated.rstrip("/") != issuer.rstrip("/"):
        raise McpOAuthSecurityError(
            f"Authorization server metadata at {metadata_url} names another issuer"
        )
    endpoints = {}
    for name in ("authorization_endpoint", "token_endpoint"):
        value = _text(document, name)
        if value is None:
            raise McpOAuthConfigurationError(
                f"Authorization server metadata at {metadata_url} has no {name}"
            )
        endpoints[name] = value
    result = DiscoveryResult(
        issuer=stated,
        authorization_server=AuthorizationServerMetadata(
            issuer=stated,
            authorization_endpoint=endpoints["authorization_endpoint"],
            token_endpoint=endpoints["token_endpoint"],
            registration_endpoint=_text(document, "registration_endpoint"),
        ),
        resource_metadata_url=resource_metadata_url,
    )
    if cache is not None:
        cache.put(resource_metadata_url, result)
    return result
