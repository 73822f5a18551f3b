"""Running described SDK calls: synchronously, on a worker thread of the
loop's default pool, and on the event loop."""

from __future__ import annotations

import asyncio
import collections.abc
import contextvars
import gc
import inspect
import logging
import os
import subprocess
import sys
import threading
import warnings

import pytest

from callshape_fakes import (
    WORKER_PREFIX,
    AsyncClient,
    DiscoveryClient,
    FileInput,
    FlatClient,
    flat_invoke,
    here,
    run_on_named_loop,
)
from tolvane_runtime import callshape as cs
from tolvane_runtime.callshape import Callshape

CORO_REFUSED = (
    "spec.invoke returned a coroutine on a synchronous execution path; use execute_spec_async "
    "(not execute_spec_sync / execute_spec_in_thread) for natively-async SDK methods."
)
MODES = ["sync", "thread", "async"]
SYNC_PATHS = ["sync", "thread"]

# Created by the test and read by the SDK code: the host's run-scoped
# connector id lives in a context variable of this name.
connector_id = contextvars.ContextVar("tv_log_connector_id", default=None)


def model(**overrides):
    return FileInput(fileId="f-1", **overrides)


def run(mode, client, spec, m, timeout=None):
    if mode == "sync":
        return cs.execute_spec_sync(client, spec, m)
    op = cs.execute_spec_in_thread if mode == "thread" else cs.execute_spec_async
    if timeout is not None:
        return run_on_named_loop(lambda: asyncio.wait_for(op(client, spec, m), timeout))
    return run_on_named_loop(lambda: op(client, spec, m))


def discovery_spec(**options):
    return Callshape(
        ("files",), "list",
        kwargs_from_model={"file_id": "fileId", "query": "q"},
        constant_kwargs={"fields": "id"},
        computed_kwargs={"shouted": lambda m: m.file_id.upper()},
        body_from_model={"tags": "tags"},
        **options,
    )


def where(thread_name, mode):
    if mode == "thread":
        return thread_name.startswith(WORKER_PREFIX)
    return thread_name == threading.current_thread().name


# ---------------------------------------------------------------------------
# The three clients


@pytest.mark.parametrize("mode", SYNC_PATHS)
def test_discovery_client_runs_segment_method_execute_and_post_process(mode):
    client = DiscoveryClient()
    seen = []
    spec = discovery_spec(post_process=lambda result, m: seen.append((result, m, here())) or "done")
    m = model(query="q1", tags=["t"])
    assert run(mode, client, spec, m) == "done"
    kwargs = {"fields": "id", "fileId": "f-1", "q": "q1", "shouted": "F-1", "body": {"tags": ["t"]}}
    assert client.calls == [("files",), ("list", kwargs), ("execute", "list")]
    [(result, given, thread)] = seen
    assert result == {"method": "list", "kwargs": kwargs} and given is m
    assert all(where(t, mode) for t in [*client.threads, thread])


@pytest.mark.parametrize("mode", MODES)
def test_flat_client_with_an_invoke_override(mode):
    client = FlatClient()
    spec = Callshape(("Charge",), "create", call_segments=False, invoke=flat_invoke,
                     kwargs_from_model={"file_id": "source"}, constant_kwargs={"amount": 100})
    result = run(mode, client, spec, model())
    assert result == {"id": "ch_1", "amount": 100, "source": "f-1"}
    [(name, kwargs, thread)] = client.calls
    assert (name, kwargs) == ("Charge.create", {"amount": 100, "source": "f-1"})
    assert where(thread, mode)


def test_async_client_is_awaited_on_the_loop_and_post_process_gets_the_value():
    client = AsyncClient()
    seen = []
    spec = Callshape(("messages",), "create", call_segments=False, invoke=flat_invoke,
                     kwargs_from_model={"query": "text"},
                     post_process=lambda result, m: seen.append((result, here())) or result["sent"])
    assert run("async", client, spec, model(query="hi")) == {"text": "hi"}
    [(result, thread)] = seen
    assert result == {"sent": {"text": "hi"}}
    assert thread == client.calls[0][2] == threading.current_thread().name


