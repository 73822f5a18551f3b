"""Tenant secrets and their persistence: the connectors' declared secret shapes, the secret
format validators, the per-configuration secrets mirror and the tenants file."""

import logging
import pathlib
from collections.abc import Iterable, Mapping
from typing import Final

from tolvane_runtime.settlebook import ConfigNotFoundError as ConfigNotFoundError
from tolvane_runtime.settlebook import ConnectorSettlebook

logger: logging.Logger

SECRET_SHAPE_POLICY_ENV: Final[str]
SECRET_SHAPE_POLICY_WARN: Final[str]
SECRET_SHAPE_POLICY_ENFORCE: Final[str]
REQUIRED_SECRETS_BY_CONNECTOR: dict[str, list[str]]
SECRET_FORMAT_BY_CONNECTOR: dict[str, dict[str, str]]
SHARED_ENV_BY_CONNECTOR: dict[str, list[tuple[str, str]]]
DEFAULT_TENANTS_PATH: Final[pathlib.Path]

class SecretShapeNotDeclaredError(ValueError): ...

def validate_required_secrets(connector_id: str, logical_secrets: Mapping[str, str]) -> None: ...
def validate_secret_formats(connector_id: str, logical_secrets: Mapping[str, str]) -> None: ...
def declare_secret_shape(
    connector_id: str,
    *,
    required: Iterable[str] = (),
    formats: Mapping[str, str] | None = None,
    shared_env: Iterable[tuple[str, str]] = (),
) -> None: ...
def secret_shape_policy() -> str: ...
def require_declared_secret_shape(connector_id: str) -> None: ...
def undeclared_persisted_connectors() -> list[str]: ...
def existing_logical_secrets(tenant_id: str, connector_id: str, config_name: str) -> dict[str, str]: ...
def upsert_tenant_secrets(
    tenant_id: str,
    connector_id: str,
    logical_secrets: Mapping[str, str | None],
    *,
    config_name: str,
    auto_shared_env: bool = True,
    require_varying: bool = True,
) -> list[str]: ...
def list_secret_logical_keys(tenant_id: str, connector_id: str, config_name: str) -> list[str]: ...
def clear_config_secrets(tenant_id: str, connector_id: str, config_name: str) -> None: ...
def clear_tenant_connector_secrets(tenant_id: str, connector_id: str) -> None: ...
def tenants_path(*, for_write: bool = False) -> pathlib.Path: ...
def save_tenants(store: ConnectorSettlebook) -> None: ...
def load_tenants(store: ConnectorSettlebook) -> None: ...
