"""OAuth2AuthProvider's exchange with the token endpoint: the HTTP client and its
timeout, answers other than a 200 JSON object, and transport failures."""

from __future__ import annotations

import json
import logging
import os
import socket
from urllib.parse import quote, quote_plus, urlencode

import httpx
import pytest

from oauth_token_server import oauth, rsa_key, run  # noqa: F401  (oauth is a fixture)

FAILED_RECORD = "OAuth2 token request failed | status=%s | body_length=%s"


def failure_message(url: str, status: int, preview: str) -> str:
    return (
        f"OAuth2 token request failed (HTTP {status}) from {url!r}. Verify the token URL, "
        f"client_id, and credential configuration. Server response: {preview}"
    )


@pytest.fixture
def clients(monkeypatch):
    """Every httpx.AsyncClient the provider makes, with the order of its
    request, its closing and the provider's records."""
    events: list[str] = []
    made: list[tuple[tuple, dict, httpx.AsyncClient]] = []

    class Recording(httpx.AsyncClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append((args, kwargs, self))

        async def send(self, request, **kwargs):
            try:
                return await super().send(request, **kwargs)
            finally:
                events.append(f"sent {request.method}")

        async def __aexit__(self, *exc_info):
            await super().__aexit__(*exc_info)
            events.append("closed" if self.is_closed else "left open")

    class Marker(logging.Handler):
        def emit(self, record):
            events.append(f"logged {record.levelname}")

    logger = logging.getLogger("runtime.auth.oauth2")
    marker = Marker(logging.ERROR)
    logger.addHandler(marker)
    monkeypatch.setattr(httpx, "AsyncClient", Recording)
    yield made, events
    logger.removeHandler(marker)


# ---------------------------------------------------------------------------
# The client and TV_TIMEOUT


@pytest.mark.parametrize(
    ("environ", "timeout"),
    [
        pytest.param({}, 30.0, id="unset"),
        pytest.param({"TV_TIMEOUT": " 5 "}, 5.0, id="blanks"),
        pytest.param({"TV_TIMEOUT": "2.5e0"}, 2.5, id="exponent"),
    ],
)
def test_each_token_request_gets_a_new_client_with_the_timeout_as_its_only_setting(
    oauth, clients, monkeypatch, environ, timeout
):
    made, events = clients
    for name, value in environ.items():
        monkeypatch.setenv(name, value)
    provider = oauth.secret_client()

    async def main():
        await provider.get_headers()
        await provider.refresh()
        await provider.get_headers()

    run(main())

    assert [(args, kwargs) for args, kwargs, _ in made] == [((), {"timeout": timeout})] * 2
    assert made[0][2] is not made[1][2]
    assert all(client.is_closed for _, _, client in made)
    assert events == ["sent POST", "closed"] * 2


def test_the_environment_is_read_through_the_os_module_at_each_request(oauth, clients, monkeypatch):
    made, _ = clients
    provider = oauth.secret_client()

    async def main():
        await provider.get_headers()
        await provider.refresh()
        monkeypatch.setattr(os, "environ", {"TV_TIMEOUT": "7"})
        await provider.get_headers()

    run(main())

    assert [kwargs["timeout"] for _, kwargs, _ in made] == [30.0, 7.0]


@pytest.mark.parametrize("value", ["", "   ", "5s", "thirty"])
def test_a_bad_tv_timeout_fails_before_any_connection(oauth, clients, monkeypatch, value):
    made, _ = clients
    monkeypatch.setenv("TV_TIMEOUT", value)
    provider = oauth.secret_client()

    with pytest.raises(ValueError, match="could not convert string to float"):
        run(provider.get_headers())

    assert made == []
    assert oauth.server.received == []


def test_a_slow_endpoint_times_out_with_the_clients_own_error(oauth, clients, monkeypatch):
    made, events = clients
    monkeypatch.setenv("TV_TIMEOUT", "0.2")
    provider = oauth.secret_client()
    oauth.server.script(200, {"access_token": "at-CANARY-late"}, delay=2.0)

    with pytest.raises(httpx.ReadTimeout) as caught:
        run(provider.get_headers())

    assert (provider._access_token, provider._expires_at) == (None, 0.0)
    assert made[0][2].is_closed and events == ["sent POST", "closed"]
    oauth.assert_clean(caught.value)


def test_a_refused_connection_passes_the_clients_error_unchanged(oauth):
    with socket.socket() as closed:
        closed.bind(("127.0.0.1", 0))
        port = closed.getsockname()[1]
    provider = oauth.secret_client()
    oauth.secrets.values["token_url"] = f"http://127.0.0.1:{port}/token"

    with pytest.raises(httpx.ConnectError) as caught:
        run(provider.get_headers())

    oauth.assert_clean(caught.value)
    assert provider._access_token is None


# ---------------------------------------------------------------------------
# Answers other than 200


@pytest.mark.parametrize(
    ("status", "body", "preview", "length"),
    [
        pytest.param(400, "e" * 500, "e" * 300, 500, id="long-body-cut-to-300"),
        pytest.param(400, '\n  {"error": "invalid_client"}  \n', '{"error": "invalid_client"}',
                     33, id="trimmed"),
        pytest.param(401, " \t\n ", "(empty)", 4, id="blank-body"),
        pytest.param(500, "", "(empty)", 0, id="no-body"),
        pytest.param(302, "see other", "see other", 9, id="redirect-not-followed"),
    ],
)
def test_an_answer_other_than_200_fails_with_a_preview_of_its_body(
    oauth, clients, status, body, preview, length
):
    _, events = clients
    provider = oauth.secret_client()
    oauth.server.script(status, body, headers={"Location": oauth.server.url})

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    assert str(caught.value) == failure_message(oauth.server.url, status, preview)
    assert caught.value.__cause__ is None
    [record] = oauth.our_records(logging.ERROR)
    assert (record.msg, record.args) == (FAILED_RECORD, (status, length))
    # The client is closed before the answer is looked at.
    assert events == ["sent POST", "closed", "logged ERROR"]
    assert len(oauth.server.received) == 1
    assert provider._access_token is None


def test_a_201_token_answer_is_refused_without_showing_its_tokens(oauth):
    provider = oauth.secret_client()
    oauth.server.script(201, {"access_token": "at-CANARY-created", "token_type": "Bearer",
                              "refresh_token": "rt-CANARY-created", "expires_in": 3600})

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    assert str(caught.value) == failure_message(
        oauth.server.url, 201,
        '{"access_token": "[redacted]", "token_type": "Bearer", '
        '"refresh_token": "[redacted]", "expires_in": 3600}',
    )
    assert provider._access_token is None
    oauth.assert_clean(caught.value)


def _echo_secret(form):
    return f"invalid_client: client_secret={form['client_secret']} rejected"


def _echo_assertion(form):
    return json.dumps({"error": "invalid_client", "assertion": form["client_assertion"]})


def _echo_refresh_token(form):
    return f"refresh_token {form['refresh_token']} is unknown"


@pytest.mark.parametrize(
    ("make", "echo", "preview"),
    [
        pytest.param(lambda o: o.secret_client(), _echo_secret,
                     "invalid_client: client_secret=[redacted] rejected", id="client-secret"),
        pytest.param(lambda o: o.jwt_client(rsa_key()), _echo_assertion,
                     '{"error": "invalid_client", "assertion": "[redacted]"}', id="assertion"),
        pytest.param(lambda o: o.refresh_client(), _echo_refresh_token,
                     "refresh_token [redacted] is unknown", id="refresh-token"),
    ],
)
def test_an_error_body_that_echoes_the_sent_credential_is_masked(oauth, make, echo, preview):
    provider = make(oauth)
    oauth.server.script(400, echo)

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    assert str(caught.value) == failure_message(oauth.server.url, 400, preview)
    oauth.assert_clean(caught.value)


# Credentials with every character that an encoding changes; the marker is what
# must never show, whatever became of the rest.
ODD_SECRET = 'cs-CANARY-odd+/=&% \u00e9"\\end'
ODD_REFRESH = 'rt-CANARY-odd+/=&% \u00e9"\\end'
ODD_ACCESS = 'at-CANARY-odd+/=&% \u00e9"\\end'


def _json_inside(value, ascii=True, slash=False):
    text = json.dumps(value, ensure_ascii=ascii)[1:-1]
    return text.replace("/", "\\/") if slash else text


# How a server may write a credential back into its answer.
ECHO_FORMS = {
    "raw": lambda v: v,
    "form-encoded": quote_plus,
    "percent-encoded": lambda v: quote(v, safe=""),
    "json-ascii": _json_inside,
    "json-unicode": lambda v: _json_inside(v, ascii=False),
    "json-ascii-slash": lambda v: _json_inside(v, slash=True),
    "json-unicode-slash": lambda v: _json_inside(v, ascii=False, slash=True),
}
JSON_FORMS = [name for name in ECHO_FORMS if name.startswith("json")]


def _odd_secret_client(oauth):
    provider = oauth.secret_client()
    oauth.secrets.values["client_secret"] = ODD_SECRET
    return provider


def _odd_refresh_client(oauth):
    provider = oauth.refresh_client(secret=ODD_SECRET)
    oauth.secrets.values["refresh_token"] = ODD_REFRESH
    return provider


def _echo_cases():
    for form in ECHO_FORMS:
        echo = ECHO_FORMS[form]
        yield pytest.param(
            _odd_secret_client, lambda f, echo=echo: f"client_secret={echo(f['client_secret'])} rejected",
            "client_secret=[redacted] rejected", id=f"client-secret-{form}")
        yield pytest.param(
            _odd_refresh_client,
            lambda f, echo=echo: f"token {echo(f['refresh_token'])} of {echo(f['client_secret'])}",
            "token [redacted] of [redacted]", id=f"refresh-token-{form}")
    for form in JSON_FORMS:
        # The answer's own token, as the JSON text writes it, and once more in a note.
        body = '{"access_token": "%s", "note": "%s"}' % (ECHO_FORMS[form](ODD_ACCESS),
                                                         ECHO_FORMS[form](ODD_ACCESS))
        yield pytest.param(_odd_secret_client, lambda f, body=body: body,
                           '{"access_token": "[redacted]", "note": "[redacted]"}',
                           id=f"answer-token-{form}")
    for form in ("form-encoded", "percent-encoded"):
        body = '{"access_token": %s, "seen": "%s"}' % (json.dumps(ODD_ACCESS),
                                                       ECHO_FORMS[form](ODD_ACCESS))
        yield pytest.param(_odd_secret_client, lambda f, body=body: body,
                           '{"access_token": "[redacted]", "seen": "[redacted]"}',
                           id=f"answer-token-{form}")
    yield pytest.param(
        _odd_secret_client, lambda f: f"bad request body: {urlencode(f)}",
        "bad request body: grant_type=client_credentials&client_id=svc-client&client_secret=[redacted]",
        id="whole-request-body")


@pytest.mark.parametrize(("make", "echo", "preview"), list(_echo_cases()))
def test_an_echoed_credential_is_masked_in_every_form_a_server_writes_it(oauth, make, echo, preview):
    provider = make(oauth)
    oauth.extra_canaries.update({ODD_SECRET, ODD_REFRESH, ODD_ACCESS})
    oauth.server.script(400, echo)

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    assert str(caught.value) == failure_message(oauth.server.url, 400, preview)
    assert "CANARY" not in str(caught.value)
    oauth.assert_clean(caught.value)


# ---------------------------------------------------------------------------
# 200 answers that are not a JSON object


@pytest.mark.parametrize(
    ("body", "kind"),
    [
        pytest.param('["at-CANARY-in-array"]', "array", id="array"),
        pytest.param('"at-CANARY-as-string"', "string", id="string"),
        pytest.param("3600", "number", id="number"),
        pytest.param("null", "null", id="null"),
        pytest.param("true", "boolean", id="boolean"),
    ],
)
def test_a_200_answer_that_is_not_a_json_object_names_only_its_type(oauth, body, kind):
    provider = oauth.secret_client()
    oauth.extra_canaries.add("at-CANARY-in-array")
    oauth.extra_canaries.add("at-CANARY-as-string")
    oauth.server.script(200, body, headers={"Content-Type": "application/json"})

    with pytest.raises(TypeError) as caught:
        run(provider.get_headers())

    assert str(caught.value) == f"OAuth2 token response must be a JSON object, got a JSON {kind}"
    assert provider._access_token is None
    oauth.assert_clean(caught.value)


def test_a_200_answer_that_is_not_json_fails_with_the_decoders_error(oauth):
    provider = oauth.secret_client()
    oauth.extra_canaries.add("at-CANARY-form-encoded")
    oauth.server.script(200, "access_token=at-CANARY-form-encoded&expires_in=3600")

    with pytest.raises(json.JSONDecodeError) as caught:
        run(provider.get_headers())

    assert provider._access_token is None
    oauth.assert_clean(caught.value)


def test_a_200_answer_that_is_not_utf8_fails_without_showing_its_body(oauth):
    # The decoder's own error carries the whole body, tokens and all, and
    # shows it in its repr.
    provider = oauth.secret_client()
    body = '{"access_token": "at-CANARY-latin1", "issuer": "M\u00fcnchen"}'.encode("latin-1")
    oauth.extra_canaries.add("at-CANARY-latin1")
    oauth.server.script(200, body, headers={"Content-Type": "application/json"})
    with pytest.raises(UnicodeDecodeError) as decoded:
        json.loads(body)

    with pytest.raises(UnicodeDecodeError) as caught:
        run(provider.get_headers())

    error = caught.value
    assert str(error) == str(decoded.value)
    assert (error.encoding, error.start, error.end, error.reason) == (
        decoded.value.encoding, decoded.value.start, decoded.value.end, decoded.value.reason
    )
    assert provider._access_token is None
    oauth.assert_clean(error)
