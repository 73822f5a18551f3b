"""Bulk builds and the cycle collector.

The store's bulk load and the tenants file's load build many containers at
once. Whatever they do with the collector meanwhile, its enabled state is the
host's again afterwards, on every way out and when builds on several threads
overlap, and what they hand out is collected like any other object.
"""

from __future__ import annotations

import gc
import threading
import weakref

import pytest
import yaml

from tolvane_runtime import ledgerhold, settlebook

PAYLOAD = {
    "acme": {
        "slack": [
            {"name": "main", "config": {"channel": "#ops", "labels": ["a", "b"]},
             "exposed_via": ["mcp"]},
            {"name": "backup", "default": True, "auth": {"type": "oauth2"}},
        ],
    },
    "zeta": {"smtp": [{"name": "mail", "config": {"port": 587}}]},
}

FILE = {
    "tenants": PAYLOAD,
    "secrets": {"acme": {"slack": {"main": {"SLACK_BOT_TOKEN": "xoxb-s3cr3t"}}}},
}


@pytest.fixture(autouse=True)
def _collector_kept():
    """Every test leaves the collector as it found it, whatever the code did."""
    was = gc.isenabled()
    yield
    (gc.enable if was else gc.disable)()


@pytest.fixture
def tenants_file(tmp_path, monkeypatch):
    path = tmp_path / "tenants.yaml"
    monkeypatch.setenv("TV_TENANTS_PATH", str(path))
    return path


class Refuses(dict):
    """A block whose deep copy fails: an error in the middle of a bulk build."""

    def __deepcopy__(self, memo):
        raise RuntimeError("cannot be copied")


def write(path, document) -> None:
    path.write_text(yaml.safe_dump(document, sort_keys=False), encoding="utf-8")


def initialised_store():
    store = settlebook.ConnectorSettlebook()
    store.init(PAYLOAD)
    return store


def bulk_init(path):
    return initialised_store()


def bulk_init_refused_midway(path):
    payload = {"acme": PAYLOAD["acme"], "zeta": {"smtp": [{"name": "mail", "config": {"x": Refuses()}}]}}
    settlebook.ConnectorSettlebook().init(payload)


def bulk_init_bad_tenant_midway(path):
    settlebook.ConnectorSettlebook().init({"acme": PAYLOAD["acme"], "zeta": []})


def load(path):
    write(path, FILE)
    store = settlebook.ConnectorSettlebook()
    ledgerhold.load_tenants(store)
    return store


def load_invalid_document_midway(path):
    tenants = {"acme": PAYLOAD["acme"], "zeta": {"smtp": [{"name": "mail", "config": 5}]}}
    write(path, {"tenants": tenants})
    ledgerhold.load_tenants(settlebook.ConnectorSettlebook())


def load_not_a_mapping(path):
    write(path, ["a", "b"])
    ledgerhold.load_tenants(settlebook.ConnectorSettlebook())


def load_undecodable(path):
    path.write_bytes(b"tenants:\n  acme: {}\n  \xff: {}\n")
    ledgerhold.load_tenants(settlebook.ConnectorSettlebook())


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize(
    ("build", "error"),
    [
        (bulk_init, None),
        (bulk_init_refused_midway, RuntimeError),
        (bulk_init_bad_tenant_midway, settlebook.SettlebookError),
        (load, None),
        (load_invalid_document_midway, settlebook.SettlebookError),
        (load_not_a_mapping, None),
        (load_undecodable, UnicodeDecodeError),
    ],
)
def test_collector_state_after_a_bulk_build_is_the_one_before(tenants_file, build, error, enabled):
    (gc.enable if enabled else gc.disable)()
    if error is None:
        store = build(tenants_file)
        if store is not None:
            assert store.export_all() == PAYLOAD
    else:
        with pytest.raises(error):
            build(tenants_file)
    assert gc.isenabled() is enabled


class Capturing(settlebook.ConnectorSettlebook):
    """A store that keeps every document the tenants file's load hands it."""

    def __init__(self):
        super().__init__()
        self.handed: list[dict] = []

    def create(self, tenant_id, connector_id, doc):
        self.handed.append(doc)
        return super().create(tenant_id, connector_id, doc)


