"""What the Google provider makes of its secret's value, and what its errors may show."""

from __future__ import annotations

import asyncio
import base64
import json
import logging
import os
import traceback

import pytest
from errorchain import exception_chain
from google.auth import exceptions as google_exceptions
from google.oauth2 import service_account

from robotkey_support import (
    CLIENT_EMAIL,
    SECRET_NAME,
    CountingSecrets,
    key_info,
    key_json,
    pem_body_lines,
    private_pem,
)
from tolvane_runtime.auth import robotkey

INVALID_JSON = f"Google service account JSON (secret '{SECRET_NAME}') is invalid or missing required fields: "
NOT_FOUND = (
    "Google service account file not found. The secret 'gdrive_sa_json' must be either a valid "
    "service account JSON string or a path to an existing key file."
)
FAILED_LOAD = "Failed to load Google service account credentials from file "
LOAD_HINT = ". Ensure the file contains a valid service account key in JSON format."


def make(value):
    secrets = CountingSecrets({SECRET_NAME: value})
    provider = robotkey.RobotkeyAuthProvider(secret_provider=secrets, sa_json_secret=SECRET_NAME)
    return provider, secrets


def build(value):
    provider, _ = make(value)
    return asyncio.run(provider.get_client_credentials())


def build_error(value, expected=ValueError):
    provider, secrets = make(value)
    with pytest.raises(expected) as raised:
        asyncio.run(provider.get_client_credentials())
    assert provider._credentials is None
    assert len(secrets.reads) == 1
    return raised.value


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def write_key(path):
    path.write_text(key_json(), encoding="utf-8")
    return path


# --- key JSON ------------------------------------------------------------------


def test_key_json_with_surrounding_whitespace_is_parsed():
    credentials = build("\n\t  " + key_json() + "  \r\n")
    assert isinstance(credentials, service_account.Credentials)
    assert credentials.service_account_email == CLIENT_EMAIL


@pytest.mark.parametrize(
    "value",
    ["12345", '"-----BEGIN PRIVATE KEY-----"', "[1, 2]", "null", " 3.5 ", "true"],
    ids=["digits", "string", "array", "null", "number", "literal"],
)
def test_json_that_is_no_key_object_goes_to_google_auth_never_to_the_disk(cwd, value):
    # Even where a key file of that very name exists.
    write_key(cwd / value.strip())
    error = build_error(value)
    assert str(error) == INVALID_JSON + str(error.__cause__)
    assert isinstance(error.__cause__, Exception)
    assert not isinstance(error.__cause__, OSError)


MASKED_KEY = "[redacted] could not be converted to bytes"


@pytest.mark.parametrize(
    ("info_change", "detail"),
    [
        pytest.param(lambda info: info.pop("client_email"), None, id="no client_email"),
        pytest.param(lambda info: info.pop("private_key"), None, id="no private key"),
        pytest.param(lambda info: info.update(private_key="not a key"), None, id="bad private key"),
        # google-auth quotes such a key whole; the quote is masked.
        pytest.param(lambda info: info.update(private_key=info["private_key"].splitlines()), MASKED_KEY,
                     id="private key as a list"),
        pytest.param(lambda info: info.update(private_key={"pem": info["private_key"]}), MASKED_KEY,
                     id="private key as an object"),
    ],
)
def test_key_json_that_google_auth_refuses(info_change, detail):
    info = key_info()
    info_change(info)
    error = build_error(json.dumps(info))
    assert str(error).startswith(INVALID_JSON)
    assert str(error) == INVALID_JSON + str(error.__cause__)
    assert isinstance(error.__cause__, ValueError)
    # A new error of google-auth's class, chained to nothing.
    assert error.__cause__.__cause__ is None and error.__cause__.__context__ is None
    if detail is not None:
        assert str(error) == INVALID_JSON + detail
        assert type(error.__cause__) is google_exceptions.InvalidValue


