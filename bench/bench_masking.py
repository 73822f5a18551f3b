"""Masking a failed answer built to multiply the ways its text may be read, against
a plain answer of the same length, side by side.

A backslash may stand for itself or begin an escape, so a run of them can be read
in a number of ways that grows with its length. The hostile texts below hold such
runs where a credential is quoted; the plain ones hold ordinary letters instead.
The masking's work is bounded by the length of the text, so the hostile text
costs a bounded multiple of the plain one, at any length, instead of seconds.

- Registration preview: a refused dynamic client registration, a 400 answer of
  12 kB from a server on 127.0.0.1 that holds the client secret it issued (one
  HTTP client for every call, so that little but the masking is timed beside it).
- Key JSON: RobotkeyAuthProvider's refusal of 32 kB of key JSON whose private key
  is a list, which google-auth quotes whole.

Run after a build, with the project's interpreter:
    .venv/bin/python bench/bench_masking.py
"""

from __future__ import annotations

import asyncio
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import httpx
from benchutil import compare, report

from tolvane_runtime.auth.robotkey import RobotkeyAuthProvider
from tolvane_runtime.mcp_client import dcr
from tolvane_runtime.mcp_client.config import (
    AuthClientConfig,
    AuthConfig,
    AuthDcrConfig,
    AuthRedirectConfig,
    McpClientConfig,
    McpServerConfig,
)
from tolvane_runtime.mcp_client.discovery import AuthorizationServerMetadata, DiscoveryResult
from tolvane_runtime.mcp_client.exceptions import McpOAuthRegistrationError
from tolvane_runtime.secrets import SecretProvider

RUN = 3000


class Answers(BaseHTTPRequestHandler):
    """Answers each POST with 400 and the body that its path names."""

    bodies: dict[str, bytes] = {}
    disable_nagle_algorithm = True

    def do_POST(self) -> None:
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        body = self.bodies[self.path]
        self.send_response(400)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args: object) -> None:
        pass


class Secrets(SecretProvider):
    def __init__(self, value: str) -> None:
        self.value = value

    def get_secret(self, key: str) -> str:
        return self.value


def registration_preview() -> None:
    def answer(secret: str, error: str) -> bytes:
        return json.dumps({"client_secret": secret, "error": error}).encode()

    Answers.bodies = {"/hostile": answer("\\" * RUN + "Z", "\\" * RUN),
                      "/plain": answer("s" * 2 * RUN + "Z", "e" * 2 * RUN)}
    assert len(Answers.bodies["/hostile"]) == len(Answers.bodies["/plain"])
    server = ThreadingHTTPServer(("127.0.0.1", 0), Answers)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    base = f"http://127.0.0.1:{server.server_address[1]}"
    config = McpClientConfig(
        server=McpServerConfig(url="https://mcp.example/mcp"),
        auth=AuthConfig(client=AuthClientConfig(), redirect=AuthRedirectConfig(),
                        dcr=AuthDcrConfig(enabled=True)))
    loop = asyncio.new_event_loop()
    # One client for every call, so that the exchange costs little beside the masking.
    client = httpx.AsyncClient()

    def refused(path: str) -> str:
        discovery = DiscoveryResult(issuer=base, authorization_server=AuthorizationServerMetadata(
            issuer=base, authorization_endpoint=f"{base}/authorize", token_endpoint=f"{base}/token",
            registration_endpoint=base + path))
        try:
            loop.run_until_complete(dcr.register_dynamic_client(
                config, discovery, redirect_uris=["http://127.0.0.1:1/cb"], http_client=client))
        except McpOAuthRegistrationError as e:
            return str(e)
        raise AssertionError("a 400 answer was accepted")

    assert refused("/hostile").endswith("(withheld: too costly to mask)")
    assert "[redacted]" in refused("/plain")
    size = len(Answers.bodies["/plain"]) // 1000
    hostile, plain = compare(lambda: refused("/hostile"), lambda: refused("/plain"), number=20)
    report(f"registration preview, {size} kB: hostile vs plain", hostile, plain, "x0.5 or more")
    loop.run_until_complete(client.aclose())
    loop.close()
    server.shutdown()
    server.server_close()


def key_json() -> None:
    def refused(private_key: list[str]) -> str:
        value = json.dumps({"type": "service_account", "client_email": "bench@example.iam",
                            "token_uri": "https://oauth2.example/token", "private_key": private_key})
        provider = RobotkeyAuthProvider(secret_provider=Secrets(value), sa_json_secret="sa")
        try:
            provider._build_credentials()
        except ValueError as e:
            return str(e)
        raise AssertionError("a list as the private key was accepted")

    hostile_key = ["\\" * (16 * RUN // 3) + "Z"]
    plain_key = ["k" * (32 * RUN // 3) + "Z"]
    assert len(json.dumps(hostile_key)) == len(json.dumps(plain_key))
    assert refused(hostile_key).endswith("InvalidValue")
    assert refused(plain_key).endswith("[redacted] could not be converted to bytes")
    size = len(json.dumps(plain_key)) // 1000
    hostile, plain = compare(lambda: refused(hostile_key), lambda: refused(plain_key), number=5)
    report(f"key JSON refusal, {size} kB: hostile vs plain", hostile, plain, "x0.05 or more")


def main() -> None:
    print("masking a failed answer: hostile text against plain text of the same length")
    registration_preview()
    key_json()


if __name__ == "__main__":
    main()
