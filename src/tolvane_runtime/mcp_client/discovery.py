"""Host module (stand-in for the host package): authorization server discovery.

``discover`` finds the MCP server's authorization server and fetches its
metadata over httpx:

1. the authorization server is the configured issuer override, else the
   first of ``authorization_servers`` in the MCP server's RFC 9728
   protected-resource metadata, else the MCP server's own origin. That
   metadata is the document a ``WWW-Authenticate`` challenge names
   (``resource_metadata``); without one, it is looked for at the well-known
   URI, ``/.well-known/oauth-protected-resource`` inserted before the
   server's path, then at the origin's root;
2. its metadata comes from ``/.well-known/oauth-authorization-server`` on
   that issuer (the issuer's path, if any, appended after it), or, where
   that answers 404, from the issuer's OpenID Connect discovery document
   (``/.well-known/openid-configuration`` appended to the issuer).

The protected-resource metadata must name the configured server as its
``resource``, and the authorization server metadata must name the expected
issuer, or the result is refused: neither a challenge nor a well-known
document can send the client to metadata written for another resource or
another server. Its authorization, token and registration endpoints must be
absolute http or https URLs without user information, control characters or
white space: the first is opened in the user's browser and logged, the
others receive the code, the verifier and the client secret. No redirect is
followed, and no URL derived from the server URL keeps its user information.
"""

from __future__ import annotations

import asyncio
import contextlib
import re
import threading
import time
import zlib
from collections.abc import Callable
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
_OPENID_CONFIGURATION = "/.well-known/openid-configuration"
_PROTECTED_RESOURCE = "/.well-known/oauth-protected-resource"
_TIMEOUT = 30.0
# Far above any metadata document.
_MAX_ANSWER_BYTES = 1024 * 1024
# As sent: no coding of an answer within the bound grows it that much, and bytes that
# decode to nothing (empty blocks, or whatever follows the compressed stream's end) stop
# here rather than at the deadline.
_MAX_SENT_BYTES = 2 * _MAX_ANSWER_BYTES
# What is offered: what _BodyDecoder reads. httpx would offer br and zstd too when their
# packages are importable.
_ACCEPTED_CODINGS = "gzip, deflate"
_RESOURCE_METADATA_RE = re.compile(
    r'resource_metadata\s*=\s*(?:"([^"]*)"|([^\s,"]+))', re.IGNORECASE
)
# Control characters (category Cc) and white space as str.isspace sees it.
_CONTROL_OR_SPACE_RE = re.compile(r"[\x00-\x1f\x7f-\x9f\s]")


@dataclass(frozen=True)
class AuthorizationServerMetadata:
    """The parts of an authorization server's RFC 8414 metadata that the client uses."""

    issuer: str
    authorization_endpoint: str
    token_endpoint: str
    # None when the server offers no dynamic client registration.
    registration_endpoint: str | None = None
    # RFC 9207: the server names itself in ``iss`` of every authorization
    # response, so a response without one is not its own.
    authorization_response_iss_parameter_supported: bool = False


@dataclass(frozen=True)
class DiscoveryResult:
    """The authorization server found for an MCP server."""

    issuer: str
    authorization_server: AuthorizationServerMetadata
    resource_metadata_url: str | None = None


class _Entries:
    """Discovery results with the time each was stored, behind a lock."""

    def __init__(self) -> None:
        self.results: dict[str | None, tuple[float, DiscoveryResult]] = {}
        self.lock = threading.Lock()