@pytest.mark.parametrize("mode", MODES)
def test_overrides_receive_what_the_pipeline_promises(mode):
    client = FlatClient()
    m = model()
    got = {}

    def build_kwargs(c, mm):
        got["build"] = (c, mm)
        return {"amount": 5}

    def resolve(spec, c):
        got["resolve"] = (spec, c)
        return c.Charge.create

    spec = Callshape(("ignored",), "ignored", kwargs_from_model={"file_id": "nope"},
                     constant_kwargs={"nope": 1}, body_constant={"nope": 2},
                     build_kwargs=build_kwargs, resolve_method=resolve, invoke=flat_invoke)
    assert run(mode, client, spec, m) == {"id": "ch_1", "amount": 5}
    assert got["build"][0] is client and got["build"][1] is m
    assert got["resolve"][0] is spec and got["resolve"][1] is client


# ---------------------------------------------------------------------------
# Failures reach the caller unchanged


class SdkError(Exception):
    pass


def failing_spec(point, error):
    def boom(*_):
        raise error

    client = DiscoveryClient()
    options = {}
    if point == "build_kwargs":
        options["build_kwargs"] = boom
    elif point == "computed":
        options["computed_kwargs"] = {"x": boom}
    elif point == "resolver":
        options["resolve_method"] = boom
    elif point == "method":
        client.fail_method = error
    elif point == "execute":
        client.fail_execute = error
    elif point == "post_process":
        options["post_process"] = boom
    elif point == "invoker_coroutine":
        async def failing(method, kwargs):
            raise error

        options["invoke"] = failing
    return client, Callshape(("files",), "list", **options)


FAILURE_POINTS = ["build_kwargs", "computed", "resolver", "method", "execute", "post_process"]


@pytest.mark.parametrize(
    ("mode", "point", "error_type"),
    # The synchronous paths refuse an invoker's coroutine before it could fail.
    [(mode, point, SdkError) for mode in MODES for point in FAILURE_POINTS]
    + [("async", "invoker_coroutine", SdkError)]
    # A coroutine cannot raise StopIteration (nor can asyncio set one into a
    # future): the awaiting coroutine gets the RuntimeError made of it.
    + [(mode, point, StopIteration) for mode in MODES for point in ("method", "post_process")],
)
def test_errors_reach_the_caller_and_nothing_is_logged(mode, point, error_type, caplog):
    caplog.set_level("DEBUG")
    error = error_type(point)
    client, spec = failing_spec(point, error)
    with pytest.raises(Exception) as info:
        # Bounded: an error that never reaches the awaiting coroutine would hang it.
        run(mode, client, spec, model(), timeout=10)
    if error_type is StopIteration and mode != "sync":
        assert type(info.value) is RuntimeError
        assert str(info.value) == "coroutine raised StopIteration"
        assert info.value.__cause__ is error
    else:
        assert info.value is error
    assert error.__cause__ is None and error.__context__ is None
    assert [r for r in caplog.records if r.name != "asyncio" or r.levelno >= logging.WARNING] == []
    if point in ("build_kwargs", "computed"):
        assert client.calls == []


# ---------------------------------------------------------------------------
# Coroutines, futures and post_process


class ForeignCoroutine(collections.abc.Coroutine):
    """A coroutine that is not a native one: asyncio.iscoroutine accepts it."""

    def __init__(self, value):
        self.value = value
        self.closed = False

    def send(self, _):
        raise StopIteration(self.value)

    def throw(self, *args):
        raise args[0]

    def close(self):
        self.closed = True

    def __await__(self):
        return self

    def __iter__(self):
        return self

    def __next__(self):
        return self.send(None)


