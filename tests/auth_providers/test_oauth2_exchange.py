"""OAuth2AuthProvider's exchange with the token endpoint: the HTTP client and its
timeout, answers other than a 200 JSON object (and the credentials their preview
masks), transport failures, credentials the form cannot carry, and the deadline and
size bound of the whole exchange."""

from __future__ import annotations

import asyncio
import functools
import gzip
import json
import logging
import os
import re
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
        pytest.param(400, "\n" * 40 + "e" * 500, "e" * 300, 540, id="long-body-after-blank-lines"),
        pytest.param(400, '\n  {"error": "invalid_client"}  \n', '{"error": "invalid_client"}',
                     33, id="trimmed"),
        pytest.param(401, " \t\n ", "(empty)", 4, id="blank-body"),
        pytest.param(500, "", "(empty)", 0, id="no-body"),
        pytest.param(302, "see other", "see other", 9, id="redirect-not-followed"),
        # Credential keys named in prose, with a value that is no string, or
        # as part of a longer name hold no value to mask.
        pytest.param(400, '{"error_description": "client_secret is missing", "refresh_token": null}',
                     '{"error_description": "client_secret is missing", "refresh_token": null}', 72,
                     id="keys-without-values"),
        pytest.param(400, "old_refresh_token=r1&client_secret_hint=h2",
                     "old_refresh_token=r1&client_secret_hint=h2", 42, id="keys-in-longer-names"),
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


# Credentials with every character that an encoding changes (a surrogate pair in
# JSON, four bytes in UTF-8, every short JSON escape); the marker is what must
# never show, whatever became of the rest.
ODD = 'odd+/=&% \u00e9"\\<>~*\t\n\r\b\f\U0001f511end'
ODD_SECRET = "cs-CANARY-" + ODD
ODD_REFRESH = "rt-CANARY-" + ODD
ODD_ACCESS = "at-CANARY-" + ODD
ODD_ID = "it-CANARY-" + ODD
# Each character here also begins a longer spelling of another ("%25" is "%"
# percent-encoded, "\\u0041" is "A" escaped): read either way, it is masked.
AMBIGUOUS_SECRET = "cs-CANARY-%2541\\u0041\\\\x"


def _json_inside(value, ascii=True, slash=False):
    text = json.dumps(value, ensure_ascii=ascii)[1:-1]
    return text.replace("/", "\\/") if slash else text


def _json_units(char, hex_format="04x"):
    """`char` as JSON's \\u escapes: one, or a surrogate pair above U+FFFF."""
    units = char.encode("utf-16-be")
    return "".join(f"\\u{int.from_bytes(units[i:i + 2]):{hex_format}}" for i in range(0, len(units), 2))


def _percent_every_byte(value, hex_format="02X"):
    return "".join(f"%{byte:{hex_format}}" for byte in value.encode())


def _mixed(value):
    """Each character spelled its own way, in turn: as itself, percent-encoded in
    lower-case hex, and JSON-escaped in upper-case hex."""
    spellings = [lambda c: c, lambda c: _percent_every_byte(c, "02x"), lambda c: _json_units(c, "04X")]
    return "".join(spellings[i % 3](c) for i, c in enumerate(value))


def _lower_hex(text):
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group().lower(), text)


# How a server may write a credential back into its answer.
ECHO_FORMS = {
    "raw": lambda v: v,
    "form-encoded": quote_plus,
    "percent-encoded": lambda v: quote(v, safe=""),
    # Java's URLEncoder: "~" encoded too.
    "form-encoded-tilde": lambda v: quote_plus(v).replace("~", "%7E"),
    # Encoders that encode letters and digits as well.
    "percent-every-byte": _percent_every_byte,
    "percent-lower-hex": lambda v: _lower_hex(quote(v, safe="")),
    "json-ascii": _json_inside,
    "json-unicode": lambda v: _json_inside(v, ascii=False),
    "json-ascii-slash": lambda v: _json_inside(v, slash=True),
    "json-unicode-slash": lambda v: _json_inside(v, ascii=False, slash=True),
    # Go's encoder: "&", "<" and ">" as escapes.
    "json-go": lambda v: (_json_inside(v, ascii=False).replace("&", "\\u0026")
                          .replace("<", "\\u003c").replace(">", "\\u003e")),
    "json-upper-hex": lambda v: re.sub(r"\\u[0-9a-f]{4}", lambda m: "\\u" + m.group()[2:].upper(),
                                       _json_inside(v)),
    "json-every-char": lambda v: "".join(_json_units(c) for c in v),
    "mixed": _mixed,
}
JSON_FORMS = [name for name in ECHO_FORMS if name.startswith("json")]

