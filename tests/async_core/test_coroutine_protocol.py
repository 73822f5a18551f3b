"""C++ coroutines of the core as asyncio sees them: awaiting, driving, binding."""

from __future__ import annotations

import asyncio
import contextvars
import functools
import inspect
import types

import pytest

import async_probe as probe


@types.coroutine
def suspend(value=None):
    """Yields `value` to the driver and returns what the driver sends back."""
    return (yield value)


def finished_future(result):
    loop = asyncio.new_event_loop()
    future = loop.create_future()
    future.set_result(result)
    loop.close()
    return future


def run_without_loop(coro):
    """One step, as a loop would take it; the coroutine must not suspend."""
    with pytest.raises(StopIteration) as stop:
        coro.send(None)
    return stop.value.value


async def plain(value):
    return value


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: probe.echo(finished_future(42)), id="finished future"),
        pytest.param(lambda: probe.echo(plain(42)), id="coroutine that returns at once"),
        pytest.param(lambda: probe.nested(5, finished_future(42)), id="chain of C++ coroutines"),
        pytest.param(lambda: probe.echo(probe.echo(plain(42))), id="C++ coroutine as awaitable"),
        pytest.param(lambda: probe.sum_ints([plain(40), finished_future(2)]), id="typed result"),
    ],
)
def test_finished_awaitables_add_no_suspension(make):
    assert run_without_loop(make()) == 42


def test_void_coroutine_returns_none():
    assert run_without_loop(probe.discard(plain("ignored"))) is None


@pytest.mark.parametrize("depth", [0, 1, 4])
def test_yielded_values_pass_through_and_sent_values_come_back(depth):
    token = object()
    coro = probe.nested(depth, suspend(token))
    assert coro.send(None) is token
    with pytest.raises(StopIteration) as stop:
        coro.send("reply")
    assert stop.value.value == "reply"


def test_pending_future_is_yielded_to_the_loop_itself():
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        coro = probe.echo(future)
        assert coro.send(None) is future
        assert coro.cr_await is not None and coro.cr_suspended
        future.set_result("done")
        with pytest.raises(StopIteration) as stop:
            coro.send(None)
        assert stop.value.value == "done"
    finally:
        loop.close()


def test_nothing_runs_before_the_first_send():
    log = []
    coro = probe.guarded(suspend("first"), log)
    assert log == []
    assert coro.send(None) == "first"
    assert log == ["started"]
    coro.close()


@pytest.mark.parametrize(
    ("coro", "message"),
    [
        pytest.param(lambda: probe.echo(42), "object int can't be used in 'await' expression", id="not awaitable"),
        pytest.param(lambda: probe.echo((x for x in ())), "object generator can't be used in 'await' expression", id="plain generator"),
    ],
)
def test_awaiting_what_cannot_be_awaited_raises_type_error(coro, message):
    with pytest.raises(TypeError, match=message):
        coro().send(None)


def test_first_send_must_be_none_and_a_finished_coroutine_cannot_be_reused():
    coro = probe.echo(plain(1))
    with pytest.raises(TypeError, match="can't send non-None value to a just-started coroutine"):
        coro.send(1)
    assert run_without_loop(coro) == 1
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coro.send(None)


def test_a_suspended_coroutine_cannot_be_awaited_twice():
    inner = probe.echo(suspend())

    async def outer():
        return await inner

    first = outer()
    first.send(None)
    with pytest.raises(RuntimeError, match="coroutine is being awaited already"):
        outer().send(None)
    first.close()


def test_asyncio_takes_it_everywhere_a_coroutine_goes():
    async def main():
        loop = asyncio.get_running_loop()
        pending = loop.create_future()
        loop.call_later(0.01, pending.set_result, "later")
        direct = await probe.echo(pending)
        task = asyncio.create_task(probe.echo(asyncio.sleep(0.01, "task")))
        gathered = await asyncio.gather(
            probe.echo(asyncio.sleep(0.01, 1)),
            probe.nested(3, asyncio.sleep(0, 2)),
            plain(3),
        )
        within = await asyncio.wait_for(probe.echo(asyncio.sleep(0, "in time")), 1)
        return direct, await task, gathered, within

    coro = probe.echo(finished_future(None))
    assert asyncio.iscoroutine(coro) and inspect.isawaitable(coro)
    coro.close()
    assert asyncio.run(main()) == ("later", "task", [1, 2, 3], "in time")
    assert asyncio.run(probe.nested(2, asyncio.sleep(0.001, "run"))) == "run"


