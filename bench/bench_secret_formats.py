"""The private-key format check on a pasted value made of opening boundaries
only, against a search with the block pattern over the same text.

The value repeats "-----BEGIN PRIVATE KEY-----x" (28 characters): 1,000 times
for 28 kB and 8,000 times for 224 kB. A search with the block pattern tries
every opening boundary against the rest of the text, so its time grows with
the square of the length; the check's should grow with the length itself
(x8 from 28 kB to 224 kB). The baseline takes seconds at 224 kB, so it is
timed once there.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_secret_formats.py
"""

from __future__ import annotations

from benchutil import compare, report

from tolvane_runtime import ledgerhold

OPENING = "-----BEGIN PRIVATE KEY-----x"


def main() -> None:
    print("pem_private_key check on opening boundaries only (one run, side by side)")
    pattern = ledgerhold._PEM_PRIVATE_RE
    times = {}
    for count, repeat in ((1_000, 5), (8_000, 1)):
        text = OPENING * count

        def ours(text=text) -> None:
            try:
                ledgerhold._validate_pem_private_key(text)
            except ValueError:
                pass
            else:
                raise AssertionError("a value without a closing boundary was accepted")

        def baseline(text=text) -> None:
            assert pattern.search(text) is None

        size = f"{len(text) // 1000} kB"
        times[size] = compare(ours, baseline, number=1, repeat=repeat)
        report(f"check of {size} vs pattern search", *times[size], "linear in the length")
    (small_ours, small_base), (large_ours, large_base) = times.values()
    print(f"  time from 28 kB to 224 kB: ours x{large_ours / small_ours:.1f}, "
          f"pattern search x{large_base / small_base:.1f} (x8 is linear, x64 quadratic)")


if __name__ == "__main__":
    main()
