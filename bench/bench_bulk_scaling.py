"""Bulk work per configuration at 1,000 and at 100,000 configurations.

The bulk load of the store (into an empty store, as at start-up, and over a
full one, as a reload), and the tenants file's save and load, each timed at
both sizes in alternating rounds of one process, with the cycle collector
running as it runs in a host. Both sizes' data stay alive throughout, so the
two see the same heap. The documents are those of bench_settlebook.py and
bench_ledgerhold.py: 15 configurations per tenant, 4 secrets each in the file.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_bulk_scaling.py
(under a minute and 1 GB of memory; the larger tenants file is about 50 MB).
"""

from __future__ import annotations

import gc
import os
import tempfile
import time
from pathlib import Path

import benchutil  # noqa: F401  (puts the package's sources on the path)
from bench_ledgerhold import populate
from bench_settlebook import bulk_payload

from tolvane_runtime import ledgerhold, settlebook
from tolvane_runtime.secrets import OverlaySecretProvider

SIZES = (67, 6667)  # tenants: 1,005 and 100,005 configurations
PER_TENANT = 15
ROUNDS = 5


def per_configuration(prepare, call, rounds: int = ROUNDS) -> dict[int, float]:
    """Best seconds per configuration of call(tenants) at each size.

    prepare(tenants) runs untimed before each call; the sizes alternate
    within every round, so that drift in the machine's speed favours neither.
    """
    best = dict.fromkeys(SIZES, float("inf"))
    for _ in range(rounds):
        for tenants in SIZES:
            prepare(tenants)
            gc.enable()
            start = time.perf_counter()
            call(tenants)
            best[tenants] = min(best[tenants], time.perf_counter() - start)
    return {t: s / (t * PER_TENANT) for t, s in best.items()}


def show(label: str, costs: dict[int, float], limit: float) -> None:
    small, large = (costs[t] for t in SIZES)
    print(f"{label:<32} 1k {small * 1e6:7.2f} us   100k {large * 1e6:7.2f} us   "
          f"per configuration x{large / small:4.2f}   (target: x{limit} or less)")


def bench_store() -> None:
    payloads = {t: bulk_payload(t) for t in SIZES}
    fresh: dict = {}

    def empty(tenants: int) -> None:
        fresh.clear()  # the last round's contents are freed untimed
        fresh[tenants] = settlebook.ConnectorSettlebook()

    show("init into an empty store", per_configuration(
        empty, lambda t: fresh[t].init(payloads[t])), 1.5)

    full = {t: settlebook.ConnectorSettlebook() for t in SIZES}
    for t in SIZES:
        full[t].init(payloads[t])
    show("init over a full store", per_configuration(
        lambda t: None, lambda t: full[t].init(payloads[t])), 1.5)


def bench_tenants_file(folder: Path) -> None:
    stores, mirrors = {}, {}
    for t in SIZES:
        stores[t] = settlebook.ConnectorSettlebook()
        mirrors[t] = populate(stores[t], t)

    def use(tenants: int) -> None:
        os.environ["TV_TENANTS_PATH"] = str(folder / f"tenants-{tenants}.yaml")
        ledgerhold._nested_secrets_mirror = mirrors[tenants]

    show("save_tenants", per_configuration(use, lambda t: ledgerhold.save_tenants(stores[t])), 2)

    loaded: dict = {}

    def empty(tenants: int) -> None:
        # The last round's store and overlay entries are freed untimed.
        loaded.clear()
        loaded[tenants] = settlebook.ConnectorSettlebook()
        OverlaySecretProvider.instance().replace_all({})
        use(tenants)

    show("load_tenants into an empty store", per_configuration(
        empty, lambda t: ledgerhold.load_tenants(loaded[t])), 1.5)


def main() -> None:
    print("bulk work per configuration, 1k against 100k configurations (one run, collector on)")
    bench_store()
    with tempfile.TemporaryDirectory() as tmp:
        bench_tenants_file(Path(tmp))


if __name__ == "__main__":
    main()
