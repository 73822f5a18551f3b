"""PKCE pairs, state values, the authorization URL, and the small readers of the flow."""

from __future__ import annotations

import base64
import dataclasses
import hashlib
import re
import secrets

import pytest
from authz_server import no_proxy  # noqa: F401

from tolvane_runtime.mcp_client import consentloop
from tolvane_runtime.mcp_client.consentloop import (
    AuthorizationSession,
    OAuthTokenSet,
    PkcePair,
    build_authorization_url,
    generate_pkce_pair,
    generate_state,
)
from tolvane_runtime.mcp_client.storage import ClientRegistration

UNRESERVED = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"
# RFC 7636, Appendix B.
RFC_VERIFIER = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"
RFC_CHALLENGE = "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"


def test_the_verifier_takes_64_draws_of_secrets_choice(monkeypatch):
    draws = []
    pieces = iter(RFC_VERIFIER)

    def choice(seq):
        draws.append(seq)
        return next(pieces, "")  # the RFC's 43 characters, then nothing

    monkeypatch.setattr(secrets, "choice", choice)
    pair = generate_pkce_pair()
    assert draws == [UNRESERVED] * 64
    assert pair == PkcePair(code_verifier=RFC_VERIFIER, code_challenge=RFC_CHALLENGE)


def test_generated_pairs_and_states():
    pairs = [generate_pkce_pair() for _ in range(20)]
    for pair in pairs:
        assert len(pair.code_verifier) == 64 and set(pair.code_verifier) <= set(UNRESERVED)
        digest = hashlib.sha256(pair.code_verifier.encode()).digest()
        assert pair.code_challenge == base64.urlsafe_b64encode(digest).decode().rstrip("=")
        assert len(pair.code_challenge) == 43
    assert len({p.code_verifier for p in pairs}) == 20

    states = [generate_state() for _ in range(20)]
    assert all(re.fullmatch(r"[A-Za-z0-9_-]{22}", s) for s in states)
    assert len(set(states)) == 20


def test_state_comes_from_token_urlsafe(monkeypatch):
    asked = []
    monkeypatch.setattr(secrets, "token_urlsafe", lambda n: asked.append(n) or "from-secrets")
    assert generate_state() == "from-secrets"
    assert asked == [16]


def test_a_failing_random_source_propagates(monkeypatch):
    def broken(seq):
        raise OSError("no entropy")

    monkeypatch.setattr(secrets, "choice", broken)
    with pytest.raises(OSError, match="no entropy"):
        generate_pkce_pair()


PKCE = PkcePair(code_verifier="v" * 64, code_challenge="C" * 43)
LOOPBACK = "http://127.0.0.1:53682/callback"
TAIL = ("response_type=code&client_id=cid&redirect_uri=http%3A%2F%2F127.0.0.1%3A53682%2Fcallback"
        f"&code_challenge={'C' * 43}&code_challenge_method=S256&state=st")


@pytest.mark.parametrize(("endpoint", "scope", "resource", "expected"), [
    ("https://as.example/authorize", "", "https://mcp.example/mcp",
     f"https://as.example/authorize?{TAIL}&resource=https%3A%2F%2Fmcp.example%2Fmcp"),
    ("https://as.example/authorize?tenant=a", " \t ", "",
     f"https://as.example/authorize?tenant=a&{TAIL}&resource="),
    ("https://as.example/authorize?", "  mcp:read mcp:write ", "https://m/x?y=1&z",
     f"https://as.example/authorize?&{TAIL}&resource=https%3A%2F%2Fm%2Fx%3Fy%3D1%26z"
     "&scope=mcp%3Aread+mcp%3Awrite"),
    ("https://as.example/a", "\u00e9t\u00e9 ~x.y_z-", "r",
     f"https://as.example/a?{TAIL}&resource=r&scope=%C3%A9t%C3%A9+~x.y_z-"),
])
def test_build_authorization_url(endpoint, scope, resource, expected):
    url = build_authorization_url(authorization_endpoint=endpoint, client_id="cid", redirect_uri=LOOPBACK,
                                  scope=scope, state="st", pkce=PKCE, resource=resource)
    assert url == expected


