"""OAuth2AuthProvider's grants against a real token endpoint: client secret in
the form, a private-key JWT client assertion, and rotating refresh tokens."""

from __future__ import annotations

import asyncio
import logging
import threading
import time
import uuid

import jwt
import pytest

from oauth_token_server import (  # noqa: F401  (oauth is a fixture)
    ec_key,
    oauth,
    rsa_key,
    run,
)
from tolvane_runtime.secrets.base import SecretNotFoundError, SecretProviderError

ASSERTION_TYPE = "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"
ROTATION_WARNING = (
    "OAuth2AuthProvider: IdP returned a rotated refresh_token but no on_refresh_token_rotated "
    "callback is configured. This process will keep working (the new token is cached in "
    "memory for this instance's lifetime), but the new token is not persisted anywhere "
    "durable \u2014 a restart before it's saved will fail once the old one is invalidated. "
    "Configure on_refresh_token_rotated so the host app can persist it."
)


def extras(record: logging.LogRecord, *names: str) -> dict:
    return {n: getattr(record, n) for n in names if hasattr(record, n)}


# ---------------------------------------------------------------------------
# client_secret_post


def test_client_secret_post_reads_its_secrets_anew_and_sends_the_form_in_order(oauth):
    provider = oauth.secret_client(scopes=["patient/*.read", "launch"])
    client = oauth.server.clients["svc-client"]

    async def main():
        await provider.get_headers()
        # Rotated in the store and at the server: the next request must use it.
        client.secret = oauth.secrets.values["client_secret"] = "cs-CANARY-rotated"
        await provider.refresh()
        await provider.get_headers()
        return threading.get_ident()

    loop_thread = run(main())

    first, second = oauth.server.received
    assert first.form == [
        ("grant_type", "client_credentials"),
        ("client_id", "svc-client"),
        ("client_secret", first.fields["client_secret"]),
        ("scope", "patient/*.read launch"),
    ]
    assert first.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert second.fields["client_secret"] == "cs-CANARY-rotated"
    assert oauth.secrets.reads == ["client_id", "client_secret", "token_url"] * 2
    assert set(oauth.secrets.threads) == {loop_thread}
    assert len(oauth.server.issued) == 2


def test_token_fetch_records_name_the_endpoint_and_never_a_credential(oauth):
    provider = oauth.secret_client()

    run(provider.get_headers())

    got = [
        (r.levelno, r.getMessage(), extras(r, "grant_method", "token_url", "expires_in", "buffer_secs"))
        for r in oauth.our_records()
    ]
    assert got == [
        (logging.DEBUG, "OAuth2AuthProvider: fetching new access token",
         {"grant_method": "client_secret_post"}),
        (logging.DEBUG, "OAuth2AuthProvider: client_secret_post token request",
         {"token_url": oauth.server.url}),
        (logging.DEBUG, "OAuth2AuthProvider: token cached", {"expires_in": 3600, "buffer_secs": 60}),
    ]


@pytest.mark.parametrize(
    ("kwargs", "message"),
    [
        pytest.param(
            {"grant_method": "private_key_jwt", "kid_secret": "kid"},
            "OAuth2AuthProvider (private_key_jwt): both 'private_key_secret' and 'kid_secret' "
            "must be configured.",
            id="jwt-without-key",
        ),
        pytest.param(
            {"grant_method": "private_key_jwt", "private_key_secret": "private_key",
             "kid_secret": ""},
            "OAuth2AuthProvider (private_key_jwt): both 'private_key_secret' and 'kid_secret' "
            "must be configured.",
            id="jwt-with-empty-kid",
        ),
        pytest.param(
            {"grant_method": "client_secret_post"},
            "OAuth2AuthProvider (client_secret_post): 'client_secret_secret' must be configured.",
            id="secret-post-without-secret",
        ),
        pytest.param(
            {"grant_method": "refresh_token", "client_secret_secret": "client_secret"},
            "OAuth2AuthProvider (refresh_token): 'refresh_token_secret' must be configured.",
            id="refresh-without-refresh-token",
        ),
    ],
)
def test_a_grant_without_its_secrets_fails_at_the_first_call_without_reading_any(
    oauth, kwargs, message
):
    provider = oauth.provider(**kwargs)

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    assert str(caught.value) == message
    assert oauth.secrets.reads == []
    assert oauth.server.received == []


