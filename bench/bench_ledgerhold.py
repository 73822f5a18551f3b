"""Saving and loading the tenants file against the same work in plain Python.

The baselines do the same save (private temporary file, fsync, rename, folder
fsync) and the same load (merge into the store, rebuild the mirror and the
overlay) in plain Python, once with PyYAML's C classes (CSafeDumper and
CSafeLoader) and once with its pure-Python ones. Besides the whole call, the
time the save and the load hold their lock is reported: that is how long other
writers of tenant secrets wait.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_ledgerhold.py
"""

from __future__ import annotations

import datetime
import enum
import os
import tempfile
import threading
import time
from pathlib import Path

import yaml
from benchutil import compare, report

from tolvane_runtime import ledgerhold, settlebook
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key

CONNECTORS = ("slack", "stripe", "fhir_epic", "salesforce", "smtp")


def populate(store, tenants: int = 1000) -> dict:
    """`tenants` tenants x 5 connectors x 3 configurations, each with 4 secrets."""
    mirror: dict = {}
    for t in range(tenants):
        tenant = f"tenant{t:04d}"
        for c in CONNECTORS:
            for n in range(3):
                name = f"cfg{n}"
                store.create(tenant, c, {
                    "name": name,
                    "default": n == 1,
                    "config": {"base_url": f"https://{c}.example.org", "timeout": 30,
                               "labels": ["a", "b"]},
                    "auth": {"type": "oauth2", "client_id": f"id{t}", "client_secret": "REF"},
                })
                mirror.setdefault(tenant, {}).setdefault(c, {})[name] = {
                    f"KEY_{k}": f"value-{t}-{c}-{n}-{k}-" + "x" * 24 for k in range(4)
                }
    return mirror


class Mode(enum.StrEnum):
    LIVE = "live"


def with_mode(store, mode) -> None:
    """One configuration of the store gets `mode` in its config block."""
    doc = store.resolve("tenant0500", "stripe", "cfg1").raw
    store.update("tenant0500", "stripe", "cfg1", {**doc, "config": {**doc["config"], "mode": mode}})


class TimedLock:
    """A re-entrant lock that remembers how long its outermost hold lasted."""

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._depth = 0
        self._since = 0.0
        self.held = float("inf")  # the shortest outermost hold so far

    def acquire(self, *args) -> bool:
        got = self._lock.acquire(*args)
        if got:
            self._depth += 1
            if self._depth == 1:
                self._since = time.perf_counter()
        return got

    def release(self) -> None:
        self._depth -= 1
        if self._depth == 0:
            self.held = min(self.held, time.perf_counter() - self._since)
        self._lock.release()

    def _is_owned(self) -> bool:
        return self._lock._is_owned()

    __enter__ = acquire

    def __exit__(self, *exc) -> None:
        self.release()


class PlainPersistence:
    """The same save and load, in plain Python with the given PyYAML classes."""

    def __init__(self, path: Path, dumper, loader) -> None:
        self.path = path
        self.dumper, self.loader = dumper, loader
        self.lock = TimedLock()
        self.mirror: dict = {}

    def save(self, store) -> None:
        with self.lock:
            document = {
                "tenants": store.export_all(),
                "secrets": {t: {c: {n: dict(kv) for n, kv in cm.items()} for c, cm in tm.items()}
                            for t, tm in self.mirror.items()},
            }
            self.path.parent.mkdir(parents=True, exist_ok=True)
            tmp = self.path.with_suffix(".yaml.tmp")
            tmp.unlink(missing_ok=True)
            fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
            with os.fdopen(fd, "w", encoding="utf-8") as f:
                yaml.dump(document, f, Dumper=self.dumper, default_flow_style=False,
                          sort_keys=False, allow_unicode=True)
                f.flush()
                os.fsync(f.fileno())
            os.replace(tmp, self.path)
            dfd = os.open(self.path.parent, os.O_RDONLY | os.O_DIRECTORY)
            try:
                os.fsync(dfd)
            finally:
                os.close(dfd)

    def load(self, store) -> None:
        with self.lock:
            document = yaml.load(self.path.read_text(encoding="utf-8"), Loader=self.loader) or {}
            for tenant_id, connectors in (document.get("tenants") or {}).items():
                for connector_id, docs in connectors.items():
                    for doc in docs:
                        try:
                            store.create(tenant_id, connector_id, doc)
                        except Exception:
                            store.update(tenant_id, connector_id, str(doc["name"]), doc)
            mirror, flat = {}, {}
            for t, cm in (document.get("secrets") or {}).items():
                for c, kv in cm.items():
                    for n, entries in kv.items():
                        for k, v in entries.items():
                            flat[tenant_scoped_secret_key(t, c, str(k), config_name=str(n))] = str(v)
                            mirror.setdefault(t, {}).setdefault(c, {}).setdefault(str(n), {})[str(k)] = str(v)
            self.mirror = mirror
            OverlaySecretProvider.instance().replace_all(flat)


