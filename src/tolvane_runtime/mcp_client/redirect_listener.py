"""Host module (stand-in for the host package): the loopback redirect listener.

A small asyncio HTTP server that waits for the authorization server's
redirect. It binds to the configured loopback host only, never to all
interfaces, on a free port chosen by the system, answers the browser with a
short static page and hands over the callback's ``code``, ``state``,
``error``, ``error_description`` and ``iss`` (RFC 9207).

For "localhost" it listens on the port on both 127.0.0.1 and ::1: a browser
may try either address for that name, and a port left free on one of them
would let any local process receive the code.
"""

from __future__ import annotations

import asyncio
import contextlib
import errno
import ipaddress
import re
import socket
from dataclasses import dataclass, field
from urllib.parse import parse_qs

from .exceptions import McpOAuthConfigurationError

__all__ = ["AuthorizationCallback", "ListenerBinding", "LoopbackRedirectListener"]

# Characters of an RFC 3986 path, so that the path can go into the redirect
# URI as it stands and the browser sends it back unchanged.
_PATH_RE = re.compile(r"/[A-Za-z0-9\-._~!$&'()*+,;=:@%/]*")
_READ_TIMEOUT = 10.0
_MAX_HEADER_LINES = 100
_CALLBACK_FIELDS = ("code", "state", "error", "error_description", "iss")
# Ports tried for a listener on several addresses before a start gives up.
_PORT_ATTEMPTS = 8

_PAGE = (
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Authorization</title></head>"
    "<body><p>The authorization response was received. You can close this window and "
    "return to the application.</p></body></html>"
).encode()


@dataclass(frozen=True)
class AuthorizationCallback:
    """The parameters of the authorization server's redirect; ``None`` where absent."""

    # The code is a short-lived credential: kept out of the repr.
    code: str | None = field(default=None, repr=False)
    state: str | None = None
    error: str | None = None
    error_description: str | None = None
    # The issuer the authorization server names as the code's (RFC 9207).
    iss: str | None = None


@dataclass(frozen=True)
class ListenerBinding:
    """Where a started listener waits: its host, port and full redirect URI."""

    host: str
    port: int
    redirect_uri: str


async def _close_all(servers: list[asyncio.Server]) -> None:
    for server in servers:
        server.close()
        await server.wait_closed()


def _bind_addresses(host: str) -> tuple[tuple[str, ...], str]:
    """(addresses to bind, the first on a free port and the others on the same one;
    host as written in the redirect URI)."""
    if isinstance(host, str) and host.lower() == "localhost":
        return ("127.0.0.1", "::1"), host
    try:
        ip = ipaddress.ip_address(host)
    except ValueError:
        ip = None
    if ip is None or not ip.is_loopback:
        raise McpOAuthConfigurationError(
            f"Loopback redirect listener host must be a loopback address, not {host!r}"
        )
    return (str(ip),), f"[{ip}]" if ip.version == 6 else str(ip)


def _response(status: str, body: bytes) -> bytes:
    head = (
        f"HTTP/1.1 {status}\r\n"
        "Content-Type: text/html; charset=utf-8\r\n"
        f"Content-Length: {len(body)}\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n\r\n"
    )
    return head.encode("ascii") + body


