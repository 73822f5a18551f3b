"""Pre-execution policy hooks of connector actions."""

from abc import ABC, abstractmethod
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

@dataclass
class PolicyContext:
    connector_id: str
    action: str
    input_payload: Mapping[str, Any]
    principal: str | None = None
    tenant_id: str | None = None
    scopes: tuple[str, ...] | None = None

class PolicyDenied(Exception): ...

class PolicyHook(ABC):
    @abstractmethod
    def check(self, context: PolicyContext) -> None: ...

class TenantConfigHook(PolicyHook):
    def __init__(self, store: Any) -> None: ...
    def check(self, context: PolicyContext) -> None: ...
