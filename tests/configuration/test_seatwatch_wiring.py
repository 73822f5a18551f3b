"""The selection overlay wired against the real configuration store, as a host does it."""

from __future__ import annotations

import pytest

from tolvane_runtime import seatwatch as sw
from tolvane_runtime import settlebook as sb


def store_lookups(store):
    """The host's two look-ups, built on the store's public reads."""

    def store_has_tenant(tenant_id):
        return tenant_id in store.list_tenants()

    def config_coverage(tenant_id, name):
        holds = {}
        for view in store.list(tenant_id):
            connector = view["connector_id"]
            holds[connector] = holds.get(connector, False) or view["name"] == name
        return [c for c, h in holds.items() if h], [c for c, h in holds.items() if not h]

    return store_has_tenant, config_coverage


def no_stdio_pin():
    raise ValueError("no tenant in this request")


@pytest.fixture
def wired(store):
    store.init(
        {
            "acme": {
                "slack": [{"name": "main"}, {"name": "backup", "config": {"channel": "#ops"}}],
                "jira": [{"name": "main"}],
            },
            "beta": {"slack": [{"name": "main"}]},
            sb.DEFAULT_TENANT: {"slack": [{"name": "shared"}]},
        }
    )
    has_tenant, coverage = store_lookups(store)
    return store, sw.SeatwatchOverlay(store_has_tenant=has_tenant, config_coverage=coverage)


def test_tool_calls_resolve_through_the_store(monkeypatch, wired):
    store, overlay = wired
    monkeypatch.setenv("TV_MCP_ALLOWED_TENANTS", "acme, beta")
    assert overlay.filter_allowed_tenants(store.list_tenants()) == ["acme", "beta"]

    overlay.select_tenant("acme")
    assert overlay.select_config("acme", "backup") == (["slack"], ["jira"])
    tenant = overlay.effective_tenant_id(resolve_from_request=no_stdio_pin)
    name = overlay.effective_config_name()
    assert (tenant, name) == ("acme", "backup")
    assert store.resolve(tenant, "slack", name).raw["config"] == {"channel": "#ops"}
    with pytest.raises(ValueError, match=r"^Unknown config 'nope' for tenant 'acme'\.$"):
        overlay.select_config("acme", "nope")

    # beta holds no "backup": switching there falls back to its defaults.
    overlay.select_tenant("beta")
    assert overlay.selected_config_name is None
    assert store.resolve("beta", "slack", overlay.effective_config_name()).name == "main"

    # A write to the store is seen at the next call.
    store.create("beta", "jira", {"name": "backup"})
    assert overlay.select_config("beta", "backup") == (["jira"], ["slack"])

    monkeypatch.setenv("TV_MCP_TENANT_PIN_LOCKED", "true")
    with pytest.raises(ValueError) as info:
        overlay.select_tenant("acme")
    assert str(info.value) == sw.PIN_LOCKED_MESSAGE
    assert overlay.selected_tenant_id == "beta"


def test_default_tenant_follows_the_store_and_the_allowlist(monkeypatch, wired):
    store, overlay = wired
    monkeypatch.setenv("TV_MCP_ALLOWED_TENANTS", "acme")
    assert overlay.pinned_tenant_id_or_none(resolve_from_request=no_stdio_pin) is None

    monkeypatch.delenv("TV_MCP_ALLOWED_TENANTS")
    assert overlay.effective_tenant_id(resolve_from_request=no_stdio_pin) == sb.DEFAULT_TENANT

    store.delete(sb.DEFAULT_TENANT, "slack", "shared")
    with pytest.raises(ValueError) as info:
        overlay.effective_tenant_id(resolve_from_request=no_stdio_pin)
    assert str(info.value) == sw.MISSING_TENANT_SELECT_MESSAGE