class DiscoveryCache:
    """Discovery results, each used for ``ttl_seconds`` after it was stored.

    The TTL is applied when a result is read: caches that share their results
    (those of one server for configurations with other TTLs) each keep to
    their own.
    """

    def __init__(self, ttl_seconds: int, *, _shared: _Entries | None = None) -> None:
        self.ttl_seconds = ttl_seconds
        self._entries = _Entries() if _shared is None else _shared

    def get(self, key: str | None) -> DiscoveryResult | None:
        """The result stored under ``key`` within the TTL, else ``None`` (always for a
        TTL that is not positive)."""
        if self.ttl_seconds <= 0:
            return None
        with self._entries.lock:
            entry = self._entries.results.get(key)
            if entry is None:
                return None
            if time.monotonic() >= entry[0] + self.ttl_seconds:
                del self._entries.results[key]
                return None
            return entry[1]

    def put(self, key: str | None, result: DiscoveryResult) -> None:
        """Keep ``result`` under ``key``; nothing is kept when the TTL is not positive."""
        if self.ttl_seconds <= 0:
            return
        with self._entries.lock:
            self._entries.results[key] = (time.monotonic(), result)

    def clear(self) -> None:
        """Forget every result."""
        with self._entries.lock:
            self._entries.results.clear()


_caches: dict[tuple[str, str | None], DiscoveryCache] = {}
_caches_lock = threading.Lock()


def discovery_cache_for_config(config: McpClientConfig) -> DiscoveryCache:
    """The process's discovery cache for this configuration's server and issuer override,
    with the TTL this configuration reads.

    The results are the process's, shared by every configuration of that server; a
    configuration with another TTL than the last one asked for gets a cache of its own
    TTL over the same results. Raises ValueError for a server URL that cannot be split.
    """
    key = (config.canonical_server_url, config.auth.issuer_override)
    ttl = config.auth.discovery.cache_ttl_seconds
    with _caches_lock:
        cache = _caches.get(key)
        if cache is None or cache.ttl_seconds != ttl:
            shared = None if cache is None else cache._entries
            cache = _caches[key] = DiscoveryCache(ttl, _shared=shared)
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
    # Without user information: the origin stands for the issuer, which goes
    # into requests to the authorization server and into error messages.
    parts = urlsplit(url)
    return urlunsplit((parts.scheme, parts.netloc.rpartition("@")[2], "", "", ""))


def _metadata_url(issuer: str) -> str:
    parts = urlsplit(issuer)
    path = parts.path.rstrip("/")
    return urlunsplit((parts.scheme, parts.netloc, _WELL_KNOWN + path, "", ""))


def _openid_configuration_url(issuer: str) -> str:
    # OpenID Connect appends the well-known suffix to the issuer's path
    # rather than inserting it before.
    parts = urlsplit(issuer)
    path = parts.path.rstrip("/")
    return urlunsplit((parts.scheme, parts.netloc, path + _OPENID_CONFIGURATION, "", ""))


def _resource_metadata_urls(config: McpClientConfig) -> list[str]:
    """Where the server's protected-resource metadata may lie, in the order asked:
    the well-known suffix inserted before the server's path (and query), then the
    origin's root."""
    try:
        server_url = config.canonical_server_url
    except ValueError:
        return []  # such a URL fails below, in the request to its origin, as it always has
    parts = urlsplit(server_url)
    inserted = urlunsplit((parts.scheme, parts.netloc, _PROTECTED_RESOURCE + parts.path,
                           parts.query, ""))
    root = urlunsplit((parts.scheme, parts.netloc, _PROTECTED_RESOURCE, "", ""))
    return [inserted] if inserted == root else [inserted, root]


async def _get(client: httpx.AsyncClient, url: str, what: str) -> httpx.Response:
    try:
        return await _bounded_get(client, url, what)
    except httpx.HTTPError as exc:
        raise McpOAuthConfigurationError(f"{what} request failed: {exc}") from exc


