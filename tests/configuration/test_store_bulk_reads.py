"""Bulk load, export and the redacted read surfaces of the store."""

from __future__ import annotations

import copy

import pytest

from tolvane_runtime import settlebook as sb

MASK = "\u2022" * 8


@pytest.fixture
def loaded(store, factory):
    store.create("acme", "slack", {"name": "a", "config": {"k": 1}})
    store.create("acme", "slack", {"name": "b"})
    store.create("zeta", "stripe", {"name": "live"})
    factory.calls.clear()
    return store


@pytest.mark.parametrize(
    ("payload", "error", "message"),
    [
        ([], sb.SettlebookError, "init payload must be a JSON object"),
        (None, sb.SettlebookError, "init payload must be a JSON object"),
        ({"ok": {}, "acme": []}, sb.SettlebookError, "init payload for tenant 'acme' must be a JSON object"),
        ({"acme": {"slack": {}}}, sb.SettlebookError, "init payload for 'acme'/'slack' must be a list"),
        ({"acme": {"slack": [{"name": "a"}, "doc"]}}, sb.SettlebookError, "config document must be a JSON object"),
        ({"acme": {"slack": [{"name": "a", "config": 1}]}}, sb.SettlebookError, "config 'config' block must be a JSON object"),
        ({"acme": {"slack": [{"name": "main"}, {"name": "main"}]}}, sb.ConfigNameConflictError,
         "duplicate config name 'main' for 'acme'/'slack'"),
        ({"acme": {"slack": [{"name": "main", "default": True}, {"name": "backup", "default": True}]}},
         sb.SettlebookError, "more than one default config for 'acme'/'slack' ('main' and 'backup')"),
        ({"acme": {"slack": [{"name": "A", "default": True}, {"name": "B"}, {"name": "A", "default": True}]}},
         sb.ConfigNameConflictError, "duplicate config name 'A' for 'acme'/'slack'"),
        ({"t": {"c": [{"name": "x"}]}, "u": {"c": [{"name": "y", "exposed_via": True}]}}, TypeError, None),
    ],
)
def test_bad_bulk_payload_changes_nothing(loaded, factory, payload, error, message):
    before = loaded.export_all()
    records = {n: loaded.resolve("acme", "slack", n) for n in ("a", "b")}
    with pytest.raises(error) as info:
        loaded.init(payload)
    assert type(info.value) is error
    if message is not None:
        assert str(info.value) == message
    assert loaded.export_all() == before
    assert all(loaded.resolve("acme", "slack", n) is r for n, r in records.items())
    assert factory.calls == []


def test_init_replaces_everything_and_notifies_each_old_name_once(loaded, factory):
    payload = {
        "acme": {"slack": [{"name": "b", "config": {"new": True}}, {"name": "c", "default": True}]},
        "empty": {},
        "bare": {"slack": []},
    }
    loaded.init(payload)
    assert factory.calls == [
        ("acme", "slack", ["a"]),
        ("acme", "slack", ["b"]),
        ("zeta", "stripe", ["live"]),
    ]
    assert loaded.list_tenants() == ["acme", "bare", "empty"]
    assert [(r.name, r.default) for r in loaded._scope("acme", "slack").values()] == [("b", False), ("c", True)]
    payload["acme"]["slack"][0]["config"]["new"] = False
    assert loaded.resolve("acme", "slack", "b").raw["config"] == {"new": True}


def test_init_with_empty_payload_empties_the_store(loaded, factory):
    loaded.init({})
    assert loaded.list_tenants() == [] and loaded.export_all() == {}
    assert [c[2] for c in factory.calls] == [["a"], ["b"], ["live"]]


def test_first_document_becomes_default_without_changing_its_document(store):
    store.init({"t": {"c": [{"name": "A", "default": False}, {"name": "B"}]}})
    assert store.get("t", "c", "A")["default"] is True
    assert store.get("t", "c", "B")["default"] is False
    assert store.export_all() == {"t": {"c": [{"name": "A", "default": False}, {"name": "B"}]}}
    assert [r.exposed_via for r in store._scope("t", "c").values()] == [[], []]


