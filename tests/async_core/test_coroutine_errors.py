"""Exceptions, throw(), close() and `async with` across the C++/Python boundary."""

from __future__ import annotations

import asyncio
import contextlib
import types

import pytest

import async_probe as probe


@types.coroutine
def suspend(value=None):
    return (yield value)


@types.coroutine
def tolerant():
    """Handles a thrown ValueError itself and goes on."""
    try:
        yield "first"
    except ValueError:
        pass
    return (yield "second")


async def fail_with(exc):
    await asyncio.sleep(0)
    raise exc


def chained_key_error():
    error = KeyError("inner")
    error.__cause__ = OSError("root")
    return error


def outcome(coro):
    """Drives a coroutine on a fresh loop and returns its exception."""
    with pytest.raises(BaseException) as raised:
        asyncio.run(coro)
    return raised.value


def test_python_exception_reaches_cpp_as_the_same_object():
    error = chained_key_error()
    caught = asyncio.run(probe.catch_exception(fail_with(error)))
    assert caught is error
    assert isinstance(caught.__cause__, OSError)


def test_python_exception_leaves_through_cpp_unchanged():
    error = chained_key_error()
    assert outcome(probe.nested(3, fail_with(error))) is error
    assert isinstance(error.__cause__, OSError)
    assert "fail_with" in "".join(code.co_name for code in _frames(error.__traceback__))


def _frames(tb):
    while tb is not None:
        yield tb.tb_frame.f_code
        tb = tb.tb_next


@pytest.mark.parametrize(
    ("mode", "message", "has_cause", "suppressed"),
    [
        ("cause", "wrapped", True, True),
        ("from_none", "replaced", False, True),
        ("context", "during", False, False),
        ("handling", "after a suspension", False, False),
    ],
)
def test_errors_raised_while_handling_chain_as_python_does(mode, message, has_cause, suppressed):
    original = KeyError("original")
    raised = outcome(probe.raise_chained(mode, fail_with(original)))
    assert type(raised) is ValueError and str(raised) == message
    assert raised.__context__ is original
    assert (raised.__cause__ is original) == has_cause
    assert raised.__cause__ is None or has_cause
    assert raised.__suppress_context__ is suppressed


def test_reraised_error_is_the_original():
    original = KeyError("original")
    assert outcome(probe.raise_chained("reraise", fail_with(original))) is original


def test_error_raised_inside_a_python_handler_gets_its_context_across_suspensions():
    async def caller():
        try:
            raise KeyError("outer")
        except KeyError:
            await probe.raise_chained("plain", asyncio.sleep(0))

    raised = outcome(caller())
    assert str(raised) == "plain"
    assert isinstance(raised.__context__, KeyError)

    raised = outcome(probe.raise_chained("plain", asyncio.sleep(0)))
    assert raised.__context__ is None


@pytest.mark.parametrize("suspend_first", [False, True])
@pytest.mark.parametrize(
    ("kind", "expected", "message"),
    [
        ("runtime", RuntimeError, "runtime failure"),
        ("invalid", ValueError, "invalid argument"),
        ("nanobind", KeyError, "missing key"),
        ("other", RuntimeError, "unknown C++ exception"),
    ],
)
def test_cpp_exceptions_become_their_python_translation(kind, expected, message, suspend_first):
    raised = outcome(probe.cpp_error(kind, suspend_first))
    assert type(raised) is expected
    assert message in str(raised)


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda: probe.raise_stop_iteration(asyncio.sleep(0)), id="python StopIteration"),
        pytest.param(lambda: probe.cpp_error("stop", True), id="nanobind stop_iteration"),
    ],
)
def test_stop_iteration_cannot_leave_a_coroutine(make):
    raised = outcome(make())
    assert type(raised) is RuntimeError and str(raised) == "coroutine raised StopIteration"
    assert isinstance(raised.__cause__, StopIteration)


def test_throw_goes_to_the_innermost_awaitable_first():
    log = []
    coro = probe.guarded(tolerant(), log)
    assert coro.send(None) == "first"
    assert coro.throw(ValueError("handled below")) == "second"
    with pytest.raises(StopIteration) as stop:
        coro.send("done")
    assert stop.value.value == "done"
    assert log == ["started", "finished", "released"]


@pytest.mark.parametrize(
    ("thrown", "outcome_"),
    [
        pytest.param(ValueError("x"), "replacement", id="handled in C++"),
        pytest.param(KeyError("y"), KeyError, id="passes through C++"),
    ],
)
def test_throw_resumes_cpp_when_the_awaitable_lets_it_through(thrown, outcome_):
    coro = probe.nested(2, probe.swallow(suspend(), ValueError, "replacement"))
    coro.send(None)
    if outcome_ is KeyError:
        with pytest.raises(KeyError) as raised:
            coro.throw(thrown)
        assert raised.value is thrown
    else:
        with pytest.raises(StopIteration) as stop:
            coro.throw(thrown)
        assert stop.value.value == outcome_


@pytest.mark.parametrize(
    "args",
    [
        pytest.param((ValueError,), id="class"),
        pytest.param((ValueError, "v"), id="class and value"),
        pytest.param((ValueError, ValueError("v"), None), id="legacy triple"),
    ],
)
def test_throw_accepts_classes_and_legacy_forms(args):
    coro = probe.echo(suspend())
    coro.send(None)
    legacy = pytest.warns(DeprecationWarning) if len(args) > 1 else contextlib.nullcontext()
    with pytest.raises(ValueError), legacy:
        coro.throw(*args)


