"""Host module (stand-in for the host package): secret providers and the secrets overlay."""

from __future__ import annotations

import threading
from collections.abc import Mapping
from urllib.parse import quote, unquote

from .base import SecretNotFoundError, SecretProvider, SecretProviderError

__all__ = [
    "OverlaySecretProvider",
    "SecretNotFoundError",
    "SecretProvider",
    "SecretProviderError",
    "tenant_scoped_secret_key",
]

_PREFIX = "tenant"
_SEP = "/"


def _part(text: str) -> str:
    # Percent-encoding every reserved character (the separator and "%"
    # included) keeps the key injective whatever the ids contain.
    return quote(str(text), safe="")


def tenant_scoped_secret_key(
    tenant_id: str, connector_id: str, logical_key: str, *, config_name: str
) -> str:
    """The overlay key of one tenant secret of one named configuration."""
    return _SEP.join(
        (_PREFIX, _part(tenant_id), _part(connector_id), _part(config_name), _part(logical_key))
    )


def _split_scoped_key(key: str) -> tuple[str, str, str, str] | None:
    parts = key.split(_SEP)
    if len(parts) != 5 or parts[0] != _PREFIX:
        return None
    tenant_id, connector_id, config_name, logical_key = (unquote(p) for p in parts[1:])
    return tenant_id, connector_id, config_name, logical_key


class OverlaySecretProvider(SecretProvider):
    """The process-wide, in-memory overlay through which connectors read tenant secrets."""

    _instance: OverlaySecretProvider | None = None
    _instance_lock = threading.Lock()

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._entries: dict[str, str] = {}

    @classmethod
    def instance(cls) -> OverlaySecretProvider:
        with cls._instance_lock:
            if cls._instance is None:
                cls._instance = cls()
            return cls._instance

    def set_many(self, entries: Mapping[str, str]) -> None:
        with self._lock:
            self._entries.update(entries)

    def replace_all(self, entries: Mapping[str, str]) -> None:
        with self._lock:
            self._entries = dict(entries)

    def export(self) -> dict[str, str]:
        with self._lock:
            return dict(self._entries)

    def logical_keys_for(
        self, tenant_id: str, connector_id: str, *, config_name: str
    ) -> list[str]:
        with self._lock:
            keys = list(self._entries)
        wanted = (tenant_id, connector_id, config_name)
        found = []
        for key in keys:
            parts = _split_scoped_key(key)
            if parts is not None and parts[:3] == wanted:
                found.append(parts[3])
        return found

    def get_secret(self, key: str) -> str:
        with self._lock:
            try:
                return self._entries[key]
            except KeyError:
                raise SecretNotFoundError(key) from None
