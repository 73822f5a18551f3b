"""The no-op auth provider: no headers, no query parameters, no credentials."""

from tolvane_runtime.auth.base import AuthProvider

class BlankpassProvider(AuthProvider):
    """An auth provider that supplies no credentials (the null object of AuthProvider)."""

    async def get_headers(self) -> dict[str, str]: ...
    async def get_client_credentials(self) -> None: ...
