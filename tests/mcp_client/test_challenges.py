"""WWW-Authenticate challenges."""

from __future__ import annotations

import dataclasses
import random
import re

import httpx
import pytest

from tolvane_runtime.mcp_client import challenges, discovery
from tolvane_runtime.mcp_client.challenges import WwwAuthenticateChallenge, parse_www_authenticate

PRM = "https://resource.example.com/.well-known/oauth-protected-resource"
FIELDS = ("scheme", "error", "error_description", "resource_metadata", "scope")


@pytest.mark.parametrize(("header", "expected"), [
    # RFC 6750 section 3
    ('Bearer realm="example"', ("Bearer", None, None, None, None)),
    ('Bearer realm="example",\r\n error="invalid_token",\r\n error_description="The access token expired"',
     ("Bearer", "invalid_token", "The access token expired", None, None)),
    # RFC 6750 section 3.1, with the scope the resource asks for
    ('Bearer realm="example", error="insufficient_scope", scope="files:read files:write"',
     ("Bearer", "insufficient_scope", None, None, "files:read files:write")),
    # RFC 7235 section 4.1: two challenges in one value; escapes are not interpreted
    ('Newauth realm="apps", type=1, title="Login to \\"apps\\"", Basic realm="simple"',
     ("Newauth", None, None, None, None)),
    ('Bearer error_description="say \\"hi\\"", error="invalid_token"',
     ("Bearer", "invalid_token", "say \\", None, None)),
    # RFC 9728 section 5.1
    (f'Bearer resource_metadata="{PRM}"', ("Bearer", None, None, PRM, None)),
    (f'Bearer error="invalid_token", resource_metadata="{PRM}", scope="mcp"',
     ("Bearer", "invalid_token", None, PRM, "mcp")),
    # Names in any case, blanks around "=", values verbatim.
    ('Bearer ERROR = "INVALID_TOKEN", Scope\t=\t"A  b"', ("Bearer", "INVALID_TOKEN", None, None, "A  b")),
    # Unquoted or empty values are not recognised.
    ("Bearer error=invalid_token, scope=x", ("Bearer", None, None, None, None)),
    ('Bearer error="", scope=""', ("Bearer", None, None, None, None)),
    # A name that merely ends in error or scope matches, and the leftmost match anywhere wins.
    ('Bearer my_error="first", error="second", subscope="s1"', ("Bearer", "first", None, None, "s1")),
    ('Basic realm="x", Bearer error="insufficient_scope"', ("Basic", "insufficient_scope", None, None, None)),
    # Only U+0020 separates the scheme.
    ('Bearer\terror="invalid_token" x', ('Bearer\terror="invalid_token"', "invalid_token", None, None, None)),
    ("Bearer", ("Bearer", None, None, None, None)),
    # Any text, NUL and lone surrogates included, is read whole.
    ('\x00Bearer error="a\x00b" error_description="\ud800\udfff\udc00"',
     ("\x00Bearer", "a\x00b", "\ud800\udfff\udc00", None, None)),
    # Beyond ASCII the patterns still ignore case as the interpreter's re does.
    ('Bearer \u017fcope="long s" error="\u00e9"', ("Bearer", "\u00e9", None, None, "long s")),
])
def test_parse(header, expected):
    challenge = parse_www_authenticate(f" \r\n{header}\n\t ")
    assert tuple(getattr(challenge, f) for f in FIELDS) == expected
    assert challenge.raw == header


@pytest.mark.parametrize("header", [None, "", "   ", " \r\n\t ", "\u2003\u3000"])
def test_nothing_to_parse(header):
    assert parse_www_authenticate(header) is None


@pytest.mark.parametrize(("error", "invalid", "insufficient", "unauthorized"), [
    (None, False, False, True),
    ("", False, False, False),
    ("invalid_token", True, False, True),
    ("Invalid_Token", True, False, True),
    ("insufficient_scope", False, True, False),
    ("INSUFFICIENT_SCOPE", False, True, False),
    ("invalid_request", False, False, False),
])
def test_properties(error, invalid, insufficient, unauthorized):
    c = WwwAuthenticateChallenge("Bearer", error, None, None, None, "Bearer")
    assert (c.is_invalid_token, c.is_insufficient_scope, c.treat_as_unauthorized) == (
        invalid, insufficient, unauthorized)


def test_record_is_a_frozen_value_dataclass():
    fields = dict(scheme="Bearer", error="invalid_token", error_description=None,
                  resource_metadata=PRM, scope=None, raw="r")
    parsed = parse_www_authenticate(f'Bearer error="invalid_token" resource_metadata="{PRM}"')
    built = WwwAuthenticateChallenge(**{**fields, "raw": parsed.raw})
    assert type(parsed) is WwwAuthenticateChallenge and parsed == built and hash(parsed) == hash(built)
    assert dataclasses.is_dataclass(parsed) and WwwAuthenticateChallenge.__mro__[1:] == (object,)
    assert [f.name for f in dataclasses.fields(parsed)] == list(fields)
    assert WwwAuthenticateChallenge(*fields.values()) == WwwAuthenticateChallenge(**fields)
    with pytest.raises(dataclasses.FrozenInstanceError):
        parsed.error = None  # type: ignore[misc]
    with pytest.raises(TypeError):
        WwwAuthenticateChallenge("Bearer")  # type: ignore[call-arg]


