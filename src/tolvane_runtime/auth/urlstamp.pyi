"""Auth provider that sends an API key as a query parameter."""

import logging

from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.secrets.chained import _SecretSource

logger: logging.Logger

class UrlstampAuthProvider(AuthProvider):
    """Authenticates REST requests with an API key sent as a query parameter."""

    _secret_provider: _SecretSource
    _secret_key: str
    _name: str
    _cached: dict[str, str] | None
    def __init__(self, *, secret_provider: _SecretSource, secret_key: str, name: str) -> None: ...
    async def get_headers(self) -> dict[str, str]: ...
    async def get_query_params(self) -> dict[str, str]: ...
    async def refresh(self) -> None: ...