@pytest.mark.parametrize("mode", SYNC_PATHS)
def test_synchronous_paths_close_a_coroutine_and_refuse_it(mode):
    ran, made = [], []

    async def sdk_call(**kwargs):
        ran.append(kwargs)

    def invoke(method, kwargs):
        made.append(sdk_call(**kwargs))
        return made[-1]

    post = []
    spec = Callshape(("files",), "list", invoke=invoke, post_process=lambda r, m: post.append(r))
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(RuntimeError) as info:
            run(mode, DiscoveryClient(), spec, model())
        assert str(info.value) == CORO_REFUSED
        assert inspect.getcoroutinestate(made[0]) == inspect.CORO_CLOSED
        del made[:]
        gc.collect()
    assert ran == [] and post == []
    assert [w for w in caught if issubclass(w.category, RuntimeWarning)] == []


@pytest.mark.parametrize("mode", MODES)
def test_a_coroutine_that_is_not_native_counts_as_one(mode):
    foreign = ForeignCoroutine({"ok": True})
    spec = Callshape(("files",), "list", invoke=lambda m, kw: foreign,
                     post_process=lambda r, m: ("post", r))
    if mode == "async":
        assert run(mode, DiscoveryClient(), spec, model()) == ("post", {"ok": True})
        assert not foreign.closed
    else:
        with pytest.raises(RuntimeError, match="coroutine on a synchronous execution path"):
            run(mode, DiscoveryClient(), spec, model())
        assert foreign.closed


@pytest.mark.parametrize("mode", MODES)
def test_a_future_result_is_passed_on_as_it_is(mode):
    loop = asyncio.new_event_loop()
    try:
        future = loop.create_future()
        spec = Callshape(("files",), "list", invoke=lambda m, kw: future)
        assert run(mode, DiscoveryClient(), spec, model()) is future
        assert not future.done()
    finally:
        loop.close()


def test_event_loop_mode_does_not_await_what_post_process_returns():
    async def post(result, m):
        return "never"

    spec = Callshape(("files",), "list", post_process=post)
    result = run("async", DiscoveryClient(), spec, model())
    assert asyncio.iscoroutine(result)
    result.close()


def test_asynchronous_operations_are_coroutines_that_wait_to_be_awaited():
    client = DiscoveryClient()
    spec = discovery_spec()
    for op in (cs.execute_spec_in_thread, cs.execute_spec_async):
        assert inspect.iscoroutinefunction(op)
        coro = op(client, spec, model())
        assert asyncio.iscoroutine(coro) and type(coro).__module__ == "tolvane_runtime"
        coro.close()
    assert client.calls == []
    assert run_on_named_loop(lambda: cs.execute_spec_async(client, spec, model()))["method"] == "list"


# ---------------------------------------------------------------------------
# The worker thread


def test_worker_runs_the_whole_pipeline_on_one_pool_thread_with_the_callers_context():
    steps = []

    def note(step):
        steps.append((step, here(), threading.get_ident(), connector_id.get()))

    def invoke(method, kwargs):
        note("invoke")
        return method(**kwargs).execute()

    def resolve(spec, client):
        note("resolve")
        return cs.default_resolve_method(spec, client)

    spec = Callshape(("files",), "list",
                     computed_kwargs={"x": lambda m: note("compute")},
                     resolve_method=resolve, invoke=invoke,
                     post_process=lambda r, m: note("post_process") or r)

    async def main():
        connector_id.set("conn-42")
        return await cs.execute_spec_in_thread(DiscoveryClient(), spec, model())

    assert run_on_named_loop(main)["method"] == "list"
    assert [s[0] for s in steps] == ["compute", "resolve", "invoke", "post_process"]
    assert {s[3] for s in steps} == {"conn-42"}
    assert len({s[2] for s in steps}) == 1
    assert steps[0][1].startswith(WORKER_PREFIX)
    assert connector_id.get() is None


