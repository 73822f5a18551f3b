"""The Google service account provider: construction, caching, refresh, logging."""

from __future__ import annotations

import abc
import asyncio
import logging
import threading

import pytest
from google.oauth2 import service_account

from robotkey_support import (
    CLIENT_EMAIL,
    DRIVE_SCOPE,
    SECRET_NAME,
    CountingSecrets,
    key_json,
)
from tolvane_runtime.auth import robotkey
from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.secrets import SecretNotFoundError, SecretProviderError

LOGGER = "runtime.auth.robotkey"
BUILT = "RobotkeyAuthProvider: credentials built"
INVALIDATED = "RobotkeyAuthProvider: credentials cache invalidated"
# What every record carries, and what formatting adds to it.
_PLAIN_RECORD = set(vars(logging.LogRecord("n", logging.DEBUG, "p", 1, "m", (), None))) | {
    "message",
    "asctime",
}


def make(value=None, **kwargs):
    secrets = CountingSecrets({SECRET_NAME: key_json() if value is None else value})
    provider = robotkey.RobotkeyAuthProvider(
        secret_provider=secrets, sa_json_secret=SECRET_NAME, **kwargs
    )
    return provider, secrets


def run(coro):
    return asyncio.run(coro)


@pytest.fixture
def records(caplog):
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return lambda: [r for r in caplog.records if r.name == LOGGER]


def test_is_an_auth_provider_made_through_the_abc_metaclass():
    cls = robotkey.RobotkeyAuthProvider
    assert cls.__bases__ == (AuthProvider,)
    assert type(cls) is abc.ABCMeta
    own = {name for name, value in vars(cls).items() if callable(value)}
    assert own == {"__init__", "get_headers", "get_client_credentials", "refresh",
                   "_build_credentials"}
    provider, _ = make()
    assert run(provider.get_query_params()) == {}


def test_constructor_takes_keywords_only_and_reads_nothing(monkeypatch):
    def refuse(self, *args, **kwargs):
        raise AssertionError("the interface's constructor ran")

    monkeypatch.setattr(AuthProvider, "__init__", refuse, raising=False)
    provider, secrets = make()
    assert vars(provider) == {
        "_sp": secrets,
        "_sa_json_secret": SECRET_NAME,
        "_scopes": [DRIVE_SCOPE],
        "_credentials": None,
    }
    assert list(vars(provider)) == ["_sp", "_sa_json_secret", "_scopes", "_credentials"]
    assert secrets.reads == []
    with pytest.raises(TypeError):
        robotkey.RobotkeyAuthProvider(secrets, SECRET_NAME)  # type: ignore[misc]


@pytest.mark.parametrize("scopes", ["omitted", None, []], ids=["omitted", "None", "empty"])
def test_without_scopes_the_drive_scope_alone_is_requested(scopes):
    kwargs = {} if scopes == "omitted" else {"scopes": scopes}
    first, _ = make(**kwargs)
    second, _ = make(**kwargs)
    assert first._scopes == [DRIVE_SCOPE]
    assert first._scopes is not second._scopes
    assert run(first.get_client_credentials()).scopes == [DRIVE_SCOPE]


def test_given_scopes_are_used_without_a_copy():
    scopes = ["https://www.googleapis.com/auth/drive.readonly", "openid"]
    provider, _ = make(scopes=scopes)
    assert provider._scopes is scopes
    credentials = run(provider.get_client_credentials())
    assert credentials.scopes == scopes


def test_one_build_until_refresh_then_a_fresh_read(records):
    provider, secrets = make()

    async def scenario():
        first = await provider.get_client_credentials()
        again = await provider.get_client_credentials()
        await provider.refresh()
        assert provider._credentials is None
        secrets.values[SECRET_NAME] = key_json().replace(CLIENT_EMAIL, "rotated@x.iam.gserviceaccount.com")
        rotated = await provider.get_client_credentials()
        return first, again, rotated

    first, again, rotated = run(scenario())
    assert isinstance(first, service_account.Credentials)
    assert first is again
    assert rotated is not first
    assert len(secrets.reads) == 2
    # The object handed out before refresh() is left as it was.
    assert first.service_account_email == CLIENT_EMAIL
    assert rotated.service_account_email == "rotated@x.iam.gserviceaccount.com"
    assert [r.getMessage() for r in records()] == [BUILT, INVALIDATED, BUILT]


def test_build_and_refresh_records(records):
    provider, _ = make(scopes=["openid"])
    run(provider.refresh())
    run(provider.get_client_credentials())
    invalidated, built = records()
    assert (invalidated.levelno, invalidated.getMessage()) == (logging.DEBUG, INVALIDATED)
    assert set(vars(invalidated)) <= _PLAIN_RECORD
    assert (built.levelno, built.getMessage()) == (logging.DEBUG, BUILT)
    assert built.scopes is provider._scopes
    assert set(vars(built)) - _PLAIN_RECORD == {"scopes"}


@pytest.mark.parametrize(
    "error",
    [SecretNotFoundError(SECRET_NAME), SecretProviderError("vault unreachable"), RuntimeError("boom")],
    ids=lambda e: type(e).__name__,
)
def test_a_failed_read_passes_unchanged_and_caches_nothing(records, error):
    provider, secrets = make(error)
    with pytest.raises(type(error)) as raised:
        run(provider.get_client_credentials())
    assert raised.value is error
    assert provider._credentials is None
    assert records() == []

    secrets.values[SECRET_NAME] = key_json()
    assert run(provider.get_client_credentials()) is provider._credentials
    assert len(secrets.reads) == 2


def test_concurrent_first_calls_share_one_read_on_the_loop_thread():
    provider, secrets = make()

    async def scenario():
        return await asyncio.gather(*(provider.get_client_credentials() for _ in range(8)))

    results = run(scenario())
    assert all(c is results[0] for c in results)
    assert secrets.reads == [(SECRET_NAME, threading.get_ident())]


@pytest.mark.parametrize("method", ["get_client_credentials", "get_headers", "refresh"])
def test_operations_finish_without_suspending(method):
    provider, _ = make()
    coro = getattr(provider, method)()
    with pytest.raises(StopIteration):
        coro.send(None)


def test_headers_are_a_new_empty_map_and_never_read_the_secret():
    provider, secrets = make(SecretNotFoundError(SECRET_NAME))
    first = run(provider.get_headers())
    first["Authorization"] = "x"
    assert run(provider.get_headers()) == {}
    assert secrets.reads == []
