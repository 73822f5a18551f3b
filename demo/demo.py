"""What a host does with the library, end to end, on two tenants.

Run through scripts/demo, which builds the modules first.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import asyncio  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import stat  # noqa: E402
import tempfile  # noqa: E402

from tolvane_runtime import egressguard, ledgerhold, policy, seatwatch, settlebook  # noqa: E402
from tolvane_runtime.base_connector import BaseConnector  # noqa: E402
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key  # noqa: E402
from tolvane_runtime.secrets.chained import ChainedSecretProvider  # noqa: E402


class Factory:
    """The host's connector factory: drops connectors built from stale configurations."""

    def invalidate_configs(self, tenant_id: str, connector_id: str, names: list[str]) -> None:
        print(f"  factory: drop {connector_id} connectors of {tenant_id} built from {names}")


class SlackConnector(BaseConnector):
    connector_id = "slack"

    async def post_message(self, payload: dict[str, str]) -> str:
        return f"posted {payload['text']!r}"


def section(title: str) -> None:
    print(f"\n== {title}")


def tenant_secrets_and_the_tenants_file(store: settlebook.ConnectorSettlebook) -> None:
    section("tenant secrets are checked against the connector's declared shape")
    ledgerhold.declare_secret_shape("crm_demo", required=["CRM_API_KEY"],
                                    formats={"CRM_API_KEY": "opaque_secret"})
    keys = ledgerhold.upsert_tenant_secrets("acme", "slack", {"SLACK_BOT_TOKEN": "xoxb-demo-token"},
                                            config_name="main")
    print("  acme/slack 'main' now holds:", keys)
    try:
        ledgerhold.upsert_tenant_secrets("acme", "slack", {"SLACK_BOT_TOKEN": "not-a-bot-token"},
                                         config_name="alerts")
    except ValueError as exc:
        print("  refused (the value is never echoed):", exc)
    os.environ["TV_SECRET_SHAPE_POLICY"] = "enforce"
    try:
        ledgerhold.upsert_tenant_secrets("acme", "undeclared_crm", {"K": "v"}, config_name="main")
    except ledgerhold.SecretShapeNotDeclaredError as exc:
        print("  enforce:", exc)
    finally:
        del os.environ["TV_SECRET_SHAPE_POLICY"]

    section("configurations and tenant secrets survive a restart in one YAML file")
    with tempfile.TemporaryDirectory() as tmp:
        os.environ["TV_TENANTS_PATH"] = os.path.join(tmp, "config", "tenants.yaml")
        try:
            ledgerhold.save_tenants(store)
            path = ledgerhold.tenants_path()
            mode = stat.S_IMODE(path.stat().st_mode)
            print(f"  wrote {path.name}: {path.stat().st_size} bytes, mode {mode:o}")
            restarted = settlebook.ConnectorSettlebook()
            ledgerhold.load_tenants(restarted)
            print("  after the restart:", [v["name"] for v in restarted.list("acme")],
                  "with secrets", ledgerhold.list_secret_logical_keys("acme", "slack", "main"))
        finally:
            del os.environ["TV_TENANTS_PATH"]

    section("connectors read their credentials by name through a chain of providers")

    class HostDefaults:
        """A last-resort provider of the host (any object with get_secret will do)."""

        def get_secret(self, key: str) -> str:
            defaults = {"SLACK_SIGNING_SECRET": "from-host-defaults"}
            if key not in defaults:
                raise KeyError(key)
            return defaults[key]

    chain = ChainedSecretProvider(OverlaySecretProvider.instance(), HostDefaults())
    token_key = tenant_scoped_secret_key("acme", "slack", "SLACK_BOT_TOKEN", config_name="main")
    print("  tenant bot token found:", chain.get_secret(token_key) == "xoxb-demo-token")
    print("  fell through to:", chain.get_secret("SLACK_SIGNING_SECRET"))
    try:
        chain.get_secret("MISSING")
    except Exception as exc:
        print("  ", type(exc).__name__, exc)