class _BodyDecoder:
    """An answer's body as sent: as is, or through one layer of gzip or deflate, decoded a
    bounded step at a time. httpx decodes each raw chunk whole, through every layer at
    once, before any bound can be checked, so that a few hundred bytes could take
    gigabytes. Other codings, and more than one, are refused unread: no legitimate server
    sends them, as they are not offered."""

    def __init__(self, response: httpx.Response, refuse: Callable[[str], Exception]) -> None:
        self._request = response.request
        names = [value.strip().lower()
                 for value in response.headers.get_list("content-encoding", split_commas=True)]
        layers = [name for name in names if name not in ("", "identity")]
        if any(name not in ("gzip", "deflate") for name in layers):
            raise refuse("has a content coding other than gzip or deflate")
        if len(layers) > 1:
            raise refuse("has stacked content codings; only one layer of gzip or deflate is read")
        self._decompressor: Any = None
        # deflate is read as httpx reads it: zlib-wrapped, else raw.
        self._may_be_raw = layers == ["deflate"]
        if layers:
            gzip = layers[0] == "gzip"
            self._decompressor = zlib.decompressobj(16 + zlib.MAX_WBITS if gzip else zlib.MAX_WBITS)

    def decode(self, raw: bytes, room: int) -> bytes:
        """``raw`` decoded, at most ``room + 1`` bytes of it: more than ``room`` means that
        the answer is past its bound. A call that stops short of that limit has used all of
        ``raw`` and left nothing inside the decompressor, so no flush is needed at the end
        (a truncated stream reads as the part that came, as httpx reads it)."""
        if self._decompressor is None:
            return raw
        if self._decompressor.eof:
            return b""  # what follows the end is ignored, as httpx ignores it
        retry_raw, self._may_be_raw = self._may_be_raw, False
        try:
            return self._decompressor.decompress(raw, room + 1)
        except zlib.error as exc:
            if retry_raw:
                self._decompressor = zlib.decompressobj(-zlib.MAX_WBITS)
                return self.decode(raw, room)
            # The zlib error's text names the fault only, never the data.
            raise httpx.DecodingError(str(exc), request=self._request) from exc


async def _read_stream(streamed: httpx.Response, decoder: _BodyDecoder,
                       refused: Callable[[str], Exception]) -> bytes:
    """The streamed answer's body, decoded, read chunk by chunk so that an endless one
    stops at the bound instead of filling memory."""
    body = bytearray()
    sent = 0
    async with contextlib.aclosing(streamed.aiter_raw()) as chunks:
        async for chunk in chunks:
            sent += len(chunk)
            if sent > _MAX_SENT_BYTES:
                raise refused(f"exceeds {_MAX_ANSWER_BYTES} bytes")
            body += decoder.decode(chunk, _MAX_ANSWER_BYTES - len(body))
            if len(body) > _MAX_ANSWER_BYTES:
                raise refused(f"exceeds {_MAX_ANSWER_BYTES} bytes")
    return bytes(body)


def _content_read_already(response: httpx.Response) -> bytes | None:
    """The body the client has read already, decoded by httpx: an answer built with its
    content (as httpx.MockTransport's are), or one that a response hook read. None for a
    stream not read yet, and for one read without its content being kept, which
    ``aiter_raw`` then refuses with httpx's own StreamConsumed: a fault of the host's
    hook, not of the peer."""
    if not response.is_stream_consumed:
        return None
    try:
        return response.content
    except httpx.ResponseNotRead:
        return None


