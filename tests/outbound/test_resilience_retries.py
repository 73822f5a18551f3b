"""The retry loop: attempts, waits, classification, what the caller receives and what is counted."""

from __future__ import annotations

import asyncio
import gc
import inspect
import threading
import weakref

import pybreaker
import pytest
from resilience_kit import REJECTIONS, RETRIES, collect, labels, points, total

from tolvane_runtime import resilience
from tolvane_runtime.errors import ErrorMapper, MappedError
from tolvane_runtime.models import ErrorCategory

RETRY_MSG = "Retryable error during execution; will retry"
FATAL_MSG = "Non-retryable error during execution"
REAL_SLEEP = asyncio.sleep


class Flaky:
    """An action that raises the given errors in turn, then returns "ok"; records each call."""

    def __init__(self, *errors: BaseException | type[BaseException]) -> None:
        self.errors = list(errors)
        self.calls: list[tuple[tuple, dict]] = []
        self.raised: list[BaseException] = []

    async def __call__(self, *args, **kwargs):
        self.calls.append((args, dict(kwargs)))
        await REAL_SLEEP(0)
        if self.errors:
            error = self.errors.pop(0)
            if isinstance(error, type):
                error = error(f"failure {len(self.calls)}")
            self.raised.append(error)
            raise error
        return "ok"


@pytest.fixture
def sleeps(monkeypatch):
    """The waits tenacity asks for, recorded and made zero; its loop is left as it is."""
    asked: list[float] = []

    async def sleep(seconds, *args, **kwargs):
        asked.append(seconds)
        await REAL_SLEEP(0)

    monkeypatch.setattr(asyncio, "sleep", sleep)
    return asked


def run(coro):
    return asyncio.run(coro)


def test_wrapper_is_an_async_function_that_keeps_the_action_metadata():
    decorate = resilience.with_resilience(pybreaker.CircuitBreaker())

    async def fetch_items(page: int, *, trace_id: str) -> str:
        """Fetch one page."""
        return f"page {page}"

    async def other():
        return 1

    wrapped = decorate(fetch_items)
    assert inspect.iscoroutinefunction(wrapped)
    for attr in ("__name__", "__qualname__", "__module__", "__doc__"):
        assert getattr(wrapped, attr) == getattr(fetch_items, attr)
    assert wrapped.__wrapped__ is fetch_items
    assert inspect.signature(wrapped) == inspect.signature(fetch_items)
    assert run(wrapped(2, trace_id="t")) == "page 2"
    # One decorator serves any number of actions.
    assert run(decorate(other)()) == 1


def test_nothing_runs_until_the_call_is_awaited():
    resolved = []
    action = Flaky()

    def factory():
        resolved.append(1)
        return pybreaker.CircuitBreaker()

    wrapped = resilience.with_resilience(factory)(action)
    pending = wrapped("x", trace_id="t")
    assert action.calls == [] and resolved == []
    pending.close()
    assert action.calls == [] and resolved == []


def test_every_attempt_gets_the_same_arguments_and_trace_id_stays(sleeps):
    seen = []

    async def action(payload, *, trace_id, **options):
        seen.append((payload, trace_id, dict(options)))
        options.clear()  # a callee's own keyword dict, not the caller's
        payload.append(len(seen))
        if len(seen) < 3:
            raise ConnectionError("vendor down")
        return "done"

    payload: list[int] = []
    wrapped = resilience.with_resilience(pybreaker.CircuitBreaker())(action)
    assert run(wrapped(payload, trace_id="trace-7", page=3)) == "done"
    # The same payload object each time (its own mutations show), the same keywords.
    assert [(p is payload, t, o) for p, t, o in seen] == [(True, "trace-7", {"page": 3})] * 3
    assert payload == [1, 2, 3]


@pytest.mark.parametrize(
    ("kwargs", "schedule"),
    [
        ({}, [0.5, 1.0]),
        ({"max_attempts": 5, "base_wait": 1, "max_wait": 3}, [1.0, 2.0, 3.0, 3.0]),
        ({"max_attempts": 1}, []),
        ({"max_attempts": 0}, []),
    ],
)
def test_retryable_errors_until_attempts_are_used_up(sleeps, kwargs, schedule):
    connector_id, action_name = labels()
    attempts = max(kwargs.get("max_attempts", 3), 1)
    action = Flaky(*[ConnectionError] * attempts)
    wrapped = resilience.with_resilience(
        pybreaker.CircuitBreaker(fail_max=100), connector_id=connector_id, action=action_name, **kwargs
    )(action)
    with collect() as records, pytest.raises(ConnectionError) as raised:
        run(wrapped(trace_id="t-1"))
    assert raised.value is action.raised[-1]
    assert len(action.calls) == attempts
    assert sleeps == schedule
    assert records.messages() == [RETRY_MSG] * attempts
    assert [dict(e)["attempt_number"] for e in records.extras()] == list(range(1, attempts + 1))
    assert points(RETRIES, connector_id) == [
        ([("connector.id", connector_id), ("connector.action", action_name), ("error_code", "transport_error")], attempts)
    ]
    assert total(REJECTIONS, connector_id) == 0