# How a server may quote the request it was sent, form-encoded or as JSON, inside
# its answer: in a JSON string, or in a form value ('+' or "%20" for a space, hex
# in either case). The credentials' keys are then spelled as the outer text spells
# its own characters.
REQUEST_SPELLINGS = {"form": urlencode, "json": lambda pairs: json.dumps(dict(pairs))}
QUOTED_IN = {
    "json-string": lambda inner: json.dumps({"error": "invalid_client", "detail": inner}),
    "form-value": lambda inner: urlencode({"error": "invalid_client", "request": inner}),
    "form-value-lower-hex": lambda inner: _lower_hex(urlencode({"error": "invalid_client", "request": inner})),
    "percent-encoded-value": lambda inner: "error=invalid_client&request=" + quote(inner, safe=""),
}


def _odd_secret_client(oauth, secret=ODD_SECRET):
    provider = oauth.secret_client()
    oauth.secrets.values["client_secret"] = secret
    return provider


CUT_SECRET = "cs-CANARY-s3cr3t"


def _cut_secret_client(oauth):
    return _odd_secret_client(oauth, CUT_SECRET)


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
    for form in [name for name in ECHO_FORMS if name.startswith(("form", "percent"))]:
        body = '{"access_token": %s, "seen": "%s"}' % (json.dumps(ODD_ACCESS),
                                                       ECHO_FORMS[form](ODD_ACCESS))
        yield pytest.param(_odd_secret_client, lambda f, body=body: body,
                           '{"access_token": "[redacted]", "seen": "[redacted]"}',
                           id=f"answer-token-{form}")
    # Some identity providers answer form-encoded.
    tokens = urlencode({"access_token": ODD_ACCESS, "refresh_token": ODD_REFRESH, "id_token": ODD_ID,
                        "scope": "repo"})
    yield pytest.param(
        _odd_secret_client, lambda f: f"{tokens}&note={quote(ODD_ID, safe='')}",
        "access_token=[redacted]&refresh_token=[redacted]&id_token=[redacted]&scope=repo&note=[redacted]",
        id="answer-tokens-form-encoded")
    for form in ("raw", "json-ascii"):
        yield pytest.param(
            lambda o: _odd_secret_client(o, AMBIGUOUS_SECRET),
            lambda f, echo=ECHO_FORMS[form]: f"[{echo(f['client_secret'])}]",
            "[[redacted]]", id=f"client-secret-beginning-other-spellings-{form}")
    yield pytest.param(
        _odd_secret_client, lambda f: f"bad request body: {urlencode(f)}",
        "bad request body: grant_type=client_credentials&client_id=svc-client&client_secret=[redacted]",
        id="whole-request-body")
    # A server that quotes what it was sent cut short: the value after a
    # credential's own key is masked to its end though it spells no credential.
    yield pytest.param(
        _cut_secret_client, lambda f: f"bad request body: {urlencode(f)[:-1]}",
        "bad request body: grant_type=client_credentials&client_id=svc-client&client_secret=[redacted]",
        id="cut-short-form")
    yield pytest.param(
        _cut_secret_client,
        lambda f: json.dumps({"error_description": f"body: {urlencode(f)[:-1]}", "error": "invalid_client"}),
        '{"error_description": "body: grant_type=client_credentials&client_id=svc-client&client_secret='
        '[redacted]", "error": "invalid_client"}',
        id="cut-short-form-in-a-json-string")
    yield pytest.param(
        _cut_secret_client, lambda f: '{"error": "invalid_client", "client_secret": "%s' % f["client_secret"][:-1],
        '{"error": "invalid_client", "client_secret": "[redacted]', id="cut-short-json")
    yield pytest.param(
        _cut_secret_client,
        lambda f: '{"client_secret" :\n  "%s", "error": "invalid_client"}' % f["client_secret"][:-1],
        '{"client_secret" :\n  "[redacted]", "error": "invalid_client"}', id="cut-short-json-spaced")
    # A secret read from a file keeps its line break, or a blank at either end:
    # echoed where trimming the answer would cut that off, or trimmed by the server.
    for name, secret in [("line-break", "cs-CANARY-s3cr3t\n"), ("trailing-blank", "cs-CANARY-s3cr3t "),
                         ("leading-blank", " cs-CANARY-s3cr3t"), ("both-ends", "\tcs-CANARY-s3cr3t\r\n")]:
        make = functools.partial(_odd_secret_client, secret=secret)
        yield pytest.param(make, lambda f: f"invalid client secret: {f['client_secret']}",
                           "invalid client secret: [redacted]", id=f"client-secret-{name}-at-the-end")
        yield pytest.param(make, lambda f: f"{f['client_secret']} is not the client secret",
                           "[redacted] is not the client secret", id=f"client-secret-{name}-at-the-start")
        yield pytest.param(
            make, lambda f: json.dumps({"error_description": f"bad secret '{f['client_secret'].strip()}'"}),
            '{"error_description": "bad secret \'[redacted]\'"}', id=f"client-secret-{name}-trimmed")
    values = [(key, f"{key[:2]}-CANARY-{i}") for i, key in enumerate(
        ["client_secret", "client_assertion", "refresh_token", "code_verifier", "access_token", "id_token"])]
    yield pytest.param(
        _odd_secret_client, lambda f: "seen " + "&".join(f"{k}={v}" for k, v in values),
        "seen " + "&".join(f"{k}=[redacted]" for k, _ in values), id="every-key-form")
    yield pytest.param(
        _odd_secret_client, lambda f: json.dumps(dict(values))[:-2],
        "{" + ", ".join(f'"{k}": "[redacted]"' for k, _ in values)[:-1], id="every-key-json")
    # The same, quoted one level down: each value is masked to its end as that
    # level spells it, or to the end of the text.
    cut = CUT_SECRET[:-1]
    for outer, wrap in QUOTED_IN.items():
        for inner, spell in REQUEST_SPELLINGS.items():
            text = wrap(spell([("client_id", "svc-client"), ("client_secret", cut), ("scope", "repo")]))
            yield pytest.param(_cut_secret_client, lambda f, text=text: text, text.replace(cut, "[redacted]"),
                               id=f"cut-short-{inner}-in-a-{outer}")
            end = text.index(cut) + len(cut)
            yield pytest.param(_cut_secret_client, lambda f, text=text[:end]: text,
                               text[:end - len(cut)] + "[redacted]", id=f"cut-short-{inner}-in-a-{outer}-at-the-end")
            text = wrap(spell(values))
            masked = text
            for _, value in values:
                masked = masked.replace(value, "[redacted]")
            yield pytest.param(_odd_secret_client, lambda f, text=text: text, masked[:300],
                               id=f"every-key-{inner}-in-a-{outer}")
    # A credential that begins inside such a value and runs past where the value
    # ends (at the '&' the secret holds, encoded once) is masked whole all the same.
    yield pytest.param(
        _odd_secret_client,
        lambda f: "request=client_secret%3Dx%20" + quote(f["client_secret"], safe="") + "&error=e",
        "request=client_secret%3D[redacted]&error=e", id="credential-running-past-an-encoded-keys-value")


