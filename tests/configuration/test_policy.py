"""Policy hooks, and the connector base running them before an action."""

from __future__ import annotations

import asyncio
import dataclasses
from types import MappingProxyType

import pytest

from tolvane_runtime import policy
from tolvane_runtime.base_connector import BaseConnector


class SlackConnector(BaseConnector):
    connector_id = "slack"

    def __init__(self, **kwargs):
        super().__init__(**kwargs)
        self.ran = []

    def post(self, payload):
        self.ran.append(payload)
        return "posted"


def run(connector, action="post", payload=None):
    return asyncio.run(connector.run(action, payload or {"text": "hi"}))


def test_policy_context_is_a_plain_mutable_record():
    a = policy.PolicyContext("slack", "post", MappingProxyType({}))
    b = policy.PolicyContext(connector_id="slack", action="post", input_payload=MappingProxyType({}))
    assert a == b and (a.principal, a.tenant_id, a.scopes) == (None, None, None)
    assert [f.name for f in dataclasses.fields(policy.PolicyContext)] == [
        "connector_id", "action", "input_payload", "principal", "tenant_id", "scopes"]
    a.tenant_id = "acme"
    assert a != b


def test_policy_hook_is_abstract():
    with pytest.raises(TypeError):
        policy.PolicyHook()

    class Incomplete(policy.PolicyHook):
        pass

    with pytest.raises(TypeError):
        Incomplete()

    class CallsUp(policy.PolicyHook):
        def check(self, context):
            return super().check(context)

    with pytest.raises(NotImplementedError):
        CallsUp().check(policy.PolicyContext("c", "a", {}))
    assert issubclass(policy.TenantConfigHook, policy.PolicyHook)
    assert issubclass(policy.PolicyDenied, Exception)
    assert not issubclass(policy.PolicyDenied, (ValueError, LookupError))
    assert policy.PolicyDenied.__doc__ == "Raised when a policy hook denies execution."


@pytest.mark.parametrize(
    ("tenant_id", "connector_id", "message"),
    [
        (None, "slack", "no config for tenant '__default__' / connector 'slack'"),
        ("", "slack", "no config for tenant '__default__' / connector 'slack'"),
        ("acme", "stripe", "no config for tenant 'acme' / connector 'stripe'"),
        ("o'neil", "slack", "no config for tenant 'o'neil' / connector 'slack'"),
        ("  ", "slack", "no config for tenant '  ' / connector 'slack'"),
        ("empty", "slack", "no config for tenant 'empty' / connector 'slack'"),
        ("acme", "slack", None),
    ],
)
def test_tenant_config_hook(store, tenant_id, connector_id, message):
    store.init({"acme": {"slack": [{"name": "main"}]}, "empty": {"slack": []}})
    hook = policy.TenantConfigHook(store=store)
    context = policy.PolicyContext(connector_id, "post", {}, tenant_id=tenant_id)
    if message is None:
        assert hook.check(context) is None
    else:
        with pytest.raises(policy.PolicyDenied) as info:
            hook.check(context=context)
        assert str(info.value) == message


def test_hook_errors_pass_through():
    class Broken:
        def has_config(self, tenant_id, connector_id):
            raise RuntimeError("store down")

    with pytest.raises(RuntimeError, match="store down"):
        policy.TenantConfigHook(Broken()).check(policy.PolicyContext("c", "a", {}))
    with pytest.raises(AttributeError):
        policy.TenantConfigHook(object()).check(policy.PolicyContext("c", "a", {}))


def test_connector_run_consults_the_hook(store):
    hook = policy.TenantConfigHook(store)
    connector = SlackConnector(policy_hook=hook, tenant_id="acme")
    with pytest.raises(policy.PolicyDenied, match="tenant 'acme' / connector 'slack'"):
        run(connector)
    assert connector.ran == []

    store.create("acme", "slack", {"name": "main"})
    assert run(connector) == "posted" and connector.ran == [{"text": "hi"}]

    store.delete("acme", "slack", "main")
    with pytest.raises(policy.PolicyDenied):
        run(connector)
    assert len(connector.ran) == 1

    fallback = SlackConnector(policy_hook=hook, tenant_id="")
    with pytest.raises(policy.PolicyDenied, match="tenant '__default__'"):
        run(fallback)
    store.create("__default__", "slack", {"name": "main"})
    assert run(fallback) == "posted"


def test_connector_run_passes_a_read_only_context():
    seen = []

    class Recording(policy.PolicyHook):
        def check(self, context):
            seen.append(context)

    connector = SlackConnector(policy_hook=Recording(), tenant_id="acme")
    asyncio.run(connector.run("post", {"text": "hi"}, principal="bob", scopes=["chat:write"]))
    (context,) = seen
    assert (context.connector_id, context.action, context.tenant_id) == ("slack", "post", "acme")
    assert (context.principal, context.scopes) == ("bob", ("chat:write",))
    with pytest.raises(TypeError):
        context.input_payload["text"] = "changed"
