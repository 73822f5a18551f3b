"""What a host does with the library, end to end.

A tenant's connector action runs the whole road: its configuration and
secrets are stored and survive a restart, the policy hook admits it, an
OAuth 2.0 token is fetched with the tenant's client secret, the REST request
is built from a typed input model, passes the outbound gate, is retried
behind the tenant's circuit breaker after a passing outage, and every log
record on the way is tagged with the connector and stripped of secrets. The
vendor lives on this machine (see local_services.py).

Run through scripts/demo, which builds the modules first.
"""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "src"))

import asyncio  # noqa: E402
import contextvars  # noqa: E402
import logging  # noqa: E402
import os  # noqa: E402
import stat  # noqa: E402
import tempfile  # noqa: E402
from typing import Any  # noqa: E402

import pybreaker  # noqa: E402
from opentelemetry import metrics  # noqa: E402
from opentelemetry.sdk.metrics import MeterProvider  # noqa: E402
from opentelemetry.sdk.metrics.export import InMemoryMetricReader  # noqa: E402
from pydantic import BaseModel, Field  # noqa: E402

import httpx  # noqa: E402

from local_services import DriveClient, McpWorld, VendorWorld, vendor_name_lookup  # noqa: E402

# The SDK provider is set before the library is imported, as a host would at
# start-up; the counters reach it either way.
_metric_reader = InMemoryMetricReader()
metrics.set_meter_provider(MeterProvider(metric_readers=[_metric_reader]))

from tolvane_runtime import egressguard, ledgerhold, scrubline, settlebook  # noqa: E402
from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider  # noqa: E402
from tolvane_runtime.callshape import Callshape, execute_spec_in_thread  # noqa: E402
from tolvane_runtime.mcp_client.bootknobs import config_from_env, mcp_oauth_enabled  # noqa: E402
from tolvane_runtime.mcp_client.challenges import parse_www_authenticate  # noqa: E402
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow  # noqa: E402
from tolvane_runtime.policy import PolicyDenied, TenantConfigHook  # noqa: E402
from tolvane_runtime.resilience import with_resilience  # noqa: E402
from tolvane_runtime.rest import RestConnector  # noqa: E402
from tolvane_runtime.seatwatch import SeatwatchOverlay  # noqa: E402
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key  # noqa: E402
from tolvane_runtime.secrets.chained import ChainedSecretProvider  # noqa: E402

CONNECTOR = "crm_demo"
CLIENT_ID = "acme-crm-client"
CLIENT_SECRET = "s3cr3t-of-acme-do-not-log"


def section(title: str) -> None:
    print(f"\n== {title}")


class DemoFormatter(logging.Formatter):
    """Shows the record's connector id and its extras (named loggers' records carry none)."""

    _standard = set(vars(logging.makeLogRecord({}))) | {"message", "asctime", "connector_id"}

    def format(self, record: logging.LogRecord) -> str:
        extras = {k: v for k, v in vars(record).items() if k not in self._standard}
        connector = getattr(record, "connector_id", None) or "-"
        text = f"  log {record.levelname:<7} {record.name:<20} [{connector}] {record.getMessage()}"
        return text + (f"  {extras}" if extras else "")


class Factory:
    """The host's connector factory: drops connectors built from stale configurations."""

    def invalidate_configs(self, tenant_id: str, connector_id: str, names: list[str]) -> None:
        print(f"  factory: drop {connector_id} connectors of {tenant_id} built from {names}")


# --- the connector -----------------------------------------------------------------

current_tenant: contextvars.ContextVar[str] = contextvars.ContextVar("current_tenant")
_breakers: dict[str, pybreaker.CircuitBreaker] = {}


def breaker_of_current_tenant() -> pybreaker.CircuitBreaker:
    """One breaker per tenant, found anew at every attempt."""
    tenant = current_tenant.get()
    if tenant not in _breakers:
        _breakers[tenant] = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=30)
    return _breakers[tenant]


class GetContact(BaseModel):
    contact_id: int = Field(json_schema_extra={"tv_in": "path", "tv_wire_name": "contactId"})
    fields: list[str] = Field(
        default_factory=lambda: ["id", "name"],
        json_schema_extra={"tv_in": "query", "tv_style": "form", "tv_explode": False},
    )


class Contact(BaseModel):
    id: str
    name: str
    email: str | None = None


class CrmConnector(RestConnector):
    connector_id = CONNECTOR

    async def _get_contact(self, params: GetContact, *, trace_id: str) -> Contact:
        result: Contact = await self.execute_rest(
            "GET", "/contacts/{contactId}", params, output_model=Contact, trace_id=trace_id
        )
        return result

    # A passing outage of the vendor is retried; the tenant's breaker counts it.
    get_contact = with_resilience(
        breaker_of_current_tenant, max_attempts=3, base_wait=0.05, max_wait=0.2,
        connector_id=CONNECTOR, action="get_contact",
    )(_get_contact)


