"""The outside world of the demo, on this machine: a vendor's OAuth token endpoint and
REST API, served on 127.0.0.1, and the name look-ups that lead there.

Everything listens on loopback only. The outbound gate refuses loopback
destinations, as it must, so the demo's event loop answers the gate's
look-up of the vendor's name with a public documentation address, while the
HTTP client's own connection goes to 127.0.0.1.
"""

from __future__ import annotations

import asyncio
import json
import secrets
import socket
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qs, urlsplit

VENDOR_HOST = "api.crm-vendor.example"
# A public address for the gate to judge; nothing ever connects to it.
GATE_SEES = "93.184.216.34"


class VendorWorld:
    """A token endpoint (client credentials) and a contacts API that fails once with 503."""

    def __init__(self, client_id: str, client_secret: str) -> None:
        self.client_id = client_id
        self.client_secret = client_secret
        self.issued: set[str] = set()
        self.token_requests = 0
        self.failed_once: set[str] = set()
        self.requests: list[str] = []
        world = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
                return None

            def _reply(self, status: int, body: dict[str, Any]) -> None:
                data = json.dumps(body).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def do_POST(self) -> None:  # noqa: N802
                length = int(self.headers.get("Content-Length") or 0)
                form = parse_qs(self.rfile.read(length).decode())
                if self.path != "/oauth/token":
                    self._reply(404, {"error": "not_found"})
                    return
                world.token_requests += 1
                ok = (
                    form.get("grant_type") == ["client_credentials"]
                    and form.get("client_id") == [world.client_id]
                    and form.get("client_secret") == [world.client_secret]
                )
                if not ok:
                    self._reply(401, {"error": "invalid_client"})
                    return
                token = secrets.token_urlsafe(24)
                world.issued.add(token)
                self._reply(200, {"access_token": token, "token_type": "Bearer", "expires_in": 3600})

            def do_GET(self) -> None:  # noqa: N802
                parts = urlsplit(self.path)
                world.requests.append(parts.path)
                bearer = (self.headers.get("Authorization") or "").removeprefix("Bearer ")
                if bearer not in world.issued:
                    self.send_response(401)
                    self.send_header(
                        "WWW-Authenticate", 'Bearer error="invalid_token", scope="contacts.read"'
                    )
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                if not parts.path.startswith("/v1/contacts/"):
                    self._reply(404, {"error": "not_found"})
                    return
                contact = parts.path.rsplit("/", 1)[1]
                if contact not in world.failed_once:
                    # The vendor's first answer for each contact: a passing outage.
                    world.failed_once.add(contact)
                    self._reply(503, {"error": "try again"})
                    return
                fields = parse_qs(parts.query).get("fields", ["id,name"])[0].split(",")
                record = {"id": contact, "name": "Ada Lovelace", "email": "ada@example.com"}
                self._reply(200, {k: v for k, v in record.items() if k in fields})

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def api_url(self) -> str:
        return f"http://{VENDOR_HOST}:{self.port}/v1"

    @property
    def token_url(self) -> str:
        # The token endpoint is reached directly: token requests do not pass
        # the outbound gate.
        return f"http://127.0.0.1:{self.port}/oauth/token"

    def __enter__(self) -> VendorWorld:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._server.shutdown()
        self._server.server_close()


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
