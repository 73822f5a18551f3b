"""Host module (stand-in for the host package): the secret-provider interface."""

from __future__ import annotations

from abc import ABC, abstractmethod


class SecretNotFoundError(Exception):
    """The key is absent from this provider."""


class SecretProviderError(Exception):
    """The provider itself failed (authentication, network, configuration).

    Deliberately unrelated to :class:`SecretNotFoundError`: a chain of
    providers falls through on a miss but must stop on a broken provider.
    """


class SecretProvider(ABC):
    """A backend that returns secrets by name."""

    @abstractmethod
    def get_secret(self, key: str) -> str | None:
        """Return the secret's text, or ``None`` for a key held without a value."""