def build_connector(store: settlebook.ConnectorSettlebook, tenant: str) -> CrmConnector:
    """What the host's factory does for one tenant: resolve the configuration, then
    build the auth provider that its auth block names, reading secrets by name."""
    record = store.resolve(tenant, CONNECTOR, None)
    auth = record.raw["auth"]

    def secret(logical: str) -> str:
        return tenant_scoped_secret_key(tenant, CONNECTOR, logical, config_name=record.name)

    provider = OAuth2AuthProvider(
        secret_provider=ChainedSecretProvider(OverlaySecretProvider.instance()),
        grant_method="client_secret_post",
        token_url_secret=secret(auth["token_url_secret"]),
        client_id_secret=secret(auth["client_id_secret"]),
        client_secret_secret=secret(auth["client_secret_secret"]),
        scopes=["contacts.read"],
        extra_content_type_headers={"Accept": "application/json"},
    )
    return CrmConnector(
        policy_hook=TenantConfigHook(store),
        auth_provider=provider,
        base_url=record.raw["config"]["base_url"],
        tenant_id=tenant,
        config_name=record.name,
    )


# --- the walk-through ----------------------------------------------------------------


def configure(store: settlebook.ConnectorSettlebook, vendor: VendorWorld) -> None:
    section("a tenant's configuration and secrets, checked and stored")
    ledgerhold.declare_secret_shape(
        CONNECTOR,
        required=["CRM_CLIENT_ID", "CRM_CLIENT_SECRET", "CRM_TOKEN_URL"],
        formats={"CRM_CLIENT_SECRET": "opaque_secret"},
    )
    store.create("acme", CONNECTOR, {
        "name": "main",
        "config": {"base_url": vendor.api_url},
        "auth": {"type": "oauth2", "token_url_secret": "CRM_TOKEN_URL",
                 "client_id_secret": "CRM_CLIENT_ID", "client_secret_secret": "CRM_CLIENT_SECRET"},
    })
    store.create("globex", "slack", {"name": "main", "auth": {"bot_token_value": "xoxb-inline"}})
    keys = ledgerhold.upsert_tenant_secrets("acme", CONNECTOR, {
        "CRM_CLIENT_ID": CLIENT_ID, "CRM_CLIENT_SECRET": CLIENT_SECRET,
        "CRM_TOKEN_URL": vendor.token_url,
    }, config_name="main")
    print("  acme's secrets (names only):", keys)
    try:
        ledgerhold.upsert_tenant_secrets("acme", CONNECTOR, {"CRM_CLIENT_ID": "x"},
                                         config_name="staging")
    except ValueError as exc:
        print("  refused:", exc)
    print("  what a binding shows:", store.list("globex"))


def restart(store: settlebook.ConnectorSettlebook) -> settlebook.ConnectorSettlebook:
    section("the tenants file: saved privately, restored at start-up")
    ledgerhold.save_tenants(store)
    path = ledgerhold.tenants_path()
    mode = stat.S_IMODE(path.stat().st_mode)
    print(f"  wrote {path.name}: {path.stat().st_size} bytes, mode {mode:o}")
    restarted = settlebook.ConnectorSettlebook()
    restarted.attach_factory(Factory())
    ledgerhold.load_tenants(restarted)
    print("  after a restart:", restarted.list_tenants(),
          ledgerhold.list_secret_logical_keys("acme", CONNECTOR, "main"))
    return restarted


async def run_actions(store: settlebook.ConnectorSettlebook, vendor: VendorWorld) -> None:
    asyncio.get_running_loop().getaddrinfo = vendor_name_lookup  # type: ignore[method-assign]

    section("one connector action, end to end")
    current_tenant.set("acme")
    token = scrubline.set_log_connector_id(CONNECTOR)
    try:
        connector = build_connector(store, "acme")
        contact = await connector.run(
            "get_contact", GetContact(contact_id=7, fields=["id", "name", "email"]),
            trace_id="trace-0001",
        )
        print("  result:", repr(contact))
        contact = await connector.run("get_contact", GetContact(contact_id=7), trace_id="trace-0002")
        print("  again (cached token, no outage):", repr(contact))
        print(f"  token requests: {vendor.token_requests}; vendor saw: {vendor.requests}")
    finally:
        scrubline.reset_log_connector_id(token)

    section("a tenant without this connector is refused before anything is sent")
    try:
        denied = CrmConnector(policy_hook=TenantConfigHook(store), tenant_id="globex",
                              base_url=vendor.api_url)
        await denied.run("get_contact", GetContact(contact_id=1), trace_id="trace-0003")
    except PolicyDenied as exc:
        print("  refused:", exc)

    section("the outbound gate refuses internal destinations however they are spelled")
    for url in ("http://0x7f000001/admin", "http://[::ffff:127.0.0.1]/", "http://LOCALHOST../",
                "http://metadata.google.internal/computeMetadata/v1/", "https://10.1.2.3/"):
        try:
            await egressguard.assert_safe_destination(url)
            verdict = "allowed"
        except egressguard.SsrfBlockedError as exc:
            verdict = f"refused: {exc}"
        print(f"  {url:<52} {verdict}")

    section("an SDK action described as data, on a worker thread")

    class ListFiles(BaseModel):
        folder: str
        page_size: int = 10

    spec = Callshape(("files",), "list", call_segments=True,
                     kwargs_from_model={"folder": "q", "page_size": "pageSize"},
                     constant_kwargs={"fields": "files(id,name)"})
    print("  ", await execute_spec_in_thread(DriveClient(), spec, ListFiles(folder="reports")))


