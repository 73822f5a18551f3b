"""Every place where the library parses a secret, or an answer that may hold one, and passes
the parser's error on (raised or as a cause): the error reads as the parser's own does, and
neither it nor anything in its chain holds the parsed text.

Error reporters record more than str() and repr(): vars(), args and the parser's fields
(`doc` of a JSON decode error, `object` of a codec error) too."""

from __future__ import annotations

import asyncio
import copy
import json
import pickle
import traceback
from collections.abc import Iterator
from types import SimpleNamespace

import pytest
from authz_server import discovery_at, mcp_config, no_proxy  # noqa: F401
from errorchain import exception_chain

from tolvane_runtime import ledgerhold
from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider
from tolvane_runtime.auth.robotkey import RobotkeyAuthProvider
from tolvane_runtime.mcp_client import dcr
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow, AuthorizationSession, PkcePair
from tolvane_runtime.mcp_client.storage import ClientRegistration
from tolvane_runtime.secrets import aws
from tolvane_runtime.secrets.base import SecretNotFoundError, SecretProvider

CANARY = "sEcReT-CANARY-7f3a"
REDIRECT = "http://127.0.0.1:50001/callback"

# Each is a document the parser refuses, with the canary before the fault and after it.
ONE_LINE = '{"private_key": "%s-1", "client_secret": "%s-2" oops "%s-3"}' % ((CANARY,) * 3)
SEVERAL_LINES = '{\n  "access_token": "%s-1",\n  "refresh_token": "%s-2",\n  oops "%s-3"\n}' % (
    (CANARY,) * 3)
TRUNCATED = '{"access_token": "%s-1", "refresh_token": "%s-2' % ((CANARY,) * 2)
NOT_UTF8 = b'{"access_token": "%s-1", "issuer": "M\xfcnchen", "refresh_token": "%s-2"}' % (
    (CANARY.encode(),) * 2)


class Secrets(SecretProvider):
    def __init__(self, values: dict[str, str]) -> None:
        self.values = values

    def get_secret(self, key: str) -> str:
        if key not in self.values:
            raise SecretNotFoundError(key)
        return self.values[key]


@pytest.fixture
def world(http_server, secretsmanager, tmp_path):
    """The peers a site talks to: a canned loopback server for the HTTP answers, moto's
    server for the AWS bundle, a folder for the key file."""
    return SimpleNamespace(http=http_server, aws=secretsmanager, folder=tmp_path)


# --- the sites: each parses `text` and returns what it raised --------------------


def service_account_shape(world, text):
    with pytest.raises(ValueError) as raised:
        ledgerhold._validate_google_sa_json(text)
    return raised.value


def _google_credentials(value):
    provider = RobotkeyAuthProvider(secret_provider=Secrets({"sa": value}), sa_json_secret="sa")
    with pytest.raises(ValueError) as raised:
        asyncio.run(provider.get_client_credentials())
    return raised.value


def google_key_json(world, text):
    return _google_credentials(text)


def google_key_file(world, text):
    path = world.folder / "key.json"
    if isinstance(text, bytes):
        path.write_bytes(text)
    else:
        path.write_text(text, encoding="utf-8")
    return _google_credentials(str(path))


def aws_bundle(world, text):
    world.aws.put_bundle("connectors/epic", text)
    with pytest.raises(ValueError) as raised:
        aws.AwsSecretsManagerProvider("connectors/epic")
    return raised.value


def _answering(world, path, status, text):
    world.http.app.respond(path, status, text, method="POST",
                           headers=[("Content-Type", "application/json")])
    return world.http.base_url


def oauth2_token_answer(world, text):
    base = _answering(world, "/token", 200, text)
    provider = OAuth2AuthProvider(
        secret_provider=Secrets({"url": f"{base}/token", "id": "svc", "secret": "cs"}),
        grant_method="client_secret_post", token_url_secret="url", client_id_secret="id",
        client_secret_secret="secret")
    with pytest.raises(ValueError) as raised:
        asyncio.run(provider.get_headers())
    return raised.value


def code_exchange_answer(world, text):
    base = _answering(world, "/token", 200, text)
    flow = AuthorizationCodeFlow(
        mcp_config("https://mcp.example/mcp"), discovery=discovery_at(base),
        registration=ClientRegistration(issuer=base, client_id="the-client", client_secret=None,
                                        redirect_uris=(REDIRECT,)))
    session = AuthorizationSession(state="st", pkce=PkcePair("v" * 64, "c" * 43),
                                   redirect_uri=REDIRECT, resource="https://mcp.example/mcp")
    with pytest.raises(ValueError) as raised:
        asyncio.run(flow.exchange_code("the-code", session=session))
    return raised.value


def registration_answer(world, text):
    base = _answering(world, "/register", 201, text)
    with pytest.raises(ValueError) as raised:
        asyncio.run(dcr.register_dynamic_client(
            mcp_config("https://mcp.example/mcp"), discovery_at(base), redirect_uris=[REDIRECT]))
    return raised.value


# The sites that wrap the parser's error raise a ValueError of their own with it as cause.
WRAPPED = {service_account_shape, google_key_json, google_key_file}


def _cases():
    str_sites = [service_account_shape, google_key_json, google_key_file, aws_bundle,
                 oauth2_token_answer, code_exchange_answer, registration_answer]
    byte_sites = [google_key_file, oauth2_token_answer, code_exchange_answer, registration_answer]
    texts = [("one-line", ONE_LINE), ("several-lines", SEVERAL_LINES), ("truncated", TRUNCATED)]
    for site in str_sites:
        for name, text in texts:
            yield pytest.param(site, text, id=f"{site.__name__}-{name}")
    for site in byte_sites:
        yield pytest.param(site, NOT_UTF8, id=f"{site.__name__}-not-utf8")


def _shown(e: BaseException) -> Iterator[object]:
    yield str(e)
    yield repr(e)
    yield "".join(traceback.format_exception(e))
    yield repr(vars(e))
    yield repr(e.args)
    for field in ("doc", "msg", "object"):
        yield getattr(e, field, "")


def _holds_canary(value: object) -> bool:
    if isinstance(value, bytes):
        return CANARY.encode() in value
    return CANARY in str(value)


def _readings(e: BaseException) -> tuple:
    """What a caller reads off a parser's error."""
    if isinstance(e, UnicodeDecodeError):
        return type(e), str(e), e.args[0], e.reason, e.start, e.end
    return type(e), str(e), e.msg, e.pos, e.lineno, e.colno


@pytest.mark.parametrize(("site", "text"), list(_cases()))
def test_a_parsers_error_reads_as_its_own_and_holds_no_secret(world, site, text):
    with pytest.raises(ValueError) as parsers:
        json.loads(text)
    expected = parsers.value
    assert _holds_canary(expected.doc if isinstance(expected, json.JSONDecodeError) else expected.object)

    raised = site(world, text)

    found = raised.__cause__ if site in WRAPPED else raised
    assert _readings(found) == _readings(expected)
    # Copying and pickling go through the class's constructor and must read the same.
    for again in (copy.copy(found), pickle.loads(pickle.dumps(found))):
        assert _readings(again) == _readings(expected)
    # Only where the original was: nothing before it in the chain.
    assert (found.__cause__, found.__context__) == (None, None)
    if site in WRAPPED:
        assert raised.__context__ is found
    assert [v for e in exception_chain(raised) for v in _shown(e) if _holds_canary(v)] == []
