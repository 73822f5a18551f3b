"""Start-up and the tenants file: a host's configuration store, one tenant's
configuration and secrets, saved privately and restored after a restart.

Run with the project's environment after `scripts/test` or `scripts/demo`
has built the modules in place: `.venv/bin/python examples/quick_start.py`.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import os  # noqa: E402
import tempfile  # noqa: E402

from tolvane_runtime import ledgerhold, scrubline, settlebook  # noqa: E402

SLACK_TOKEN = "xoxb-1111-2222-quickstartsecret"


class Factory:
    """The host's connector factory: told after every configuration write which ones went stale."""

    def invalidate_configs(self, tenant_id: str, connector_id: str, names: list[str]) -> None:
        print(f"factory: drop {connector_id} connectors of {tenant_id} built from {names}")


def start() -> settlebook.ConnectorSettlebook:
    store = settlebook.ConnectorSettlebook()
    store.attach_factory(Factory())
    ledgerhold.load_tenants(store)          # configurations and tenant secrets from TV_TENANTS_PATH
    scrubline.install_sanitizing_log_filter()
    return store


def main(tmp: str) -> None:
    # The tenants file holds credentials: never beside an installed package.
    os.environ["TV_TENANTS_PATH"] = os.path.join(tmp, "tenants.yaml")
    store = start()

    # A configuration write, a tenant-secret write, then persist
    store.create("acme", "slack", {"name": "main", "config": {"workspace": "acme"}})
    ledgerhold.upsert_tenant_secrets("acme", "slack", {"SLACK_BOT_TOKEN": SLACK_TOKEN},
                                     config_name="main")
    ledgerhold.save_tenants(store)
    record = store.resolve("acme", "slack", None)      # the default configuration, unredacted
    views = store.list("acme")                         # redacted, for bindings
    print("resolved:", record.name, record.raw["config"])
    print("listed:", [(view["connector_id"], view["name"]) for view in views])

    # A token outside the declared format ("xoxb-" then letters, digits and dashes)
    # is refused, and nothing of the call is kept.
    try:
        ledgerhold.upsert_tenant_secrets("acme", "slack", {"SLACK_BOT_TOKEN": "xoxb-..."},
                                         config_name="main")
    except ValueError as exc:
        print("refused:", exc)

    # After a restart, the file brings everything back.
    restarted = start()
    print("restored:", restarted.list_tenants(),
          ledgerhold.list_secret_logical_keys("acme", "slack", "main"))


if __name__ == "__main__":
    with tempfile.TemporaryDirectory() as tmp:
        main(tmp)
