"""How a host's typed code uses the library; checked with mypy --strict and basedpyright.

Nothing here runs at import: each function is one host-side use.
"""

from __future__ import annotations

import asyncio
from typing import Any

import tolvane_runtime
from tolvane_runtime.auth.oauth2 import OAuth2AuthProvider
from tolvane_runtime.auth.robotkey import RobotkeyAuthProvider
from tolvane_runtime.auth.urlstamp import UrlstampAuthProvider
from tolvane_runtime.egressguard import SsrfBlockedError, assert_safe_destination, sanitize_url_for_log
from tolvane_runtime.ledgerhold import (
    declare_secret_shape,
    list_secret_logical_keys,
    load_tenants,
    save_tenants,
    upsert_tenant_secrets,
)
from tolvane_runtime.mcp_client.bootknobs import config_from_env
from tolvane_runtime.mcp_client.consentloop import AuthorizationCodeFlow, OAuthTokenSet
from tolvane_runtime.mcp_client.dcr import resolve_redirect_uris
from tolvane_runtime.policy import PolicyContext, PolicyDenied, TenantConfigHook
from tolvane_runtime.seatwatch import SeatwatchOverlay
from tolvane_runtime.secrets import SecretNotFoundError, SecretProvider
from tolvane_runtime.secrets.aws import AwsSecretsManagerProvider
from tolvane_runtime.secrets.chained import ChainedSecretProvider
from tolvane_runtime.settlebook import ConfigRecord, ConnectorSettlebook, redact


class Factory:
    def __init__(self) -> None:
        self.stale: list[tuple[str, str, list[str]]] = []

    def invalidate_configs(self, tenant_id: str, connector_id: str, names: list[str]) -> None:
        self.stale.append((tenant_id, connector_id, names))


class DictProvider(SecretProvider):
    def __init__(self, values: dict[str, str]) -> None:
        self._values = values

    def get_secret(self, key: str) -> str:
        try:
            return self._values[key]
        except KeyError:
            raise SecretNotFoundError(key) from None


def configure(store: ConnectorSettlebook) -> str:
    store.attach_factory(Factory())
    record: ConfigRecord = store.create("acme", "slack", {"name": "prod", "config": {}})
    views: list[dict[str, Any]] = store.list("acme")
    masked: Any = redact({"api_token_value": "x"})
    _ = (views, masked)
    return record.name


def persist(store: ConnectorSettlebook) -> list[str]:
    declare_secret_shape("acme_crm", required=("API_KEY",), formats={"API_KEY": "opaque_secret"})
    keys = upsert_tenant_secrets("acme", "acme_crm", {"API_KEY": "k"}, config_name="prod")
    save_tenants(store)
    load_tenants(store)
    return keys + list_secret_logical_keys("acme", "acme_crm", "prod")


def persist_partly(store: ConnectorSettlebook) -> list[str]:
    # A None value is ignored: the stored value of that key stays.
    secrets: dict[str, str | None] = {"API_KEY": None, "REGION": "eu"}
    return upsert_tenant_secrets("acme", "acme_crm", secrets, config_name="prod", require_varying=False)


class EnvironmentSecrets:
    """Any object with get_secret(name) serves where a secret provider is asked for."""

    def get_secret(self, name: str) -> str:
        return name.upper()


def providers_of_any_shape() -> tuple[OAuth2AuthProvider, RobotkeyAuthProvider, UrlstampAuthProvider, str | None]:
    plain = EnvironmentSecrets()
    oauth = OAuth2AuthProvider(secret_provider=plain, grant_method="client_secret_post",
                               token_url_secret="TOKEN_URL", client_id_secret="CLIENT_ID",
                               client_secret_secret="CLIENT_SECRET")
    robot = RobotkeyAuthProvider(secret_provider=plain, sa_json_secret="SA_JSON")
    stamp = UrlstampAuthProvider(secret_provider=plain, secret_key="MAPS_KEY", name="key")
    chain = ChainedSecretProvider(plain, DictProvider({}))
    return oauth, robot, stamp, chain.get_secret("k")


def police(store: ConnectorSettlebook) -> bool:
    hook = TenantConfigHook(store)
    try:
        hook.check(PolicyContext(connector_id="slack", action="send", input_payload={}))
    except PolicyDenied:
        return False
    return True


def select(store: ConnectorSettlebook) -> str:
    overlay = SeatwatchOverlay(
        store_has_tenant=lambda tenant: tenant in store.list_tenants(),
        config_coverage=lambda tenant, name: ([], []),
    )
    return overlay.effective_tenant_id(resolve_from_request=lambda: "acme")


def secret() -> str | None:
    chain = ChainedSecretProvider(DictProvider({}), DictProvider({"k": "v"}))
    return chain.get_secret("k")


def bundle_secret(bundle: AwsSecretsManagerProvider, key: str) -> str:
    value = bundle.get_secret(key)  # None for a JSON null in the bundle
    return "" if value is None else value


async def gate(url: str) -> str:
    try:
        await assert_safe_destination(url)
    except SsrfBlockedError:
        return "refused"
    return sanitize_url_for_log(url)


def run_gate() -> str:
    return asyncio.run(gate("https://example.com/x?key=1"))


async def authorize_mcp(pasted_callback_url: str) -> tuple[str, int | None]:
    config = config_from_env(server_url="https://mcp.example.com/mcp")
    flow = AuthorizationCodeFlow(config)
    url: str = await flow.start_authorization(redirect_uri=resolve_redirect_uris(config)[0])
    tokens: OAuthTokenSet = await flow.complete_authorization_with_callback_url(pasted_callback_url)
    session = flow.pending_session
    return url if session is None else session.state, tokens.expires_in


def library_version() -> str:
    return tolvane_runtime.__version__
