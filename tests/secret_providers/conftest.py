"""Loopback stand-ins for the secret stores (moto's server for AWS Secrets
Manager is the whole suite's, in the top conftest) and a small HTTPS server
that speaks Key Vault's secret-read API."""

from __future__ import annotations

import functools
import json
import os
import socket
import ssl
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import unquote, urlsplit

import pytest

VAULT_TOKEN = "loopback-vault-token"
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")


@pytest.fixture(scope="session")
def dead_port():
    """A loopback port that refuses connections: bound, never listening."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    yield sock.getsockname()[1]
    sock.close()


@pytest.fixture(autouse=True)
def _loopback_only(monkeypatch, dead_port):
    """No SDK finds a proxy, a real cloud endpoint or a metadata service.

    Every credential and metadata location that the SDKs could fall back on
    points at a dead loopback port, and Azure's default chain is narrowed to
    the environment credential, which has nothing to work with here.
    """
    dead = f"http://127.0.0.1:{dead_port}"
    for name in list(os.environ):
        upper = name.upper()
        if (
            name.lower() in _PROXY_VARIABLES
            or upper.startswith(("AWS_", "AZURE_", "MSI_", "IDENTITY_", "IMDS_"))
            or upper == "REQUESTS_CA_BUNDLE"
        ):
            monkeypatch.delenv(name)
    monkeypatch.setenv("NO_PROXY", "*")
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_EC2_METADATA_SERVICE_ENDPOINT", dead)
    # Any AWS service without an endpoint of its own lands on the dead port.
    monkeypatch.setenv("AWS_ENDPOINT_URL", dead)
    monkeypatch.setenv("AWS_CONFIG_FILE", os.devnull)
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", os.devnull)
    monkeypatch.setenv("AZURE_TOKEN_CREDENTIALS", "EnvironmentCredential")
    monkeypatch.setenv("AZURE_AUTHORITY_HOST", f"https://127.0.0.1:{dead_port}")
    monkeypatch.setenv("AZURE_POD_IDENTITY_AUTHORITY_HOST", dead)
    monkeypatch.setenv("IDENTITY_ENDPOINT", f"{dead}/msi/token")
    monkeypatch.setenv("IDENTITY_HEADER", "unused")
    monkeypatch.setenv("MSI_ENDPOINT", f"{dead}/msi/token")
    monkeypatch.setenv("MSI_SECRET", "unused")


# --- Azure ----------------------------------------------------------------------


@pytest.fixture(scope="session")
def vault_tls(tmp_path_factory):
    """A test CA, its bundle file and a certificate for 127.0.0.1."""
    import trustme

    ca = trustme.CA()
    cert = ca.issue_cert("127.0.0.1")
    bundle = tmp_path_factory.mktemp("vault-ca") / "ca.pem"
    ca.cert_pem.write_to_path(str(bundle))
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    cert.configure_cert(context)
    return bundle, context


class KeyVault:
    """What the fake vault holds and what it was asked."""

    def __init__(self) -> None:
        self.lock = threading.Lock()
        self.answers: dict[str, tuple[int, str]] = {}
        self.reads: list[str] = []
        self.url = ""

    def put(self, name: str, value) -> None:
        body = {"id": f"{self.url}/secrets/{name}/0123456789abcdef", "attributes": {"enabled": True}}
        if value is not None:
            body["value"] = value
        self.answer(name, 200, json.dumps(body))

    def fail(self, name: str, status: int, code: str, message: str) -> None:
        self.answer(name, status, json.dumps({"error": {"code": code, "message": message}}))

    def answer(self, name: str, status: int, body: str) -> None:
        with self.lock:
            self.answers[name] = (status, body)

    def reset(self) -> None:
        with self.lock:
            self.answers.clear()
            self.reads.clear()


class _VaultHandler(BaseHTTPRequestHandler):
    vault: KeyVault

    def do_GET(self):  # noqa: N802 (the handler's API)
        path = urlsplit(self.path).path
        if self.headers.get("Authorization") != f"Bearer {VAULT_TOKEN}":
            # Key Vault's bearer challenge: the client asks its credential
            # for a token only after this answer.
            self._send(
                401,
                "",
                {
                    "WWW-Authenticate": 'Bearer authorization="https://login.invalid/'
                    '00000000-0000-0000-0000-000000000000", resource="https://vault.azure.net"'
                },
            )
            return
        parts = [unquote(p) for p in path.split("/") if p]
        if len(parts) < 2 or parts[0] != "secrets":
            self._send(400, json.dumps({"error": {"code": "BadParameter", "message": "bad path"}}))
            return
        name = parts[1]
        with self.vault.lock:
            self.vault.reads.append(name)
            status, body = self.vault.answers.get(
                name,
                (
                    404,
                    json.dumps(
                        {
                            "error": {
                                "code": "SecretNotFound",
                                "message": f"A secret with (name/id) {name} was not found in this key vault.",
                            }
                        }
                    ),
                ),
            )
        self._send(status, body)

    def _send(self, status: int, body: str, headers: dict | None = None) -> None:
        data = body.encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        for key, value in (headers or {}).items():
            self.send_header(key, value)
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, format, *args):  # noqa: A002 (the handler's API)
        pass


@pytest.fixture(scope="session")
def _vault_server(vault_tls):
    _, context = vault_tls
    vault = KeyVault()
    handler = type("Handler", (_VaultHandler,), {"vault": vault})
    server = ThreadingHTTPServer(("127.0.0.1", 0), handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    vault.url = f"https://127.0.0.1:{server.server_address[1]}"
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield vault
    server.shutdown()
    server.server_close()
    thread.join(timeout=10)


class LoopbackCredential:
    """Stands in for DefaultAzureCredential: a fixed token, no network."""

    def __init__(self) -> None:
        self.scopes: list[tuple[str, ...]] = []

    def get_token(self, *scopes, **kwargs):
        from azure.core.credentials import AccessToken

        self.scopes.append(scopes)
        return AccessToken(VAULT_TOKEN, int(time.time()) + 3600)

    def get_token_info(self, *scopes, options=None):
        from azure.core.credentials import AccessTokenInfo

        self.scopes.append(scopes)
        return AccessTokenInfo(VAULT_TOKEN, int(time.time()) + 3600)


@pytest.fixture
def keyvault(_vault_server, vault_tls, monkeypatch):
    """A clean fake vault that the providers reach through the real
    SecretClient; the test supplies the credential through `_import_azure`."""
    from azure.core.exceptions import HttpResponseError, ResourceNotFoundError
    from azure.keyvault.secrets import SecretClient

    from tolvane_runtime.secrets import azure

    bundle, _ = vault_tls
    _vault_server.reset()
    # requests (the SDK's transport) trusts the test CA through this; the
    # default verification stays on.
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
    # The vault sits on a bare loopback address, which cannot be a subdomain
    # of the challenge's resource, so that one check is switched off.
    client = functools.partial(SecretClient, verify_challenge_resource=False)
    monkeypatch.setattr(
        azure,
        "_import_azure",
        lambda: (LoopbackCredential, client, ResourceNotFoundError, HttpResponseError),
    )
    return _vault_server