@pytest.mark.parametrize(
    ("failure", "read_before"),
    [
        pytest.param(SecretNotFoundError("client_secret"), ["client_id", "client_secret"],
                     id="not-found"),
        pytest.param(SecretProviderError("vault unreachable"), ["client_id", "client_secret"],
                     id="provider-failed"),
    ],
)
def test_secret_provider_errors_pass_unchanged_and_the_next_call_retries(
    oauth, failure, read_before
):
    provider = oauth.secret_client()
    good = oauth.secrets.values["client_secret"]
    oauth.secrets.values["client_secret"] = failure

    async def main():
        with pytest.raises(type(failure)) as caught:
            await provider.get_headers()
        oauth.secrets.values["client_secret"] = good
        return caught.value, await provider.get_headers()

    error, headers = run(main())

    assert error is failure
    assert oauth.secrets.reads[:2] == read_before
    assert headers["Authorization"] == f"Bearer {oauth.server.issued[0]['access_token']}"


# ---------------------------------------------------------------------------
# Scopes


@pytest.mark.parametrize(
    ("scopes_value", "static", "sent", "fell_back"),
    [
        pytest.param("  system/*.read launch \n", ["ignored"], "system/*.read launch", False,
                     id="secret-trimmed-wins"),
        pytest.param("   ", ["a", "b"], "a b", False, id="blank-secret-falls-back"),
        pytest.param(None, ["a"], "a", False, id="null-secret-falls-back"),
        pytest.param(SecretNotFoundError("scopes"), ["a"], "a", True, id="missing-secret"),
        pytest.param(SecretProviderError("down"), None, None, True, id="failed-read-no-static"),
        pytest.param(42, ["a"], "a", True, id="secret-not-text"),
        pytest.param(..., [], None, False, id="no-secret-empty-list"),
    ],
)
def test_scope_resolution(oauth, scopes_value, static, sent, fell_back):
    kwargs = {"scopes": static}
    if scopes_value is not ...:
        kwargs["scopes_secret"] = "scopes"
        oauth.secrets.values["scopes"] = scopes_value
    provider = oauth.secret_client(**kwargs)

    run(provider.get_headers())

    [request] = oauth.server.received
    assert request.fields.get("scope") == sent
    assert [n for n, _ in request.form][-1] == ("scope" if sent else "client_secret")
    expected_reads = ["client_id", "client_secret", "token_url"]
    if scopes_value is not ...:
        expected_reads.append("scopes")
    assert oauth.secrets.reads == expected_reads
    fallbacks = [r for r in oauth.our_records()
                 if r.msg == "Scope secret lookup failed, falling back to static scopes: %s"]
    assert len(fallbacks) == fell_back


def test_a_static_scope_that_is_not_text_fails_the_request(oauth):
    provider = oauth.secret_client(scopes=["a", 7])

    with pytest.raises(TypeError):
        run(provider.get_headers())

    assert oauth.server.received == []


# ---------------------------------------------------------------------------
# private_key_jwt


@pytest.mark.parametrize("key", [rsa_key, ec_key], ids=["rsa-rs384", "ec-es256"])
def test_private_key_jwt_assertion_is_accepted_by_the_server(oauth, monkeypatch, key):
    pair = key()
    monkeypatch.setattr(time, "time", lambda: 1_900_000_000.93)
    provider = oauth.jwt_client(pair, jwt_ttl_secs=120)

    async def main():
        await provider.get_headers()
        await provider.refresh()
        await provider.get_headers()

    run(main())

    assert len(oauth.server.issued) == 2  # both assertions verified by the server
    (h1, c1), (h2, c2) = oauth.server.assertions
    assert h1 == h2 == {"alg": pair.algorithm, "typ": "JWT", "kid": "kid-1"}
    assert list(c1) == ["iss", "sub", "aud", "jti", "iat", "nbf", "exp"]
    assert c1["iss"] == c1["sub"] == "jwt-client"
    assert c1["aud"] == oauth.server.url
    assert c1["iat"] == c1["nbf"] == c2["iat"] == 1_900_000_000
    assert c1["exp"] - c1["iat"] == 120
    assert c1["jti"] != c2["jti"]
    assert all(str(uuid.UUID(c["jti"], version=4)) == c["jti"] for c in (c1, c2))
    request = oauth.server.received[0]
    assert [n for n, _ in request.form] == ["grant_type", "client_assertion_type", "client_assertion"]
    assert request.fields["grant_type"] == "client_credentials"
    assert request.fields["client_assertion_type"] == ASSERTION_TYPE
    assert oauth.secrets.reads == ["private_key", "kid", "client_id", "token_url"] * 2
    debug = [r for r in oauth.our_records() if "private_key_jwt token request" in r.msg]
    assert [extras(r, "token_url", "client_id") for r in debug] == [
        {"token_url": oauth.server.url, "client_id": "jwt-client"}
    ] * 2


def test_private_key_jwt_scope_is_the_last_claim_and_the_last_field(oauth):
    provider = oauth.jwt_client(rsa_key(), scopes=["system/Patient.read", "system/Observation.read"])

    run(provider.get_headers())

    [(_, claims)] = oauth.server.assertions
    [request] = oauth.server.received
    assert list(claims)[-1] == "scope"
    assert claims["scope"] == "system/Patient.read system/Observation.read"
    assert request.form[-1] == ("scope", claims["scope"])


