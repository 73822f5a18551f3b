"""The circuit breaker around each attempt: opening, refusing, recovering, factories, listeners, cancellation."""

from __future__ import annotations

import asyncio
import datetime as dt
import textwrap

import httpx
import pybreaker
import pytest
from resilience_kit import REJECTIONS, RETRIES, collect, labels, points, status_server, total

from tolvane_runtime import resilience
from tolvane_runtime.errors import ErrorMapper, MappedError
from tolvane_runtime.models import ErrorCategory

OPEN_MSG = "Circuit breaker is OPEN; rejecting call"
RETRY_MSG = "Retryable error during execution; will retry"
FATAL_MSG = "Non-retryable error during execution"


def run(coro):
    return asyncio.run(coro)


class Vendor:
    """An action whose outcome the test switches; counts its calls."""

    def __init__(self) -> None:
        self.failing = True
        self.calls = 0

    async def __call__(self, *args, **kwargs):
        self.calls += 1
        await asyncio.sleep(0)
        if self.failing:
            raise ConnectionError("vendor down")
        return "ok"


def outcome(coro):
    """The call's result, or the type and text of what it raised."""
    try:
        return run(coro)
    except Exception as exc:  # noqa: BLE001
        return (type(exc).__name__, str(exc))


# Long enough that a slow machine still makes the refused call before the
# breaker's time is up, short enough to keep the test quick.
RESET_TIMEOUT = 0.3


def test_breaker_opens_refuses_recovers_and_reopens_in_real_time():
    connector_id, action_name = labels()
    breaker = pybreaker.CircuitBreaker(fail_max=2, reset_timeout=RESET_TIMEOUT)
    vendor = Vendor()
    call = resilience.with_resilience(breaker, max_attempts=1, connector_id=connector_id, action=action_name)(vendor)

    with collect() as records:
        assert outcome(call()) == ("ConnectionError", "vendor down")
        # The second failure trips it: pybreaker's own error, mapped as not retryable.
        assert outcome(call()) == ("CircuitBreakerError", "Failures threshold reached, circuit breaker opened")
        assert breaker.current_state == "open"
        # Refused without calling the vendor.
        assert outcome(call(trace_id="t-open")) == ("CircuitBreakerError", "Circuit breaker is open")
        assert vendor.calls == 2
        assert records.messages() == [RETRY_MSG, FATAL_MSG, OPEN_MSG, FATAL_MSG]
        assert records.extras()[2] == [("trace_id", "t-open"), ("component", "resilience"), ("error", "circuit open")]
        assert records.seen[2][0].levelname == "ERROR"

        # After the reset timeout the next call is the half-open trial.
        run(asyncio.sleep(RESET_TIMEOUT + 0.01))
        vendor.failing = False
        assert outcome(call()) == "ok"
        assert breaker.current_state == "closed" and vendor.calls == 3

        vendor.failing = True
        outcome(call())
        outcome(call())
        assert breaker.current_state == "open"
        run(asyncio.sleep(RESET_TIMEOUT + 0.01))
        # A failed trial opens it again, with pybreaker's error, counted as a refusal.
        assert outcome(call()) == ("CircuitBreakerError", "Trial call failed, circuit breaker opened")
        assert breaker.current_state == "open" and vendor.calls == 6
        assert outcome(call()) == ("CircuitBreakerError", "Circuit breaker is open")
        assert vendor.calls == 6

    # Rejections: the trip, the refusal, the second trip, the failed trial, the last refusal.
    assert points(REJECTIONS, connector_id) == [
        ([("connector.id", connector_id), ("connector.action", action_name)], 5)
    ]
    assert total(RETRIES, connector_id) == 2


class FrozenClock(dt.datetime):
    """datetime with a now() that the test sets."""

    current: dt.datetime

    @classmethod
    def now(cls, tz=None):
        return cls.current


@pytest.mark.parametrize(
    ("after_opening", "refused"),
    [
        (dt.timedelta(0), True),
        (dt.timedelta(seconds=60) - dt.timedelta(microseconds=1), True),
        (dt.timedelta(seconds=60), False),
        (dt.timedelta(days=1), False),
    ],
)
def test_reset_timeout_is_pybreakers_rule_on_its_own_clock(monkeypatch, after_opening, refused):
    breaker = pybreaker.CircuitBreaker(fail_max=1, reset_timeout=60)
    breaker.open()
    opened_at = breaker._state_storage.opened_at
    FrozenClock.current = opened_at + after_opening
    monkeypatch.setattr(resilience, "_datetime", FrozenClock)
    vendor = Vendor()
    vendor.failing = False
    call = resilience.with_resilience(breaker, max_attempts=1)(vendor)
    if refused:
        assert outcome(call()) == ("CircuitBreakerError", "Circuit breaker is open")
        assert (vendor.calls, breaker.current_state) == (0, "open")
    else:
        assert outcome(call()) == "ok"
        assert (vendor.calls, breaker.current_state) == (1, "closed")