def test_build_authorization_url_takes_keywords_only():
    with pytest.raises(TypeError):
        build_authorization_url("https://as/a", "cid", LOOPBACK, "", "st", PKCE, "r")  # type: ignore[misc]


@pytest.mark.parametrize(("qs", "key", "expected"), [
    ({}, "code", None),
    ({"code": []}, "code", None),
    ({"code": ["first", "second"]}, "code", "first"),
    ({"state": ["s"]}, "code", None),
])
def test_qs_first(qs, key, expected):
    assert consentloop._qs_first(qs, key) == expected


@pytest.mark.parametrize(("value", "expected"), [
    (None, None), (True, None), (False, None),
    (3600, 3600), (-5, -5), (10**30, 10**30),
    (3600.7, 3600), (3599.9, 3599), (-2.5, -2),
    (float("inf"), None), (float("-inf"), None), (float("nan"), None),
    (" 3600\n", 3600), ("+1_000", 1000), ("-7", -7), ("\u0663\u0666", 36),
    ("", None), ("36.5", None), ("1__0", None), ("0x10", None), ("ten", None), ("9" * 5000, None),
    ("\ud800", None), ("\x00", None),
    ([3600], None), ({"a": 1}, None), (b"3600", None),
])
def test_optional_int(value, expected):
    result = consentloop._optional_int(value)
    assert result == expected and type(result) is type(expected)


@pytest.mark.parametrize(("client_id", "secret", "decoded"), [
    ("cid", None, None),
    ("cid", "", None),
    ("cid", "s3cret", "cid:s3cret"),
    ("id:with:colons", "pa:ss%2B+", "id:with:colons:pa:ss%2B+"),
    ("\u00e9t\u00e9", "\u2603", "\u00e9t\u00e9:\u2603"),
])
def test_basic_auth_header(client_id, secret, decoded):
    registration = ClientRegistration(issuer="https://as", client_id=client_id, client_secret=secret)
    header = consentloop._basic_auth_header(registration)
    if decoded is None:
        assert header is None
    else:
        assert header.startswith("Basic ")
        assert base64.b64decode(header[6:], validate=True).decode() == decoded


@pytest.mark.parametrize(("client_id", "secret"), [
    ("id", "s3cr3t-\udce9-tail"),  # a non-UTF-8 byte of the environment, as os.environ reads it
    ("id-\ud800", "s3cr3t-tail"),
])
def test_credentials_that_cannot_be_encoded_stay_out_of_the_error(client_id, secret):
    registration = ClientRegistration(issuer="https://as", client_id=client_id, client_secret=secret)
    with pytest.raises(ValueError) as caught:
        consentloop._basic_auth_header(registration)
    error = caught.value
    shown = [str(error), repr(error), repr(error.args), repr(error.__cause__), repr(error.__context__)]
    assert not any("s3cr3t" in text for text in shown), shown


def test_records_are_frozen_values_that_keep_credentials_out_of_their_repr():
    pair = PkcePair("verifier-secret", "challenge")
    session = AuthorizationSession("st", pair, LOOPBACK, "https://mcp.example/mcp")
    tokens = OAuthTokenSet(access_token="access-secret", token_type="Bearer", expires_in=60,
                           refresh_token="refresh-secret", scope="mcp", raw={"access_token": "access-secret"})

    assert session == AuthorizationSession(state="st", pkce=PkcePair("verifier-secret", "challenge"),
                                           redirect_uri=LOOPBACK, resource="https://mcp.example/mcp")
    assert session != dataclasses.replace(session, state="other")
    assert [f.name for f in dataclasses.fields(OAuthTokenSet)] == [
        "access_token", "token_type", "expires_in", "refresh_token", "scope", "raw"]
    for record in (pair, session, tokens):
        with pytest.raises(dataclasses.FrozenInstanceError):
            record.state = "x"  # type: ignore[misc]
        text = repr(record) + str(record)
        assert not re.search(r"verifier-secret|access-secret|refresh-secret", text), text
    assert "challenge" in repr(session) and "scope='mcp'" in repr(tokens)
    with pytest.raises(TypeError):
        PkcePair("only-one")  # type: ignore[call-arg]
