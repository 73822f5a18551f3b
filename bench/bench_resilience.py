"""A wrapped connector action that succeeds at its first attempt, and the
scrubbing of URLs out of a failure's text at growing text lengths.

Compared side by side:
  bare      the action's coroutine awaited directly;
  python    the same wrapping written in plain Python on tenacity and pybreaker;
  ours      tolvane_runtime.resilience.with_resilience;
  floor     only the calls into tenacity, pybreaker and the action that any such
            wrapping must make, with the least Python around them.
The module's own share is ours - floor: what the wrapper adds beyond the
libraries it must use. Run with the project's interpreter:
    .venv/bin/python bench/bench_resilience.py
"""

from __future__ import annotations

import asyncio
import functools
import logging
import timeit

import pybreaker
from benchutil import compare, report, run
from tenacity import AsyncRetrying, retry_if_exception_type, stop_after_attempt, wait_exponential

from tolvane_runtime import resilience
from tolvane_runtime.errors import ErrorMapper
from tolvane_runtime.models import ErrorCategory

BATCH = 1000

logger = logging.getLogger("bench.resilience")


class _AbortRetry(BaseException):
    def __init__(self, cause: Exception) -> None:
        super().__init__(str(cause))
        self.cause = cause


def py_with_resilience(breaker, max_attempts=3, base_wait=0.5, max_wait=5.0, connector_id="", action=""):
    """The wrapping in plain Python (its failure paths count and log as the module does)."""
    base_wait = float(base_wait)
    max_wait = float(max_wait)

    def resolve():
        if isinstance(breaker, pybreaker.CircuitBreaker):
            return breaker
        return breaker() if callable(breaker) else breaker

    async def through_breaker(fn, args, kwargs, trace_id):
        cb = resolve()
        state = cb.state
        if state.name == "open":
            logger.error("Circuit breaker is OPEN; rejecting call",
                         extra={"trace_id": trace_id, "component": "resilience", "error": "circuit open"})
            raise pybreaker.CircuitBreakerError("Circuit breaker is open")
        state.before_call(fn, *args, **kwargs)
        for listener in cb.listeners:
            listener.before_call(cb, fn, *args, **kwargs)
        try:
            result = await fn(*args, **kwargs)
        except BaseException as exc:
            state._handle_error(exc, reraise=False)
            raise
        state._handle_success()
        return result

    def decorator(fn):
        @functools.wraps(fn)
        async def wrapper(*args, **kwargs):
            trace_id = kwargs.get("trace_id", "unknown-trace")
            try:
                async for attempt in AsyncRetrying(
                    retry=retry_if_exception_type(Exception),
                    stop=stop_after_attempt(max_attempts),
                    wait=wait_exponential(multiplier=base_wait, max=max_wait),
                    reraise=True,
                ):
                    with attempt:
                        try:
                            return await through_breaker(fn, args, kwargs, trace_id)
                        except Exception as exc:
                            mapped = ErrorMapper.resolve(exc, connector_id=connector_id)
                            if mapped.category is not ErrorCategory.RETRYABLE:
                                raise _AbortRetry(exc)
                            raise
            except _AbortRetry as abort:
                raise abort.cause
            raise RuntimeError("Exhausted retries without success")

        return wrapper

    return decorator


def floor_call(breaker, fn):
    """The unavoidable library calls of one successful wrapped call."""

    async def call(*args, **kwargs):
        controller = AsyncRetrying(
            retry=retry_if_exception_type(Exception),
            stop=stop_after_attempt(3),
            wait=wait_exponential(multiplier=0.5, max=5.0),
            reraise=True,
        )
        attempt = await controller.__aiter__().__anext__()
        state = breaker.state
        state.name == "open"  # noqa: B015
        state.before_call(fn, *args, **kwargs)
        for listener in breaker.listeners:
            listener.before_call(breaker, fn, *args, **kwargs)
        result = await fn(*args, **kwargs)
        state._handle_success()
        attempt.__exit__(None, None, None)
        return result

    return call


def round_robin(timed, *, number: int, repeat: int) -> dict[str, float]:
    """Seconds per call of each, best of `repeat` rounds, all timed in turn in
    every round so that the differences between them share the machine's drift."""
    best = dict.fromkeys(timed, float("inf"))
    for _ in range(repeat):
        for name, fn in timed.items():
            best[name] = min(best[name], timeit.timeit(fn, number=number) / number)
    return best


def main() -> None:
    breaker = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=60)

    async def action(item, *, trace_id):
        return item

    variants = {
        "bare": action,
        "python": py_with_resilience(breaker, connector_id="bench", action="get")(action),
        "ours": resilience.with_resilience(breaker, connector_id="bench", action="get")(action),
        "floor": floor_call(breaker, action),
    }

    def batch(fn):
        async def many():
            for _ in range(BATCH):
                await fn(7, trace_id="t")

        return lambda: run(many())

    for fn in variants.values():
        assert run(fn(7, trace_id="t")) == 7

    print(f"one wrapped call that succeeds at once, per call (batches of {BATCH})")
    best = round_robin({name: batch(fn) for name, fn in variants.items()}, number=5, repeat=15)
    ours, python, floor, bare = (best[name] / BATCH for name in ("ours", "python", "floor", "bare"))
    report("with_resilience vs plain-Python wrapping", ours, python, "x1.00 or more")
    report("with_resilience vs bare coroutine", ours, bare, "(informative)")
    print(f"{'library floor (tenacity + pybreaker + action)':<40} {floor * 1e6:9.2f} us")
    print(f"{'module share (ours - floor)':<40} {(ours - floor) * 1e6:9.2f} us   "
          f"plain-Python share (python - floor) {(python - floor) * 1e6:9.2f} us")


def scrubbing() -> None:
    """The URL scrubbing of a logged error text (what `error_message` runs), for a
    peer's text whose URL query runs into a long run of closing punctuation,
    against plain text of the same length scrubbed side by side. Linear work
    keeps both the ratio and the cost per character flat as the text grows."""
    pattern, kept = resilience._URL_IN_TEXT, resilience._URL_KEPT
    print("URL scrubbing of an error text, by text length (hostile: a query, then closers)")
    first = None
    for closers in (1_000, 4_000, 16_000, 64_000):
        hostile = "see (https://h.example/p?k=v" + ")" * closers + "x more"
        plain = "see " + "y" * (len(hostile) - 4)
        ours, baseline = compare(lambda h=hostile: pattern.sub(kept, h),
                                 lambda p=plain: pattern.sub(kept, p), number=20, repeat=5)
        per_char = ours / len(hostile)
        first = first or per_char
        print(f"{len(hostile):>7} chars   hostile {ours * 1e6:9.1f} us   plain {baseline * 1e6:8.1f} us   "
              f"ratio x{ours / baseline:6.1f}   per char {per_char * 1e9:6.2f} ns "
              f"(x{per_char / first:4.2f} of the shortest; target: about x1)")


if __name__ == "__main__":
    main()
    scrubbing()