def loaded_store():
    store = Capturing()
    ledgerhold.load_tenants(store)
    return store


def record(store):
    return store.resolve("acme", "slack", "main")


class Token:
    """A weakly referable object to close a cycle with."""


def set_token(container, token):
    container["token"] = token


# What a bulk build hands out, and how to close a cycle through it.
BUILT = [
    ("record", record, lambda c, t: setattr(c, "token", t)),
    ("raw", lambda s: record(s).raw, set_token),
    ("nested block", lambda s: record(s).raw["config"], set_token),
    ("nested list", lambda s: record(s).raw["config"]["labels"], list.append),
    ("exposed_via", lambda s: record(s).exposed_via, list.append),
    ("scope map", lambda s: s._scope("acme", "slack"), set_token),
]
LOADED = [
    ("document handed to create", lambda s: s.handed[0], set_token),
    ("its nested list", lambda s: s.handed[0]["config"]["labels"], list.append),
    ("secrets mirror", lambda s: ledgerhold._nested_secrets_mirror["acme"]["slack"]["main"], set_token),
]


@pytest.mark.parametrize(
    ("make", "reach", "close"),
    [pytest.param(initialised_store, reach, close, id=f"init: {name}") for name, reach, close in BUILT]
    + [pytest.param(loaded_store, reach, close, id=f"load_tenants: {name}")
       for name, reach, close in BUILT + LOADED],
)
def test_cycle_through_a_container_a_build_hands_out_is_collected(tenants_file, make, reach, close):
    write(tenants_file, FILE)
    gc.enable()
    store = make()
    token = Token()
    token.back = reach(store)
    close(token.back, token)
    gone = weakref.ref(token)
    del token, store
    ledgerhold._nested_secrets_mirror = {}
    gc.collect()
    assert gone() is None


class Gate:
    """Stops a build part-way until released: `started` is set once it waits."""

    def __init__(self):
        self.started = threading.Event()
        self.go = threading.Event()

    def wait(self):
        self.started.set()
        assert self.go.wait(10)


class HeldCopy(dict):
    """A document block whose deep copy waits at its gate (the store's init)."""

    def __init__(self, gate):
        super().__init__()
        self.gate = gate

    def __deepcopy__(self, memo):
        self.gate.wait()
        return HeldCopy(self.gate)


class HeldStore(settlebook.ConnectorSettlebook):
    """A store whose create waits at its gate (the tenants file's load)."""

    def __init__(self, gate):
        super().__init__()
        self.gate = gate

    def create(self, tenant_id, connector_id, doc):
        self.gate.wait()
        return super().create(tenant_id, connector_id, doc)


@pytest.mark.parametrize("enabled", [True, False], ids=["enabled", "disabled"])
@pytest.mark.parametrize("first_to_end", ["init", "load_tenants"])
def test_overlapping_builds_on_two_threads_leave_the_collector_as_before(
    tenants_file, enabled, first_to_end
):
    write(tenants_file, FILE)
    gates = {"init": Gate(), "load_tenants": Gate()}
    errors = []

    def run(build):
        try:
            build()
        except BaseException as exc:  # reported by the main thread
            errors.append(exc)

    def init():
        payload = {"acme": {"slack": [{"name": "main", "config": {"held": HeldCopy(gates["init"])}}]}}
        settlebook.ConnectorSettlebook().init(payload)

    def load():
        ledgerhold.load_tenants(HeldStore(gates["load_tenants"]))

    (gc.enable if enabled else gc.disable)()
    threads = {"init": threading.Thread(target=run, args=(init,)),
               "load_tenants": threading.Thread(target=run, args=(load,))}
    # Both builds are under way before either ends.
    for name in ("init", "load_tenants"):
        threads[name].start()
        assert gates[name].started.wait(10)
    order = [first_to_end, "load_tenants" if first_to_end == "init" else "init"]
    for name in order:
        gates[name].go.set()
        threads[name].join(10)
        assert not threads[name].is_alive()
    assert errors == []
    assert gc.isenabled() is enabled
