"""Secrets served from one AWS Secrets Manager JSON bundle."""

from tolvane_runtime.secrets.base import SecretNotFoundError as SecretNotFoundError
from tolvane_runtime.secrets.base import SecretProvider as SecretProvider
from tolvane_runtime.secrets.base import SecretProviderError as SecretProviderError

class AwsSecretsManagerProvider(SecretProvider):
    def __init__(self, secret_name: str, region: str = "us-east-1") -> None: ...
    def get_secret(self, key: str) -> str | None: ...
