"""Secret look-up through an ordered chain of secret providers."""

from typing import Protocol

from tolvane_runtime.secrets.base import SecretNotFoundError as SecretNotFoundError
from tolvane_runtime.secrets.base import SecretProvider as SecretProvider
from tolvane_runtime.secrets.base import SecretProviderError as SecretProviderError

class _SecretSource(Protocol):
    """Any object with get_secret(name): the name is passed positionally."""
    def get_secret(self, name: str, /) -> str | None: ...

class ChainedSecretProvider(SecretProvider):
    def __init__(self, *providers: _SecretSource) -> None: ...
    def get_secret(self, key: str) -> str | None: ...
