"""The configuration store against the same work written in plain Python.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_settlebook.py
"""

from __future__ import annotations

import threading

from benchutil import compare, report

from tolvane_runtime import settlebook as sb


class PlainStore:
    """Nested dicts under a threading.RLock, as a plain-Python store would be."""

    def __init__(self) -> None:
        self._data: dict = {}
        self._lock = threading.RLock()

    def add(self, tenant_id, connector_id, name, record) -> None:
        self._data.setdefault(tenant_id, {}).setdefault(connector_id, {})[name] = record

    def resolve(self, tenant_id, connector_id, name):
        with self._lock:
            scope = self._data.get(tenant_id, {}).get(connector_id)
            if not scope:
                raise LookupError(tenant_id, connector_id)
            if name is None:
                for record in scope.values():
                    if record.default:
                        return record
                return next(iter(scope.values()))
            try:
                return scope[name]
            except KeyError:
                raise LookupError(tenant_id, connector_id) from None


MARKERS = ("_value", "_secret_value", "password", "token_value", "private_key_value")


def plain_redact(doc):
    if isinstance(doc, dict):
        out = {}
        for key, value in doc.items():
            if isinstance(value, (dict, list)):
                out[key] = plain_redact(value)
            elif isinstance(key, str) and key.endswith(MARKERS):
                out[key] = "\u2022" * 8
            else:
                out[key] = value
        return out
    if isinstance(doc, list):
        return [plain_redact(item) for item in doc]
    return doc


def realistic_document() -> dict:
    """About 50 keys over three levels, a few of them inline secrets."""
    doc: dict = {"name": "primary", "default": True, "exposed_via": ["mcp", "rest"]}
    doc["config"] = {
        "base_url": "https://fhir.example.org/api",
        "timeout": 30,
        "retries": {"max": 3, "backoff": 0.5, "statuses": [429, 502, 503]},
        "features": {f"flag_{i}": i % 2 == 0 for i in range(12)},
        "client_secret_value": "s3cr3t",
        "db_password": "hunter2",
        "labels": ["a", "b", "c"],
    }
    doc["auth"] = {
        "type": "oauth2",
        "token_url": "https://login.example.org/token",
        "client_id": "abc",
        "client_secret": "CLIENT_SECRET_NAME",
        "private_key_value": "-----BEGIN PRIVATE KEY-----",
        "scopes": ["read", "write"],
        "extra": {f"k{i}": f"v{i}" for i in range(8)},
    }
    doc["auth_schemes"] = {
        "api": {"type": "api_key", "api_key_value": "xyz", "param": "key"},
        "service": {"type": "robotkey", "token_value": "t", "subject": "svc@example.org"},
    }
    return doc


def main() -> None:
    store = sb.ConnectorSettlebook()
    plain = PlainStore()
    for t in range(100):
        for c in ("slack", "stripe", "fhir_epic"):
            for n in range(3):
                doc = {"name": f"cfg{n}", "default": n == 1, "config": {"k": n}}
                record = store.create(f"tenant{t}", c, doc)
                plain.add(f"tenant{t}", c, f"cfg{n}", record)

    print("configuration store (one run, side by side)")
    number = 100_000
    ours, base = compare(
        lambda: store.resolve("tenant42", "stripe", "cfg2"),
        lambda: plain.resolve("tenant42", "stripe", "cfg2"),
        number=number,
    )
    report("resolve by name", ours, base, "x0.67 or more")
    ours, base = compare(
        lambda: store.resolve("tenant42", "stripe", None),
        lambda: plain.resolve("tenant42", "stripe", None),
        number=number,
    )
    report("resolve default", ours, base, "x0.67 or more")

    doc = realistic_document()
    assert sb.redact(doc) == plain_redact(doc)
    ours, base = compare(lambda: sb.redact(doc), lambda: plain_redact(doc), number=10_000)
    report("redact (50 keys, 3 levels)", ours, base, "at least x3")


if __name__ == "__main__":
    main()