def test_a_retryable_error_then_success(sleeps):
    connector_id, action_name = labels()
    action = Flaky(TimeoutError)
    wrapped = resilience.with_resilience(pybreaker.CircuitBreaker(), connector_id=connector_id, action=action_name)(action)
    with collect() as records:
        assert run(wrapped()) == "ok"
    assert len(action.calls) == 2 and sleeps == [0.5]
    assert records.messages() == [RETRY_MSG]
    assert points(RETRIES, connector_id) == [
        ([("connector.id", connector_id), ("connector.action", action_name), ("error_code", "timeout")], 1)
    ]


def test_a_non_retryable_error_ends_the_call_as_the_same_object(sleeps):
    connector_id, action_name = labels()
    action = Flaky(ValueError)
    wrapped = resilience.with_resilience(pybreaker.CircuitBreaker(), connector_id=connector_id, action=action_name)(action)
    with collect() as records, pytest.raises(ValueError) as raised:
        run(wrapped(trace_id="t"))
    error = raised.value
    assert error is action.raised[0]
    assert error.__cause__ is None and not error.__suppress_context__
    carrier = error.__context__
    assert type(carrier) is resilience._AbortRetry and carrier.cause is error
    assert carrier.args == ("failure 1",)
    assert len(action.calls) == 1 and sleeps == []
    assert records.messages() == [FATAL_MSG]
    assert total(RETRIES, connector_id) == 0


class Halt(BaseException):
    """Neither an Exception nor a cancellation."""


def test_a_base_exception_passes_untouched(sleeps, monkeypatch):
    connector_id, action_name = labels()
    mapped = []
    monkeypatch.setattr(ErrorMapper, "resolve", classmethod(lambda cls, exc, **kw: mapped.append(exc)))
    breaker = pybreaker.CircuitBreaker(fail_max=100)
    halt = Halt()
    action = Flaky(halt)
    wrapped = resilience.with_resilience(breaker, connector_id=connector_id, action=action_name)(action)
    with collect() as records, pytest.raises(Halt) as raised:
        run(wrapped())
    assert raised.value is halt
    assert len(action.calls) == 1 and sleeps == []
    assert mapped == [] and records.seen == []
    assert total(RETRIES, connector_id) == total(REJECTIONS, connector_id) == 0
    assert breaker.fail_counter == 1  # the breaker still learns of it


def test_mapper_is_looked_up_at_each_error_and_its_category_compared_by_identity(sleeps, monkeypatch):
    """A category that equals RETRYABLE without being it does not retry."""
    calls = []

    class Lookalike(str):
        value = "retryable"

    answers = iter([ErrorCategory.RETRYABLE, Lookalike("retryable")])

    def resolve(cls, exc, *, connector_id):
        calls.append((cls, exc, connector_id))
        return MappedError("E1", next(answers))

    wrapped = resilience.with_resilience(pybreaker.CircuitBreaker(), connector_id="slack")(Flaky(KeyError, KeyError))
    # Patched after decoration: the lookup happens at each error.
    monkeypatch.setattr(ErrorMapper, "resolve", classmethod(resolve))
    assert Lookalike("retryable") == ErrorCategory.RETRYABLE
    with collect() as records, pytest.raises(KeyError):
        run(wrapped())
    assert [(cls, type(exc), cid) for cls, exc, cid in calls] == [(ErrorMapper, KeyError, "slack")] * 2
    assert records.messages() == [RETRY_MSG, FATAL_MSG]


def test_waits_are_real_and_suspend_only_the_calling_task():
    """Between attempts the loop keeps serving other tasks, and no thread is started."""
    before = set(threading.enumerate())
    events = []

    async def main():
        async def ticker():
            while True:
                events.append(("tick", set(threading.enumerate()) - before))
                await asyncio.sleep(0.005)

        async def action():
            events.append(("attempt", None))
            if sum(kind == "attempt" for kind, _ in events) == 1:
                raise ConnectionError("once")
            return "ok"

        other = asyncio.create_task(ticker())
        wrapped = resilience.with_resilience(pybreaker.CircuitBreaker(), base_wait=0.05)(action)
        loop = asyncio.get_running_loop()
        started = loop.time()
        result = await wrapped()
        elapsed = loop.time() - started
        other.cancel()
        return result, elapsed

    result, elapsed = run(main())
    assert result == "ok"
    assert 0.05 <= elapsed < 1
    # The other task ran while the wrapper waited: the ticker's short sleeps
    # come due before the wait does, however late the loop wakes.
    first, second = [i for i, (kind, _) in enumerate(events) if kind == "attempt"]
    assert ("tick", set()) in events[first + 1 : second]
    assert [started for kind, started in events if kind == "tick" and started] == []