def test_a_pem_kept_on_one_line_with_escaped_breaks_signs_like_the_real_one(oauth):
    pair = rsa_key()
    provider = oauth.jwt_client(pair)
    oauth.secrets.values["private_key"] = pair.private_pem.replace("\n", "\\n")

    run(provider.get_headers())

    assert len(oauth.server.assertions) == 1


@pytest.mark.parametrize(
    ("key_text", "algorithm"),
    [
        pytest.param("-----BEGIN PRIVATE KEY-----\nQ0FOQVJZLW5vdC1hLWtleQ==\n-----END PRIVATE KEY-----\n",
                     "RS384", id="not-a-key"),
        pytest.param(None, "RS384", id="ec-key-for-rsa-algorithm"),
    ],
)
def test_a_key_the_signer_refuses_fails_with_the_signing_message(oauth, key_text, algorithm):
    provider = oauth.jwt_client(rsa_key(), algorithm=algorithm)
    if key_text is None:
        key_text = ec_key().private_pem
        oauth.extra_canaries.update(line for line in key_text.splitlines() if "-----" not in line)
    else:
        oauth.extra_canaries.add("Q0FOQVJZLW5vdC1hLWtleQ==")
    oauth.secrets.values["private_key"] = key_text

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    cause = caught.value.__cause__
    assert isinstance(cause, jwt.exceptions.InvalidKeyError)
    assert str(caught.value) == (
        "OAuth2 private_key_jwt: could not sign the JWT assertion \u2014 the private key is "
        f"invalid or in an unexpected format (algorithm: {algorithm}). Check that the secret "
        "referenced by 'private_key_secret' contains a valid PEM-encoded RSA or EC private key "
        f"(not a public key or certificate). Detail: {cause}"
    )
    assert oauth.server.received == []
    oauth.assert_clean(caught.value)


def test_other_signer_errors_pass_unchanged(oauth):
    provider = oauth.jwt_client(rsa_key(), algorithm="RS999")

    with pytest.raises(NotImplementedError):
        run(provider.get_headers())

    assert oauth.server.received == []


# ---------------------------------------------------------------------------
# refresh_token with rotation


def _sync_recorder(seen, provider_box):
    def record(token):
        seen.append((token, provider_box[0]._refresh_token_override))
    return record


def _async_recorder(seen, provider_box):
    async def record(token):
        await asyncio.sleep(0)
        seen.append((token, provider_box[0]._refresh_token_override))
    return record


@pytest.mark.parametrize("recorder", [_sync_recorder, _async_recorder], ids=["function", "coroutine"])
def test_a_rotated_refresh_token_is_kept_then_handed_to_the_host(oauth, recorder):
    seen: list = []
    box: list = []
    provider = oauth.refresh_client(on_refresh_token_rotated=recorder(seen, box))
    box.append(provider)
    first = oauth.secrets.values["refresh_token"]

    async def main():
        await provider.get_headers()
        assert len(seen) == 1  # told before the token was returned
        await provider.refresh()
        await provider.get_headers()

    run(main())

    rotated = [t["refresh_token"] for t in oauth.server.issued]
    sent = [r.fields["refresh_token"] for r in oauth.server.received]
    assert sent == [first, rotated[0]]
    # Stored before the host heard of it.
    assert seen == [(rotated[0], rotated[0]), (rotated[1], rotated[1])]
    assert provider._refresh_token_override == rotated[1]
    # The refresh-token secret is read only until a rotated one is held.
    assert oauth.secrets.reads == ["client_id", "refresh_token", "token_url", "client_id", "token_url"]
    assert oauth.our_records(logging.WARNING) == []


def test_a_spent_refresh_token_is_refused_by_the_server(oauth):
    provider = oauth.refresh_client(on_refresh_token_rotated=lambda token: None)
    stale = oauth.provider(grant_method="refresh_token", refresh_token_secret="refresh_token")

    run(provider.get_headers())
    with pytest.raises(ValueError) as caught:
        run(stale.get_headers())

    assert str(caught.value).startswith(
        f"OAuth2 token request failed (HTTP 400) from {oauth.server.url!r}. "
        "Verify the token URL, client_id, and credential configuration. Server response: "
    )
    assert "invalid_grant" in str(caught.value)
    oauth.assert_clean(caught.value)


def test_without_a_callback_every_rotation_warns_and_the_new_token_is_used(oauth):
    provider = oauth.refresh_client()

    async def main():
        await provider.get_headers()
        await provider.refresh()
        await provider.get_headers()

    run(main())

    warnings = oauth.our_records(logging.WARNING)
    assert [(r.getMessage(), r.args) for r in warnings] == [(ROTATION_WARNING, ())] * 2
    assert oauth.server.received[1].fields["refresh_token"] == oauth.server.issued[0]["refresh_token"]


