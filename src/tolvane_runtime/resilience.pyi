import logging
from collections.abc import Awaitable, Callable, Coroutine
from typing import Any, ParamSpec, Protocol, TypeVar

from opentelemetry.metrics import Counter, Meter
from pybreaker import CircuitBreaker

T = TypeVar("T")
_P = ParamSpec("_P")

class _BreakerLike(Protocol):
    @property
    def state(self) -> Any: ...
    @property
    def listeners(self) -> Any: ...

logger: logging.Logger
_meter: Meter
_retry_counter: Counter
_circuit_breaker_rejections: Counter

class _AbortRetry(BaseException):
    cause: Exception
    def __init__(self, cause: Exception) -> None: ...

def with_resilience(
    breaker: CircuitBreaker | Callable[[], Any] | _BreakerLike,
    max_attempts: int = 3,
    base_wait: float = 0.5,
    max_wait: float = 5.0,
    connector_id: str = "",
    action: str = "",
) -> Callable[[Callable[_P, Awaitable[T]]], Callable[_P, Coroutine[Any, Any, T]]]: ...
def _resolve_breaker(breaker: Any) -> Any: ...
async def _run_through_breaker(
    breaker: Any,
    fn: Callable[..., Awaitable[T]],
    args: tuple[Any, ...],
    kwargs: dict[str, Any],
    trace_id: str,
) -> T: ...