def test_cancelling_the_awaiting_task_leaves_the_worker_running_to_its_end():
    started, release, finished = threading.Event(), threading.Event(), threading.Event()
    outcome = []

    def invoke(method, kwargs):
        started.set()
        assert release.wait(10)
        return "sdk-result"

    def post(result, m):
        outcome.append(result)
        finished.set()
        return result

    spec = Callshape(("files",), "list", invoke=invoke, post_process=post)

    async def main():
        task = asyncio.ensure_future(cs.execute_spec_in_thread(DiscoveryClient(), spec, model()))
        while not started.is_set():
            await asyncio.sleep(0.001)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        still_running = not finished.is_set()
        release.set()
        await asyncio.get_running_loop().run_in_executor(None, finished.wait, 10)
        return still_running

    try:
        assert run_on_named_loop(main) is True
    finally:
        release.set()
    assert outcome == ["sdk-result"]


# ---------------------------------------------------------------------------
# Names found through the module at call time


@pytest.mark.parametrize(
    ("name", "mode"),
    [
        ("default_build_kwargs", "sync"),
        ("build_method_kwargs", "sync"),
        ("default_resolve_method", "async"),
        ("default_invoke", "sync"),
        ("_resolve_and_invoke", "async"),
        ("execute_spec_sync", "thread"),
    ],
)
def test_patched_module_functions_take_effect(monkeypatch, name, mode):
    original = getattr(cs, name)
    seen = []

    def patched(*args, **kwargs):
        seen.append(name)
        return original(*args, **kwargs)

    monkeypatch.setattr(cs, name, patched)
    client = DiscoveryClient()
    assert run(mode, client, discovery_spec(), model())["method"] == "list"
    assert seen == [name]


@pytest.mark.parametrize(("name", "mode"), [("to_thread", "thread"), ("iscoroutine", "sync"), ("iscoroutine", "async")])
def test_patched_asyncio_functions_take_effect(monkeypatch, name, mode):
    real = getattr(asyncio, name)
    seen = []

    def patched(*args):
        seen.append(args)
        return real(*args)

    client, spec = DiscoveryClient(), discovery_spec()
    run(mode, client, spec, model())  # a first run, before the patch
    monkeypatch.setattr(asyncio, name, patched)
    result = run(mode, client, spec, model())
    assert result["method"] == "list"
    assert len(seen) == 1
    if name == "to_thread":
        # The worker is handed execute_spec_sync and the action's arguments.
        assert seen[0][1:] == (cs.execute_spec_sync, client, spec, seen[0][-1])
    else:
        assert seen[0] == (result,)


def test_a_type_registered_as_coroutine_later_is_taken_for_one(tmp_path):
    # Registering a built-in type with the ABC changes the answer for the
    # whole process, so this runs in an interpreter of its own.
    script = tmp_path / "register.py"
    script.write_text(
        "import asyncio, collections.abc\n"
        "from tolvane_runtime import callshape as cs\n"
        "spec = cs.Callshape(('files',), 'list', invoke=lambda m, kw: {'raw': 1})\n"
        "class Client:\n"
        "    def files(self): return self\n"
        "    def list(self): pass\n"
        "assert asyncio.run(cs.execute_spec_async(Client(), spec, None)) == {'raw': 1}\n"
        "collections.abc.Coroutine.register(dict)\n"
        "try:\n"
        "    asyncio.run(cs.execute_spec_async(Client(), spec, None))\n"
        "except TypeError as e:\n"
        "    print(e)\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    out = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, env=env, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "object dict can't be used in 'await' expression"


def test_keywords_are_built_before_the_resolver_runs():
    order = []
    spec = Callshape(("files",), "list",
                     computed_kwargs={"x": lambda m: order.append("compute")},
                     resolve_method=lambda s, c: order.append("resolve") or c.files().list)
    cs.execute_spec_sync(DiscoveryClient(), spec, model())
    assert order == ["compute", "resolve"]
