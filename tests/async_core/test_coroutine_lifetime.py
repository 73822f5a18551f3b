"""C++ coroutine frames and what they hold are freed on every path."""

from __future__ import annotations

import asyncio
import contextlib
import gc
import sys
import types
import weakref

import pytest

import async_probe as probe


@types.coroutine
def suspend(value=None):
    return (yield value)


class Held:
    """An awaitable that records whether anything still holds it."""

    def __await__(self):
        return (yield "held")


@pytest.fixture
def frames():
    """Asserts that a test leaves no C++ frame of the probe module alive."""
    gc.collect()
    before = probe.live_frames()
    yield
    gc.collect()
    assert probe.live_frames() == before


def never_awaited(coro):
    pass


def closed_before_start(coro):
    coro.close()


def closed_mid_way(coro):
    assert coro.send(None) == "held"
    coro.close()


def dropped_while_suspended(coro):
    assert coro.send(None) == "held"
    del coro


def thrown_into(coro):
    coro.send(None)
    with pytest.raises(KeyError):
        coro.throw(KeyError("x"))


def finished(coro):
    coro.send(None)
    with pytest.raises(StopIteration):
        coro.send("result")


@pytest.mark.usefixtures("frames")
@pytest.mark.parametrize(
    ("scenario", "released"),
    [
        (never_awaited, False),
        (closed_before_start, False),
        (closed_mid_way, True),
        (dropped_while_suspended, True),
        (thrown_into, True),
        (finished, True),
    ],
)
def test_every_ending_frees_the_frame_and_its_references(scenario, released):
    log = []
    held = Held()
    ref = weakref.ref(held)
    coro = probe.nested(2, probe.guarded(held, log))
    del held
    # Unstarted frames drop the Python coroutine they were given, unawaited.
    unstarted = scenario in (never_awaited, closed_before_start)
    warned = pytest.warns(RuntimeWarning, match="coroutine '(nested|guarded)' was never awaited")
    with warned if unstarted else contextlib.nullcontext():
        scenario(coro)
        del coro
        gc.collect()
    assert ref() is None
    assert (log[-1:] == ["released"]) is released


@pytest.mark.usefixtures("frames")
def test_cancelled_task_frees_its_frames():
    log = []

    async def main():
        task = asyncio.create_task(probe.nested(3, probe.guarded(asyncio.sleep(10), log)))
        await asyncio.sleep(0.01)
        task.cancel()
        await asyncio.gather(task, return_exceptions=True)
        return weakref.ref(task)

    ref = asyncio.run(main())
    gc.collect()
    assert ref() is None
    assert log[-1] == "released"


@pytest.mark.usefixtures("frames")
def test_a_cycle_through_the_awaited_future_is_collected():
    loop = asyncio.new_event_loop()
    try:
        coro = probe.await_call(loop.create_future)
        future = coro.send(None)
        # coroutine -> awaited future -> its callback -> coroutine
        future.add_done_callback(lambda _f, coro=coro: coro)
        ref = weakref.ref(coro)
        del coro, future
        gc.collect()
        assert ref() is None
    finally:
        loop.close()


@pytest.mark.usefixtures("frames")
def test_awaiting_many_coroutines_leaves_no_allocations_behind():
    async def many(count, done):
        for _ in range(count):
            await probe.echo(done)
            await probe.nested(2, asyncio.sleep(0))

    async def main(count):
        done = asyncio.get_running_loop().create_future()
        done.set_result(1)
        await many(count, done)

    asyncio.run(main(1000))
    gc.collect()
    before = sys.getallocatedblocks()
    asyncio.run(main(100_000))
    gc.collect()
    assert sys.getallocatedblocks() - before < 500


class Returns:
    """An awaitable that finishes at once with `value`."""

    def __init__(self, value):
        self.value = value

    def __await__(self):
        return self.value
        yield


class Box:
    pass


def test_a_result_handed_to_an_awaiting_frame_lives_only_as_long_as_its_holder():
    box = Box()
    ref = weakref.ref(box)

    async def caller():
        for _ in range(50):
            assert await probe.echo(Returns(box)) is box

    coro = caller()
    with pytest.raises(StopIteration):
        coro.send(None)
    del box
    # No collection: nothing of ours may keep the last result.
    assert ref() is None


def test_a_stop_iteration_kept_by_next_is_never_reused():
    first, second = Box(), Box()
    with pytest.raises(StopIteration) as kept:
        next(probe.echo(Returns(first)))
    stop = kept.value
    assert isinstance(stop, StopIteration) and repr(stop).startswith("StopIteration(")

    async def more():
        for _ in range(100):
            assert await probe.echo(Returns(second)) is second

    with pytest.raises(StopIteration):
        more().send(None)
    assert stop.value is first and stop.args == (first,)
    assert stop.__traceback__ is not None and stop.__context__ is None
