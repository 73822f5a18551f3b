"""Host module (stand-in for the host package): the auth-provider interface."""

from __future__ import annotations

from abc import ABC, abstractmethod
from typing import Any


class AuthProvider(ABC):
    """Supplies credentials for connector requests and SDK clients."""

    @abstractmethod
    async def get_headers(self) -> dict[str, str]:
        """Headers to merge into an outbound request."""

    async def get_query_params(self) -> dict[str, str]:
        """Query parameters to add to an outbound request; none by default."""
        return {}

    async def get_client_credentials(self) -> Any:
        """A credentials object for a vendor SDK client; none by default."""
        return None

    async def refresh(self) -> None:
        """Drop cached credentials so that the next call resolves them afresh."""
        return None
