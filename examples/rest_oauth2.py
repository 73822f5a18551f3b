"""A REST connector with OAuth 2.0 (client secret), retried behind a circuit
breaker of its own per tenant: a GET into a validated model, and a POST with a
path value, a header, a query list and a JSON body, answered as the envelope.
A second connector of the same tenant, set up with a wrong client secret, opens
its own breaker and leaves the first one running.

The vendor's token endpoint and API run on 127.0.0.1 (demo/local_services.py);
its API fails a read once with 503, which the retry absorbs. Run with the project's
environment after an in-place build: `.venv/bin/python examples/rest_oauth2.py`.
"""

from __future__ import annotations

import sys
from pathlib import Path

# The demo's local servers; the package comes from the project's environment.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "demo"))

import asyncio  # noqa: E402
import contextvars  # noqa: E402
import os  # noqa: E402
import tempfile  # noqa: E402
from collections.abc import Callable  # noqa: E402
from typing import TypeVar  # noqa: E402

import pybreaker  # noqa: E402
from pydantic import BaseModel, Field  # noqa: E402

from local_services import VendorWorld, vendor_name_lookup  # noqa: E402
from tolvane_runtime import ledgerhold, scrubline, settlebook  # noqa: E402
from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider  # noqa: E402
from tolvane_runtime.policy import TenantConfigHook  # noqa: E402
from tolvane_runtime.resilience import with_resilience  # noqa: E402
from tolvane_runtime.rest import RestConnector, RestResponseOutput  # noqa: E402
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key  # noqa: E402

CLIENT_ID = "acme-crm-client"
CLIENT_SECRET = "s3cr3t-of-the-rest-example"
MISTYPED_SECRET = "s3cr3t-of-the-rest-exampel"


class GetContact(BaseModel):
    contact_id: int = Field(json_schema_extra={"tv_in": "path", "tv_wire_name": "contactId"})
    fields: list[str] = Field(default_factory=lambda: ["id", "name"],
                              json_schema_extra={"tv_in": "query", "tv_explode": False})


class Contact(BaseModel):
    id: str
    name: str
    email: str | None = None


class Note(BaseModel):
    text: str
    pinned_by: str | None = Field(default=None, alias="pinnedBy")   # bodies are written by alias


class AddNote(BaseModel):
    contact_id: int = Field(json_schema_extra={"tv_in": "path", "tv_wire_name": "contactId"})
    request_key: str = Field(json_schema_extra={"tv_in": "header",
                                                "tv_wire_name": "Idempotency-Key"})
    tags: list[str] = Field(default_factory=list,   # exploded: ?tag=vip&tag=q3
                            json_schema_extra={"tv_in": "query", "tv_wire_name": "tag"})
    note: Note = Field(json_schema_extra={"tv_in": "body", "tv_media_type": "application/json"})


def client_error(exc: BaseException) -> bool:   # 4xx other than 429 must not trip the breaker
    status = getattr(getattr(exc, "response", None), "status_code", 0)
    return 400 <= status < 500 and status != 429


current_tenant: contextvars.ContextVar[str] = contextvars.ContextVar("current_tenant")
breakers: dict[tuple[str, str], pybreaker.CircuitBreaker] = {}


def breaker_of(connector_id: str) -> Callable[[], pybreaker.CircuitBreaker]:
    # One breaker per tenant and connector: a token endpoint's refusal of one
    # connector's credentials (ValueError) counts like an outage, and must not
    # stop the tenant's other connectors.
    def breaker() -> pybreaker.CircuitBreaker:      # called at every attempt
        key = (current_tenant.get(), connector_id)
        if key not in breakers:
            breakers[key] = pybreaker.CircuitBreaker(fail_max=5, reset_timeout=60,
                                                     exclude=[client_error])
        return breakers[key]
    return breaker


class Crm(RestConnector):
    connector_id = "crm"
    default_base_url = "https://api.crm-vendor.example/v1"   # a configuration's base_url wins

    @with_resilience(breaker_of("crm"), connector_id="crm", action="get_contact")
    async def get_contact(self, params: GetContact, *, trace_id: str) -> Contact:
        contact: Contact = await self.execute_rest("GET", "/contacts/{contactId}", params,
                                                   output_model=Contact, trace_id=trace_id)
        return contact

    @with_resilience(breaker_of("crm"), connector_id="crm", action="add_note")
    async def add_note(self, params: AddNote, *, trace_id: str) -> RestResponseOutput:
        answer: RestResponseOutput = await self.execute_rest(   # status, headers and body
            "POST", "/contacts/{contactId}/notes", params,
            output_model=RestResponseOutput, trace_id=trace_id)
        return answer


class Support(RestConnector):
    """A second connector of the tenant, on the same vendor."""

    connector_id = "support"
    default_base_url = "https://api.crm-vendor.example/v1"

    @with_resilience(breaker_of("support"), connector_id="support", action="get_contact")
    async def get_contact(self, params: GetContact, *, trace_id: str) -> Contact:
        contact: Contact = await self.execute_rest("GET", "/contacts/{contactId}", params,
                                                   output_model=Contact, trace_id=trace_id)
        return contact


