"""Fixtures of the REST connector tests: a recording HTTP server on 127.0.0.1,
a split resolver that lets requests past the outbound gate to it, and small
auth providers written against the host's interface."""

from __future__ import annotations

import asyncio
import collections
import email
import email.policy
import socket
import ssl
import threading
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest

from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.rest import RestConnector

# What the gate is told the test host resolves to: a public address.
PUBLIC_ADDRESS = "93.184.216.34"
HOST = "api.vendor.example"


@dataclass
class Recorded:
    method: str
    target: str  # the raw request target, as sent
    headers: list[tuple[str, str]]  # names as sent, in order, repeats kept
    body: bytes

    def header(self, name: str) -> str | None:
        values = [v for k, v in self.headers if k.lower() == name.lower()]
        assert len(values) <= 1, values
        return values[0] if values else None


@dataclass
class Reply:
    status: int = 200
    headers: list[tuple[str, str]] = field(default_factory=lambda: [("Content-Type", "application/json")])
    body: bytes = b"{}"
    delay: float = 0.0


def parse_multipart(recorded: Recorded) -> list[tuple[str | None, str | None, str | None, bytes]]:
    """(name, file name, content type, payload) of each part of a recorded
    multipart/form-data body, as the standard library's mail parser reads it."""
    content_type = recorded.header("Content-Type")
    assert content_type is not None and content_type.startswith("multipart/form-data; boundary=")
    message = email.message_from_bytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + recorded.body, policy=email.policy.HTTP
    )
    assert message.is_multipart() and not message.defects
    return [
        (part.get_param("name", header="content-disposition"), part.get_filename(),
         part.get_content_type() if part.get("Content-Type") else None, part.get_payload(decode=True))
        for part in message.iter_parts()
    ]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True
    server: _Server

    def log_message(self, format, *args):  # noqa: A002 - the base class's name
        pass

    def _body(self) -> bytes:
        if (self.headers.get("Transfer-Encoding") or "").lower() == "chunked":
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                chunk = self.rfile.read(size)
                self.rfile.readline()
                if size == 0:
                    return b"".join(chunks)
                chunks.append(chunk)
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length)

    def _serve(self) -> None:
        owner = self.server.owner
        recorded = Recorded(self.command, self.path, list(self.headers.items()), self._body())
        reply = owner._next_reply(recorded)
        if reply.delay and owner._stopping.wait(reply.delay):
            return
        try:
            self.send_response(reply.status)
            for name, value in reply.headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(reply.body)))
            self.end_headers()
            self.wfile.write(reply.body)
        except OSError:
            # The client gave up first (a timeout test).
            self.close_connection = True

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = _serve


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    owner: RecordingServer


class RecordingServer:
    """Records every request and answers with scripted replies (the last one
    repeats), or with what `respond(recorded)` returns when it is set."""

    def __init__(self, tls: ssl.SSLContext | None = None) -> None:
        self._server = _Server(("127.0.0.1", 0), _Handler)
        self._server.owner = self
        if tls is not None:
            self._server.socket = tls.wrap_socket(self._server.socket, server_side=True)
        self.port = self._server.server_address[1]
        self.requests: list[Recorded] = []
        self._replies: collections.deque[Reply] = collections.deque([Reply()])
        self.respond = None
        self._lock = threading.Lock()
        self._stopping = threading.Event()
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.01,), daemon=True)
        self._thread.start()

    def script(self, *replies: Reply) -> None:
        with self._lock:
            self._replies = collections.deque(replies)

    def _next_reply(self, recorded: Recorded) -> Reply:
        with self._lock:
            self.requests.append(recorded)
            if self.respond is None:
                return self._replies.popleft() if len(self._replies) > 1 else self._replies[0]
        return self.respond(recorded)

    @property
    def only(self) -> Recorded:
        assert len(self.requests) == 1, self.requests
        return self.requests[0]

    def close(self) -> None:
        self._stopping.set()
        self._server.shutdown()
        self._server.server_close()


class SplitResolver:
    """Installed as the running loop's getaddrinfo.

    The outbound gate asks with the host name as text and is told a public
    address; the HTTP client's connection (anyio hands the loop the name
    IDNA-encoded, as bytes) goes to 127.0.0.1. `calls` keeps the order.
    """

    def __init__(self) -> None:
        self.calls: list[tuple[str, object, object]] = []

    async def __call__(self, host, port, *, family=0, type=0, proto=0, flags=0):
        asked_by_gate = isinstance(host, str)
        self.calls.append(("gate" if asked_by_gate else "connect", host, port))
        address = PUBLIC_ADDRESS if asked_by_gate else "127.0.0.1"
        return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", (address, port))]


def run(coro_factory, resolver: SplitResolver | None = None):
    """Runs `coro_factory()` on a new loop with `resolver` as its getaddrinfo."""

    async def main():
        asyncio.get_running_loop().getaddrinfo = resolver if resolver is not None else SplitResolver()
        return await coro_factory()

    return asyncio.run(main())


class StaticAuth(AuthProvider):
    """An auth provider with fixed headers and query parameters."""

    def __init__(self, headers=None, query=None) -> None:
        self.headers = dict(headers or {})
        self.query = dict(query or {})
        self.calls: list[str] = []

    async def get_headers(self) -> dict[str, str]:
        self.calls.append("get_headers")
        await asyncio.sleep(0)
        return dict(self.headers)

    async def get_query_params(self) -> dict[str, str]:
        self.calls.append("get_query_params")
        await asyncio.sleep(0)
        return dict(self.query)


class HeaderOnlyAuth(AuthProvider):
    """A provider that leaves get_query_params to the interface's default."""

    async def get_headers(self) -> dict[str, str]:
        return {"Authorization": "Bearer header-only"}


class VendorConnector(RestConnector):
    connector_id = "vendor"


@pytest.fixture
def server():
    s = RecordingServer()
    yield s
    s.close()


@pytest.fixture
def base_url(server):
    return f"http://{HOST}:{server.port}/v1/"


def connector(base_url: str, auth=None, **schemes) -> VendorConnector:
    return VendorConnector(base_url=base_url, auth_provider=auth, auth_providers=schemes or None)
