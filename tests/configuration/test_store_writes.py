"""Store writes, resolution and factory notification."""

from __future__ import annotations

import copy
import enum
import threading

import pytest

from tolvane_runtime import settlebook as sb


def scope_flags(store, tenant="acme", connector="slack"):
    return {name: rec.default for name, rec in store._scope(tenant, connector).items()}


def test_first_create_is_default_whatever_the_document_says(store, factory):
    rec = store.create("acme", "slack", {"name": "main", "default": False})
    assert rec.default is True and rec.raw == {"name": "main", "default": False}
    second = store.create("acme", "slack", {"name": "backup"})
    assert second.default is False
    third = store.create("acme", "slack", {"name": "new", "default": True})
    assert scope_flags(store) == {"main": False, "backup": False, "new": True}
    assert factory.calls == [
        ("acme", "slack", ["main"]),
        ("acme", "slack", ["backup"]),
        ("acme", "slack", ["new"]),
    ]
    assert store.resolve("acme", "slack", None) is third


def test_create_returns_the_stored_record_and_copies_the_document(store):
    doc = {"name": "main", "config": {"url": "https://a"}, "exposed_via": ["mcp"]}
    rec = store.create("acme", "slack", doc)
    assert store.resolve("acme", "slack", "main") is rec
    doc["config"]["url"] = "changed"
    doc["exposed_via"].append("rest")
    assert rec.raw["config"]["url"] == "https://a"
    assert rec.exposed_via == ["mcp"] and rec.exposed_via is not rec.raw["exposed_via"]


class Mode(enum.StrEnum):
    LIVE = "live"


class Text(str):
    pass


def holding_itself():
    """A tuple reached again through the list it holds."""
    t = ([],)
    t[0].append(t)
    return t


SCALARS = (1, "a", None, 2.5, b"x", Mode.LIVE)
HOLDS_A_LIST = (1, ["a"])

# Tuples as copy.deepcopy copies them: one whose items all copy to
# themselves is kept as it is, any other is a new tuple, and one met again
# is copied once.
TUPLES = {
    "scalars": SCALARS,
    "nested scalars": ((SCALARS, ()), SCALARS),
    "holding a list": HOLDS_A_LIST,
    "holding a list, deeper": ((HOLDS_A_LIST,), 2),
    "holding a text subclass": (Text("t"), 1),
    "met again": [HOLDS_A_LIST, HOLDS_A_LIST, SCALARS, {"k": SCALARS, "again": (HOLDS_A_LIST,)}],
    "reached again through its list": holding_itself(),
}


def walk(root):
    """The containers under `root`, each once, in the order a walk first meets
    them, and then each time it meets one again, the number of its first meeting."""
    numbers, stack = {}, [root]
    while stack:
        node = stack.pop()
        if not isinstance(node, (dict, list, tuple)):
            continue
        if id(node) in numbers:
            yield numbers[id(node)]
            continue
        numbers[id(node)] = len(numbers)
        yield node
        stack.extend(reversed(list(node.values()) if isinstance(node, dict) else list(node)))


def identities(copied, original) -> list:
    """What a copy shares: each container's type and whether it is one of the
    original's own, and where one is met again."""
    originals = {id(node) for node in walk(original) if not isinstance(node, int)}
    return [node if isinstance(node, int) else (type(node).__name__, id(node) in originals)
            for node in walk(copied)]


@pytest.mark.parametrize("value", TUPLES.values(), ids=TUPLES.keys())
def test_tuples_are_copied_as_copy_deepcopy_copies_them(store, value):
    expected = copy.deepcopy({"v": value})["v"]
    got = store.create("acme", "slack", {"name": "main", "config": {"v": value}}).raw["config"]["v"]
    assert repr(got) == repr(expected)
    assert (got is value) == (expected is value)
    assert identities(got, value) == identities(expected, value)