def test_patterns_are_the_interpreters():
    for pattern, name in ((challenges._ERROR_RE, "error"), (challenges._SCOPE_RE, "scope")):
        assert isinstance(pattern, re.Pattern)
        assert pattern.pattern == name + r'\s*=\s*"([^"]+)"'
        assert pattern.flags & re.IGNORECASE


def test_names_are_looked_up_in_the_module_at_call_time(monkeypatch):
    seen = []

    def fake(raw):
        seen.append(raw)
        return "https://patched"

    monkeypatch.setattr(challenges, "parse_resource_metadata_url", fake)
    monkeypatch.setattr(challenges, "_ERROR_RE", re.compile(r'code="([^"]+)"'))
    built = []
    monkeypatch.setattr(challenges, "WwwAuthenticateChallenge", lambda **kw: built.append(kw) or kw)
    result = parse_www_authenticate(' Bearer code="c" error="e" ')
    assert seen == ['Bearer code="c" error="e"']
    assert result == built[0] == dict(scheme="Bearer", error="c", error_description=None,
                                      resource_metadata="https://patched", scope=None,
                                      raw='Bearer code="c" error="e"')


def test_resource_metadata_errors_pass_unchanged(monkeypatch):
    class HostError(Exception):
        pass

    def broken(raw):
        raise HostError(raw)

    monkeypatch.setattr(challenges, "parse_resource_metadata_url", broken)
    with pytest.raises(HostError, match="^Bearer$"):
        parse_www_authenticate("Bearer ")


def test_real_401_with_two_challenge_lines(http_server):
    http_server.app.respond("/mcp", 401, "", headers=[
        ("WWW-Authenticate", 'Bearer realm="mcp", error="invalid_token", error_description="expired"'),
        ("WWW-Authenticate", f'Bearer resource_metadata="{http_server.url("/prm")}", scope="mcp:tools"'),
    ])
    response = httpx.get(http_server.url("/mcp"))
    assert response.status_code == 401
    challenge = parse_www_authenticate(response.headers["www-authenticate"])
    assert challenge.raw.count("Bearer") == 2
    assert (challenge.scheme, challenge.error, challenge.error_description) == ("Bearer", "invalid_token", "expired")
    assert (challenge.resource_metadata, challenge.scope) == (http_server.url("/prm"), "mcp:tools")
    assert challenge.treat_as_unauthorized


_ERROR = re.compile(r'error\s*=\s*"([^"]+)"', re.IGNORECASE)
_SCOPE = re.compile(r'scope\s*=\s*"([^"]+)"', re.IGNORECASE)
_DESCRIPTION = re.compile(r'error_description\s*=\s*"([^"]+)"', re.IGNORECASE)
_PIECES = ["Bearer", "Basic", " ", "  ", "\t", "\r\n", ",", "=", " = ", '"', '="', '"x"', "error",
           "ERROR", "ErRoR", "error_description", "Error_Description", "scope", "SCOPE", "sCoPe",
           "resource_metadata", "https://r/m", "invalid_token", "insufficient_scope", "\x00",
           "\ud800", "\udfff", "\u00e9", "\u017f", "\u212a", "\u0130", "\\", "_", "realm", "x"]


def _reference(header):
    if not header or not header.strip():
        return None
    raw = header.strip()
    found = [(p.search(raw) or None) for p in (_ERROR, _DESCRIPTION, _SCOPE)]
    error, description, scope = (m.group(1) if m else None for m in found)
    return (raw.split(" ", 1)[0], error, description, discovery.parse_resource_metadata_url(raw), scope)


def _parameter(rng):
    name = rng.choice(["error", "ERROR", "scope", "Scope", "error_description", "resource_metadata",
                       "my_error", "\u017fcope", "realm"])
    blank = lambda: rng.choice(["", " ", "\t", "\u3000"])  # noqa: E731
    value = "".join(rng.choices([p for p in _PIECES if '"' not in p], k=rng.randint(0, 3)))
    return f'{name}{blank()}={blank()}"{value}"'


def test_random_headers_never_fail_and_read_as_the_patterns_say():
    rng = random.Random(20240611)
    for _ in range(3000):
        pieces = rng.choices(_PIECES, k=rng.randint(0, 8))
        pieces += [_parameter(rng) for _ in range(rng.randint(0, 3))]
        if rng.random() < 0.2:
            pieces.append("".join(chr(rng.randint(0, 0x10FFFF)) for _ in range(rng.randint(1, 4))))
        rng.shuffle(pieces)
        header = "".join(pieces)
        challenge = parse_www_authenticate(header)
        expected = _reference(header)
        if expected is None:
            assert challenge is None, repr(header)
        else:
            assert tuple(getattr(challenge, f) for f in FIELDS) == expected, repr(header)
            challenge.treat_as_unauthorized
            hash(challenge)
