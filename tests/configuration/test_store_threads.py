"""The store from many threads: one re-entrant lock, never held with the GIL."""

from __future__ import annotations

import subprocess
import sys
import textwrap
import threading

from tolvane_runtime import settlebook as sb

from tvpaths import PACKAGE_ROOT


def test_concurrent_creates_keep_names_unique_and_one_default():
    store = sb.ConnectorSettlebook()
    threads, errors = 8, []
    barrier = threading.Barrier(threads)

    def worker(i: int) -> None:
        barrier.wait()
        for n in range(200):
            # every thread races for the same names in the same scopes
            doc = {"name": f"cfg{n % 50}", "default": n % 7 == i % 7}
            try:
                store.create(f"t{n % 3}", "slack", doc)
            except sb.ConfigNameConflictError:
                pass
            except Exception as exc:  # pragma: no cover - reported below
                errors.append(exc)

    pool = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in pool:
        t.start()
    for t in pool:
        t.join(60)
    assert errors == []
    for tenant in ("t0", "t1", "t2"):
        scope = store._scope(tenant, "slack")
        assert sorted(scope) == sorted({f"cfg{n % 50}" for n in range(200) if n % 3 == int(tenant[1])})
        assert sum(rec.default for rec in scope.values()) == 1
        assert all(name == rec.name for name, rec in scope.items())


# A factory call-back that waits, under the store's lock, for an event that
# an unrelated thread sets, while another thread blocks in store.get. If a
# waiter held the GIL, nothing could run and the child would hang.
FREEZE_CHECK = textwrap.dedent(
    """
    import sys, threading, time
    sys.path.insert(0, sys.argv[1])
    from tolvane_runtime import settlebook as sb

    store = sb.ConnectorSettlebook()
    release = threading.Event()
    getter_started = threading.Event()
    results = []

    class SlowFactory:
        def invalidate_configs(self, tenant_id, connector_id, names):
            getter.start()
            getter_started.wait()
            time.sleep(0.2)  # the getter is now blocked on the store's lock
            setter.start()
            assert release.wait(20), "event never set"

    def get():
        getter_started.set()
        results.append(store.get("t", "c", "a"))

    getter = threading.Thread(target=get)
    setter = threading.Thread(target=release.set)
    store.attach_factory(SlowFactory())
    store.create("t", "c", {"name": "a", "config": {"api_token_value": "x"}})
    getter.join(20)
    print(results)
    """
)


def test_waiting_for_the_store_lock_never_freezes_the_process():
    proc = subprocess.run(
        [sys.executable, "-c", FREEZE_CHECK, str(PACKAGE_ROOT)],
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == str(
        [{"name": "a", "config": {"api_token_value": "\u2022" * 8}, "default": True, "connector_id": "c"}]
    )
