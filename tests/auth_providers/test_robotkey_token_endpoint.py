"""The provider's credentials at work: real google-auth obtains tokens from a
JWT-bearer token endpoint (an Authlib authorization server) on 127.0.0.1."""

from __future__ import annotations

import asyncio
import json
import secrets
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qsl, urlsplit

import google.auth.exceptions
import google.auth.transport.requests
import jwt
import pytest
import requests
from authlib.oauth2 import AuthorizationServer
from authlib.oauth2.rfc6749 import ClientMixin, OAuth2Request
from authlib.oauth2.rfc6749.requests import BasicOAuth2Payload
from authlib.oauth2.rfc6750 import BearerTokenGenerator
from authlib.oauth2.rfc7523 import JWTBearerGrant
from joserfc.jwk import RSAKey

from robotkey_support import (
    CLIENT_EMAIL,
    DRIVE_SCOPE,
    SECRET_NAME,
    CountingSecrets,
    key_json,
    public_pem,
)
from tolvane_runtime.auth import robotkey

# The audience that Google's token endpoint answers to, wherever the key's
# token_uri sends the request; the server below stands in for it.
GOOGLE_TOKEN_AUDIENCE = "https://oauth2.googleapis.com/token"

# --- the token endpoint ----------------------------------------------------------


class _ServiceAccount(ClientMixin):
    def __init__(self, email: str, public_key: str) -> None:
        self.email = email
        self.public_key = public_key

    def get_client_id(self):
        return self.email

    def check_grant_type(self, grant_type):
        return grant_type == JWTBearerGrant.GRANT_TYPE

    def get_allowed_scope(self, scope):
        # The scopes travel inside the assertion, not in the form.
        return scope or ""


class _AssertionGrant(JWTBearerGrant):
    def resolve_issuer_client(self, issuer):
        return self.server.accounts.get(issuer)

    def resolve_client_public_key(self, client):
        return RSAKey.import_key(client.public_key)

    def get_audiences(self):
        return [GOOGLE_TOKEN_AUDIENCE]

    def authenticate_user(self, subject):
        return None

    def has_granted_permission(self, client, user):
        return False


class _FormRequest(OAuth2Request):
    def __init__(self, uri: str, headers: dict, form: dict) -> None:
        super().__init__("POST", uri, headers=headers)
        self._form = form
        self.payload = BasicOAuth2Payload(form)

    @property
    def form(self):
        return self._form

    @property
    def args(self):
        return {}


class _TokenServer(AuthorizationServer):
    def __init__(self, token_url: str) -> None:
        super().__init__()
        self.token_url = token_url
        self.accounts = {CLIENT_EMAIL: _ServiceAccount(CLIENT_EMAIL, public_pem())}
        self.forms: list[dict] = []
        self.issued: list[dict] = []
        self.register_grant(_AssertionGrant)
        self.register_token_generator(
            "default",
            BearerTokenGenerator(lambda **_: secrets.token_urlsafe(24), expires_generator=3600),
        )

    def query_client(self, client_id):
        return self.accounts.get(client_id)

    def save_token(self, token, request):
        self.issued.append(token)

    def send_signal(self, name, *args, **kwargs):
        pass

    def create_oauth2_request(self, request):
        return request

    def handle_response(self, status, body, headers):
        return status, body, headers


@pytest.fixture(scope="module")
def token_server():
    httpd = ThreadingHTTPServer(("127.0.0.1", 0), BaseHTTPRequestHandler)
    url = f"http://127.0.0.1:{httpd.server_address[1]}/token"
    server = _TokenServer(url)

    class Handler(BaseHTTPRequestHandler):
        def do_POST(self):
            body = self.rfile.read(int(self.headers.get("Content-Length", 0))).decode()
            form = dict(parse_qsl(body))
            server.forms.append(form)
            status, payload, headers = server.create_token_response(
                _FormRequest(url, dict(self.headers), form)
            )
            data = json.dumps(payload).encode()
            self.send_response(status)
            for name, value in headers:
                self.send_header(name, value)
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)

        def log_message(self, *args):
            pass

    httpd.RequestHandlerClass = Handler
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    yield server
    httpd.shutdown()
    httpd.server_close()


class LoopbackOnlyRequest(google.auth.transport.requests.Request):
    """google-auth's requests transport, refusing every host but 127.0.0.1."""

    def __init__(self) -> None:
        session = requests.Session()
        session.trust_env = False  # no proxy from the environment
        super().__init__(session)

    def __call__(self, url, method="GET", body=None, headers=None, timeout=None, **kwargs):
        host = urlsplit(url).hostname
        if host != "127.0.0.1":
            raise google.auth.exceptions.TransportError(f"refused to contact {host}")
        return super().__call__(url, method, body, headers, timeout=5, **kwargs)


@pytest.fixture
def transport():
    request = LoopbackOnlyRequest()
    yield request
    request.session.close()


def posted_claims(token_server):
    form = token_server.forms[-1]
    assert form["grant_type"] == "urn:ietf:params:oauth:grant-type:jwt-bearer"
    return jwt.decode(
        form["assertion"],
        public_pem(),
        algorithms=["RS256"],
        audience=GOOGLE_TOKEN_AUDIENCE,
        issuer=CLIENT_EMAIL,
        options={"require": ["iss", "aud", "iat", "exp"]},
    )


# --- the tests ---------------------------------------------------------------------


@pytest.mark.parametrize("where", ["json", "key file"])
@pytest.mark.parametrize(
    ("scopes", "claim"),
    [
        (None, DRIVE_SCOPE),
        (["https://www.googleapis.com/auth/drive.file", "openid"],
         "https://www.googleapis.com/auth/drive.file openid"),
    ],
    ids=["default scope", "given scopes"],
)
def test_credentials_obtain_a_token_with_a_signed_assertion(
    token_server, transport, tmp_path, where, scopes, claim
):
    value = key_json(token_server.token_url)
    if where == "key file":
        path = tmp_path / "service-account.json"
        path.write_text(value, encoding="utf-8")
        value = f"{path}\n"
    provider = robotkey.RobotkeyAuthProvider(
        secret_provider=CountingSecrets({SECRET_NAME: value}),
        sa_json_secret=SECRET_NAME,
        scopes=scopes,
    )
    credentials = asyncio.run(provider.get_client_credentials())
    assert not credentials.valid

    credentials.refresh(transport)

    assert credentials.valid
    assert credentials.token == token_server.issued[-1]["access_token"]
    claims = posted_claims(token_server)
    assert claims["scope"] == claim
    assert "sub" not in claims


def test_credentials_handed_out_before_refresh_keep_working(token_server, transport):
    secrets_ = CountingSecrets({SECRET_NAME: key_json(token_server.token_url)})
    provider = robotkey.RobotkeyAuthProvider(secret_provider=secrets_, sa_json_secret=SECRET_NAME)

    async def scenario():
        before = await provider.get_client_credentials()
        await provider.refresh()
        return before, await provider.get_client_credentials()

    before, after = asyncio.run(scenario())
    assert before is not after
    before.refresh(transport)
    after.refresh(transport)
    assert before.token != after.token
    assert [t["access_token"] for t in token_server.issued[-2:]] == [before.token, after.token]
