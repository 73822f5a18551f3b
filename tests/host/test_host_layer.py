"""The stand-ins for the host package's interfaces behave as the library relies on."""

from __future__ import annotations

import asyncio
import itertools
import threading

import pytest

from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.base_connector import BaseConnector
from tolvane_runtime.identity import resolve_config_name
from tolvane_runtime.secrets import (
    OverlaySecretProvider,
    SecretNotFoundError,
    SecretProvider,
    SecretProviderError,
    tenant_scoped_secret_key,
)
from tolvane_runtime.secrets import base as secrets_base


def test_secret_errors_are_unrelated():
    assert not issubclass(SecretNotFoundError, SecretProviderError)
    assert not issubclass(SecretProviderError, SecretNotFoundError)
    assert secrets_base.SecretProvider is SecretProvider
    assert str(SecretNotFoundError("k")) == "k"


def test_scoped_key_is_injective_even_with_separators_in_ids():
    parts = ["a", "b", "a/b", "/", "%2F", "", "a%", "tenant"]
    seen = {}
    for t, c, n, k in itertools.product(parts, repeat=4):
        key = tenant_scoped_secret_key(t, c, k, config_name=n)
        assert seen.setdefault(key, (t, c, n, k)) == (t, c, n, k)


def test_overlay_operations(overlay):
    assert OverlaySecretProvider.instance() is overlay
    key = tenant_scoped_secret_key("t/1", "slack", "TOKEN", config_name="main")
    other = tenant_scoped_secret_key("t/1", "slack", "TOKEN", config_name="backup")
    overlay.set_many({key: "v1", other: "v2"})
    overlay.set_many({key: "v3"})
    assert overlay.get_secret(key) == "v3"
    exported = overlay.export()
    exported.clear()
    assert overlay.export() == {key: "v3", other: "v2"}
    assert list(overlay.logical_keys_for("t/1", "slack", config_name="main")) == ["TOKEN"]
    overlay.replace_all({other: "x"})
    assert overlay.export() == {other: "x"}
    with pytest.raises(SecretNotFoundError):
        overlay.get_secret(key)


def test_overlay_is_thread_safe(overlay):
    def writer(i: int) -> None:
        for n in range(300):
            overlay.set_many({f"k{i}-{n}": str(n)})
            overlay.export()

    threads = [threading.Thread(target=writer, args=(i,)) for i in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(overlay.export()) == 6 * 300


def test_auth_provider_defaults():
    class OnlyHeaders(AuthProvider):
        async def get_headers(self):
            return {"X": "1"}

    async def scenario():
        p = OnlyHeaders()
        return (await p.get_headers(), await p.get_query_params(),
                await p.get_client_credentials(), await p.refresh())

    assert asyncio.run(scenario()) == ({"X": "1"}, {}, None, None)
    with pytest.raises(TypeError):
        AuthProvider()


class EchoConnector(BaseConnector):
    connector_id = "echo"

    def shout(self, payload, **kwargs):
        return {"said": payload["text"].upper(), **kwargs}

    async def whisper(self, payload):
        return payload["text"].lower()


def test_resolve_auth_provider_fails_closed():
    default, named = object(), object()
    c = EchoConnector(auth_provider=default, auth_providers={"oauth": named})
    assert c.resolve_auth_provider(None) is default
    assert c.resolve_auth_provider("oauth") is named
    with pytest.raises(LookupError):
        c.resolve_auth_provider("missing")
    with pytest.raises(LookupError):
        EchoConnector().resolve_auth_provider(None)


def test_run_dispatches_only_to_connector_actions():
    c = EchoConnector(tenant_id="acme")
    assert asyncio.run(c.run("shout", {"text": "hi"}, trace_id="t1")) == {"said": "HI", "trace_id": "t1"}
    assert asyncio.run(c.run("whisper", {"text": "HI"})) == "hi"
    for action in ("run", "resolve_auth_provider", "_action", "__init__", "nothing"):
        with pytest.raises(LookupError):
            asyncio.run(c.run(action, {}))


@pytest.mark.parametrize(("name", "expected"), [(None, None), ("", None), ("  ", None), (" prod ", "prod")])
def test_resolve_config_name(name, expected):
    assert resolve_config_name(name) == expected