def test_breaker_without_opening_time_lets_the_trial_through():
    breaker = pybreaker.CircuitBreaker(state_storage=pybreaker.CircuitMemoryStorage("open"))
    assert breaker.current_state == "open" and breaker._state_storage.opened_at is None
    vendor = Vendor()
    vendor.failing = False
    assert run(resilience.with_resilience(breaker)(vendor)()) == "ok"
    assert breaker.current_state == "closed"


def test_trial_reports_state_changes_to_listeners():
    changes = []

    class Watcher(pybreaker.CircuitBreakerListener):
        def state_change(self, cb, old_state, new_state):
            changes.append((old_state.name if old_state else None, new_state.name))

    breaker = pybreaker.CircuitBreaker(fail_max=1, reset_timeout=0, listeners=[Watcher()])
    breaker.open()
    vendor = Vendor()
    vendor.failing = False
    assert run(resilience.with_resilience(breaker)(vendor)()) == "ok"
    assert changes == [("closed", "open"), ("open", "half-open"), ("half-open", "closed")]


class DuckState:
    def __init__(self, name: str, log: list) -> None:
        self.name = name
        self.log = log

    def before_call(self, fn, *args, **kwargs):
        self.log.append(("state.before_call", args, kwargs))

    def _handle_error(self, exc, reraise=True):
        self.log.append(("error", type(exc).__name__, reraise))

    def _handle_success(self):
        self.log.append(("success",))


class DuckListener:
    def __init__(self, log: list) -> None:
        self.log = log

    def before_call(self, cb, fn, *args, **kwargs):
        self.log.append(("listener.before_call", cb, args, kwargs))


class DuckBreaker:
    """Not a pybreaker breaker: used as it is, never called, never moved on by the wrapper."""

    def __init__(self, name: str) -> None:
        self.log: list = []
        self.state = DuckState(name, self.log)
        self.listeners = [DuckListener(self.log)]


@pytest.mark.parametrize("retryable_refusal", [False, True])
def test_open_duck_typed_breaker_refuses_every_attempt(monkeypatch, retryable_refusal):
    connector_id, action_name = labels()
    if retryable_refusal:
        monkeypatch.setattr(
            ErrorMapper, "resolve", classmethod(lambda cls, exc, **kw: MappedError("open", ErrorCategory.RETRYABLE))
        )
    breaker = DuckBreaker("open")
    vendor = Vendor()
    call = resilience.with_resilience(breaker, base_wait=0, max_wait=0, connector_id=connector_id, action=action_name)(
        vendor
    )
    with collect() as records, pytest.raises(pybreaker.CircuitBreakerError, match="^Circuit breaker is open$"):
        run(call())
    attempts = 3 if retryable_refusal else 1
    assert vendor.calls == 0 and breaker.log == []
    per_attempt = [OPEN_MSG, RETRY_MSG] if retryable_refusal else [OPEN_MSG, FATAL_MSG]
    assert records.messages() == per_attempt * attempts
    assert total(REJECTIONS, connector_id) == attempts
    assert total(RETRIES, connector_id) == (attempts if retryable_refusal else 0)


def test_closed_duck_typed_breaker_sees_every_step_with_the_call_arguments():
    breaker = DuckBreaker("closed")
    vendor = Vendor()
    call = resilience.with_resilience(breaker, base_wait=0, max_wait=0)(vendor)
    with pytest.raises(ConnectionError):
        run(call("a", 2, trace_id="t"))
    one = [
        ("state.before_call", ("a", 2), {"trace_id": "t"}),
        ("listener.before_call", breaker, ("a", 2), {"trace_id": "t"}),
        ("error", "ConnectionError", False),
    ]
    assert breaker.log == one * 3
    vendor.failing = False
    breaker.log.clear()
    assert run(call()) == "ok"
    assert breaker.log[-1] == ("success",)