# A backslash may be read as itself or begin an escape, which multiplies the readings
# of a run to follow; the plain key has the same length (32 kB of key JSON).
RUN = 16_000


@pytest.mark.timeout(10)  # the masking runs on the event loop's own thread
@pytest.mark.parametrize(
    ("private_key", "detail"),
    [
        pytest.param(["\\" * (RUN // 2) + "Z"], "InvalidValue", id="backslash-run"),
        pytest.param(["k" * RUN + "Z"], MASKED_KEY, id="plain"),
    ],
)
def test_a_quote_built_to_slow_the_masking_is_shown_as_the_class_name(private_key, detail):
    error = build_error(json.dumps({**key_info(), "private_key": private_key}))
    assert str(error) == INVALID_JSON + detail
    assert error.__cause__.args == (detail,)


@pytest.mark.parametrize(
    "refusal",
    [
        # google-auth's pure-Python signer, where cryptography is absent,
        # refuses a key with bytes of the decoded key in its arguments.
        pytest.param(lambda pem: google_exceptions.InvalidValue("Unused bytes", pem.encode()[40:400]),
                     id="bytes of the key"),
        pytest.param(lambda pem: google_exceptions.MalformedError(f"bad key near {pem[30:200]!r}"),
                     id="a piece of the key"),
    ],
)
def test_where_masking_is_unsure_the_detail_is_the_type_name(monkeypatch, refusal):
    def refuse(info, **kwargs):
        raise refusal(info["private_key"])

    monkeypatch.setattr(service_account.Credentials, "from_service_account_info", refuse)
    error = build_error(key_json())
    name = type(refusal(private_pem())).__name__
    assert str(error) == INVALID_JSON + name
    assert type(error.__cause__).__name__ == name and error.__cause__.args == (name,)
    assert error.__cause__.__cause__ is None and error.__cause__.__context__ is None


def test_broken_key_json_is_never_a_path(cwd):
    value = '  {"type": "service_account", "client_email": '
    write_key(cwd / value.strip())
    error = build_error(value)
    assert isinstance(error.__cause__, json.JSONDecodeError)
    assert str(error) == INVALID_JSON + str(error.__cause__)
    assert str(error).endswith("line 1 column 47 (char 46)")


def test_a_secret_of_none_is_the_parsers_type_error():
    error = build_error(None, TypeError)
    assert "NoneType" in str(error)


# --- key file ------------------------------------------------------------------


def test_a_path_with_surrounding_whitespace_names_the_key_file(tmp_path):
    path = write_key(tmp_path / "sa key.json")
    credentials = build(f"  {path}\n")
    assert credentials.service_account_email == CLIENT_EMAIL


@pytest.mark.parametrize(
    "value",
    [
        pytest.param("/nonexistent/dir/sa.json", id="missing file"),
        pytest.param("", id="empty"),
        pytest.param("x" * 300, id="name longer than the file system allows"),
        pytest.param("a/" * 3000, id="path longer than the file system allows"),
        pytest.param("key\x00material", id="NUL"),
        pytest.param("\ud800key", id="lone surrogate"),
    ],
)
def test_a_value_that_names_nothing_on_disk_is_not_quoted(cwd, value):
    (cwd / "a").write_text("a file, so that a/... runs through it")
    error = build_error(value)
    assert str(error) == NOT_FOUND
    assert error.__cause__ is None
    assert error.__suppress_context__ is True


@pytest.mark.parametrize(
    ("arrange", "cause_type"),
    [
        pytest.param(lambda d: d, IsADirectoryError, id="directory"),
        pytest.param(lambda d: _write(d / "k.json", "not json"), ValueError, id="not JSON"),
        pytest.param(lambda d: _write(d / "k.json", '{"type": "service_account"}'), ValueError,
                     id="missing fields"),
        pytest.param(lambda d: _write(d / "k.json", b"\x82\xff"), UnicodeDecodeError,
                     id="not UTF-8"),
        pytest.param(lambda d: _write(d / "k.json", json.dumps({**key_info(), "private_key": pem_body_lines()})),
                     google_exceptions.InvalidValue, id="private key as a list"),
    ],
)
def test_a_path_that_exists_is_shown_with_the_reason(tmp_path, arrange, cause_type):
    path = arrange(tmp_path)
    error = build_error(f" {path} ")
    assert isinstance(error.__cause__, cause_type)
    assert str(error) == f"{FAILED_LOAD}{str(path)!r}: {error.__cause__}{LOAD_HINT}"
    shown = "".join(f"{e}{e!r}" for e in exception_chain(error))
    assert [line for line in pem_body_lines() if line in shown] == []


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads any file")
def test_an_unreadable_key_file_is_shown_with_the_reason(tmp_path):
    path = write_key(tmp_path / "sa.json")
    path.chmod(0)
    error = build_error(str(path))
    assert isinstance(error.__cause__, PermissionError)
    assert str(error).startswith(f"{FAILED_LOAD}{str(path)!r}: ")


def _write(path, content):
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        path.write_text(content)
    return path


# --- no key material in errors or records --------------------------------------


def _canaries():
    pem = private_pem()
    blob = base64.b64encode(os.urandom(6000)).decode()
    pem_as_json_text = json.dumps(pem)
    no_email = dict(key_info())
    no_email.pop("client_email")
    return [
        pytest.param(pem, pem_body_lines(), id="PEM"),
        pytest.param(f"  {pem}  ", pem_body_lines(), id="PEM with whitespace"),
        pytest.param(pem.replace("\n", "\\n"), pem_body_lines(), id="PEM, escaped newlines"),
        pytest.param(pem_as_json_text, pem_body_lines(), id="PEM as a JSON string"),
        pytest.param(json.dumps(no_email), pem_body_lines(), id="key JSON without client_email"),
        pytest.param(key_json()[:-40], pem_body_lines(), id="truncated key JSON"),
        pytest.param(blob, [blob[100:160], blob[-60:]], id="long blob"),
        pytest.param(blob[:200], [blob[:200]], id="short blob"),
        pytest.param(pem.replace("-----\n", "-----\n\x00", 1), pem_body_lines(), id="PEM with NUL"),
        pytest.param("sk_live_\x00" + blob[:48], [blob[:48]], id="API key with NUL"),
        pytest.param("\udc80" + blob[:300], [blob[:300]], id="lone surrogate and blob"),
        pytest.param(json.dumps({**key_info(), "private_key": pem.splitlines()}), pem_body_lines(),
                     id="key JSON, private key as a list"),
        pytest.param(json.dumps({**key_info(), "private_key": {"pem": pem, "id": ["k", pem]}}), pem_body_lines(),
                     id="key JSON, private key as an object"),
    ]


@pytest.mark.parametrize(("value", "marks"), _canaries())
def test_no_key_material_in_tracebacks_or_records(caplog, value, marks):
    assert all(mark in value for mark in marks)
    caplog.set_level(logging.DEBUG)
    error = build_error(value)
    # As a host would report it.
    logging.getLogger("tolvane.tests.host").error("build failed", exc_info=error)

    shown = "".join(traceback.format_exception(error))
    shown += "".join(logging.Formatter().format(r) + repr(vars(r)) for r in caplog.records)
    leaked = [mark for mark in marks if mark in shown]
    assert leaked == []


@pytest.mark.parametrize(("value", "marks"), _canaries())
def test_no_key_material_in_any_error_of_the_chain(value, marks):
    # Also what a traceback leaves out: a reporter or a handler may still read
    # a suppressed context, and repr() shows what str() does not.
    error = build_error(value)
    shown = "".join(f"{e}{e!r}" for e in exception_chain(error))
    leaked = [mark for mark in marks if mark in shown]
    assert leaked == []
