"""In-memory store of tenants' named connector configurations."""

import builtins
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import Any, Final

DEFAULT_TENANT: Final[str]
SECRET_FIELD_MARKERS: Final[tuple[str, ...]]

class SettlebookError(Exception): ...
class ConfigNotFoundError(SettlebookError): ...
class ConfigNameConflictError(SettlebookError): ...
class DefaultDeletionError(SettlebookError): ...

@dataclass
class ConfigRecord:
    tenant_id: str
    connector_id: str
    name: str
    default: bool
    raw: dict[str, Any]
    exposed_via: list[Any] = field(default_factory=list)

def redact(doc: Any) -> Any: ...

class ConnectorSettlebook:
    def __init__(self) -> None: ...
    def attach_factory(self, factory: Any) -> None: ...
    def init(self, payload: Mapping[str, Mapping[str, list[dict[str, Any]]]]) -> None: ...
    def create(self, tenant_id: str, connector_id: str, doc: dict[str, Any]) -> ConfigRecord:
        """Add a named configuration and return the stored record (unredacted).

        The document is deep-copied. The first configuration of a scope becomes its default,
        and a document whose 'default' is True takes the default over from the others. The
        record is the store's own, not a copy: changing its raw changes the stored
        configuration at once, unchecked, and the factory is not told. Change a copy and
        write it back with update. Raises SettlebookError for an invalid document and
        ConfigNameConflictError for a name already taken.
        """
    def update(
        self, tenant_id: str, connector_id: str, name: str, doc: dict[str, Any]
    ) -> ConfigRecord:
        """Replace a configuration's document and return the stored record (unredacted).

        The document's 'default' is kept in raw but never moves the default (set_default
        does). The record is the store's own, not a copy: changing its raw changes the stored
        configuration at once, unchecked, and the factory is not told. Change a copy and
        write it back with update. Raises ConfigNotFoundError for an unknown name, and
        SettlebookError ("config name is immutable") when the document's name differs from
        `name`.
        """
    def set_default(self, tenant_id: str, connector_id: str, name: str) -> None: ...
    def delete(
        self, tenant_id: str, connector_id: str, name: str, new_default: str | None = None
    ) -> None: ...
    def get(self, tenant_id: str, connector_id: str, name: str) -> dict[str, Any] | None: ...
    def list(
        self, tenant_id: str, connector_id: str | None = None
    ) -> builtins.list[dict[str, Any]]: ...
    def has_config(self, tenant_id: str, connector_id: str) -> bool: ...
    def list_tenants(self) -> builtins.list[str]: ...
    def export_all(self) -> dict[str, dict[str, builtins.list[dict[str, Any]]]]: ...
    def resolve(self, tenant_id: str, connector_id: str, name: str | None) -> ConfigRecord:
        """The stored record (unredacted) that a connector runs with: `name`, or the scope's
        default when it is None.

        The record is the store's own, not a copy: changing its raw changes the stored
        configuration at once, unchecked, and the factory is not told. Change a copy and
        write it back with update. Raises ConfigNotFoundError for an unknown name, an empty
        one included, and for a scope without configurations.
        """
