"""Calls bind as they would for a Python function with the same signature."""

from __future__ import annotations

import inspect
from typing import Any

import pytest

import async_probe
from tolvane_runtime import ledgerhold, seatwatch, settlebook


# Python twins of the probes: same names, same signatures.
def bind_all(a, b=1, /, c=2, *args, d, e=5, **kw):  # type: ignore[no-untyped-def]
    return (a, b, c, args, d, e, kw)


def bind_plain(a, /, b, *, c):  # type: ignore[no-untyped-def]
    return (a, b, c)


def bind_defaults(a, b="x", c=-1.5):  # type: ignore[no-untyped-def]
    return (a, b, c)


CALLS: list[tuple[str, tuple[Any, ...], dict[str, Any]]] = [
    ("bind_all", (0,), {"d": 4}),
    ("bind_all", (0, 1, 2, 3, 4), {"d": 4, "z": 9}),
    ("bind_all", (0,), {"c": 3, "d": 4, "e": 6}),
    ("bind_all", (0,), {"b": 1, "d": 4}),  # positional-only name lands in **kw
    ("bind_all", (), {"d": 4}),
    ("bind_all", (0,), {}),
    ("bind_all", (0, 1, 2), {"c": 3, "d": 4}),
    ("bind_plain", (1, 2), {"c": 3}),
    ("bind_plain", (1,), {"b": 2, "c": 3}),
    ("bind_plain", (), {}),
    ("bind_plain", (1,), {}),
    ("bind_plain", (1, 2), {}),
    ("bind_plain", (1, 2, 3), {}),
    ("bind_plain", (1, 2, 3, 4), {"c": 3}),
    ("bind_plain", (), {"a": 1, "b": 2, "c": 3}),
    ("bind_plain", (1, 2), {"c": 3, "x": 0}),
    ("bind_plain", (1, 2), {"c": 3, "b": 0}),
    ("bind_defaults", (1,), {}),
    ("bind_defaults", (1, 2, 3), {}),
    ("bind_defaults", (1, 2, 3, 4), {}),
    ("bind_defaults", (), {"b": 2}),
    ("bind_defaults", (), {}),
]


def _outcome(fn: Any, args: tuple[Any, ...], kwargs: dict[str, Any]) -> tuple[str, Any]:
    try:
        return ("ok", fn(*args, **kwargs))
    except TypeError as exc:
        return ("TypeError", str(exc))


@pytest.mark.parametrize(("name", "args", "kwargs"), CALLS)
def test_binding_and_errors_match_python(name: str, args: tuple[Any, ...], kwargs: dict[str, Any]) -> None:
    ours = getattr(async_probe, name)
    twin = globals()[name]
    assert _outcome(ours, args, kwargs) == _outcome(twin, args, kwargs)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))


def test_keywords_must_be_text() -> None:
    def bind_plain(a, /, b, *, c):  # type: ignore[no-untyped-def]
        return None

    for fn in (async_probe.bind_plain, bind_plain):
        with pytest.raises(TypeError) as caught:
            fn(1, 2, **{1: 3})  # type: ignore[misc]
        assert str(caught.value) == "keywords must be strings"


class ConnectorSettlebook:
    def create(self, tenant_id, connector_id, doc):  # type: ignore[no-untyped-def]
        raise AssertionError("not reached")


def upsert_tenant_secrets(  # type: ignore[no-untyped-def]
    tenant_id, connector_id, logical_secrets, *, config_name, auto_shared_env=True, require_varying=True
):
    raise AssertionError("not reached")


class SeatwatchOverlay:
    def effective_tenant_id(self, *, tenant_arg=None, request_tenant_id=None, resolve_from_request):  # type: ignore[no-untyped-def]
        raise AssertionError("not reached")


def _overlay() -> Any:
    return seatwatch.SeatwatchOverlay(store_has_tenant=lambda t: False, config_coverage=lambda t, n: ([], []))


@pytest.mark.parametrize(
    ("ours", "twin", "args", "kwargs"),
    [
        (lambda: ledgerhold.upsert_tenant_secrets, lambda: upsert_tenant_secrets, ("t", "c", {}), {}),
        (lambda: ledgerhold.upsert_tenant_secrets, lambda: upsert_tenant_secrets, ("t", "c", {}, "n"), {}),
        (lambda: ledgerhold.upsert_tenant_secrets, lambda: upsert_tenant_secrets, ("t",), {"config_name": "n"}),
        (lambda: settlebook.ConnectorSettlebook().create, lambda: ConnectorSettlebook().create, ("t",), {}),
        (lambda: settlebook.ConnectorSettlebook().create, lambda: ConnectorSettlebook().create, ("t", "c", {}, 1), {}),
        (lambda: settlebook.ConnectorSettlebook().create, lambda: ConnectorSettlebook().create, ("t", "c"), {"docs": {}}),
        (lambda: _overlay().effective_tenant_id, lambda: SeatwatchOverlay().effective_tenant_id, ("x",), {}),
        (lambda: _overlay().effective_tenant_id, lambda: SeatwatchOverlay().effective_tenant_id, (), {}),
    ],
)
def test_wrong_calls_of_the_modules_read_as_python_ones(ours: Any, twin: Any, args: Any, kwargs: Any) -> None:
    with pytest.raises(TypeError) as theirs_caught:
        twin()(*args, **kwargs)
    with pytest.raises(TypeError) as ours_caught:
        ours()(*args, **kwargs)
    assert str(ours_caught.value) == str(theirs_caught.value)


