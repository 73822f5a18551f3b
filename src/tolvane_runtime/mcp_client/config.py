"""Host module (stand-in for the host package): the MCP client's configuration records.

The records are built with camel-case keywords (``clientId``,
``loopbackHost``, ``cacheTtlSeconds`` ...) and read back under snake-case
attributes (``client.id``, ``redirect.loopback_host``,
``discovery.cache_ttl_seconds`` ...). They keep every value exactly as it was
passed: nothing is stripped, converted or validated here. Records are frozen,
and no repr shows the client secret.
"""

from __future__ import annotations

import enum
from dataclasses import dataclass, field
from urllib.parse import urlsplit, urlunsplit

__all__ = [
    "AuthClientConfig",
    "AuthConfig",
    "AuthDcrConfig",
    "AuthDiscoveryConfig",
    "AuthRedirectConfig",
    "AuthTokenConfig",
    "McpClientConfig",
    "McpServerConfig",
    "RedirectMode",
    "TokenStoreMode",
    "canonical_url",
]

_DEFAULT_PORTS = {"http": 80, "https": 443}


def _put(record: object, **values: object) -> None:
    # The records are frozen; their constructors are the one place that sets.
    for name, value in values.items():
        object.__setattr__(record, name, value)


class RedirectMode(enum.Enum):
    """Where the authorization server sends the browser back to."""

    LOOPBACK = "loopback"
    CONFIGURED_URL = "configured-url"


class TokenStoreMode(enum.Enum):
    """Where the host keeps the MCP tokens it obtains."""

    OS_KEYCHAIN = "os-keychain"
    CONFIGURED_SECRET_STORE = "configured-secret-store"


@dataclass(frozen=True, init=False)
class McpServerConfig:
    """The MCP server the client talks to."""

    url: str

    def __init__(self, *, url: str) -> None:
        _put(self, url=url)


@dataclass(frozen=True, init=False)
class AuthClientConfig:
    """An OAuth client the operator registered by hand; empty texts when there is none."""

    id: str
    secret: str = field(repr=False)

    def __init__(self, *, clientId: str = "", clientSecret: str = "") -> None:  # noqa: N803
        _put(self, id=clientId, secret=clientSecret)


@dataclass(frozen=True, init=False)
class AuthRedirectConfig:
    """The redirect mode, the configured redirect URL and the loopback listener's host and path."""

    mode: RedirectMode
    url: str
    loopback_host: str
    loopback_path: str

    def __init__(
        self,
        *,
        mode: RedirectMode = RedirectMode.LOOPBACK,
        url: str = "http://127.0.0.1:0/callback",
        loopbackHost: str = "127.0.0.1",  # noqa: N803
        loopbackPath: str = "/callback",  # noqa: N803
    ) -> None:
        _put(self, mode=mode, url=url, loopback_host=loopbackHost, loopback_path=loopbackPath)


@dataclass(frozen=True, init=False)
class AuthDiscoveryConfig:
    """How long a discovery result may be reused, in seconds (0 or less: not at all)."""

    cache_ttl_seconds: int

    def __init__(self, *, cacheTtlSeconds: int = 3600) -> None:  # noqa: N803
        _put(self, cache_ttl_seconds=cacheTtlSeconds)


@dataclass(frozen=True, init=False)
class AuthDcrConfig:
    """Dynamic client registration: whether it may be used, and the client name it sends."""

    enabled: bool
    client_name: str

    def __init__(self, *, enabled: bool = True, clientName: str = "Tolvane MCP Client") -> None:  # noqa: N803
        _put(self, enabled=enabled, client_name=clientName)


@dataclass(frozen=True, init=False)
class AuthTokenConfig:
    """Token keeping: refresh this many seconds before expiry, in this store."""

    refresh_lead_seconds: int
    store: TokenStoreMode

    def __init__(
        self,
        *,
        refreshLeadSeconds: int = 60,  # noqa: N803
        store: TokenStoreMode = TokenStoreMode.OS_KEYCHAIN,
    ) -> None:
        _put(self, refresh_lead_seconds=refreshLeadSeconds, store=store)


@dataclass(frozen=True, init=False)
class AuthConfig:
    """The MCP client's OAuth settings."""

    production: bool
    scopes: str
    client: AuthClientConfig
    redirect: AuthRedirectConfig
    discovery: AuthDiscoveryConfig
    dcr: AuthDcrConfig
    token: AuthTokenConfig
    registration_store_path: str | None
    issuer_override: str | None

    def __init__(
        self,
        *,
        production: bool = False,
        scopes: str = "",
        client: AuthClientConfig = AuthClientConfig(),
        redirect: AuthRedirectConfig = AuthRedirectConfig(),
        discovery: AuthDiscoveryConfig = AuthDiscoveryConfig(),
        dcr: AuthDcrConfig = AuthDcrConfig(),
        token: AuthTokenConfig = AuthTokenConfig(),
        registrationStorePath: str | None = None,  # noqa: N803
        issuerOverride: str | None = None,  # noqa: N803
    ) -> None:
        _put(
            self,
            production=production,
            scopes=scopes,
            client=client,
            redirect=redirect,
            discovery=discovery,
            dcr=dcr,
            token=token,
            registration_store_path=registrationStorePath,
            issuer_override=issuerOverride,
        )


@dataclass(frozen=True, init=False)
class McpClientConfig:
    """Everything the MCP client's authorization needs: the server and the OAuth settings."""

    server: McpServerConfig
    auth: AuthConfig

    def __init__(self, *, server: McpServerConfig, auth: AuthConfig = AuthConfig()) -> None:
        _put(self, server=server, auth=auth)

    @property
    def canonical_server_url(self) -> str:
        """The server URL in canonical form, as sent for the RFC 8707 ``resource``.

        Raises ValueError for a URL that cannot be split (a bad port or bracketed host).
        """
        return canonical_url(self.server.url)


def canonical_url(url: str) -> str:
    """``url`` with scheme and host lower-cased, without user information, default
    port, fragment or trailing "/", so that equal resources compare equal as text.

    Raises ValueError for a URL that cannot be split (a bad port or bracketed host).
    """
    parts = urlsplit(url)
    scheme = parts.scheme.lower()
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    port = parts.port
    netloc = host if port is None or _DEFAULT_PORTS.get(scheme) == port else f"{host}:{port}"
    return urlunsplit((scheme, netloc, parts.path.rstrip("/"), parts.query, ""))