def test_empty_tenants_and_scopes_are_kept_but_never_configured(store):
    store.init({"empty": {}, "bare": {"slack": []}})
    assert store.list_tenants() == ["bare", "empty"]
    assert store.list("empty") == [] and store.list("bare") == []
    assert store.has_config("bare", "slack") is False
    assert store.get("bare", "slack", "x") is None
    assert store.export_all() == {"empty": {}, "bare": {"slack": []}}
    with pytest.raises(sb.ConfigNotFoundError, match="^no config for tenant 'bare' / connector 'slack'$"):
        store.resolve("bare", "slack", None)


def test_public_view_key_order_and_values(store):
    doc = {
        "connector_id": "spoofed",
        "config": {"token_value": "t0p", "nested": [{"db_password": "p"}]},
        "default": True,
        "name": "a",
        "exposed_via": ["mcp"],
    }
    store.create("t", "slack", doc)
    store.create("t", "slack", {"name": "b", "default": True})
    view = store.get("t", "slack", "a")
    assert list(view) == ["connector_id", "config", "default", "name", "exposed_via"]
    assert view["connector_id"] == "slack" and view["default"] is False
    assert view["config"] == {"token_value": MASK, "nested": [{"db_password": MASK}]}
    assert "tenant_id" not in view
    assert list(store.get("t", "slack", "b")) == ["name", "default", "connector_id"]
    view["config"]["token_value"] = "changed"
    assert store.resolve("t", "slack", "a").raw["config"]["token_value"] == "t0p"


def test_masked_reads_and_clear_export(store):
    store.create("t", "slack", {"name": "a", "auth": {"bot_token_value": "xoxb-1", "client_secret": "REF"}})
    assert store.list("t")[0]["auth"] == {"bot_token_value": MASK, "client_secret": "REF"}
    exported = store.export_all()
    assert exported["t"]["slack"][0]["auth"] == {"bot_token_value": "xoxb-1", "client_secret": "REF"}
    record = store.resolve("t", "slack", "a")
    # A shallow copy: top-level changes stay outside, nested blocks are the store's own.
    exported["t"]["slack"][0]["name"] = "renamed"
    assert record.raw["name"] == "a"
    assert exported["t"]["slack"][0]["auth"] is record.raw["auth"]


def test_export_keeps_documents_as_submitted(store):
    store.create("t", "c", {"name": "a"})
    store.create("t", "c", {"name": "b", "default": True, "exposed_via": ["mcp"]})
    store.set_default("t", "c", "a")
    store.update("t", "c", "a", {"name": "a", "config": {"v": 2}})
    assert store.export_all() == {
        "t": {"c": [{"name": "a", "config": {"v": 2}}, {"name": "b", "default": True, "exposed_via": ["mcp"]}]}
    }


def test_list_orders_and_filters(store):
    store.create("t", "b", {"name": "x"})
    store.create("t", "a", {"name": "y"})
    store.create("t", "b", {"name": "z"})
    assert [(v["connector_id"], v["name"]) for v in store.list("t")] == [("b", "x"), ("b", "z"), ("a", "y")]
    assert [v["name"] for v in store.list("t", "a")] == ["y"]
    assert store.list("t", "") == [] and store.list("nobody") == []
    assert [v["name"] for v in store.list(tenant_id="t", connector_id=None)] == ["x", "z", "y"]


def test_list_tenants_sorts_by_code_point(store):
    for tenant in ("acme", "B", "a", "\u00e9", "Z"):
        store.create(tenant, "c", {"name": "n"})
    assert store.list_tenants() == ["B", "Z", "a", "acme", "\u00e9"]


def test_has_config(store):
    assert store.has_config("t", "c") is False
    store.create("t", "c", {"name": "n"})
    assert store.has_config("t", "c") is True and store.has_config("t", "other") is False
    store.delete("t", "c", "n")
    assert store.has_config("t", "c") is False


def test_bulk_load_of_many_scopes_round_trips_through_export(store):
    payload = {
        f"tenant{t}": {
            f"conn{c}": [{"name": f"cfg{n}", "config": {"i": [t, c, n]}} for n in range(3)]
            for c in range(4)
        }
        for t in range(20)
    }
    store.init(copy.deepcopy(payload))
    assert store.export_all() == payload
    assert store.resolve("tenant7", "conn3", None).name == "cfg0"