def test_help_shows_the_signature_and_the_docstring() -> None:
    import pydoc

    text = pydoc.render_doc(ledgerhold.upsert_tenant_secrets, renderer=pydoc.plaintext)
    assert "upsert_tenant_secrets(tenant_id: str, connector_id: str" in text
    assert "*, config_name: str, auto_shared_env: bool = True" in text
    assert "Merge secrets into one named configuration" in text
    sig = inspect.signature(settlebook.ConnectorSettlebook.delete)
    assert sig.parameters["new_default"].default is None
    assert sig.return_annotation is None


# Any signature text in front of a Python callable: the probe passes the
# bound slots on positionally, so each call shows what it was bound to.
SIGNATURES = [
    "(a, b, /, c, d=4, *, e, f=6)",
    "(*, a, b=2, c)",
    "(*args, **kwargs)",
    "(kw=1, /, **kw2)",
    "(a=None, b=True, c=False, d=(), e='q', f=\"r,)\", g=-3, h=0x10, i=1e3, j=.5)",
    "(x: Literal[')', \"(\"] = ')', y: dict[str, int] | None = None) -> tuple[int, str]",
    "(x: 'Foo, Bar' = 'a=b', *rest: int, **kw: str) -> None",
    "(" + ", ".join(f"p{i}" for i in range(20)) + ", t=1, *, u)",
]
SIGNATURE_CALLS: list[tuple[tuple[Any, ...], dict[str, Any]]] = [
    ((), {}),
    ((1,), {}),
    ((1, 2, 3), {}),
    ((1, 2, 3, 4, 5, 6, 7), {}),
    ((), {"a": 1, "c": 3}),
    ((1,), {"a": 1}),
    ((1, 2), {"c": 3, "e": 5}),
    ((1,), {"kw": 2, "zz": 3}),
    ((1, 2, 3, 4), {"e": 1, "f": 2, "b": 0}),
    ((), {"args": 1, "rest": 2}),
    (tuple(range(21)), {"u": 0}),
    (tuple(range(22)), {"u": 0}),
    (tuple(range(20)), {"t": 1}),
]


@pytest.mark.parametrize("signature", SIGNATURES)
def test_any_declared_signature_binds_and_reads_as_python(signature: str) -> None:
    from typing import Literal

    namespace: dict[str, Any] = {"Literal": Literal}
    source = f"def probe{signature}:\n    slots = locals()\n    return {{n: slots[n] for n in NAMES}}"
    # Annotations evaluated, as in a module without the __future__ import.
    exec(compile(source, "<twin>", "exec", dont_inherit=True), namespace)
    twin = namespace["probe"]
    names = namespace["NAMES"] = list(inspect.signature(twin).parameters)

    def bound(*slots: Any) -> dict[str, Any]:
        return dict(zip(names, slots, strict=True))

    ours = async_probe.declare(bound, "probe", signature)
    assert str(inspect.signature(ours)) == str(inspect.signature(twin))
    for args, kwargs in SIGNATURE_CALLS:
        assert _outcome(ours, args, kwargs) == _outcome(twin, args, kwargs), (args, kwargs)


@pytest.mark.parametrize(
    ("signature", "why"),
    [
        ("(x=)", "an empty default"),
        ("(x: int = , y=1)", "an empty default"),
        ("(a", "unbalanced brackets"),
        ("(a: Literal['\\''])", "unbalanced brackets"),
        ("(a)x", "expected '->' after ')'"),
        ("(a,,b)", "an empty parameter"),
        ("(a=1, b)", "a parameter without a default follows one with a default"),
        ("(**kw, a)", "a parameter after '**kwargs'"),
        ("(*args=())", "a default for '*args' or '**kwargs'"),
        ("(a=[])", "a default names nothing in the module"),
    ],
)
def test_malformed_signatures_fail_when_declared(signature: str, why: str) -> None:
    with pytest.raises(SystemError) as raised:
        async_probe.declare(print, "probe", signature)
    assert str(raised.value).startswith(f"signature of probe() is malformed ({why})")


def test_functions_copy_and_pickle_by_reference_as_python_functions_do() -> None:
    import copy
    import pickle

    from tolvane_runtime import rest

    for fn in (rest.split_params_by_location, rest.RestConnector.execute_rest, async_probe.Probe.fetch):
        assert copy.copy(fn) is fn and copy.deepcopy({"fn": fn})["fn"] is fn
        assert pickle.loads(pickle.dumps(fn)) is fn
    made = async_probe.declare(print, "made", "()")
    assert copy.deepcopy(made) is made
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(made)