def test_a_factory_is_asked_for_the_breaker_at_every_attempt():
    class Recorded(pybreaker.CircuitBreaker):
        def __call__(self, *args, **kwargs):
            raise AssertionError("a breaker object is never called")

    tenants = {"a": Recorded(fail_max=10), "b": Recorded(fail_max=10)}
    order = iter(["a", "b", "a"])
    asked = []

    def breaker_for_current_tenant():
        tenant = next(order)
        asked.append(tenant)
        return tenants[tenant]

    vendor = Vendor()
    call = resilience.with_resilience(breaker_for_current_tenant, base_wait=0, max_wait=0)(vendor)
    with pytest.raises(ConnectionError):
        run(call())
    assert asked == ["a", "b", "a"]
    assert (tenants["a"].fail_counter, tenants["b"].fail_counter) == (2, 1)

    # A breaker object given directly is used as it is.
    with pytest.raises(ConnectionError):
        run(resilience.with_resilience(tenants["b"], max_attempts=1)(vendor)())
    assert tenants["b"].fail_counter == 2


def test_a_failing_factory_is_classified_like_the_action():
    def broken_factory():
        raise ConnectionError("breaker store unreachable")

    vendor = Vendor()
    with collect() as records, pytest.raises(ConnectionError, match="breaker store"):
        run(resilience.with_resilience(broken_factory, base_wait=0, max_wait=0)(vendor)())
    assert vendor.calls == 0
    assert records.messages() == [RETRY_MSG] * 3


def test_a_refusing_listener_stops_the_attempt_before_the_call():
    class Gate(pybreaker.CircuitBreakerListener):
        def before_call(self, cb, func, *args, **kwargs):
            raise PermissionError("maintenance window")

    breaker = pybreaker.CircuitBreaker(fail_max=1, listeners=[Gate()])
    vendor = Vendor()
    with collect() as records, pytest.raises(PermissionError):
        run(resilience.with_resilience(breaker)(vendor)())
    # Not called, not reported to the breaker, classified as an error of the action.
    assert vendor.calls == 0
    assert breaker.fail_counter == 0 and breaker.current_state == "closed"
    assert records.messages() == [FATAL_MSG]


@pytest.mark.parametrize("fail_max", [1, 5])
def test_cancelling_an_attempt_reaches_the_caller_even_when_it_trips_the_breaker(fail_max):
    connector_id, action_name = labels()
    breaker = pybreaker.CircuitBreaker(fail_max=fail_max)
    started = []

    async def hang(*args, **kwargs):
        started.append(1)
        await asyncio.Event().wait()

    async def main():
        call = resilience.with_resilience(breaker, connector_id=connector_id, action=action_name)(hang)
        task = asyncio.create_task(call())
        while not started:
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    with collect() as records:
        run(main())
    assert started == [1]
    assert records.seen == []
    assert total(RETRIES, connector_id) == total(REJECTIONS, connector_id) == 0
    assert breaker.fail_counter == 1
    assert breaker.current_state == ("open" if fail_max == 1 else "closed")


def test_an_ordinary_error_that_trips_the_breaker_is_replaced_by_pybreakers():
    breaker = pybreaker.CircuitBreaker(fail_max=1)
    raised = ConnectionError("last straw")

    async def fail():
        raise raised

    with pytest.raises(pybreaker.CircuitBreakerError) as caught:
        run(resilience._run_through_breaker(breaker, fail, (), {}, "t"))
    # pybreaker's error was raised while the failure was being handled.
    assert caught.value.__context__ is raised
    assert breaker.current_state == "open"


def _docstring_example() -> str:
    """The code that closes with_resilience's documentation."""
    doc = resilience.with_resilience.__doc__
    return textwrap.dedent(doc[doc.index("\n\n    ", doc.index("exclude")) :])


@pytest.mark.parametrize("use_exclude", [True, False])
def test_docstring_guidance_keeps_a_401_away_from_the_breaker(use_exclude):
    """The host guidance works as written: excluded client errors never trip the breaker."""
    namespace = {"httpx": httpx, "pybreaker": pybreaker, "with_resilience": resilience.with_resilience}
    exec(_docstring_example(), namespace)  # noqa: S102
    breaker = namespace["breaker"]
    if not use_exclude:
        breaker = pybreaker.CircuitBreaker(fail_max=breaker.fail_max)

    async def main():
        async with status_server() as where:

            @resilience.with_resilience(breaker)
            async def get_profile(*, trace_id):
                async with httpx.AsyncClient(trust_env=False) as client:
                    response = await client.get(f"http://{where}/401/profile")
                    response.raise_for_status()

            seen = []
            for n in range(breaker.fail_max):
                try:
                    await get_profile(trace_id=f"t{n}")
                except Exception as exc:  # noqa: BLE001
                    seen.append(type(exc).__name__)
            return seen

    seen = run(main())
    if use_exclude:
        assert seen == ["HTTPStatusError"] * breaker.fail_max
        assert breaker.current_state == "closed"
    else:
        assert seen[-1] == "CircuitBreakerError"
        assert breaker.current_state == "open"
