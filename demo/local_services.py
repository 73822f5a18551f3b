"""The outside world of the demo, on this machine: a vendor's OAuth token endpoint and
REST API, an MCP server and its authorization server on an origin of its own, all served on
127.0.0.1, the name look-ups that lead to the vendor, and a vendor SDK's client.

Everything listens on loopback only. The outbound gate refuses loopback
destinations, as it must, so the demo's event loop answers the gate's
look-up of the vendor's name with a public documentation address, while the
HTTP client's own connection goes to 127.0.0.1.
"""

from __future__ import annotations

import asyncio
import base64
import hashlib
import hmac
import json
import secrets
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Self
from urllib.parse import parse_qs, urlencode, urlsplit

VENDOR_HOST = "api.crm-vendor.example"
# A public address for the gate to judge; nothing ever connects to it.
GATE_SEES = "93.184.216.34"


class JsonHandler(BaseHTTPRequestHandler):
    """A quiet request handler that answers with JSON (or nothing)."""

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        return None

    def _send(self, status: int, body: dict[str, Any] | None = None,
              headers: dict[str, str] | None = None) -> None:
        data = json.dumps(body).encode() if body is not None else b""
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if body is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


class LoopbackServer:
    """Serves a handler class on a free port of 127.0.0.1 while used as a context."""

    def __init__(self, handler: type[BaseHTTPRequestHandler]) -> None:
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    def __enter__(self) -> Self:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._server.shutdown()
        self._server.server_close()


class VendorWorld(LoopbackServer):
    """A token endpoint (client credentials) and a contacts API whose reads fail once with
    503; notes posted to a contact are echoed back with what the vendor saw of the request."""

    def __init__(self, client_id: str, client_secret: str) -> None:
        self.client_id = client_id
        self.client_secret = client_secret
        self.issued: set[str] = set()
        self.token_requests = 0
        self.failed_once: set[str] = set()
        self.requests: list[str] = []
        world = self

        class Handler(JsonHandler):
            def _bearer_ok(self) -> bool:
                bearer = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
                if bearer in world.issued:
                    return True
                challenge = 'Bearer error="invalid_token", scope="contacts.read"'
                self._send(401, None, {"WWW-Authenticate": challenge})
                return False

            def do_POST(self) -> None:  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length)
                parts = urlsplit(self.path)
                if parts.path.startswith("/v1/contacts/") and parts.path.endswith("/notes"):
                    world.requests.append(parts.path)
                    if not self._bearer_ok():
                        return
                    note = {
                        "contact": parts.path.split("/")[3],
                        "idempotency_key": self.headers.get("Idempotency-Key"),
                        "tags": parse_qs(parts.query).get("tag", []),
                        "body": json.loads(raw or b"null"),
                    }
                    self._send(201, note)
                    return
                form = parse_qs(raw.decode())
                if self.path != "/oauth/token":
                    self._send(404, {"error": "not_found"})
                    return
                world.token_requests += 1
                ok = (
                    form.get("grant_type") == ["client_credentials"]
                    and form.get("client_id") == [world.client_id]
                    and form.get("client_secret") == [world.client_secret]
                )
                if not ok:
                    self._send(401, {"error": "invalid_client"})
                    return
                token = secrets.token_urlsafe(24)
                world.issued.add(token)
                self._send(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3600})

            def do_GET(self) -> None:  # noqa: N802
                parts = urlsplit(self.path)
                world.requests.append(parts.path)
                if not self._bearer_ok():
                    return
                if not parts.path.startswith("/v1/contacts/"):
                    self._send(404, {"error": "not_found"})
                    return
                contact = parts.path.rsplit("/", 1)[1]
                if contact not in world.failed_once:
                    # The vendor's first answer for each contact: a passing outage.
                    world.failed_once.add(contact)
                    self._send(503, {"error": "try again"})
                    return
                fields = parse_qs(parts.query).get("fields", ["id,name"])[0].split(",")
                record = {"id": contact, "name": "Ada Lovelace", "email": "ada@example.com"}
                self._send(200, {k: v for k, v in record.items() if k in fields})

        super().__init__(Handler)

    @property
    def api_url(self) -> str:
        return f"http://{VENDOR_HOST}:{self.port}/v1"

    @property
    def token_url(self) -> str:
        # The token endpoint is reached directly: token requests do not pass
        # the outbound gate.
        return f"http://127.0.0.1:{self.port}/oauth/token"


