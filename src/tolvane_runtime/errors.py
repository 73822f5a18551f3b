"""Host module (stand-in for the host package): maps errors of connector actions onto the host's error model."""

from __future__ import annotations

from dataclasses import dataclass

import httpx
from pybreaker import CircuitBreakerError

from tolvane_runtime.models import ErrorCategory


@dataclass(frozen=True)
class MappedError:
    """A classified error: a stable ``code`` for logs and metrics and its ``category``."""

    code: str
    category: ErrorCategory


class ErrorMapper:
    """Classes exceptions of connector actions.

    Vendor overload and outages (HTTP 429 and 5xx, timeouts, transport
    failures) are retryable; rejected credentials, other client errors, an open
    circuit breaker and everything unknown are not.
    """

    @classmethod
    def resolve(cls, exc: BaseException, *, connector_id: str = "") -> MappedError:
        """The classification of ``exc`` raised by an action of ``connector_id``."""
        if isinstance(exc, CircuitBreakerError):
            return MappedError("circuit_open", ErrorCategory.UNAVAILABLE)
        if isinstance(exc, httpx.HTTPStatusError):
            status = exc.response.status_code
            code = f"http_{status}"
            if status == 429 or status >= 500:
                return MappedError(code, ErrorCategory.RETRYABLE)
            if status in (401, 403):
                return MappedError(code, ErrorCategory.AUTH)
            return MappedError(code, ErrorCategory.CLIENT)
        if isinstance(exc, (httpx.TimeoutException, TimeoutError)):
            return MappedError("timeout", ErrorCategory.RETRYABLE)
        if isinstance(exc, (httpx.TransportError, ConnectionError)):
            return MappedError("transport_error", ErrorCategory.RETRYABLE)
        return MappedError("internal_error", ErrorCategory.INTERNAL)
