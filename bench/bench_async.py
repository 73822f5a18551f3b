"""Awaiting C++ coroutines of the core against the same work in `async def`.

Needs the test-only probe module, which `scripts/test` builds into tests/_native.
Run with the project's interpreter: .venv/bin/python bench/bench_async.py
"""

from __future__ import annotations

import asyncio
import sys

from benchutil import REPO_ROOT, compare, report, run

sys.path.insert(0, str(REPO_ROOT / "tests" / "_native"))

import async_probe  # noqa: E402

BATCH = 1000


async def py_echo(awaitable):
    return await awaitable


async def py_nested(depth, awaitable):
    if depth == 0:
        return await awaitable
    return await py_nested(depth - 1, awaitable)


def main() -> None:
    loop = asyncio.new_event_loop()
    done = loop.create_future()
    done.set_result(42)

    async def await_echo(fn):
        for _ in range(BATCH):
            await fn(done)

    async def await_nested(fn):
        for _ in range(BATCH):
            await fn(3, done)

    assert run(async_probe.echo(done)) == run(py_echo(done)) == 42

    print(f"awaiting from async def, per await (batches of {BATCH})")
    ours, base = compare(lambda: run(await_echo(async_probe.echo)),
                         lambda: run(await_echo(py_echo)), number=50, repeat=15)
    report("coroutine awaiting a finished future", ours / BATCH, base / BATCH, "x1.00 or more")
    ours, base = compare(lambda: run(await_nested(async_probe.nested)),
                         lambda: run(await_nested(py_nested)), number=20, repeat=15)
    report("4 nested coroutines, finished future", ours / BATCH, base / BATCH, "x1.00 or more")
    loop.close()


if __name__ == "__main__":
    main()
