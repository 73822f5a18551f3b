"""Host module (stand-in for the host package): the connector base class."""

from __future__ import annotations

import inspect
from collections.abc import Mapping
from types import MappingProxyType
from typing import Any, ClassVar, cast


class BaseConnector:
    """Base of every connector: holds its collaborators and runs its actions.

    An action is a public method defined by a subclass. ``run`` refuses any
    other name, so a caller cannot reach the plumbing through it.
    """

    connector_id: ClassVar[str | None] = None
    _tv_abstract_base: ClassVar[bool] = False

    def __init__(
        self,
        *,
        secret_provider: Any = None,
        policy_hook: Any = None,
        auth_provider: Any = None,
        auth_providers: Mapping[str, Any] | None = None,
        config: Mapping[str, Any] | None = None,
        tenant_id: str | None = None,
        config_name: str | None = None,
    ) -> None:
        self.secret_provider = secret_provider
        self.policy_hook = policy_hook
        self.auth_provider = auth_provider
        self.auth_providers = dict(auth_providers) if auth_providers else {}
        self.config = dict(config) if config else {}
        self.tenant_id = tenant_id
        self.config_name = config_name

    def resolve_auth_provider(self, auth_scheme: str | None = None) -> Any:
        """The provider for ``auth_scheme`` (the default provider for ``None``).

        Fails closed: a scheme without a provider is an error, never a
        provider that adds nothing.
        """
        if auth_scheme is None:
            if self.auth_provider is None:
                raise LookupError("no default auth provider is configured")
            return self.auth_provider
        provider = self.auth_providers.get(auth_scheme)
        if provider is None:
            raise LookupError(f"no auth provider is configured for scheme {auth_scheme!r}")
        return provider

    def _action(self, action: str) -> Any:
        if not isinstance(action, str) or not action or action.startswith("_"):
            raise LookupError(f"unknown action {action!r}")
        for cls in type(self).__mro__:
            if cls is BaseConnector or cls is object:
                break
            if action in cls.__dict__:
                handler = getattr(self, action)
                if callable(handler):
                    return handler
                break
        raise LookupError(f"unknown action {action!r}")

    async def run(
        self,
        action: str,
        input_payload: Any = None,
        *,
        principal: str | None = None,
        scopes: Any = None,
        **kwargs: Any,
    ) -> Any:
        """Check the policy hook, then run one action and return its result."""
        handler = self._action(action)
        if self.policy_hook is not None:
            self.policy_hook.check(
                self._policy_context(action, input_payload, principal, scopes)
            )
        result = handler(input_payload, **kwargs)
        if inspect.isawaitable(result):
            result = await result
        return result

    def _policy_context(self, action: str, input_payload: Any, principal: Any, scopes: Any) -> Any:
        from tolvane_runtime.policy import PolicyContext

        if hasattr(input_payload, "model_dump"):
            payload = input_payload.model_dump()
        elif isinstance(input_payload, Mapping):
            payload = dict(input_payload)
        else:
            payload = {}
        return PolicyContext(
            connector_id=cast(str, self.connector_id),
            action=action,
            input_payload=MappingProxyType(payload),
            principal=principal,
            tenant_id=self.tenant_id,
            scopes=tuple(scopes) if scopes is not None else None,
        )