def test_create_conflict_changes_nothing(store, factory):
    store.create("acme", "slack", {"name": "main", "config": {"v": 1}})
    with pytest.raises(sb.ConfigNameConflictError, match=r"^config 'main' already exists for 'acme'/'slack'$"):
        store.create("acme", "slack", {"name": "main", "default": True})
    assert store.resolve("acme", "slack", "main").raw == {"name": "main", "config": {"v": 1}}
    store.create("acme", "slack", {"name": " main"})  # blanks make another name
    assert list(store._scope("acme", "slack")) == ["main", " main"]
    assert len(factory.calls) == 2


def test_update_replaces_document_but_never_flag_or_position(store, factory):
    first = store.create("acme", "slack", {"name": "a", "exposed_via": ["mcp"]})
    store.create("acme", "slack", {"name": "b"})
    before = first.raw
    rec = store.update("acme", "slack", "b", {"name": "b", "default": True, "config": {"k": 1}})
    assert rec is store.resolve("acme", "slack", "b")
    assert rec.default is False and rec.raw["default"] is True
    assert scope_flags(store) == {"a": True, "b": False}
    store.update("acme", "slack", "a", {"name": "a"})
    assert first.exposed_via == [] and before == {"name": "a", "exposed_via": ["mcp"]}
    assert factory.calls[-2:] == [("acme", "slack", ["b"]), ("acme", "slack", ["a"])]


@pytest.mark.parametrize(
    ("name", "doc", "error", "message"),
    [
        ("a", {"name": "b"}, sb.SettlebookError,
         "config name is immutable: cannot rename 'a' to 'b' (delete + create instead)"),
        ("zz", {"name": "yy"}, sb.SettlebookError,
         "config name is immutable: cannot rename 'zz' to 'yy' (delete + create instead)"),
        ("a", {"name": " a"}, sb.SettlebookError,
         "config name is immutable: cannot rename 'a' to ' a' (delete + create instead)"),
        ("missing", {"name": "missing"}, sb.ConfigNotFoundError, "no config 'missing' for 'acme'/'slack'"),
        ("a", {"name": "a", "default": "yes"}, sb.SettlebookError, "config 'default' must be a boolean"),
    ],
)
def test_update_refusals(store, factory, name, doc, error, message):
    store.create("acme", "slack", {"name": "a"})
    with pytest.raises(error) as info:
        store.update("acme", "slack", name, doc)
    assert type(info.value) is error and str(info.value) == message
    assert store.resolve("acme", "slack", "a").raw == {"name": "a"}
    assert len(factory.calls) == 1


@pytest.mark.parametrize(
    ("names", "target", "notified"),
    [
        (["a", "b", "c"], "c", ["a", "c"]),  # a is the default
        (["b", "c", "a!"], "b", ["b", "a!"]),  # a! is the default (last created with default)
        (["a", "b"], "a", None),  # already the sole default
    ],
)
def test_set_default_notifies_changed_names_in_scope_order(store, factory, names, target, notified):
    for i, name in enumerate(names):
        store.create("acme", "slack", {"name": name, "default": name.endswith("!") or i == 0})
    factory.calls.clear()
    store.set_default("acme", "slack", target)
    assert factory.calls == ([] if notified is None else [("acme", "slack", notified)])
    flags = scope_flags(store)
    assert [n for n, flag in flags.items() if flag] == [target]


@pytest.mark.parametrize(
    ("tenant", "connector", "name"),
    [("nobody", "slack", "a"), ("acme", "nothing", "a"), ("acme", "slack", "zz")],
)
def test_set_default_and_delete_of_unknown_configs(store, factory, tenant, connector, name):
    store.create("acme", "slack", {"name": "a"})
    message = f"no config {name!r} for {tenant!r}/{connector!r}"
    for op in (store.set_default, store.delete):
        with pytest.raises(sb.ConfigNotFoundError) as info:
            op(tenant, connector, name)
        assert str(info.value) == message
    assert len(factory.calls) == 1


DEFAULT_MSG = "config 'a' is the default for 'acme'/'slack'; provide new_default to nominate a replacement"