@pytest.mark.parametrize(("make", "echo", "preview"), list(_echo_cases()))
def test_an_echoed_credential_is_masked_in_every_form_a_server_writes_it(oauth, make, echo, preview):
    provider = make(oauth)
    oauth.extra_canaries.update({ODD_SECRET, ODD_REFRESH, ODD_ACCESS, ODD_ID, AMBIGUOUS_SECRET})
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


# ---------------------------------------------------------------------------
# Credentials the form cannot carry


@pytest.mark.parametrize(
    ("make", "name"),
    [
        pytest.param(lambda o: o.secret_client(), "client_secret", id="client-secret"),
        pytest.param(lambda o: o.refresh_client(), "refresh_token", id="refresh-token"),
        pytest.param(lambda o: o.refresh_client(secret="cs-CANARY-rt"), "client_secret",
                     id="refresh-grant-client-secret"),
    ],
)
def test_a_credential_that_utf8_cannot_encode_fails_with_an_encoder_error_holding_none_of_it(
    oauth, make, name
):
    # The encoder's own error holds the whole value it was given, and shows it in its repr.
    provider = make(oauth)
    value = "CANARY-before\ud800after-CANARY"
    oauth.secrets.values[name] = value
    oauth.extra_canaries.update({"CANARY-before", "after-CANARY"})
    with pytest.raises(UnicodeEncodeError) as encoded:
        value.encode("utf-8")

    with pytest.raises(UnicodeEncodeError) as caught:
        run(provider.get_headers())

    error, expected = caught.value, encoded.value
    assert (str(error), error.encoding, error.start, error.end, error.reason) == (
        str(expected), expected.encoding, expected.start, expected.end, expected.reason
    )
    assert (error.__cause__, error.__context__) == (None, None)
    assert oauth.server.received == []
    assert provider._access_token is None
    oauth.assert_clean(error)


# ---------------------------------------------------------------------------
# The deadline of the whole request, and the bound of its answer

LIMIT = 1024 * 1024
TOO_LARGE = f"OAuth2 token response exceeds {LIMIT} bytes"
GUARD = 10.0  # a regression fails here instead of hanging the suite


