"""The configuration store against the same work written in plain Python.

Run with the project's interpreter after a build: .venv/bin/python bench/bench_settlebook.py
"""

from __future__ import annotations

import copy
import dataclasses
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


@dataclasses.dataclass
class PlainRecord:
    tenant_id: str
    connector_id: str
    name: str
    default: bool
    raw: dict = dataclasses.field(repr=False)
    exposed_via: list = dataclasses.field(default_factory=list)


class PlainBulkStore(PlainStore):
    """The bulk load and the redacted reads, written in plain Python."""

    @staticmethod
    def _validate(doc):
        if not isinstance(doc, dict):
            raise ValueError("config document must be a JSON object")
        name = doc.get("name")
        if not isinstance(name, str) or not name.strip():
            raise ValueError("config document requires a non-empty string 'name'")
        if "default" in doc and not isinstance(doc["default"], bool):
            raise ValueError("config 'default' must be a boolean")
        for key in ("config", "auth"):
            if key in doc and not isinstance(doc[key], dict):
                raise ValueError(f"config {key!r} block must be a JSON object")
        if "auth_schemes" in doc:
            schemes = doc["auth_schemes"]
            if not isinstance(schemes, dict):
                raise ValueError("config 'auth_schemes' block must be a JSON object")
            for k, v in schemes.items():
                if not isinstance(k, str) or not k.strip():
                    raise ValueError("config 'auth_schemes' keys must be non-empty strings")
                if not isinstance(v, dict):
                    raise ValueError(f"config 'auth_schemes[{k!r}]' must be a JSON object")
        return doc

    def _build_scope(self, tenant_id, connector_id, docs):
        scope, default_name = {}, None
        for doc in docs:
            self._validate(doc)
            name = doc["name"]
            if name in scope:
                raise ValueError(f"duplicate config name {name!r}")
            wants = doc.get("default") is True
            if wants:
                if default_name is not None:
                    raise ValueError("more than one default")
                default_name = name
            exposed = doc.get("exposed_via")
            scope[name] = PlainRecord(tenant_id=tenant_id, connector_id=connector_id, name=name,
                                      default=wants, raw=copy.deepcopy(doc),
                                      exposed_via=list(exposed) if exposed else [])
        if scope and default_name is None:
            next(iter(scope.values())).default = True
        return scope

    def init(self, payload):
        if not isinstance(payload, dict):
            raise ValueError("init payload must be a JSON object")
        fresh = {}
        for tenant_id, connectors in payload.items():
            if not isinstance(connectors, dict):
                raise ValueError("bad tenant")
            fresh[tenant_id] = {}
            for connector_id, docs in connectors.items():
                if not isinstance(docs, list):
                    raise ValueError("bad scope")
                fresh[tenant_id][connector_id] = self._build_scope(tenant_id, connector_id, docs)
        with self._lock:
            old = [(t, c, n) for t, cm in self._data.items() for c, s in cm.items() for n in s]
            self._data = fresh
            for t, c, n in old:
                pass  # no factory attached, as in the measured store

    @staticmethod
    def _view(record):
        view = plain_redact(record.raw)
        view["name"] = record.name
        view["default"] = record.default
        view["connector_id"] = record.connector_id
        return view

    def list(self, tenant_id, connector_id=None):
        with self._lock:
            connectors = self._data.get(tenant_id)
            if connectors is None:
                return []
            ids = list(connectors) if connector_id is None else [connector_id]
            out = []
            for cid in ids:
                scope = connectors.get(cid)
                if scope:
                    out.extend(self._view(r) for r in scope.values())
            return out

    def has_config(self, tenant_id, connector_id):
        with self._lock:
            return bool(self._data.get(tenant_id, {}).get(connector_id))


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


def bulk_payload(tenants: int = 1000) -> dict:
    """`tenants` tenants x 5 connectors x 3 configurations of modest documents."""
    connectors = ("slack", "stripe", "fhir_epic", "salesforce", "smtp")
    return {
        f"tenant{t:04d}": {
            c: [
                {
                    "name": f"cfg{n}",
                    "default": n == 1,
                    "config": {"base_url": f"https://{c}.example.org", "timeout": 30,
                               "retry": {"max": 3, "statuses": [429, 503]}},
                    "auth": {"type": "oauth2", "client_id": f"id{t}", "client_secret_value": "s"},
                    "exposed_via": ["mcp", "rest"],
                }
                for n in range(3)
            ]
            for c in connectors
        }
        for t in range(tenants)
    }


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

    payload = bulk_payload()
    bulk, plain_bulk = sb.ConnectorSettlebook(), PlainBulkStore()
    ours, base = compare(lambda: bulk.init(payload), lambda: plain_bulk.init(payload), number=1, repeat=5)
    report("init 1,000 x 5 x 3", ours, base, "at least x2")
    ours, base = compare(lambda: bulk.init(payload), lambda: plain_bulk.init(payload), number=1,
                         repeat=5, collect=True)
    report("init 1,000 x 5 x 3, collector on", ours, base, "at least x6")
    assert len(bulk.list("tenant0500")) == len(plain_bulk.list("tenant0500")) == 15
    ours, base = compare(lambda: bulk.list("tenant0500"), lambda: plain_bulk.list("tenant0500"),
                         number=2_000)
    report("list one tenant (15 views)", ours, base, "x0.67 or more")
    ours, base = compare(lambda: bulk.has_config("tenant0500", "smtp"),
                         lambda: plain_bulk.has_config("tenant0500", "smtp"), number=100_000)
    report("has_config", ours, base, "x0.67 or more")


if __name__ == "__main__":
    main()