def outbound_gate() -> None:
    section("connector REST destinations pass the outbound gate before any connection")

    async def check(url: str) -> str:
        try:
            await egressguard.assert_safe_destination(url)
            return "allowed"
        except egressguard.SsrfBlockedError as exc:
            return f"refused: {exc}"

    for url in ("http://0x7f000001/admin", "http://[::ffff:127.0.0.1]/", "http://LOCALHOST../",
                "http://metadata.google.internal/computeMetadata/v1/", "https://10.1.2.3/",
                "https://93.184.216.34/v1/items"):
        print(f"  {url:<52} {asyncio.run(check(url))}")
    print("  logged as:", egressguard.sanitize_url_for_log("https://user:pw@API.example.com:8443/x?token=t"))


def main() -> None:
    logging.basicConfig(level=logging.INFO, format="  log %(levelname)s %(name)s: %(message)s")
    store = settlebook.ConnectorSettlebook()
    store.attach_factory(Factory())

    section("configurations for two tenants")
    store.create("acme", "slack", {"name": "main", "config": {"workspace": "acme"},
                                   "auth": {"type": "bot", "bot_token_value": "xoxb-inline"}})
    store.create("acme", "slack", {"name": "alerts", "config": {"workspace": "acme-alerts"}})
    store.create("globex", "stripe", {"name": "live", "auth": {"api_key": "STRIPE_LIVE_KEY"}})
    print("  tenants:", store.list_tenants())

    section("what a binding shows (inline secrets masked)")
    for view in store.list("acme"):
        print("  ", view)

    section("the factory resolves the default, then a named configuration")
    print("  default of acme/slack:", store.resolve("acme", "slack", None).name)
    print("  acme/slack 'alerts':", store.resolve("acme", "slack", "alerts").raw["config"])

    section("move the default, then delete the old one")
    store.set_default("acme", "slack", "alerts")
    try:
        store.delete("acme", "slack", "alerts")
    except settlebook.DefaultDeletionError as exc:
        print("  refused:", exc)
    store.delete("acme", "slack", "alerts", new_default="main")
    print("  default now:", store.resolve("acme", "slack", None).name)

    section("an unconfigured scope fails closed")
    try:
        store.resolve("globex", "slack", None)
    except settlebook.ConfigNotFoundError as exc:
        print("  ", type(exc).__name__, exc)

    section("the policy hook refuses actions of unconfigured tenants")
    hook = policy.TenantConfigHook(store)
    for tenant in ("acme", "globex"):
        connector = SlackConnector(policy_hook=hook, tenant_id=tenant)
        try:
            print(f"  {tenant}:", asyncio.run(connector.run("post_message", {"text": "hello"})))
        except policy.PolicyDenied as exc:
            print(f"  {tenant}: refused:", exc)

    section("an MCP server process selects a tenant and a configuration")
    store.create("acme", "slack", {"name": "alerts"})

    def coverage(tenant_id: str, config_name: str) -> tuple[list[str], list[str]]:
        connectors = {v["connector_id"] for v in store.list(tenant_id)}
        holding = {v["connector_id"] for v in store.list(tenant_id) if v["name"] == config_name}
        return sorted(holding), sorted(connectors - holding)

    overlay = seatwatch.SeatwatchOverlay(
        store_has_tenant=lambda t: t in store.list_tenants(), config_coverage=coverage)
    overlay.select_tenant("acme")
    print("  select_config:", overlay.select_config("acme", "alerts"))

    def stdio_pin() -> str:
        raise ValueError("no pin on this transport")

    tenant = overlay.effective_tenant_id(resolve_from_request=stdio_pin)
    name = overlay.effective_config_name()
    print(f"  tool call runs as {tenant!r} with {name!r}:", store.resolve(tenant, "slack", name).raw)
    os.environ["TV_MCP_TENANT_PIN_LOCKED"] = "1"
    try:
        overlay.select_tenant("globex")
    except ValueError as exc:
        print("  switch refused:", exc)
    finally:
        del os.environ["TV_MCP_TENANT_PIN_LOCKED"]

    tenant_secrets_and_the_tenants_file(store)
    outbound_gate()

    section("a bulk load replaces the store; the export is what gets saved")
    store.init({"acme": {"slack": [{"name": "main", "auth": {"bot_token_value": "xoxb-2"}}]}})
    # The export holds secrets in the clear (it is what the tenants file
    # stores); shown redacted here.
    print("  export:", settlebook.redact(store.export_all()))


if __name__ == "__main__":
    main()