async def authorize_mcp_client(mcp: McpWorld) -> None:
    section("the MCP client authorizes with the MCP server's authorization server")
    os.environ.update({
        "TV_MCP_OAUTH_ENABLED": "1",
        "TV_MCP_SERVER_URL": mcp.mcp_url,
        "TV_MCP_OAUTH_REDIRECT_MODE": "configured-url",
        # Nothing listens there: the user copies the address the browser lands on.
        "TV_MCP_OAUTH_REDIRECT_URL": "http://127.0.0.1:8765/callback",
        "TV_MCP_OAUTH_SCOPES": "tools.read",
    })
    print("  MCP OAuth enabled:", mcp_oauth_enabled())
    async with httpx.AsyncClient() as client:
        answer = await client.get(mcp.mcp_url)
        header = answer.headers.get("www-authenticate")
        challenge = parse_www_authenticate(header)
        print(f"  {answer.status_code} with challenge:", challenge)

        flow = AuthorizationCodeFlow(config_from_env())
        discovery = await flow.ensure_discovery(www_authenticate=header)
        print("  the challenge leads to the authorization server at", discovery.issuer)
        url = await flow.start_authorization()
        print("  the user opens:", url.split("?")[0], "(client registered dynamically, PKCE S256)")
        approved = await client.get(url)  # the authorization server approves at once
        tokens = await flow.complete_authorization_with_callback_url(approved.headers["location"])
        print("  tokens (secrets left out of the repr):", tokens)
        answer = await client.get(mcp.mcp_url,
                                  headers={"Authorization": f"Bearer {tokens.access_token}"})
        print("  with the token:", answer.status_code, answer.json())


def show_counters() -> None:
    # The SDK's export records, read loosely: only counters are of interest.
    data: Any = _metric_reader.get_metrics_data()
    if data is None:
        return
    for resource in data.resource_metrics:
        for scope in resource.scope_metrics:
            for metric in scope.metrics:
                for point in metric.data.data_points:
                    print(f"  {metric.name} = {point.value}  {dict(point.attributes or {})}")


def main() -> None:
    handler = logging.StreamHandler(sys.stdout)
    handler.setFormatter(DemoFormatter())
    logging.basicConfig(level=logging.INFO, handlers=[handler])
    logging.getLogger("httpx").setLevel(logging.WARNING)
    # Both filters sit on the root logger: records logged on it are tagged
    # and redacted (named loggers' records reach the handler unfiltered).
    scrubline.install_sanitizing_log_filter()

    with tempfile.TemporaryDirectory() as tmp, VendorWorld(CLIENT_ID, CLIENT_SECRET) as vendor:
        os.environ["TV_TENANTS_PATH"] = os.path.join(tmp, "config", "tenants.yaml")
        os.environ["TV_TIMEOUT"] = "5"
        store = settlebook.ConnectorSettlebook()
        store.attach_factory(Factory())
        ledgerhold.load_tenants(store)

        configure(store, vendor)
        store = restart(store)
        asyncio.run(run_actions(store, vendor))

        section("log records on the root logger lose sensitive values")
        token = scrubline.set_log_connector_id(CONNECTOR)
        logging.getLogger().info("token refreshed", extra={
            "client_secret": CLIENT_SECRET, "patient_id": "p-17", "trace_id": "trace-0004"})
        scrubline.reset_log_connector_id(token)

        section("retries and refusals, as the host's metrics provider sees them")
        show_counters()

        section("an MCP server process picks its tenant")
        overlay = SeatwatchOverlay(
            store_has_tenant=lambda t: t in store.list_tenants(),
            config_coverage=lambda t, n: (
                sorted({v["connector_id"] for v in store.list(t) if v["name"] == n}),
                sorted({v["connector_id"] for v in store.list(t) if v["name"] != n}),
            ),
        )
        overlay.select_tenant("acme")
        print("  tool call runs as:", overlay.effective_tenant_id(resolve_from_request=lambda: ""))

    with McpWorld() as mcp:
        asyncio.run(authorize_mcp_client(mcp))


if __name__ == "__main__":
    main()