async def _bounded_get(client: httpx.AsyncClient, url: str, what: str) -> httpx.Response:
    """GET ``url`` and read its answer whole, within ``_TIMEOUT`` seconds for the whole
    request (httpx's own timeout bounds each read only) and ``_MAX_ANSWER_BYTES`` of
    decoded body (twice that as sent), so that no peer can hold discovery or fill memory.
    Only gzip and deflate are offered, and read; see :class:`_BodyDecoder`. An answer that
    the client has read already is judged as it stands: its codings by the header, as a
    streamed one's, and its decoded size."""
    request = client.build_request(
        "GET", url, headers={"Accept": "application/json", "Accept-Encoding": _ACCEPTED_CODINGS})

    def refused(why: str) -> McpOAuthConfigurationError:
        return McpOAuthConfigurationError(f"{what} at {url} {why}")

    try:
        async with asyncio.timeout(_TIMEOUT) as deadline:
            streamed = await client.send(request, stream=True)
            try:
                decoder = _BodyDecoder(streamed, refused)  # judges the codings either way
                body = _content_read_already(streamed)
                if body is not None:
                    if len(body) > _MAX_ANSWER_BYTES:
                        raise refused(f"exceeds {_MAX_ANSWER_BYTES} bytes")
                else:
                    body = await _read_stream(streamed, decoder, refused)
            finally:
                await streamed.aclose()
    except TimeoutError:
        if not deadline.expired():
            raise
        raise httpx.ReadTimeout(
            f"no complete answer within {_TIMEOUT} seconds", request=request
        ) from None
    headers = streamed.headers.copy()
    headers.pop("content-encoding", None)  # the body is decoded already
    response = httpx.Response(
        streamed.status_code, headers=headers, content=body, request=request
    )
    response.default_encoding = streamed.default_encoding
    return response


def _json_object(response: httpx.Response, url: str, what: str) -> dict[str, Any]:
    try:
        document = response.json()
    except ValueError:
        raise McpOAuthConfigurationError(f"{what} at {url} is not JSON") from None
    if not isinstance(document, dict):
        raise McpOAuthConfigurationError(f"{what} at {url} is not a JSON object")
    return document


async def _get_json(client: httpx.AsyncClient, url: str, what: str) -> dict[str, Any]:
    response = await _get(client, url, what)
    if response.status_code != 200:
        raise McpOAuthConfigurationError(
            f"{what} request to {url} failed with HTTP {response.status_code}"
        )
    return _json_object(response, url, what)


async def _well_known_resource_metadata(
    client: httpx.AsyncClient, config: McpClientConfig
) -> tuple[str, dict[str, Any]] | None:
    """The first JSON object served at the server's well-known metadata URIs, with its
    URL, or None when none serves one: such a server predates the metadata, and its
    own origin stands for the authorization server."""
    for url in _resource_metadata_urls(config):
        response = await _get(client, url, "Protected resource metadata")
        if response.status_code != 200:
            continue
        try:
            document = response.json()
        except ValueError:
            continue
        if isinstance(document, dict):
            return url, document
    return None


def _first_authorization_server(document: dict[str, Any], config: McpClientConfig) -> str:
    if not _names_resource(document.get("resource"), config.canonical_server_url):
        raise McpOAuthSecurityError(
            "Protected resource metadata does not describe the configured MCP server"
        )
    servers = document.get("authorization_servers")
    if not isinstance(servers, list) or not servers or not isinstance(servers[0], str):
        raise McpOAuthConfigurationError(
            "Protected resource metadata names no authorization server"
        )
    return servers[0]


async def _authorization_server_metadata(
    client: httpx.AsyncClient, issuer: str
) -> tuple[str, dict[str, Any]]:
    """The issuer's metadata document and the URL it was read at."""
    what = "Authorization server metadata"
    metadata_url = _metadata_url(issuer)
    response = await _get(client, metadata_url, what)
    if response.status_code == 404:
        # Servers that speak OpenID Connect may publish only its discovery document.
        openid_url = _openid_configuration_url(issuer)
        fallback = await _get(client, openid_url, what)
        if fallback.status_code != 200:
            raise McpOAuthConfigurationError(
                f"{what} request to {metadata_url} failed with HTTP 404, "
                f"and to {openid_url} with HTTP {fallback.status_code}"
            )
        return openid_url, _json_object(fallback, openid_url, what)
    if response.status_code != 200:
        raise McpOAuthConfigurationError(
            f"{what} request to {metadata_url} failed with HTTP {response.status_code}"
        )
    return metadata_url, _json_object(response, metadata_url, what)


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