async def vendor_name_lookup(
    host: Any, port: Any, *, family: int = 0, type: int = 0, proto: int = 0, flags: int = 0  # noqa: A002
) -> list[tuple[Any, ...]]:
    """The demo loop's getaddrinfo: the gate asks with the name as text, the HTTP
    client (through anyio) with the name IDNA-encoded as bytes."""
    name = host.decode() if isinstance(host, bytes) else host
    if name != VENDOR_HOST:
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(
            None, socket.getaddrinfo, host, port, family, type, proto, flags
        )
    address = GATE_SEES if isinstance(host, str) else "127.0.0.1"
    return [(socket.AF_INET, socket.SOCK_STREAM, 6, "", (address, port))]


class McpWorld:
    """An MCP server and its authorization server, each on its own loopback origin.

    The MCP server's endpoint, ``mcp_url``, wants a bearer token; its 401
    challenge and the RFC 9728 well-known URI both lead to its protected-resource
    metadata, which names the authorization server at ``issuer``. That server
    publishes RFC 8414 metadata, takes open dynamic client registration, approves
    every authorization at once, naming itself in the redirect's ``iss`` (RFC 9207),
    and its token endpoint checks PKCE (S256), the redirect URI, the resource and
    the client's Basic credentials; each code works once. Both servers run while
    the world is used as a context."""

    def __init__(self) -> None:
        self.clients: dict[str, dict[str, Any]] = {}
        self.codes: dict[str, dict[str, str]] = {}
        self.tokens: set[str] = set()
        self.token_requests = 0
        """How many requests the token endpoint received."""
        world = self

        class AuthorizationHandler(JsonHandler):
            def do_GET(self) -> None:  # noqa: N802
                issuer = world.issuer
                parts = urlsplit(self.path)
                query = {k: v[0] for k, v in parse_qs(parts.query).items()}
                if parts.path == "/.well-known/oauth-authorization-server":
                    self._send(200, {
                        "issuer": issuer, "authorization_endpoint": f"{issuer}/authorize",
                        "token_endpoint": f"{issuer}/token",
                        "registration_endpoint": f"{issuer}/register",
                        "response_types_supported": ["code"],
                        "code_challenge_methods_supported": ["S256"],
                        "token_endpoint_auth_methods_supported": ["client_secret_basic"],
                        "authorization_response_iss_parameter_supported": True,
                    })
                elif parts.path == "/authorize":
                    client = world.clients.get(query.get("client_id", ""))
                    if (client is None or query.get("redirect_uri") not in client["redirect_uris"]
                            or query.get("code_challenge_method") != "S256"
                            or query.get("resource") != world.mcp_url):
                        self._send(400, {"error": "invalid_request"})
                        return
                    code = secrets.token_urlsafe(16)
                    world.codes[code] = query
                    answer = {"code": code, "state": query["state"], "iss": issuer}
                    target = f"{query['redirect_uri']}?{urlencode(answer)}"
                    self._send(302, None, {"Location": target})
                else:
                    self._send(404, {"error": "not_found"})

            def do_POST(self) -> None:  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(length).decode()
                if self.path == "/register":
                    request = json.loads(raw)
                    client = {"client_id": secrets.token_hex(8), "client_secret": secrets.token_urlsafe(16),
                              "redirect_uris": request["redirect_uris"],
                              "token_endpoint_auth_method": "client_secret_basic"}
                    world.clients[client["client_id"]] = client
                    self._send(201, client)
                elif self.path == "/token":
                    world.token_requests += 1
                    form = {k: v[0] for k, v in parse_qs(raw).items()}
                    issued = world.codes.pop(form.get("code", ""), None)
                    basic = (self.headers.get("Authorization") or "").removeprefix("Basic ")
                    client_id, _, secret = base64.b64decode(basic or "Og==").decode().partition(":")
                    registered = world.clients.get(client_id)
                    verifier = form.get("code_verifier", "").encode()
                    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier).digest())
                    ok = (issued is not None and registered is not None
                          and hmac.compare_digest(registered["client_secret"], secret)
                          and issued["client_id"] == client_id
                          and issued["redirect_uri"] == form.get("redirect_uri")
                          and issued["resource"] == form.get("resource")
                          and challenge.rstrip(b"=").decode() == issued["code_challenge"])
                    if not ok or issued is None:
                        self._send(400, {"error": "invalid_grant"})
                        return
                    token = secrets.token_urlsafe(24)
                    world.tokens.add(token)
                    answer: dict[str, Any] = {"access_token": token, "token_type": "Bearer",
                                              "expires_in": 3600}
                    if "scope" in issued:  # a client that asked for no scope gets none named
                        answer["scope"] = issued["scope"]
                    self._send(200, answer)
                else:
                    self._send(404, {"error": "not_found"})

        class ResourceHandler(JsonHandler):
            def do_GET(self) -> None:  # noqa: N802
                path = urlsplit(self.path).path
                if path == "/mcp":
                    bearer = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
                    if bearer in world.tokens:
                        self._send(200, {"tools": ["crm_demo.get_contact"]})
                        return
                    challenge = (f'Bearer resource_metadata="{world.resource_metadata_url}", '
                                 f'scope="tools.read"')
                    self._send(401, None, {"WWW-Authenticate": challenge})
                elif path == "/.well-known/oauth-protected-resource/mcp":
                    self._send(200, {"resource": world.mcp_url,
                                     "authorization_servers": [world.issuer]})
                else:
                    self._send(404, {"error": "not_found"})

        self._authorization_server = LoopbackServer(AuthorizationHandler)
        self._resource_server = LoopbackServer(ResourceHandler)
        self.issuer = f"http://127.0.0.1:{self._authorization_server.port}"
        """The authorization server's origin: its issuer identifier."""
        self.resource_origin = f"http://127.0.0.1:{self._resource_server.port}"
        """The MCP server's origin, another port than the issuer's."""
        self.mcp_url = f"{self.resource_origin}/mcp"
        """The MCP server's URL, the resource its tokens are for."""
        self.resource_metadata_url = f"{self.resource_origin}/.well-known/oauth-protected-resource/mcp"
        """Where the MCP server's protected-resource metadata lies (the RFC 9728 well-known URI)."""

    def __enter__(self) -> Self:
        self._authorization_server.__enter__()
        try:
            self._resource_server.__enter__()
        except BaseException:
            self._authorization_server.__exit__()
            raise
        return self

    def __exit__(self, *exc: object) -> None:
        try:
            self._resource_server.__exit__()
        finally:
            self._authorization_server.__exit__()


class DriveRequest:
    """What a Google-style SDK method returns: a request that execute() runs."""

    def __init__(self, kwargs: dict[str, Any]) -> None:
        self.kwargs = kwargs

    def execute(self) -> dict[str, Any]:
        return {"files": [{"id": "f1", "name": "report.pdf"}], "called_with": self.kwargs}


class DriveFiles:
    def list(self, **kwargs: Any) -> DriveRequest:
        return DriveRequest(kwargs)


class DriveClient:
    """Stands in for a vendor SDK's client: client.files().list(...).execute()."""

    def files(self) -> DriveFiles:
        return DriveFiles()