Connector = TypeVar("Connector", bound=RestConnector)


def configure(store: settlebook.ConnectorSettlebook, vendor: VendorWorld) -> None:
    ledgerhold.declare_secret_shape("crm", required=["TOKEN_URL", "CLIENT_ID", "CLIENT_SECRET"])
    store.create("acme", "crm", {"name": "main", "config": {"base_url": vendor.api_url}})
    ledgerhold.upsert_tenant_secrets("acme", "crm", {
        "TOKEN_URL": vendor.token_url, "CLIENT_ID": CLIENT_ID, "CLIENT_SECRET": CLIENT_SECRET,
    }, config_name="main")
    ledgerhold.save_tenants(store)


def configure_support_with_a_typo(store: settlebook.ConnectorSettlebook,
                                  vendor: VendorWorld) -> None:
    ledgerhold.declare_secret_shape("support",
                                    required=["TOKEN_URL", "CLIENT_ID", "CLIENT_SECRET"])
    store.create("acme", "support", {"name": "main", "config": {"base_url": vendor.api_url}})
    ledgerhold.upsert_tenant_secrets("acme", "support", {
        "TOKEN_URL": vendor.token_url, "CLIENT_ID": CLIENT_ID, "CLIENT_SECRET": MISTYPED_SECRET,
    }, config_name="main")


def build(connector: type[Connector], store: settlebook.ConnectorSettlebook,
          tenant: str) -> Connector:
    connector_id = str(connector.connector_id)
    record = store.resolve(tenant, connector_id, None)

    def secret(key: str) -> str:          # the name under which ledgerhold filed the secret
        return tenant_scoped_secret_key(tenant, connector_id, key, config_name=record.name)

    secrets = OverlaySecretProvider.instance()     # or any object with get_secret(name)
    auth = OAuth2AuthProvider(secret_provider=secrets, grant_method="client_secret_post",
                              token_url_secret=secret("TOKEN_URL"),
                              client_id_secret=secret("CLIENT_ID"),
                              client_secret_secret=secret("CLIENT_SECRET"),
                              # the default is Content-Type and Accept: application/fhir+json
                              extra_content_type_headers={"Accept": "application/json"})
    return connector(auth_provider=auth, policy_hook=TenantConfigHook(store), tenant_id=tenant,
                     base_url=record.raw["config"]["base_url"], config_name=record.name)


async def run_action(store: settlebook.ConnectorSettlebook) -> None:
    # The vendor listens on 127.0.0.1, which the outbound gate rightly refuses:
    # this loop shows the gate a public address for the vendor's name instead.
    asyncio.get_running_loop().getaddrinfo = vendor_name_lookup  # type: ignore[method-assign]

    current_tenant.set("acme")
    crm = build(Crm, store, "acme")
    token = scrubline.set_log_connector_id("crm")
    try:
        contact = await crm.run("get_contact", GetContact(contact_id=7), trace_id="t-1")
        note = await crm.run("add_note", AddNote(contact_id=7, request_key="note-7-1",
                                                 tags=["vip", "q3"],
                                                 note=Note(text="Called back", pinnedBy="ada")),
                             trace_id="t-2")
    finally:
        scrubline.reset_log_connector_id(token)
    print("contact:", repr(contact))
    print("note:", note.status_code, note.body)


async def one_misconfigured_connector(store: settlebook.ConnectorSettlebook) -> None:
    asyncio.get_running_loop().getaddrinfo = vendor_name_lookup  # type: ignore[method-assign]
    current_tenant.set("acme")
    support, crm = build(Support, store, "acme"), build(Crm, store, "acme")
    refused = 0
    while True:     # the token endpoint refuses every call, until the breaker opens
        try:
            await support.run("get_contact", GetContact(contact_id=7), trace_id=f"s-{refused}")
        except ValueError:
            refused += 1
        except pybreaker.CircuitBreakerError:
            break
    print(f"support: breaker {breakers['acme', 'support'].current_state} after {refused} refusals")
    contact = await crm.run("get_contact", GetContact(contact_id=7), trace_id="t-3")
    print("crm still runs:", repr(contact), f"breaker {breakers['acme', 'crm'].current_state}")


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp, VendorWorld(CLIENT_ID, CLIENT_SECRET) as vendor:
        os.environ["TV_TENANTS_PATH"] = os.path.join(tmp, "tenants.yaml")
        store = settlebook.ConnectorSettlebook()
        ledgerhold.load_tenants(store)
        configure(store, vendor)
        asyncio.run(run_action(store))
        print(f"vendor saw {vendor.requests} after {vendor.token_requests} token request(s);",
              f"breaker {breakers['acme', 'crm'].current_state}")
        configure_support_with_a_typo(store, vendor)
        asyncio.run(one_misconfigured_connector(store))


if __name__ == "__main__":
    main()