def test_cancelling_during_a_wait_stops_at_once():
    action = Flaky(ConnectionError, ConnectionError)

    async def main():
        wrapped = resilience.with_resilience(pybreaker.CircuitBreaker(), base_wait=30)(action)
        task = asyncio.create_task(wrapped())
        while not action.calls:
            await asyncio.sleep(0)
        for _ in range(5):
            await asyncio.sleep(0)
        loop = asyncio.get_running_loop()
        started = loop.time()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return loop.time() - started

    with collect() as records:
        elapsed = run(main())
    assert elapsed < 1
    assert len(action.calls) == 1
    assert records.messages() == [RETRY_MSG]


def test_decoration_state_is_fixed_when_the_decorator_is_made(sleeps):
    """A later call of with_resilience does not disturb an earlier decoration."""
    first_id, _ = labels()
    second_id, _ = labels()
    first = resilience.with_resilience(pybreaker.CircuitBreaker(), 2, 0.25, connector_id=first_id)
    resilience.with_resilience(pybreaker.CircuitBreaker(), 7, 9, connector_id=second_id)
    with pytest.raises(ConnectionError):
        run(first(Flaky(ConnectionError, ConnectionError))())
    assert sleeps == [0.25]
    assert total(RETRIES, first_id) == 2 and total(RETRIES, second_id) == 0


def test_wrapped_methods_bind_like_functions(sleeps):
    class Connector:
        def __init__(self) -> None:
            self.calls = 0

        @resilience.with_resilience(pybreaker.CircuitBreaker())
        async def fetch(self, item, *, trace_id):
            self.calls += 1
            if self.calls == 1:
                raise ConnectionError("once")
            return (self, item, trace_id)

    c = Connector()
    assert run(c.fetch("a", trace_id="t")) == (c, "a", "t")
    assert str(inspect.signature(c.fetch)) == "(item, *, trace_id)"


class SelfWrapping:
    """A connector that wraps its own bound method when made: the instance
    holds the wrapper, which holds the bound method, which holds the instance."""

    def __init__(self, breaker, gate=None) -> None:
        self.gate = gate
        self.fetch = resilience.with_resilience(breaker, connector_id=labels()[0])(self._fetch)

    async def _fetch(self):
        if self.gate is not None:
            gate, self.gate = self.gate, None
            await gate
            raise ConnectionError("once")
        return "ok"


class BreakerWithDecorator(pybreaker.CircuitBreaker):
    pass


def instance_cycle():
    connector = SelfWrapping(pybreaker.CircuitBreaker())
    return weakref.ref(connector)


def breaker_cycle():
    # The breaker holds the decorator made for it, which holds the breaker.
    breaker = BreakerWithDecorator()
    breaker.decorate = resilience.with_resilience(breaker)
    breaker.wrapped = breaker.decorate(Flaky())
    return weakref.ref(breaker)


@pytest.mark.parametrize("make_cycle", [instance_cycle, breaker_cycle])
def test_a_reference_cycle_through_a_wrapper_is_collected(make_cycle):
    ref = make_cycle()
    gc.collect()
    assert ref() is None


def test_a_call_outlives_the_collection_of_its_wrappers_cycle(sleeps):
    """The cycle is garbage while a call through it waits; the call still has
    its breaker and action intact, and everything goes once it ends."""

    async def main():
        gate = asyncio.get_running_loop().create_future()
        breaker = pybreaker.CircuitBreaker(fail_max=5)
        breaker_ref = weakref.ref(breaker)
        connector = SelfWrapping(breaker, gate)
        connector_ref = weakref.ref(connector)
        task = asyncio.create_task(connector.fetch())
        await REAL_SLEEP(0)
        del connector, breaker
        gc.collect()
        gate.set_result(None)
        result = await task
        assert breaker_ref().fail_counter == 0 and breaker_ref().current_state == "closed"
        del task
        return result, connector_ref, breaker_ref

    result, connector_ref, breaker_ref = run(main())
    assert result == "ok"
    gc.collect()
    assert connector_ref() is None and breaker_ref() is None