def test_throw_into_an_unstarted_coroutine_runs_nothing():
    log = []
    coro = probe.guarded(suspend(), log)
    error = KeyError("early")
    with pytest.raises(KeyError) as raised:
        coro.throw(error)
    assert raised.value is error and log == []
    with pytest.raises(RuntimeError, match="cannot reuse"):
        coro.send(None)


def test_cancelling_a_task_mid_sleep_runs_cpp_cleanup():
    log = []

    async def main():
        task = asyncio.create_task(probe.nested(2, probe.guarded(asyncio.sleep(10), log)))
        await asyncio.sleep(0.01)
        task.cancel("stop now")
        with pytest.raises(asyncio.CancelledError):
            await task
        return task.cancelled()

    assert asyncio.run(main()) is True
    assert log == ["started", ("raised", asyncio.CancelledError), "released"]


def test_cpp_may_handle_cancellation_itself():
    async def main():
        task = asyncio.create_task(probe.swallow(asyncio.sleep(10), asyncio.CancelledError, "kept on"))
        await asyncio.sleep(0.01)
        task.cancel()
        return await task

    assert asyncio.run(main()) == "kept on"


def test_close_before_start_runs_nothing():
    log = []
    coro = probe.guarded(suspend(), log)
    assert coro.close() is None
    assert log == []


def test_close_mid_way_closes_the_awaitable_then_unwinds_cpp():
    log = []

    @types.coroutine
    def delegate():
        try:
            yield "waiting"
        finally:
            log.append("delegate closed")

    coro = probe.nested(1, probe.guarded(delegate(), log))
    assert coro.send(None) == "waiting"
    assert coro.close() is None
    assert log == ["started", "delegate closed", ("raised", GeneratorExit), "released"]
    assert coro.close() is None


def test_a_coroutine_that_ignores_generator_exit_is_reported():
    coro = probe.ignore_exit(suspend(1), suspend(2))
    coro.send(None)
    with pytest.raises(RuntimeError, match="coroutine ignored GeneratorExit"):
        coro.close()
    # It waits on its second awaitable now and may still finish.
    with pytest.raises(StopIteration) as stop:
        coro.send("end")
    assert stop.value.value == "end"


class Manager:
    """An asynchronous context manager that records how it is used."""

    def __init__(self, *, suppress=False, exit_error=None):
        self.calls = []
        self.suppress = suppress
        self.exit_error = exit_error

    async def __aenter__(self):
        await asyncio.sleep(0)
        self.calls.append("enter")
        return "value"

    async def __aexit__(self, exc_type, exc, tb):
        await asyncio.sleep(0)
        self.calls.append(("exit", exc_type, exc))
        if exc is not None:
            assert tb is exc.__traceback__
        if self.exit_error is not None:
            raise self.exit_error
        return self.suppress


def test_async_with_exits_cleanly_after_the_body():
    manager = Manager()
    assert asyncio.run(probe.within(manager, asyncio.sleep(0, "body"))) == ("value", "body")
    assert manager.calls == ["enter", ("exit", None, None)]


def test_async_with_passes_the_body_error_to_exit_and_reraises_it():
    manager = Manager()
    error = KeyError("body")
    assert outcome(probe.within(manager, fail_with(error))) is error
    assert manager.calls == ["enter", ("exit", KeyError, error)]


def test_async_with_exit_may_suppress_the_error():
    manager = Manager(suppress=True)
    assert asyncio.run(probe.within(manager, fail_with(KeyError("body")))) is None


def test_async_with_error_in_exit_is_raised_while_the_body_error_is_handled():
    body_error, exit_error = KeyError("body"), OSError("exit")
    manager = Manager(exit_error=exit_error)
    raised = outcome(probe.within(manager, fail_with(body_error)))
    assert raised is exit_error
    assert raised.__context__ is body_error


def test_async_with_sees_cancellation_and_cpp_errors():
    manager = Manager()

    async def main():
        task = asyncio.create_task(probe.within(manager, asyncio.sleep(10)))
        await asyncio.sleep(0.01)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert manager.calls[0] == "enter"
    assert manager.calls[1][:2] == ("exit", asyncio.CancelledError)

    manager = Manager()
    raised = outcome(probe.within_cpp_error(manager))
    assert type(raised) is RuntimeError and str(raised) == "body failed in C++"
    assert manager.calls == ["enter", ("exit", RuntimeError, raised)]


def test_async_with_holds_an_asyncio_lock_for_the_body_only():
    async def main():
        lock = asyncio.Lock()

        async def locked():
            return lock.locked()

        inside = await probe.within(lock, locked())
        return inside, lock.locked()

    assert asyncio.run(main()) == ((None, True), False)


class EnterOnly:
    async def __aenter__(self):
        return self


@pytest.mark.parametrize(
    ("manager", "message"),
    [
        (object(), "'object' object does not support the asynchronous context manager protocol"),
        (EnterOnly(), "'EnterOnly' object does not support the asynchronous context manager "
                      "protocol (missed __aexit__ method)"),
    ],
)
def test_async_with_refuses_what_is_no_async_context_manager(manager, message):
    raised = outcome(probe.within(manager, None))
    assert type(raised) is TypeError and str(raised) == message
