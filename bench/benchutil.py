"""Timing helpers shared by the benchmark scripts."""

from __future__ import annotations

import sys
import timeit
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO_ROOT / "src"))


def compare(ours, baseline, *, number: int, repeat: int = 9) -> tuple[float, float]:
    """Seconds per call of each, best of `repeat` rounds.

    The two are timed in alternation, so that drift in the machine's speed
    does not favour whichever happens to run first.
    """
    best_ours = best_base = float("inf")
    for _ in range(repeat):
        best_ours = min(best_ours, timeit.timeit(ours, number=number) / number)
        best_base = min(best_base, timeit.timeit(baseline, number=number) / number)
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