@pytest.mark.parametrize(
    ("target", "new_default", "error", "message", "left", "notified"),
    [
        # deleting a non-default ignores new_default, whatever it names
        ("b", None, None, None, {"a": True, "c": False}, ["b"]),
        ("b", "nothing", None, None, {"a": True, "c": False}, ["b"]),
        # the default, others remaining
        ("a", None, sb.DefaultDeletionError, DEFAULT_MSG, None, None),
        ("a", "a", sb.ConfigNotFoundError, "new_default 'a' is not a config for 'acme'/'slack'", None, None),
        ("a", "zz", sb.ConfigNotFoundError, "new_default 'zz' is not a config for 'acme'/'slack'", None, None),
        ("a", "", sb.ConfigNotFoundError, "new_default '' is not a config for 'acme'/'slack'", None, None),
        ("a", "c", None, None, {"b": False, "c": True}, ["a", "c"]),
    ],
)
def test_delete_matrix(store, factory, target, new_default, error, message, left, notified):
    for name in ("a", "b", "c"):
        store.create("acme", "slack", {"name": name})
    factory.calls.clear()
    if error is not None:
        with pytest.raises(error) as info:
            store.delete("acme", "slack", target, new_default=new_default)
        assert type(info.value) is error and str(info.value) == message
        assert scope_flags(store) == {"a": True, "b": False, "c": False}
        assert factory.calls == []
    else:
        store.delete("acme", "slack", target, new_default)
        assert scope_flags(store) == left
        assert factory.calls == [("acme", "slack", notified)]


def test_deleting_the_last_config_removes_scope_and_tenant(store, factory):
    store.create("acme", "slack", {"name": "only"})
    store.create("acme", "stripe", {"name": "x"})
    store.delete("acme", "slack", "only", new_default="ignored")
    assert store._scope("acme", "slack") is None and store._scope("acme", "stripe") is not None
    store.delete("acme", "stripe", "x")
    assert store._data == {}
    with pytest.raises(sb.ConfigNotFoundError):
        store.resolve("acme", "slack", None)
    again = store.create("acme", "slack", {"name": "fresh", "default": False})
    assert again.default is True
    assert factory.calls[-3:] == [
        ("acme", "slack", ["only"]),
        ("acme", "stripe", ["x"]),
        ("acme", "slack", ["fresh"]),
    ]


def test_resolve(store):
    with pytest.raises(sb.ConfigNotFoundError):
        store.resolve("acme", "slack", None)
    store.create("acme", "slack", {"name": "a"})
    b = store.create("acme", "slack", {"name": "b"})
    a = store.resolve("acme", "slack", None)
    assert a.name == "a" and store.resolve("acme", "slack", "b") is b
    # every flag cleared (nothing in the store does this; a caller might):
    # the first record in insertion order wins
    a.default = False
    assert store.resolve("acme", "slack", None) is a
    a.default = b.default = True
    assert store.resolve("acme", "slack", None) is a
    scope_message = "no config for tenant 'acme' / connector 'slack'"
    for name in ("", "zz"):
        with pytest.raises(sb.ConfigNotFoundError) as info:
            store.resolve("acme", "slack", name)
        assert str(info.value) == scope_message
    for tenant, connector in [("nobody", "slack"), ("acme", "nothing")]:
        with pytest.raises(sb.ConfigNotFoundError) as info:
            store.resolve(tenant, connector, "a")
        assert str(info.value) == f"no config for tenant {tenant!r} / connector {connector!r}"


def test_record_seen_before_update_shows_new_document(store):
    rec = store.create("acme", "slack", {"name": "a"})
    old_raw = rec.raw
    store.update("acme", "slack", "a", {"name": "a", "config": {"v": 2}})
    assert rec.raw == {"name": "a", "config": {"v": 2}}
    assert old_raw == {"name": "a"}


def test_require_names_the_configuration(store):
    store.create("acme", "slack", {"name": "a"})
    with pytest.raises(sb.ConfigNotFoundError, match=r"^no config 'prod' for 'acme'/'slack'$"):
        store._require("acme", "slack", "prod")
    assert store._require("acme", "slack", "a").name == "a"


