"""Real HTTP servers on 127.0.0.1 for the MCP client tests, and the documents they serve.

``serve(app)`` runs any WSGI application (a :class:`CannedApp`, a Flask app
with an Authlib authorization server, ...) on a free loopback port in a
background thread. :class:`CannedApp` answers from a table of canned
responses, records every request it receives and hands unknown paths to an
optional fallback WSGI application, so canned metadata documents can sit in
front of a real token or registration endpoint.

The metadata builders follow what ``discovery.discover`` checks: the
authorization server metadata names its own issuer, and the
protected-resource metadata names the MCP server's URL as its ``resource``.
"""

from __future__ import annotations

import contextlib
import json
import socketserver
import threading
from collections.abc import Callable, Iterable, Iterator
from dataclasses import dataclass, field
from typing import Any
from wsgiref.simple_server import WSGIRequestHandler, WSGIServer, make_server

WsgiApp = Callable[..., Iterable[bytes]]

_REASONS = {200: "OK", 201: "Created", 400: "Bad Request", 401: "Unauthorized",
            403: "Forbidden", 404: "Not Found", 500: "Internal Server Error"}


@dataclass
class Recorded:
    """One request as the server saw it."""

    method: str
    path: str
    query: str
    headers: dict[str, str]
    body: bytes


@dataclass
class Canned:
    status: int
    body: bytes = b""
    headers: list[tuple[str, str]] = field(default_factory=list)


class CannedApp:
    """A WSGI app answering (method, path) from a table, else 404 or the fallback."""

    def __init__(self, fallback: WsgiApp | None = None) -> None:
        self.routes: dict[tuple[str, str], Canned] = {}
        self.requests: list[Recorded] = []
        self.fallback = fallback
        self._lock = threading.Lock()

    def respond(self, path: str, status: int, body: bytes | str = b"", *,
                headers: Iterable[tuple[str, str]] = (), method: str = "GET") -> None:
        if isinstance(body, str):
            body = body.encode()
        self.routes[(method, path)] = Canned(status, body, list(headers))

    def json(self, path: str, document: Any, *, status: int = 200, method: str = "GET") -> None:
        self.respond(path, status, json.dumps(document),
                     headers=[("Content-Type", "application/json")], method=method)

    def paths(self) -> list[str]:
        with self._lock:
            return [r.path for r in self.requests]

    def __call__(self, environ: dict[str, Any], start_response: Callable[..., Any]) -> Iterable[bytes]:
        length = int(environ.get("CONTENT_LENGTH") or 0)
        body = environ["wsgi.input"].read(length) if length else b""
        headers = {k[5:].replace("_", "-").lower(): v for k, v in environ.items() if k.startswith("HTTP_")}
        if environ.get("CONTENT_TYPE"):
            headers["content-type"] = environ["CONTENT_TYPE"]
        method, path = environ["REQUEST_METHOD"], environ.get("PATH_INFO", "")
        with self._lock:
            self.requests.append(Recorded(method, path, environ.get("QUERY_STRING", ""), headers, body))
        canned = self.routes.get((method, path))
        if canned is None and self.fallback is not None:
            environ["wsgi.input"] = _Replay(body)
            return self.fallback(environ, start_response)
        if canned is None:
            canned = Canned(404)
        reason = _REASONS.get(canned.status, "Status")
        start_response(f"{canned.status} {reason}",
                       [*canned.headers, ("Content-Length", str(len(canned.body)))])
        return [canned.body]


class _Replay:
    """The request body again, for a fallback app after the table read it."""

    def __init__(self, body: bytes) -> None:
        self._body, self._at = body, 0

    def read(self, size: int = -1) -> bytes:
        end = len(self._body) if size is None or size < 0 else self._at + size
        chunk, self._at = self._body[self._at:end], min(end, len(self._body))
        return chunk

    def readline(self, size: int = -1) -> bytes:
        nl = self._body.find(b"\n", self._at)
        end = len(self._body) if nl < 0 else nl + 1
        if size is not None and size >= 0:
            end = min(end, self._at + size)
        return self.read(end - self._at)


class _ThreadingServer(socketserver.ThreadingMixIn, WSGIServer):
    daemon_threads = True


class _QuietHandler(WSGIRequestHandler):
    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        pass


@dataclass
class LoopbackServer:
    app: WsgiApp
    base_url: str

    def url(self, path: str) -> str:
        return self.base_url + path


@contextlib.contextmanager
def serve(app: WsgiApp) -> Iterator[LoopbackServer]:
    """Run ``app`` on http://127.0.0.1:<free port> until the block ends."""
    server = make_server("127.0.0.1", 0, app, server_class=_ThreadingServer,
                         handler_class=_QuietHandler)
    thread = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05},
                              daemon=True)
    thread.start()
    try:
        yield LoopbackServer(app, f"http://127.0.0.1:{server.server_address[1]}")
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=5)


def authorization_server_metadata(issuer: str, *, registration: bool = True) -> dict[str, Any]:
    """RFC 8414 metadata of an authorization server at ``issuer`` (no trailing "/")."""
    document = {
        "issuer": issuer,
        "authorization_endpoint": f"{issuer}/authorize",
        "token_endpoint": f"{issuer}/token",
        "response_types_supported": ["code"],
        "grant_types_supported": ["authorization_code", "refresh_token"],
        "code_challenge_methods_supported": ["S256"],
        "token_endpoint_auth_methods_supported": ["client_secret_basic", "none"],
    }
    if registration:
        document["registration_endpoint"] = f"{issuer}/register"
    return document


def well_known_path(issuer_path: str = "") -> str:
    """Where RFC 8414 puts the metadata of an issuer with path ``issuer_path``."""
    return "/.well-known/oauth-authorization-server" + issuer_path.rstrip("/")


def protected_resource_metadata(resource: str, authorization_servers: list[str]) -> dict[str, Any]:
    """RFC 9728 metadata of the protected resource ``resource``."""
    return {
        "resource": resource,
        "authorization_servers": authorization_servers,
        "bearer_methods_supported": ["header"],
    }
