"""Timing helpers shared by the benchmark scripts."""

from __future__ import annotations

import gc
import sys
import timeit
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT / "src"))


def compare(ours, baseline, *, number: int, repeat: int = 9,
            collect: bool = False) -> tuple[float, float]:
    """Seconds per call of each, best of `repeat` rounds.

    The two are timed in alternation, so that drift in the machine's speed
    does not favour whichever happens to run first. timeit pauses the cycle
    collector while it times; `collect` keeps it running, as it runs in a
    host, for work whose cost the collector is part of.
    """
    setup = gc.enable if collect else "pass"
    best_ours = best_base = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, setup, number=number) / number)
        best_base = min(best_base, timeit.timeit(baseline, setup, number=number) / number)
    return best_ours, best_base


def report(label: str, ours: float, baseline: float, target: str) -> None:
    ratio = baseline / ours
    print(f"{label:<40} ours {ours * 1e6:9.2f} us   baseline {baseline * 1e6:9.2f} us   "
          f"speed-up x{ratio:5.2f}   (target: {target})")


def run(coro):
    """Drives a coroutine that never suspends, as an event loop's step would."""
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise AssertionError("the benchmark's coroutine suspended")