def main() -> None:
    print("tenants file (one run, side by side)")
    print("  YAML C extension available:", yaml.__with_libyaml__)
    with tempfile.TemporaryDirectory() as tmp:
        ours_path = Path(tmp) / "ours" / "tenants.yaml"
        os.environ["TV_TENANTS_PATH"] = str(ours_path)
        store = settlebook.ConnectorSettlebook()
        mirror = populate(store)
        ledgerhold._nested_secrets_mirror = mirror
        ours_lock = TimedLock()
        ledgerhold._lock = ours_lock
        baselines = {
            "PyYAML C": PlainPersistence(Path(tmp) / "c" / "tenants.yaml", yaml.CSafeDumper, yaml.CSafeLoader),
            "PyYAML pure": PlainPersistence(Path(tmp) / "py" / "tenants.yaml", yaml.SafeDumper, yaml.SafeLoader),
        }
        for plain in baselines.values():
            plain.mirror = mirror

        def save_ours() -> None:
            ledgerhold.save_tenants(store)

        def load_ours() -> None:
            ledgerhold.load_tenants(settlebook.ConnectorSettlebook())

        # The holds are the shortest seen in the same alternating runs as the calls.
        for name, plain in baselines.items():
            ours_lock.held = plain.lock.held = float("inf")
            ours, base = compare(save_ours, lambda: plain.save(store), number=1, repeat=3)
            report(f"save_tenants vs {name}", ours, base, "at least x10 vs C")
            report(f"  lock held during save vs {name}", ours_lock.held, plain.lock.held, "-")
        assert ours_path.read_bytes() == baselines["PyYAML C"].path.read_bytes()
        print(f"  file size: {ours_path.stat().st_size / 1e6:.1f} MB, byte for byte PyYAML C's")

        for name, plain in baselines.items():
            ours_lock.held = plain.lock.held = float("inf")
            ours, base = compare(load_ours, lambda: plain.load(settlebook.ConnectorSettlebook()),
                                 number=1, repeat=3)
            report(f"load_tenants vs {name}", ours, base, "at least x5 vs C")
            report(f"  lock held during load vs {name}", ours_lock.held, plain.lock.held, "-")

        # The same store, once with one str-enum value among all the plain ones.
        plain_store, enum_store = settlebook.ConnectorSettlebook(), settlebook.ConnectorSettlebook()
        populate(plain_store)
        populate(enum_store)
        with_mode(plain_store, "live")
        with_mode(enum_store, Mode.LIVE)
        with_enum, all_plain = compare(lambda: ledgerhold.save_tenants(enum_store),
                                       lambda: ledgerhold.save_tenants(plain_store), number=1, repeat=3)
        report("save_tenants, one enum value vs none", with_enum, all_plain, "about x1")

        # The same store, once with one bytes value, one set and one date among all the plain ones.
        dated_store = settlebook.ConnectorSettlebook()
        populate(dated_store)
        with_mode(dated_store, [b"live", {"live"}, datetime.date(2024, 1, 2)])
        with_forms, all_plain = compare(lambda: ledgerhold.save_tenants(dated_store),
                                        lambda: ledgerhold.save_tenants(plain_store), number=1, repeat=3)
        report("save_tenants, one bytes value, one set and one date vs none", with_forms, all_plain, "about x1")

        # The same file, once with one bytes value and one set among all the plain ones.
        forms_store = settlebook.ConnectorSettlebook()
        populate(forms_store)
        with_mode(forms_store, [b"live", {"live"}])
        files = {"plain": Path(tmp) / "plain" / "tenants.yaml", "forms": Path(tmp) / "forms" / "tenants.yaml"}
        for name, saved in (("plain", plain_store), ("forms", forms_store)):
            os.environ["TV_TENANTS_PATH"] = str(files[name])
            ledgerhold.save_tenants(saved)

        def load_from(name: str) -> None:
            os.environ["TV_TENANTS_PATH"] = str(files[name])
            ledgerhold.load_tenants(settlebook.ConnectorSettlebook())

        with_forms, all_plain = compare(lambda: load_from("forms"), lambda: load_from("plain"),
                                        number=1, repeat=3)
        report("load_tenants, one bytes value and one set vs none", with_forms, all_plain, "about x1")


if __name__ == "__main__":
    main()
