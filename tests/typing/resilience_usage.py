"""How a host's typed code wraps connector actions with with_resilience.

Nothing here runs at import: each function is one host-side use.
"""

from __future__ import annotations

import httpx
import pybreaker

from tolvane_runtime.resilience import with_resilience


def is_client_error(exc: BaseException) -> bool:
    return (
        isinstance(exc, httpx.HTTPStatusError)
        and 400 <= exc.response.status_code < 500
        and exc.response.status_code != 429
    )


BREAKERS: dict[str, pybreaker.CircuitBreaker] = {}


def breaker_for(tenant_id: str) -> pybreaker.CircuitBreaker:
    return BREAKERS.setdefault(
        tenant_id, pybreaker.CircuitBreaker(fail_max=5, reset_timeout=60, exclude=[is_client_error])
    )


@with_resilience(breaker_for("acme"), connector_id="slack", action="post_message")
async def post_message(channel: str, text: str, *, trace_id: str) -> int:
    return len(text)


@with_resilience(lambda: breaker_for("acme"), 5, 0.25, 2.0)
async def list_channels(*, trace_id: str) -> list[str]:
    return []


async def host_call() -> tuple[int, list[str]]:
    sent: int = await post_message("general", "hello", trace_id="t-1")
    channels: list[str] = await list_channels(trace_id="t-2")
    return sent, channels