def test_a_slow_drip_answer_ends_at_the_deadline_and_the_next_caller_gets_a_token(oauth, monkeypatch):
    # Each byte comes well within the read timeout; only a deadline for the whole
    # request ends it (the answer would take 10 seconds).
    monkeypatch.setenv("TV_TIMEOUT", "0.5")
    provider = oauth.secret_client()
    answer = json.dumps({"access_token": "at-CANARY-drip", "expires_in": 3600, "pad": " " * 140})
    oauth.server.script(200, answer, drip=0.05)

    async def main():
        callers = [asyncio.create_task(provider.get_headers()) for _ in range(2)]
        done = await asyncio.wait_for(asyncio.gather(*callers, return_exceptions=True), GUARD)
        return done, provider._lock.locked()

    (first, second), locked = run(main())

    assert isinstance(first, httpx.TimeoutException)
    assert str(first) == "no complete answer within 0.5 seconds"
    assert first.request.url == oauth.server.url
    oauth.assert_clean(first)
    # The lock was released: the second caller made its own request, to the real endpoint.
    assert second["Authorization"] == f"Bearer {oauth.server.issued[0]['access_token']}"
    assert len(oauth.server.received) == 2 and not locked


@pytest.mark.parametrize(
    ("status", "body", "headers", "endless"),
    [
        pytest.param(200, b'{"access_token": "at-CANARY-endless", ' + b" " * 65536, {}, True,
                     id="endless"),
        pytest.param(400, b"e" * 65536, {}, True, id="endless-refusal"),
        pytest.param(200, b" " * LIMIT + b"{}", {}, False, id="two-bytes-over"),
        pytest.param(200, gzip.compress(b" " * (2 * LIMIT)), {"Content-Encoding": "gzip"}, False,
                     id="small-but-inflating"),
    ],
)
def test_an_answer_beyond_the_bound_fails_and_caches_nothing(oauth, status, body, headers, endless):
    provider = oauth.secret_client()
    oauth.extra_canaries.add("at-CANARY-endless")
    oauth.server.script(status, body, headers=headers, endless=endless)

    async def main():
        with pytest.raises(ValueError) as caught:
            await asyncio.wait_for(provider.get_headers(), GUARD)
        return caught.value, provider._lock.locked()

    error, locked = run(main())

    assert str(error) == TOO_LARGE
    assert (provider._access_token, provider._expires_at) == (None, 0.0)
    assert not locked
    oauth.assert_clean(error)


def test_an_answer_at_the_bound_is_read(oauth):
    provider = oauth.secret_client()
    answer = json.dumps({"access_token": "at-CANARY-large", "expires_in": 3600})
    oauth.server.script(200, answer + " " * (LIMIT - len(answer)))

    headers = run(provider.get_headers())

    assert headers["Authorization"] == "Bearer at-CANARY-large"


# Runs of characters that a credential's spellings may read in more than one way,
# which multiplies the readings to follow; the plain answer has the same length.
RUN = 6000
WITHHELD = "(withheld: too costly to mask)"


def _answer(token, error):
    return json.dumps({"access_token": token, "error": error})


# The masking runs on the loop's own thread, where wait_for could not end it.
@pytest.mark.timeout(GUARD)
@pytest.mark.parametrize(
    ("body", "preview"),
    [
        pytest.param(_answer("\\" * RUN + "Z", "\\" * RUN), WITHHELD, id="backslash-runs"),
        pytest.param(_answer("%" * RUN + "Z", "%25" * RUN), WITHHELD, id="percent-runs"),
        # Runs in the value after a key quoted one level down: followed once, and masked.
        pytest.param(_answer("at-CANARY-plain", '{"client_secret": "' + "\\" * 2 * RUN),
                     '{"access_token": "[redacted]", "error": "{\\"client_secret\\": \\"[redacted]"}',
                     id="backslash-runs-after-an-escaped-key"),
        pytest.param(_answer("at-CANARY-plain", "request=client_id%3Dc%26client_secret%3D" + "%" * 2 * RUN),
                     '{"access_token": "[redacted]", "error": "request=client_id%3Dc%26client_secret%3D[redacted]"}',
                     id="percent-runs-after-an-encoded-key"),
        pytest.param(_answer("at-CANARY-plain", "client_secret%3D" * RUN),
                     '{"access_token": "[redacted]", "error": "client_secret%3D[redacted]"}',
                     id="encoded-keys-in-a-run"),
        pytest.param(_answer("t" * 2 * RUN + "Z", "e" * 2 * RUN),
                     ('{"access_token": "[redacted]", "error": "' + "e" * 2 * RUN)[:300], id="plain"),
    ],
)
def test_an_answer_built_to_slow_the_masking_is_withheld_within_the_deadline(
    oauth, monkeypatch, body, preview
):
    monkeypatch.setenv("TV_TIMEOUT", "1")
    provider = oauth.secret_client()
    token = json.loads(body)["access_token"]
    oauth.extra_canaries.add(token)
    oauth.server.script(400, body)

    with pytest.raises(ValueError) as caught:
        run(provider.get_headers())

    assert str(caught.value) == failure_message(oauth.server.url, 400, preview)
    oauth.assert_clean(caught.value)
