"""Google service account credentials for connectors that use Google SDKs."""

import logging

from google.oauth2.service_account import Credentials

from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.secrets.chained import _SecretSource

logger: logging.Logger

class RobotkeyAuthProvider(AuthProvider):
    """Hands vendor SDK clients google-auth service account credentials."""

    _sp: _SecretSource
    _sa_json_secret: str
    _scopes: list[str]
    _credentials: Credentials | None
    def __init__(
        self,
        *,
        secret_provider: _SecretSource,
        sa_json_secret: str,
        scopes: list[str] | None = None,
    ) -> None: ...
    async def get_headers(self) -> dict[str, str]: ...
    async def get_client_credentials(self) -> Credentials: ...
    async def refresh(self) -> None: ...
    def _build_credentials(self) -> Credentials: ...
