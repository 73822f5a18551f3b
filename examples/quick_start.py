"""Start-up and the tenants file: the log filters on the host's handler, a
host's configuration store, one tenant's configuration and secrets, saved
privately and restored after a restart.

Run with the project's environment after `scripts/test` or `scripts/demo`
has built the modules in place: `.venv/bin/python examples/quick_start.py`.
"""

from __future__ import annotations

import logging
import os
import sys
import tempfile

from tolvane_runtime import ledgerhold, scrubline, settlebook

SLACK_TOKEN = "xoxb-1111-2222-quickstartsecret"
SIGNING_SECRET = "signing-secret-of-the-quick-start"


class Factory:
    """The host's connector factory: told after every configuration write which ones went stale."""

    def invalidate_configs(self, tenant_id: str, connector_id: str, names: list[str]) -> None:
        print(f"factory: drop {connector_id} connectors of {tenant_id} built from {names}")


def configure_logging() -> None:
    # On the handler, the filters see every record it writes, named loggers' too;
    # install_sanitizing_log_filter() covers only records logged on the root logger itself.
    handler = logging.StreamHandler(sys.stdout)
    handler.addFilter(scrubline.ConnectorIdLogFilter())
    handler.addFilter(scrubline.SanitizingLogFilter())
    handler.setFormatter(logging.Formatter("%(levelname)s %(name)s [%(connector_id)s] %(message)s",
                                           defaults={"connector_id": "-"}))
    logging.getLogger().addHandler(handler)
    logging.getLogger().setLevel(logging.INFO)


def start() -> settlebook.ConnectorSettlebook:
    store = settlebook.ConnectorSettlebook()
    store.attach_factory(Factory())
    ledgerhold.load_tenants(store)          # configurations and tenant secrets from TV_TENANTS_PATH
    return store


def main(tmp: str) -> None:
    # The tenants file holds credentials: never beside an installed package.
    os.environ["TV_TENANTS_PATH"] = os.path.join(tmp, "tenants.yaml")
    configure_logging()
    store = start()

    # The host's own named logger: its records pass the handler's filters too
    log = logging.getLogger("platform")
    log.info("slack app settings: %s", {"workspace": "acme", "signing_secret": SIGNING_SECRET})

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
