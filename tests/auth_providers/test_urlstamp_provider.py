"""The API-key-in-query provider: one read per refresh, a fresh map per call."""

from __future__ import annotations

import abc
import asyncio
import logging

import pytest

from tolvane_runtime.auth import urlstamp
from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.secrets import SecretNotFoundError, SecretProvider, SecretProviderError

LOGGER = "runtime.auth.urlstamp"
RESOLVING = "UrlstampAuthProvider: resolving secret"
SECRET_NAME = "vendor_api_key"
KEY = "k3y-Zq9xW2vT8pL4"


class Timeline(logging.Handler):
    """One list of what happened, in order: the provider's records and the reads."""

    def __init__(self) -> None:
        super().__init__(logging.DEBUG)
        self.events: list[tuple] = []
        self.records: list[logging.LogRecord] = []

    def emit(self, record):
        self.records.append(record)
        self.events.append(("log", record.levelno, record.getMessage(), getattr(record, "param", None)))


class Secrets(SecretProvider):
    def __init__(self, timeline: Timeline, value) -> None:
        self.timeline = timeline
        self.value = value

    def get_secret(self, key):
        self.timeline.events.append(("read", key))
        if isinstance(self.value, BaseException):
            raise self.value
        return self.value


@pytest.fixture
def timeline():
    handler = Timeline()
    logger = logging.getLogger(LOGGER)
    level = logger.level
    logger.addHandler(handler)
    logger.setLevel(logging.DEBUG)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(level)


def make(timeline, value=KEY, name="api_key"):
    secrets = Secrets(timeline, value)
    provider = urlstamp.UrlstampAuthProvider(secret_provider=secrets, secret_key=SECRET_NAME, name=name)
    return provider, secrets


LOGGED = ("log", logging.DEBUG, RESOLVING, "api_key")
READ = ("read", SECRET_NAME)


def test_is_an_auth_provider_made_through_the_abc_metaclass(monkeypatch):
    def refuse(self, *args, **kwargs):
        raise AssertionError("the interface's constructor ran")

    monkeypatch.setattr(AuthProvider, "__init__", refuse, raising=False)
    cls = urlstamp.UrlstampAuthProvider
    assert cls.__bases__ == (AuthProvider,)
    assert type(cls) is abc.ABCMeta
    assert {n for n, v in vars(cls).items() if callable(v)} == {
        "__init__", "get_headers", "get_query_params", "refresh"}
    secrets = Secrets(Timeline(), KEY)
    provider = cls(secret_provider=secrets, secret_key=SECRET_NAME, name="api_key")
    assert list(vars(provider).items()) == [
        ("_secret_provider", secrets), ("_secret_key", SECRET_NAME), ("_name", "api_key"), ("_cached", None)]
    assert asyncio.run(provider.get_client_credentials()) is None
    with pytest.raises(TypeError):
        cls(secrets, SECRET_NAME, "api_key")  # type: ignore[misc]


def test_first_call_logs_then_reads_later_calls_copy_the_cache(timeline):
    provider, _ = make(timeline)

    async def scenario():
        return [await provider.get_query_params() for _ in range(3)]

    first, second, third = asyncio.run(scenario())
    assert timeline.events == [LOGGED, READ]
    assert first == second == {"api_key": KEY}
    assert first is not second
    first["api_key"] = "tampered"
    first["extra"] = "1"
    assert third == {"api_key": KEY}
    assert provider._cached == {"api_key": KEY}
    # The record names the parameter, never the secret or its value.
    (record,) = timeline.records
    shown = logging.Formatter().format(record) + repr(vars(record))
    assert KEY not in shown and SECRET_NAME not in shown


def test_refresh_drops_the_key_and_the_next_call_reads_again(timeline):
    provider, secrets = make(timeline)

    async def scenario():
        before = await provider.get_query_params()
        await provider.refresh()
        after_refresh = list(timeline.events)
        secrets.value = "rotated-key"
        return before, after_refresh, await provider.get_query_params()

    before, after_refresh, after = asyncio.run(scenario())
    assert after_refresh == [LOGGED, READ]  # refresh() itself logs nothing
    assert timeline.events == [LOGGED, READ, LOGGED, READ]
    assert (before, after) == ({"api_key": KEY}, {"api_key": "rotated-key"})


@pytest.mark.parametrize(
    "error",
    [SecretNotFoundError(SECRET_NAME), SecretProviderError("vault unreachable"), OSError("socket")],
    ids=lambda e: type(e).__name__,
)
def test_a_failed_read_propagates_and_the_next_call_tries_again(timeline, error):
    provider, secrets = make(timeline, error)
    with pytest.raises(type(error)) as raised:
        asyncio.run(provider.get_query_params())
    assert raised.value is error
    assert provider._cached is None
    assert timeline.events == [LOGGED, READ]

    secrets.value = KEY
    assert asyncio.run(provider.get_query_params()) == {"api_key": KEY}
    assert timeline.events == [LOGGED, READ, LOGGED, READ]


@pytest.mark.parametrize(
    ("name", "key"),
    [
        ("Api_KEY", KEY),
        ("api_key", "  padded key\n"),
        ("x-goog-api-key", "kéy/with?&=chars"),
        ("key", "nul\x00and\ud800surrogate"),
    ],
    ids=["name case", "whitespace", "characters to encode", "NUL and surrogate"],
)
def test_name_and_key_are_used_exactly_as_given(timeline, name, key):
    provider, _ = make(timeline, key, name=name)
    params = asyncio.run(provider.get_query_params())
    assert list(params) == [name]
    assert params[name] is key


def test_headers_are_a_new_empty_map_and_never_read_the_secret(timeline):
    provider, _ = make(timeline, SecretNotFoundError(SECRET_NAME))
    first = asyncio.run(provider.get_headers())
    first["X-Api-Key"] = "x"
    assert asyncio.run(provider.get_headers()) == {}
    assert timeline.events == []


def test_concurrent_first_calls_share_one_read(timeline):
    provider, _ = make(timeline)

    async def scenario():
        return await asyncio.gather(*(provider.get_query_params() for _ in range(10)))

    results = asyncio.run(scenario())
    assert timeline.events == [LOGGED, READ]
    assert all(r == {"api_key": KEY} for r in results)
    assert len({id(r) for r in results}) == 10


@pytest.mark.parametrize("method", ["get_query_params", "get_headers", "refresh"])
def test_operations_finish_without_suspending(timeline, method):
    provider, _ = make(timeline)
    with pytest.raises(StopIteration):
        getattr(provider, method)().send(None)
