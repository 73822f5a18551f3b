"""OAuth 2.0 token provider for connector requests: private-key JWT or client-secret
client credentials, or rotating refresh tokens, with an in-memory token cache."""

import asyncio
import logging
from collections.abc import Awaitable, Callable
from typing import Any, Final

from tolvane_runtime.auth.base import AuthProvider
from tolvane_runtime.secrets.chained import _SecretSource

logger: logging.Logger
_DEFAULT_BUFFER_SECS: Final[int]
_DEFAULT_TOKEN_TTL_SECS: Final[int]

class OAuth2AuthProvider(AuthProvider):
    _sp: _SecretSource
    _grant_method: str
    _token_url_secret: str
    _client_id_secret: str
    _algorithm: str
    _private_key_secret: str | None
    _kid_secret: str | None
    _client_secret_secret: str | None
    _refresh_token_secret: str | None
    _on_refresh_token_rotated: Callable[[str], Awaitable[None] | None] | None
    _refresh_token_override: str | None
    _static_scopes: list[str] | None
    _scopes_secret: str | None
    _extra_headers: dict[str, str]
    _buffer_secs: int
    _jwt_ttl_secs: int
    _access_token: str | None
    _expires_at: float
    _lock: asyncio.Lock
    def __init__(
        self,
        *,
        secret_provider: _SecretSource,
        grant_method: str = "private_key_jwt",
        token_url_secret: str,
        client_id_secret: str,
        algorithm: str = "RS384",
        private_key_secret: str | None = None,
        kid_secret: str | None = None,
        client_secret_secret: str | None = None,
        refresh_token_secret: str | None = None,
        scopes: list[str] | None = None,
        scopes_secret: str | None = None,
        extra_content_type_headers: dict[str, str] | None = None,
        buffer_secs: int = 60,
        jwt_ttl_secs: int = 300,
        on_refresh_token_rotated: Callable[[str], Awaitable[None] | None] | None = None,
    ) -> None: ...
    async def get_headers(self) -> dict[str, str]: ...
    async def refresh(self) -> None: ...
    def _is_valid(self) -> bool: ...
    async def _get_or_refresh_token(self) -> str: ...
    def _resolve_scopes(self) -> str | None: ...
    async def _fetch_token(self) -> dict[str, Any]: ...
    async def _fetch_private_key_jwt(self) -> dict[str, Any]: ...
    async def _fetch_client_secret_post(self) -> dict[str, Any]: ...
    async def _fetch_refresh_token(self) -> dict[str, Any]: ...
    async def _notify_refresh_token_rotated(self, new_refresh_token: str) -> None: ...
    @staticmethod
    async def _post_token(token_url: str, data: dict[str, str]) -> dict[str, Any]: ...
