"""A real OAuth 2.0 token endpoint on 127.0.0.1 for the OAuth2AuthProvider tests.

Authlib's AuthorizationServer answers behind a threaded HTTP server: the
client-credentials grant with client_secret_post or a private-key JWT client
assertion (RFC 7523, verified against the client's registered public key),
and the refresh-token grant with single-use, rotating refresh tokens. A
scripted mode answers the next requests with given status, body and delay
instead, for what a proper server never sends.

Every credential in play is a canary: the secrets handed to the provider, the
tokens the server issues and the assertions it receives. The `oauth` fixture
scans every log record of the test for all of them when the test ends;
`assert_clean` does the same for an exception, its cause and its context.
"""

from __future__ import annotations

import asyncio
import functools
import hmac
import itertools
import json
import logging
import os
import secrets
import threading
import traceback
from collections import deque
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any
from urllib.parse import parse_qsl

import pytest
from authlib.oauth2.rfc6749 import AuthorizationServer, ClientMixin, InvalidClientError
from authlib.oauth2.rfc6749.grants import ClientCredentialsGrant, RefreshTokenGrant
from authlib.oauth2.rfc6749.requests import BasicOAuth2Payload, OAuth2Request
from authlib.oauth2.rfc7523 import JWTBearerClientAssertion
from cryptography.hazmat.primitives import serialization
from errorchain import exception_chain
from cryptography.hazmat.primitives.asymmetric import ec, rsa
from joserfc import jwt as jose_jwt
from joserfc.errors import JoseError
from joserfc.jwk import import_key

from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider
from tolvane_runtime.secrets.base import SecretNotFoundError, SecretProvider

# Loggers of the server side, which runs in this process too: they are
# allowed to see what they issue.
SERVER_LOGGERS = ("authlib", "joserfc", "oauth_token_server")
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy")

ASSERTION_AUTH = JWTBearerClientAssertion.CLIENT_AUTH_METHOD


# ---------------------------------------------------------------------------
# Keys


@dataclass(frozen=True)
class KeyPair:
    algorithm: str
    private_pem: str
    public_pem: str


def _pems(private: Any) -> tuple[str, str]:
    private_pem = private.private_bytes(
        serialization.Encoding.PEM,
        serialization.PrivateFormat.PKCS8,
        serialization.NoEncryption(),
    ).decode()
    public_pem = private.public_key().public_bytes(
        serialization.Encoding.PEM, serialization.PublicFormat.SubjectPublicKeyInfo
    ).decode()
    return private_pem, public_pem


@functools.cache
def rsa_key() -> KeyPair:
    return KeyPair("RS384", *_pems(rsa.generate_private_key(public_exponent=65537, key_size=2048)))


@functools.cache
def ec_key() -> KeyPair:
    return KeyPair("ES256", *_pems(ec.generate_private_key(ec.SECP256R1())))


def pem_body(pem: str) -> list[str]:
    """The base64 lines of a PEM: what must never show."""
    return [line for line in pem.splitlines() if line and not line.startswith("-----")]


# ---------------------------------------------------------------------------
# Secrets


class CountingSecrets(SecretProvider):
    """A secret provider that records every read, in order, with its thread.

    A value that is an exception is raised instead of returned.
    """

    def __init__(self, values: dict[str, Any]) -> None:
        self.values = dict(values)
        self.reads: list[str] = []
        self.threads: list[int] = []

    def get_secret(self, key: str) -> Any:
        self.reads.append(key)
        self.threads.append(threading.get_ident())
        if key not in self.values:
            raise SecretNotFoundError(key)
        value = self.values[key]
        if isinstance(value, BaseException):
            raise value
        return value


# ---------------------------------------------------------------------------
# The server


@dataclass
class Client(ClientMixin):
    client_id: str
    auth_method: str
    grant_types: tuple[str, ...]
    secret: str | None = None
    public_pem: str | None = None
    kid: str | None = None
    algorithm: str | None = None

    def get_client_id(self) -> str:
        return self.client_id

    def check_client_secret(self, client_secret: str) -> bool:
        return self.secret is not None and hmac.compare_digest(client_secret, self.secret)

    def check_endpoint_auth_method(self, method: str, endpoint: str) -> bool:
        return method == self.auth_method

    def check_grant_type(self, grant_type: str) -> bool:
        return grant_type in self.grant_types

    def get_allowed_scope(self, scope: str) -> str:
        return scope