def _usable_endpoint(url: str) -> bool:
    """Whether ``url`` is an absolute http or https URL without user information,
    control characters or white space."""
    if _CONTROL_OR_SPACE_RE.search(url):
        return False
    try:
        parts = urlsplit(url)
        host = parts.hostname
    except ValueError:
        return False
    return parts.scheme in ("http", "https") and bool(host) and "@" not in parts.netloc


def _endpoint(document: dict[str, Any], name: str, metadata_url: str) -> str | None:
    """The endpoint ``name`` of the metadata, or None when it names none."""
    value = _text(document, name)
    if value is not None and not _usable_endpoint(value):
        raise McpOAuthSecurityError(
            f"Authorization server metadata at {metadata_url} gives an unusable {name}: "
            "it must be an absolute http or https URL without user information, "
            "control characters or white space"
        )
    return value


def _required(value: str | None, name: str, metadata_url: str) -> str:
    if value is None:
        raise McpOAuthConfigurationError(
            f"Authorization server metadata at {metadata_url} has no {name}"
        )
    return value


async def discover(
    config: McpClientConfig,
    *,
    www_authenticate: str | None = None,
    cache: DiscoveryCache | None = None,
) -> DiscoveryResult:
    """Find the authorization server of the configured MCP server and read its metadata.

    ``www_authenticate`` is the value of a ``WWW-Authenticate`` header of the
    MCP server, or None; without the metadata URL that it names, and without an
    issuer override, the server's well-known metadata URIs are asked first. A
    ``cache`` from :func:`discovery_cache_for_config` spares repeated fetches,
    those look-ups included.

    Each request ends within 30 seconds, whatever the server does, and its
    answer may hold up to 1 MiB (1,048,576 bytes, decoded); past either, it
    fails as a document that cannot be fetched (past the deadline, with
    httpx.ReadTimeout as the cause). So does an answer with stacked content
    codings or one other than gzip and deflate, the only ones offered.

    Raises McpOAuthConfigurationError when a metadata document cannot be
    fetched or lacks what the flow needs, and McpOAuthSecurityError when a
    document names another resource or issuer than expected, or an endpoint
    that is not an absolute http or https URL without user information,
    control characters or white space.
    """
    resource_metadata_url = parse_resource_metadata_url(
        www_authenticate.strip() if www_authenticate else None
    )
    if cache is not None:
        cached = cache.get(resource_metadata_url)
        if cached is not None:
            return cached

    found_at = resource_metadata_url
    async with httpx.AsyncClient(timeout=_TIMEOUT, follow_redirects=False) as client:
        issuer = config.auth.issuer_override
        if not issuer:
            resource: dict[str, Any] | None = None
            if resource_metadata_url:
                resource = await _get_json(
                    client, resource_metadata_url, "Protected resource metadata"
                )
            else:
                well_known = await _well_known_resource_metadata(client, config)
                if well_known is not None:
                    found_at, resource = well_known
            if resource is not None:
                issuer = _first_authorization_server(resource, config)
        if not issuer:
            issuer = _origin(config.server.url)

        metadata_url, document = await _authorization_server_metadata(client, issuer)

    stated = _text(document, "issuer")
    if stated is None or stated.rstrip("/") != issuer.rstrip("/"):
        raise McpOAuthSecurityError(
            f"Authorization server metadata at {metadata_url} names another issuer"
        )
    result = DiscoveryResult(
        issuer=stated,
        authorization_server=AuthorizationServerMetadata(
            issuer=stated,
            authorization_endpoint=_required(
                _endpoint(document, "authorization_endpoint", metadata_url),
                "authorization_endpoint", metadata_url),
            token_endpoint=_required(
                _endpoint(document, "token_endpoint", metadata_url), "token_endpoint", metadata_url),
            registration_endpoint=_endpoint(document, "registration_endpoint", metadata_url),
            authorization_response_iss_parameter_supported=(
                document.get("authorization_response_iss_parameter_supported") is True
            ),
        ),
        resource_metadata_url=found_at,
    )
    if cache is not None:
        cache.put(resource_metadata_url, result)
    return result