def _raises_now(token):
    raise RuntimeError("host store unavailable")


async def _raises_later(token):
    await asyncio.sleep(0)
    raise RuntimeError("host store unavailable")


@pytest.mark.parametrize("callback", [_raises_now, _raises_later], ids=["function", "coroutine"])
def test_a_failing_callback_is_logged_with_its_traceback_and_the_token_is_served(oauth, callback):
    provider = oauth.refresh_client(on_refresh_token_rotated=callback)

    headers = run(provider.get_headers())

    assert headers["Authorization"] == f"Bearer {oauth.server.issued[0]['access_token']}"
    [record] = oauth.our_records(logging.ERROR)
    assert record.getMessage() == "OAuth2AuthProvider: on_refresh_token_rotated callback failed"
    assert record.exc_info[0] is RuntimeError
    assert provider._refresh_token_override == oauth.server.issued[0]["refresh_token"]


@pytest.mark.parametrize(
    "answered",
    [
        pytest.param("same", id="unchanged"),
        pytest.param("", id="empty"),
        pytest.param(None, id="null"),
        pytest.param(..., id="absent"),
    ],
)
def test_no_new_refresh_token_notifies_nobody(oauth, answered):
    told: list = []
    provider = oauth.refresh_client(on_refresh_token_rotated=told.append)
    first = oauth.secrets.values["refresh_token"]
    answer = {"access_token": "at-CANARY-kept", "expires_in": 60}
    if answered is not ...:
        answer["refresh_token"] = first if answered == "same" else answered
    oauth.server.script(200, answer)

    run(provider.get_headers())

    assert told == []
    assert provider._refresh_token_override is None
    assert oauth.our_records(logging.WARNING) == []


def test_a_rotated_refresh_token_is_kept_even_when_the_answer_has_no_access_token(oauth):
    told: list = []
    provider = oauth.refresh_client(on_refresh_token_rotated=told.append)
    oauth.server.script(200, {"refresh_token": "rt-CANARY-orphan", "expires_in": 60})

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    assert str(caught.value).endswith("Response keys: ['refresh_token', 'expires_in']")
    assert told == ["rt-CANARY-orphan"]
    assert provider._refresh_token_override == "rt-CANARY-orphan"
    assert provider._access_token is None
    oauth.assert_clean(caught.value)


UNSENDABLE_REFRESH = (
    "OAuth2 token response has a 'refresh_token' that cannot be sent as it is: control "
    "characters, white space at either end and characters outside ASCII are refused"
)


@pytest.mark.parametrize(
    ("rotated", "error", "message"),
    [
        pytest.param(1234567, TypeError,
                     "OAuth2 token response has a 'refresh_token' that is not a string (JSON number)",
                     id="not-text"),
        # It would be sent at the next refresh: the HTTP client's encoder error for a
        # lone surrogate would hold it whole.
        pytest.param("rt-CANARY-\ud800", ValueError, UNSENDABLE_REFRESH, id="lone-surrogate"),
        pytest.param("rt-CANARY-caf\u00e9", ValueError, UNSENDABLE_REFRESH, id="non-ascii"),
        pytest.param("rt-CANARY-lf\n", ValueError, UNSENDABLE_REFRESH, id="line-feed"),
        pytest.param(" rt-CANARY-blank", ValueError, UNSENDABLE_REFRESH, id="leading-blank"),
    ],
)
def test_a_refresh_token_that_cannot_be_sent_is_refused_and_not_kept(oauth, rotated, error, message):
    told: list = []
    provider = oauth.refresh_client(on_refresh_token_rotated=told.append)
    oauth.server.script(200, {"access_token": "at-CANARY-x", "refresh_token": rotated})

    with pytest.raises(error) as caught:
        run(provider.get_headers())

    assert str(caught.value) == message
    assert told == []
    assert provider._refresh_token_override is None
    assert provider._access_token is None
    oauth.assert_clean(caught.value)


@pytest.mark.parametrize(("secret", "sent"), [("cs-CANARY-rt", True), ("", False)],
                         ids=["with-secret", "empty-secret"])
def test_refresh_grant_sends_a_client_secret_after_the_refresh_token(oauth, secret, sent):
    provider = oauth.refresh_client(secret=secret, on_refresh_token_rotated=lambda t: None)
    if not secret:
        # A public client at the server: no secret to check.
        oauth.server.clients["rt-client"].auth_method = "none"

    run(provider.get_headers())

    [request] = oauth.server.received
    names = ["grant_type", "client_id", "refresh_token"] + (["client_secret"] if sent else [])
    assert [n for n, _ in request.form] == names
    assert oauth.secrets.reads == ["client_id", "client_secret", "refresh_token", "token_url"]
    assert len(oauth.server.issued) == 1
