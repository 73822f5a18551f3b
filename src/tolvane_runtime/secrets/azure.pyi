"""Secrets read from Azure Key Vault on demand."""

from tolvane_runtime.secrets.base import SecretNotFoundError as SecretNotFoundError
from tolvane_runtime.secrets.base import SecretProvider as SecretProvider
from tolvane_runtime.secrets.base import SecretProviderError as SecretProviderError

class AzureKeyVaultProvider(SecretProvider):
    def __init__(self, vault_url: str) -> None: ...
    def get_secret(self, key: str) -> str: ...
