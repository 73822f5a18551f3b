"""Saving and loading the tenants file against the same work in plain Python.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_ledgerhold.py
"""

from __future__ import annotations

import os
import tempfile
import threading
from pathlib import Path

import yaml
from benchutil import compare, report

from tolvane_runtime import ledgerhold, settlebook
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key

CONNECTORS = ("slack", "stripe", "fhir_epic", "salesforce", "smtp")


def populate(store) -> dict:
    """1,000 tenants x 5 connectors x 3 configurations, each with 4 secrets."""
    mirror: dict = {}
    for t in range(1000):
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


class PlainPersistence:
    """The same save and load, in plain Python with PyYAML's pure-Python safe classes."""

    def __init__(self, path: Path) -> None:
        self.path = path
        self.lock = threading.RLock()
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
                yaml.dump(document, f, Dumper=yaml.SafeDumper, default_flow_style=False,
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
            document = yaml.load(self.path.read_text(encoding="utf-8"), Loader=yaml.SafeLoader) or {}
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
        ours_path, base_path = Path(tmp) / "ours" / "tenants.yaml", Path(tmp) / "base" / "tenants.yaml"
        os.environ["TV_TENANTS_PATH"] = str(ours_path)
        store = settlebook.ConnectorSettlebook()
        mirror = populate(store)
        ledgerhold._nested_secrets_mirror = mirror
        plain = PlainPersistence(base_path)
        plain.mirror = mirror

        ours, base = compare(lambda: ledgerhold.save_tenants(store), lambda: plain.save(store),
                             number=1, repeat=3)
        report("save_tenants 1,000 x 5 x 3 x 4 secrets", ours, base, "at least x3")
        assert yaml.load(ours_path.read_text(), Loader=yaml.CSafeLoader) == \
            yaml.load(base_path.read_text(), Loader=yaml.CSafeLoader)
        print(f"  file size: {ours_path.stat().st_size / 1e6:.1f} MB")

        ours, base = compare(lambda: ledgerhold.load_tenants(settlebook.ConnectorSettlebook()),
                             lambda: plain.load(settlebook.ConnectorSettlebook()),
                             number=1, repeat=3)
        report("load_tenants into an empty store", ours, base, "at least x3")


if __name__ == "__main__":
    main()