def test_quoted_ids_use_the_interpreter_repr(store):
    store.create("o'neil", "sl\"ack", {"name": "x\\y"})
    with pytest.raises(sb.ConfigNameConflictError) as info:
        store.create("o'neil", "sl\"ack", {"name": "x\\y"})
    assert str(info.value) == "config 'x\\\\y' already exists for \"o'neil\"/'sl\"ack'"


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        (["mcp", "rest"], ["mcp", "rest"]),
        (("mcp", "rest"), ["mcp", "rest"]),
        (None, []),
        (False, []),
        (0, []),
        ("", []),
        ([], []),
        ((), []),
        ({}, []),
        # One text names one protocol.
        ("mcp", ["mcp"]),
        (Mode.LIVE, ["live"]),
        ({"mcp": 1}, ["mcp"]),
    ],
)
def test_exposed_via_values(store, value, expected):
    doc = {"name": "n", "exposed_via": value}
    lists = [store.create("t", "c", doc).exposed_via, store.update("t", "c", "n", doc).exposed_via]
    store.init({"t": {"c": [doc]}})
    lists.append(store.resolve("t", "c", "n").exposed_via)
    assert lists == [expected] * 3 and all(type(listed) is list for listed in lists)
    assert store.resolve("t", "c", "n").raw["exposed_via"] == value


def test_exposed_via_that_cannot_be_listed(store, factory):
    with pytest.raises(TypeError):
        store.create("t", "c", {"name": "n", "exposed_via": True})
    assert store._data == {"t": {"c": {}}}  # the scope came into being, empty
    assert factory.calls == []
    rec = store.create("t", "c", {"name": "n", "exposed_via": ["mcp"]})
    with pytest.raises(TypeError):
        store.update("t", "c", "n", {"name": "n", "config": {"new": 1}, "exposed_via": 5})
    assert rec.raw == {"name": "n", "exposed_via": ["mcp"]} and rec.exposed_via == ["mcp"]
    assert factory.calls == [("t", "c", ["n"])]


def test_factory_attachment(store, factory):
    second = type(factory)()
    store.attach_factory(second)
    store.create("t", "c", {"name": "a"})
    assert factory.calls == [] and second.calls == [("t", "c", ["a"])]
    store.attach_factory(None)
    store.create("t", "c", {"name": "b"})
    store.set_default("t", "c", "b")
    store.delete("t", "c", "a")
    assert second.calls == [("t", "c", ["a"])]
    assert [r.name for r in store._scope("t", "c").values()] == ["b"]


def test_failing_factory_keeps_change_and_releases_lock():
    class Broken:
        def invalidate_configs(self, *args):
            raise RuntimeError("factory down")

    store = sb.ConnectorSettlebook()
    store.attach_factory(Broken())
    with pytest.raises(RuntimeError, match="factory down"):
        store.create("t", "c", {"name": "a"})
    seen = []
    worker = threading.Thread(target=lambda: seen.append(store.resolve("t", "c", "a").name))
    worker.start()
    worker.join(10)
    assert seen == ["a"]
    with pytest.raises(sb.ConfigNameConflictError):
        store.create("t", "c", {"name": "a"})
    store.attach_factory(object())  # no invalidate_configs at all
    with pytest.raises(AttributeError):
        store.create("t", "c", {"name": "b"})
    assert store.resolve("t", "c", "b").name == "b"


def test_factory_may_call_back_into_the_store():
    store = sb.ConnectorSettlebook()
    seen = []

    class Reentrant:
        def invalidate_configs(self, tenant_id, connector_id, names):
            seen.append(store.resolve(tenant_id, connector_id, names[0]).raw)
            seen.append(store.get(tenant_id, connector_id, names[0]))

    store.attach_factory(Reentrant())
    store.create("t", "c", {"name": "a", "config": {"v": 1}})
    store.update("t", "c", "a", {"name": "a", "config": {"v": 2}})
    assert [s["config"]["v"] for s in seen] == [1, 1, 2, 2]


def test_keyword_arguments(store):
    rec = store.create(tenant_id="t", connector_id="c", doc={"name": "a"})
    assert store.update(tenant_id="t", connector_id="c", name="a", doc={"name": "a"}) is rec
    store.set_default(tenant_id="t", connector_id="c", name="a")
    assert store.resolve(tenant_id="t", connector_id="c", name=None) is rec
    store.delete(tenant_id="t", connector_id="c", name="a", new_default=None)
    assert store._data == {}