def test_wait_for_timeout_cancels_the_awaited_sleep_and_runs_cleanup():
    log = []

    async def main():
        with pytest.raises(TimeoutError):
            await asyncio.wait_for(probe.guarded(asyncio.sleep(10), log), 0.01)

    asyncio.run(main())
    assert log == ["started", ("raised", asyncio.CancelledError), "released"]


def test_context_variables_are_the_running_tasks():
    var = contextvars.ContextVar("var")

    async def main():
        var.set("main")
        own = contextvars.copy_context()
        own.run(var.set, "task")
        in_task = asyncio.create_task(probe.read_var(var, asyncio.sleep(0)), context=own)
        return await probe.read_var(var, asyncio.sleep(0)), await in_task

    assert asyncio.run(main()) == ("main", "task")


async def add(x, *, y):
    await asyncio.sleep(0)
    return x + y


@pytest.mark.parametrize(
    "callable_",
    [
        pytest.param(lambda: probe.echo, id="function"),
        pytest.param(lambda: probe.Probe.fetch, id="method on the class"),
        pytest.param(lambda: probe.Probe("x").fetch, id="bound method"),
        pytest.param(lambda: probe.awaiting(add), id="decorator result"),
        pytest.param(lambda: functools.wraps(add)(probe.awaiting(add)), id="wrapped decorator result"),
    ],
)
def test_async_callables_are_coroutine_functions(callable_):
    fn = callable_()
    assert inspect.iscoroutinefunction(fn)
    assert asyncio.iscoroutinefunction(fn)


def test_methods_bind_and_coroutines_carry_the_callables_names():
    obj = probe.Probe("label")
    assert asyncio.run(obj.fetch(plain(7))) == ("label", 7)

    coro = obj.fetch(finished_future(None))
    assert (coro.__name__, coro.__qualname__) == ("fetch", "Probe.fetch")
    assert repr(coro).startswith("<coroutine object Probe.fetch at ")
    coro.close()


def test_decorator_results_bind_as_methods():
    async def method(self, value):
        return self, value

    class Host:
        run = probe.awaiting(method)

    host = Host()
    assert asyncio.run(host.run(5)) == (host, 5)


def test_coroutines_handed_over_without_a_function_have_a_placeholder_name():
    coro = probe.unnamed(finished_future(1))
    assert coro.__qualname__ == "<C++ coroutine>"
    assert run_without_loop(coro) == 1


def test_decorator_results_keep_their_state_and_take_functools_wraps():
    wrapper = functools.wraps(add)(probe.awaiting(add))
    assert (wrapper.__name__, wrapper.__wrapped__) == ("add", add)
    coro = wrapper(1, y=2)
    assert coro.__qualname__ == "add"
    assert asyncio.run(coro) == 3
    # The decorated callable lives in the frames it starts, not in the call.
    assert asyncio.run(probe.awaiting(add)(40, y=2)) == 42


@pytest.mark.parametrize(
    ("call", "expected"),
    [
        pytest.param(lambda: probe.echo(awaitable=plain(1)), 1, id="keyword"),
        pytest.param(lambda: probe.nested(awaitable=plain(2), depth=1), 2, id="keywords out of order"),
        pytest.param(lambda: probe.echo(None), TypeError, id="None reaches the body"),
    ],
)
def test_arguments_bind_as_in_python(call, expected):
    if expected is TypeError:
        with pytest.raises(TypeError, match="can't be used in 'await' expression"):
            run_without_loop(call())
    else:
        assert run_without_loop(call()) == expected


def test_wrong_arguments_fail_at_the_call():
    with pytest.raises(TypeError):
        probe.echo()
    with pytest.raises(TypeError):
        probe.echo(1, 2)