class LoopbackRedirectListener:
    """Waits on ``http://<host>:<free port><path>`` for one authorization callback.

    ``host`` must be a loopback IP literal or "localhost" (served on the same
    port of 127.0.0.1 and ::1); anything else makes ``start`` raise
    McpOAuthConfigurationError.
    """

    def __init__(self, *, host: str = "127.0.0.1", path: str = "/callback") -> None:
        self._host = host
        self._path = path
        self._servers: list[asyncio.Server] = []
        self._callback: asyncio.Future[AuthorizationCallback] | None = None
        self._writers: set[asyncio.StreamWriter] = set()

    async def start(self) -> ListenerBinding:
        """Bind and start serving; returns where the listener waits.

        Raises McpOAuthConfigurationError for a host that is not loopback or a
        path that cannot stand in a URI, RuntimeError when already started,
        and OSError when the address cannot be bound. For "localhost", a port
        that another process holds on ::1 is given up for a new free one on
        127.0.0.1, up to eight ports in all; the last EADDRINUSE is raised
        when every one was taken.
        """
        if self._servers:
            raise RuntimeError("loopback redirect listener is already started")
        (address, *others), uri_host = _bind_addresses(self._host)
        if not isinstance(self._path, str) or not _PATH_RE.fullmatch(self._path):
            raise McpOAuthConfigurationError(
                f"Loopback redirect path must be an absolute URI path, not {self._path!r}"
            )
        self._callback = asyncio.get_running_loop().create_future()
        for _ in range(_PORT_ATTEMPTS):
            servers, taken = await self._bind_all(address, others)
            if servers:
                break
            # Another process holds that port on another address: the system
            # finds a new free one for the first address next time.
        else:
            raise taken
        self._servers = servers
        port = servers[0].sockets[0].getsockname()[1]
        return ListenerBinding(
            host=address, port=port, redirect_uri=f"http://{uri_host}:{port}{self._path}"
        )

    async def _bind_all(
        self, address: str, others: list[str]
    ) -> tuple[list[asyncio.Server], OSError | None]:
        """Serve on a free port of ``address`` and the same port of ``others``.

        Returns the servers, or none and the error when another process holds
        that port on one of ``others``; nothing stays bound unless it succeeds.
        """
        server = await asyncio.start_server(self._serve, host=address, port=0)
        port = server.sockets[0].getsockname()[1]
        servers = [server]
        taken = None
        try:
            for other in others:
                try:
                    servers.append(await asyncio.start_server(self._serve, host=other, port=port))
                except OSError as exc:
                    # Without an IPv6 loopback address, no process can listen
                    # on ::1 either; any other failure ends this attempt.
                    if isinstance(exc, socket.gaierror) or exc.errno in (
                            errno.EADDRNOTAVAIL, errno.EAFNOSUPPORT):
                        continue
                    if exc.errno != errno.EADDRINUSE:
                        raise
                    taken = exc
                    break
        except BaseException:
            await _close_all(servers)
            raise
        if taken is not None:
            await _close_all(servers)
            return [], taken
        return servers, None

    async def wait_for_callback(self, *, timeout: float | None = 300.0) -> AuthorizationCallback:
        """The first callback that arrives.

        Raises TimeoutError when none arrives within ``timeout`` seconds, and
        RuntimeError when the listener is not started or was closed.
        """
        if self._callback is None:
            raise RuntimeError("loopback redirect listener is not started")
        return await asyncio.wait_for(asyncio.shield(self._callback), timeout)

    async def close(self) -> None:
        """Stop listening and drop open connections. A second call does nothing."""
        servers, self._servers = self._servers, []
        if not servers:
            return
        for server in servers:
            server.close()
        for writer in list(self._writers):
            writer.transport.abort()
        if self._callback is not None and not self._callback.done():
            self._callback.set_exception(RuntimeError("loopback redirect listener was closed"))
            self._callback.exception()  # retrieved: nobody may be waiting
        for server in servers:
            await server.wait_closed()

    async def _serve(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._writers.add(writer)
        try:
            reply = await asyncio.wait_for(self._answer(reader), _READ_TIMEOUT)
            if reply is not None:
                writer.write(reply)
                await writer.drain()
        except (TimeoutError, ConnectionError, ValueError, asyncio.IncompleteReadError):
            pass
        finally:
            self._writers.discard(writer)
            writer.close()
            with contextlib.suppress(Exception):
                await writer.wait_closed()

    async def _answer(self, reader: asyncio.StreamReader) -> bytes | None:
        request_line = (await reader.readline()).decode("latin-1")
        for _ in range(_MAX_HEADER_LINES):
            line = await reader.readline()
            if line in (b"\r\n", b"\n", b""):
                break
        else:
            return _response("431 Request Header Fields Too Large", b"")
        parts = request_line.split()
        if len(parts) != 3:
            return None
        method, target, _version = parts
        path, _, query = target.partition("?")
        if path != self._path:
            return _response("404 Not Found", b"")
        if method != "GET":
            return _response("405 Method Not Allowed", b"")
        params = parse_qs(query)
        if not any(name in params for name in ("code", "state", "error")):
            return _response("400 Bad Request", b"")
        callback = AuthorizationCallback(
            **{name: params[name][0] if params.get(name) else None for name in _CALLBACK_FIELDS}
        )
        if self._callback is not None and not self._callback.done():
            self._callback.set_result(callback)
        return _response("200 OK", _PAGE)