@dataclass
class RefreshRecord:
    client_id: str
    scope: str | None
    revoked: bool = False

    def check_client(self, client: Client) -> bool:
        return client.client_id == self.client_id

    def get_scope(self) -> str | None:
        return self.scope


@dataclass
class Received:
    """One request as the server read it."""

    path: str
    headers: dict[str, str]
    form: list[tuple[str, str]]

    @property
    def fields(self) -> dict[str, str]:
        return dict(self.form)


@dataclass
class Scripted:
    status: int
    body: bytes | Callable[[dict[str, str]], str]
    headers: dict[str, str] = field(default_factory=dict)
    delay: float = 0.0
    drip: float = 0.0
    endless: bool = False


class _Request(OAuth2Request):
    def __init__(self, uri: str, headers: dict[str, str], form: dict[str, str]) -> None:
        super().__init__("POST", uri, headers=headers)
        self._form = form
        self.payload = BasicOAuth2Payload(form)

    @property
    def form(self) -> dict[str, str]:
        return self._form

    @property
    def args(self) -> dict[str, str]:
        return {}


class _ClientCredentials(ClientCredentialsGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["client_secret_post", ASSERTION_AUTH]


class _RotatingRefresh(RefreshTokenGrant):
    TOKEN_ENDPOINT_AUTH_METHODS = ["client_secret_post", "none"]
    INCLUDE_NEW_REFRESH_TOKEN = True

    def authenticate_refresh_token(self, refresh_token: str) -> RefreshRecord | None:
        record = self.server.refresh_tokens.get(refresh_token)
        return record if record is not None and not record.revoked else None

    def authenticate_user(self, refresh_token: RefreshRecord) -> str:
        return "connector-user"

    def revoke_old_credential(self, refresh_token: RefreshRecord) -> None:
        refresh_token.revoked = True


class _Assertion(JWTBearerClientAssertion):
    """RFC 7523 client authentication: the key id must name the client's key,
    the audience must be this endpoint, and no jti may come twice."""

    def __init__(self, server: TokenServer) -> None:
        super().__init__(leeway=5)
        self.server = server
        self._headers: dict[str, Any] = {}
        self._client: Client | None = None

    def extract_assertion(self, assertion: str) -> tuple[dict[str, Any], dict[str, Any]]:
        headers, claims = super().extract_assertion(assertion)
        self._headers = dict(headers)
        return headers, claims

    def resolve_client_public_key(self, client: Client) -> Any:
        if self._headers.get("kid") != client.kid or self._headers.get("typ") != "JWT":
            raise InvalidClientError(description="unknown key id")
        self._client = client
        key_type = "RSA" if (client.algorithm or "").startswith(("RS", "PS")) else "EC"
        return import_key(client.public_pem, key_type)

    def process_assertion_claims(self, assertion: str, resolve_key: Any) -> dict[str, Any]:
        assert self._client is not None
        try:
            token = jose_jwt.decode(assertion, resolve_key, algorithms=[self._client.algorithm])
        except JoseError as e:
            raise InvalidClientError(description=e.description) from e
        self.verify_claims(token.claims)
        self.server.assertions.append((dict(token.header), dict(token.claims)))
        return token.claims

    def get_audiences(self) -> list[str]:
        return [self.server.url]

    def validate_jti(self, claims: dict[str, Any], jti: str) -> bool:
        if jti in self.server.seen_jti:
            return False
        self.server.seen_jti.add(jti)
        return True


class _Authlib(AuthorizationServer):
    def __init__(self, owner: TokenServer) -> None:
        super().__init__()
        self.owner = owner
        self.refresh_tokens = owner.refresh_tokens
        self.register_token_generator("default", owner.generate_token)
        self.register_client_auth_method(ASSERTION_AUTH, _Assertion(owner))
        self.register_grant(_ClientCredentials)
        self.register_grant(_RotatingRefresh)

    def query_client(self, client_id: str) -> Client | None:
        return self.owner.clients.get(client_id)

    def save_token(self, token: dict[str, Any], request: Any) -> None:
        self.owner.issued.append(dict(token))
        if "refresh_token" in token:
            self.refresh_tokens[token["refresh_token"]] = RefreshRecord(
                request.client.client_id, token.get("scope")
            )

    def create_oauth2_request(self, request: Any) -> _Request:
        return request

    def create_json_request(self, request: Any) -> Any:
        raise NotImplementedError

    def handle_response(self, status: int, body: Any, headers: Any) -> tuple[int, Any, Any]:
        return status, body, headers

    def send_signal(self, name: str, *args: Any, **kwargs: Any) -> None:
        return None


class TokenServer:
    """The token endpoint at `url`; see the module docstring."""

    def __init__(self) -> None:
        self.clients: dict[str, Client] = {}
        self.refresh_tokens: dict[str, RefreshRecord] = {}
        self.issued: list[dict[str, Any]] = []
        self.received: list[Received] = []
        self.assertions: list[tuple[dict[str, Any], dict[str, Any]]] = []
        self.seen_jti: set[str] = set()
        self.scripted_canaries: set[str] = set()
        # What the next issued tokens carry as expires_in; None leaves it out.
        self.expires_in: Any = 3600
        self._script: deque[Scripted] = deque()
        self._counter = itertools.count(1)
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._authlib = _Authlib(self)
        self._httpd = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._httpd.daemon_threads = True
        self._httpd.owner = self  # type: ignore[attr-defined]
        host, port = self._httpd.server_address[:2]
        self.url = f"http://{host}:{port}/token"
        self._thread = threading.Thread(
            target=self._httpd.serve_forever, kwargs={"poll_interval": 0.02}, daemon=True
        )

    def __enter__(self) -> TokenServer:
        self._thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self._stop.set()
        self._httpd.shutdown()
        self._httpd.server_close()
        self._thread.join(5)

    # Registration -------------------------------------------------------

    def add_secret_client(self, client_id: str, secret: str) -> Client:
        client = Client(client_id, "client_secret_post", ("client_credentials",), secret=secret)
        self.clients[client_id] = client
        return client

    def add_jwt_client(self, client_id: str, key: KeyPair, kid: str) -> Client:
        client = Client(
            client_id,
            ASSERTION_AUTH,
            ("client_credentials",),
            public_pem=key.public_pem,
            kid=kid,
            algorithm=key.algorithm,
        )
        self.clients[client_id] = client
        return client

    def add_refresh_client(self, client_id: str, secret: str | None = None) -> str:
        """Registers a client of the refresh-token grant and returns its first
        refresh token."""
        method = "client_secret_post" if secret else "none"
        self.clients[client_id] = Client(client_id, method, ("refresh_token",), secret=secret)
        token = f"rt-CANARY-{next(self._counter)}-{secrets.token_hex(8)}"
        self.refresh_tokens[token] = RefreshRecord(client_id, None)
        return token

    # Scripting ----------------------------------------------------------

    def script(
        self,
        status: int,
        body: Any = b"",
        *,
        headers: dict[str, str] | None = None,
        delay: float = 0.0,
        drip: float = 0.0,
        endless: bool = False,
    ) -> None:
        """Answer the next unanswered request with this instead of Authlib.

        Text is sent as is, a callable is given the request's form fields
        and returns the text, anything else is sent as JSON (its token
        fields become canaries). The headers come after `delay` seconds;
        with `drip`, the body follows one byte every `drip` seconds; an
        `endless` body is sent again and again, without a length, until the
        client goes away."""
        content_type = "text/plain"
        if isinstance(body, str):
            body = body.encode()
        elif not isinstance(body, bytes) and not callable(body):
            if isinstance(body, dict):
                for key in ("access_token", "refresh_token"):
                    if isinstance(body.get(key), str) and body[key]:
                        self.scripted_canaries.add(body[key])
            body = json.dumps(body).encode()
            content_type = "application/json"
        merged = {"Content-Type": content_type, **(headers or {})}
        self._script.append(Scripted(status, body, merged, delay, drip, endless))

    # Tokens -------------------------------------------------------------

    def generate_token(
        self,
        grant_type: str,
        client: Client,
        user: Any = None,
        scope: str | None = None,
        expires_in: int | None = None,
        include_refresh_token: bool = True,
    ) -> dict[str, Any]:
        n = next(self._counter)
        token: dict[str, Any] = {
            "token_type": "Bearer",
            "access_token": f"at-CANARY-{n}-{secrets.token_hex(8)}",
        }
        if self.expires_in is not None:
            token["expires_in"] = self.expires_in
        if include_refresh_token:
            token["refresh_token"] = f"rt-CANARY-{n}-{secrets.token_hex(8)}"
        if scope:
            token["scope"] = scope
        return token

    def canaries(self) -> set[str]:
        found: set[str] = set(self.scripted_canaries)
        for token in self.issued:
            for key in ("access_token", "refresh_token"):
                if token.get(key):
                    found.add(token[key])
        found.update(self.refresh_tokens)
        for request in self.received:
            for name, value in request.form:
                if name in ("client_secret", "client_assertion", "refresh_token") and value:
                    found.add(value)
        return found

    # Serving ------------------------------------------------------------

    def _answer(self, handler: BaseHTTPRequestHandler) -> None:
        length = int(handler.headers.get("Content-Length") or 0)
        raw = handler.rfile.read(length).decode()
        form = parse_qsl(raw, keep_blank_values=True)
        with self._lock:
            self.received.append(Received(handler.path, dict(handler.headers), form))
            scripted = self._script.popleft() if self._script else None
            if scripted is None:
                request = _Request(self.url, dict(handler.headers), dict(form))
                status, body, headers = self._authlib.create_token_response(request)
                payload = json.dumps(body).encode()
                headers = dict(headers or [])
        if scripted is not None:
            if scripted.delay:
                self._stop.wait(scripted.delay)
            status, headers = scripted.status, scripted.headers
            if callable(scripted.body):
                payload = scripted.body(dict(form)).encode()
            else:
                payload = scripted.body
        handler.send_response(status)
        for name, value in headers.items():
            handler.send_header(name, value)
        endless = scripted is not None and scripted.endless
        if not endless:
            handler.send_header("Content-Length", str(len(payload)))
        handler.end_headers()
        if endless:
            while not self._stop.is_set():
                handler.wfile.write(payload or b" ")
        elif scripted is not None and scripted.drip:
            for i in range(len(payload)):
                if self._stop.wait(scripted.drip):
                    return
                handler.wfile.write(payload[i:i + 1])
        else:
            handler.wfile.write(payload)


class _Handler(BaseHTTPRequestHandler):
    def do_POST(self) -> None:  # noqa: N802
        try:
            self.server.owner._answer(self)  # type: ignore[attr-defined]
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
        return None


# ---------------------------------------------------------------------------
# Scanning for leaks


def _exception_texts(exc: BaseException) -> Iterator[str]:
    for e in exception_chain(exc):
        yield str(e)
        yield repr(e)
        yield repr(e.args)
        yield "".join(traceback.format_exception(e))
        # What error reporters record besides the text: the attributes, and
        # the parsed text a parser's error keeps.
        yield repr(vars(e))
        for name in ("doc", "object"):
            value = getattr(e, name, "")
            yield value.decode("latin-1") if isinstance(value, bytes) else str(value)


def _record_texts(record: logging.LogRecord) -> Iterator[str]:
    yield record.getMessage()
    yield repr(record.args)
    for value in vars(record).values():
        yield repr(value)
    if record.exc_info and record.exc_info[1] is not None:
        yield "".join(traceback.format_exception(*record.exc_info))
        yield from _exception_texts(record.exc_info[1])


def leaks(canaries: set[str], texts: Iterator[str]) -> list[str]:
    wanted = {c for c in canaries if c}
    return sorted({c for text in texts for c in wanted if c in text})


# ---------------------------------------------------------------------------
# The fixture


class OAuthWorld:
    """The server, the secrets and the records of one test."""

    def __init__(self, server: TokenServer, caplog: pytest.LogCaptureFixture) -> None:
        self.server = server
        self.caplog = caplog
        self.secrets: CountingSecrets = CountingSecrets({"token_url": server.url})
        self.extra_canaries: set[str] = set()

    # Providers

    def secret_client(self, client_id: str = "svc-client", **kwargs: Any) -> OAuth2AuthProvider:
        secret = f"cs-CANARY-{secrets.token_hex(8)}"
        self.server.add_secret_client(client_id, secret)
        self.secrets.values.update(client_id=client_id, client_secret=secret)
        return self.provider(
            grant_method="client_secret_post", client_secret_secret="client_secret", **kwargs
        )

    def jwt_client(
        self, key: KeyPair, client_id: str = "jwt-client", kid: str = "kid-1", **kwargs: Any
    ) -> OAuth2AuthProvider:
        self.server.add_jwt_client(client_id, key, kid)
        self.secrets.values.update(client_id=client_id, private_key=key.private_pem, kid=kid)
        self.extra_canaries.update(pem_body(key.private_pem))
        kwargs.setdefault("algorithm", key.algorithm)
        return self.provider(
            grant_method="private_key_jwt",
            private_key_secret="private_key",
            kid_secret="kid",
            **kwargs,
        )

    def refresh_client(
        self, client_id: str = "rt-client", secret: str | None = None, **kwargs: Any
    ) -> OAuth2AuthProvider:
        first = self.server.add_refresh_client(client_id, secret)
        self.secrets.values.update(client_id=client_id, refresh_token=first)
        if secret is not None:
            self.secrets.values["client_secret"] = secret
            self.extra_canaries.add(secret)
            kwargs.setdefault("client_secret_secret", "client_secret")
        return self.provider(
            grant_method="refresh_token", refresh_token_secret="refresh_token", **kwargs
        )

    def provider(self, **kwargs: Any) -> OAuth2AuthProvider:
        kwargs.setdefault("secret_provider", self.secrets)
        kwargs.setdefault("token_url_secret", "token_url")
        kwargs.setdefault("client_id_secret", "client_id")
        return OAuth2AuthProvider(**kwargs)

    # Records

    def our_records(self, level: int = logging.NOTSET) -> list[logging.LogRecord]:
        return [
            r for r in self.caplog.records if r.name == "runtime.auth.oauth2" and r.levelno >= level
        ]

    def canaries(self) -> set[str]:
        found = self.server.canaries() | self.extra_canaries
        for name in ("client_secret", "refresh_token"):
            value = self.secrets.values.get(name)
            if isinstance(value, str):
                found.add(value)
        return found

    def assert_clean(self, exc: BaseException) -> None:
        """No credential in the exception, its cause or its context."""
        assert leaks(self.canaries(), _exception_texts(exc)) == []

    def scan_records(self) -> list[str]:
        # Run at teardown, when caplog.records holds only that phase's.
        records = self.caplog.get_records("setup") + self.caplog.get_records("call")
        client_side = [r for r in records if not r.name.startswith(SERVER_LOGGERS)]
        return leaks(self.canaries(), (t for r in client_side for t in _record_texts(r)))


@pytest.fixture
def oauth(caplog: pytest.LogCaptureFixture, monkeypatch: pytest.MonkeyPatch) -> Iterator[OAuthWorld]:
    """A fresh token endpoint and secret store; every record of the test,
    httpx's and httpcore's included, is scanned for credentials at the end."""
    for name in list(os.environ):
        if name.lower() in PROXY_VARIABLES:
            monkeypatch.delenv(name)
    caplog.set_level(logging.DEBUG)
    with TokenServer() as server:
        world = OAuthWorld(server, caplog)
        yield world
    assert world.scan_records() == []


def run(coro: Any) -> Any:
    return asyncio.run(coro)


async def gather_headers(provider: OAuth2AuthProvider, n: int) -> list[Any]:
    return await asyncio.gather(*(provider.get_headers() for _ in range(n)), return_exceptions=True)


def patched_clock(monkeypatch: pytest.MonkeyPatch, start: float = 1000.0) -> Callable[[float], None]:
    """Replaces time.monotonic with a clock the test moves; returns the setter."""
    import time

    now = [start]
    monkeypatch.setattr(time, "monotonic", lambda: now[0])

    def set_now(value: float) -> None:
        now[0] = value

    return set_now
