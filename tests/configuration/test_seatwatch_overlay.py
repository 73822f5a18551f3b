"""Tenant and configuration selection of one MCP server process."""

from __future__ import annotations

import pytest

from tolvane_runtime import seatwatch as sw

PIN = sw.PIN_LOCKED_MESSAGE
MISSING = sw.MISSING_TENANT_SELECT_MESSAGE


def unknown(tenant_id):
    return f"Unknown tenant {tenant_id!r}. Call tv_list_tenants, then tv_select_tenant."


def not_allowed(tenant_id):
    return f"Tenant {tenant_id!r} is not allowed on this MCP server."


class Fails:
    """Expected outcome: a ValueError with exactly this message."""

    def __init__(self, message):
        self.message = message


class Host:
    """The host's collaborators, recording every question the overlay asks."""

    def __init__(self):
        self.tenants = {"acme", "beta"}
        self.allowed = None
        self.locked = False
        self.coverage = {}
        self.calls = []

    def has_tenant(self, tenant_id):
        self.calls.append(("has", tenant_id))
        return tenant_id in self.tenants

    def allowed_tenants(self):
        self.calls.append(("allowed",))
        return self.allowed

    def pin_locked(self):
        self.calls.append(("locked",))
        return self.locked

    def config_coverage(self, tenant_id, name):
        self.calls.append(("coverage", tenant_id, name))
        return self.coverage.get((tenant_id, name), ([], ["slack"]))

    def resolver(self, outcome):
        def resolve():
            self.calls.append(("resolve",))
            if isinstance(outcome, BaseException):
                raise outcome
            return outcome

        return resolve


@pytest.fixture
def host():
    return Host()


@pytest.fixture
def overlay(host):
    return sw.SeatwatchOverlay(
        store_has_tenant=host.has_tenant,
        config_coverage=host.config_coverage,
        pin_locked=host.pin_locked,
        allowed_tenants=host.allowed_tenants,
    )


def check(outcome, call):
    if isinstance(outcome, Fails):
        with pytest.raises(ValueError) as info:
            call()
        assert type(info.value) is ValueError and str(info.value) == outcome.message
    else:
        assert call() == outcome


# --- environment readers --------------------------------------------------------

LOCK = ("TV_MCP_TENANT_PIN_LOCKED", sw.pin_locked_from_env)
ALLOW = ("TV_MCP_ALLOWED_TENANTS", sw.allowed_tenants_from_env)


@pytest.mark.parametrize(
    "reader, value, expected",
    [
        (LOCK, None, False),
        (LOCK, "", False),
        (LOCK, "false", False),
        (LOCK, "2", False),
        (LOCK, "enabled", False),
        (LOCK, "1", True),
        (LOCK, " TRUE ", True),
        (LOCK, "Yes", True),
        (LOCK, "\ton\n", True),
        (ALLOW, None, None),
        (ALLOW, "", None),
        (ALLOW, " \t ", None),
        (ALLOW, ",", frozenset()),
        (ALLOW, " , ,", frozenset()),
        (ALLOW, " acme , ,beta,acme ", frozenset({"acme", "beta"})),
        (ALLOW, "ACME", frozenset({"ACME"})),
    ],
)
def test_environment_readers(monkeypatch, reader, value, expected):
    name, read = reader
    if value is not None:
        monkeypatch.setenv(name, value)
    result = read()
    assert result == expected and type(result) is type(expected)


def test_default_readers_see_every_change_of_the_environment(monkeypatch, host):
    overlay = sw.SeatwatchOverlay(store_has_tenant=host.has_tenant, config_coverage=host.config_coverage)
    assert overlay._pin_locked is sw.pin_locked_from_env
    assert overlay._allowed_tenants is sw.allowed_tenants_from_env
    monkeypatch.setenv("TV_MCP_TENANT_PIN_LOCKED", "on")
    check(Fails(PIN), lambda: overlay.select_tenant("acme"))
    monkeypatch.setenv("TV_MCP_TENANT_PIN_LOCKED", "off")
    monkeypatch.setenv("TV_MCP_ALLOWED_TENANTS", "beta")
    check(Fails(not_allowed("acme")), lambda: overlay.select_tenant("acme"))
    assert overlay.filter_allowed_tenants(["acme", "beta"]) == ["beta"]
    monkeypatch.setenv("TV_MCP_ALLOWED_TENANTS", "acme")
    overlay.select_tenant("acme")
    assert overlay.selected_tenant_id == "acme"
    monkeypatch.setenv("TV_MCP_ALLOWED_TENANTS", ",")
    check(Fails(not_allowed("acme")), lambda: overlay.assert_tenant_allowed("acme"))
    assert overlay.filter_allowed_tenants(["acme", "beta"]) == []


# --- construction and plain state -----------------------------------------------


def test_construction_is_keyword_only_and_asks_nothing(host, overlay):
    with pytest.raises(TypeError):
        sw.SeatwatchOverlay(host.has_tenant, host.config_coverage)
    with pytest.raises(TypeError):
        sw.SeatwatchOverlay(store_has_tenant=host.has_tenant)
    assert host.calls == []
    assert vars(overlay) == {
        "_store_has_tenant": host.has_tenant,
        "_config_coverage": host.config_coverage,
        "_pin_locked": host.pin_locked,
        "_allowed_tenants": host.allowed_tenants,
        "_env_pin": None,
        "_selected_tenant_id": None,
        "_selected_config_name": None,
    }
    with pytest.raises(AttributeError):
        overlay.selected_tenant_id = "acme"


def test_setters_store_unchecked_and_the_env_pin_decides_nothing(host, overlay):
    host.locked = True
    overlay.set_env_pin("stdio-tenant")
    overlay.set_selected_tenant("ghost")
    overlay.set_selected_config("nowhere")
    assert (overlay.env_pin, overlay.selected_tenant_id, overlay.selected_config_name) == (
        "stdio-tenant",
        "ghost",
        "nowhere",
    )
    assert overlay.effective_tenant_id(resolve_from_request=host.resolver("from-resolver")) == "ghost"
    overlay.set_selected_tenant(None)
    assert overlay.effective_tenant_id(resolve_from_request=host.resolver("from-resolver")) == "from-resolver"
    assert overlay.env_pin == "stdio-tenant"
    assert host.calls == [("resolve",)]


# --- effective tenant -----------------------------------------------------------

D = sw.DEFAULT_TENANT
DEFAULT_STEP = [("resolve",), ("has", D), ("has", D), ("allowed",)]


@pytest.mark.parametrize(
    "args, setup, resolved, expected, calls",
    [
        pytest.param(
            dict(tenant_arg="acme", request_tenant_id="beta"), dict(selected="beta"), "x", "acme",
            [("locked",), ("has", "acme"), ("allowed",)], id="tenant-arg-first",
        ),
        pytest.param(
            dict(tenant_arg="", request_tenant_id="beta"), {}, "x", "beta", [], id="empty-tenant-arg-is-absent",
        ),
        pytest.param(
            dict(tenant_arg="acme"), dict(selected="acme", locked=True), "x", Fails(PIN),
            [("locked",)], id="tenant-arg-is-a-switch-even-to-the-selection",
        ),
        pytest.param(
            dict(tenant_arg="ghost"), dict(locked=True, allowed={"acme"}), "x", Fails(PIN),
            [("locked",)], id="lock-before-store",
        ),
        pytest.param(
            dict(tenant_arg="ghost"), dict(allowed={"acme"}), "x", Fails(unknown("ghost")),
            [("locked",), ("has", "ghost")], id="store-before-allowlist",
        ),
        pytest.param(
            dict(tenant_arg="beta"), dict(allowed=frozenset({"acme", "BETA"})), "x", Fails(not_allowed("beta")),
            [("locked",), ("has", "beta"), ("allowed",)], id="allowlist-exact-case",
        ),
        pytest.param(
            dict(request_tenant_id="ghost"), dict(selected="acme", locked=True, allowed=frozenset()), "x",
            "ghost", [], id="request-tenant-unchecked-ahead-of-selection",
        ),
        pytest.param(
            dict(request_tenant_id=""), dict(selected="beta", allowed={"acme"}), "x", "beta", [],
            id="selection-not-checked-again",
        ),
        pytest.param({}, dict(selected=""), "stdio-pin", "stdio-pin", [("resolve",)], id="resolver-last"),
        pytest.param({}, dict(with_default=True), "", "", [("resolve",)], id="resolver-empty-text-returned"),
        pytest.param(
            {}, dict(with_default=True), ValueError("no pin"), D, DEFAULT_STEP, id="default-tenant",
        ),
        pytest.param(
            {}, dict(with_default=True, allowed={"acme"}), ValueError("no pin"), Fails(MISSING), DEFAULT_STEP,
            id="default-tenant-outside-allowlist",
        ),
        pytest.param(
            {}, {}, ValueError("no pin"), Fails(MISSING), [("resolve",), ("has", D)], id="default-tenant-unknown",
        ),
    ],
)
def test_effective_tenant_precedence(host, overlay, args, setup, resolved, expected, calls):
    overlay.set_selected_tenant(setup.get("selected"))
    host.locked = setup.get("locked", False)
    host.allowed = setup.get("allowed")
    if setup.get("with_default"):
        host.tenants.add(D)
    check(expected, lambda: overlay.effective_tenant_id(resolve_from_request=host.resolver(resolved), **args))
    assert host.calls == calls
    assert overlay.selected_tenant_id == setup.get("selected")


class Unresolved(ValueError):
    pass


RESOLVER_BROKE = RuntimeError("resolver broke")
NO_VARIABLE = KeyError("TV_TENANT_ID")


@pytest.mark.parametrize(
    "error, with_default, expected, pinned",
    [
        (Unresolved("no pin"), True, D, D),
        (Unresolved("no pin"), False, Fails(MISSING), None),
        (RESOLVER_BROKE, True, RESOLVER_BROKE, RESOLVER_BROKE),
        (NO_VARIABLE, True, NO_VARIABLE, NO_VARIABLE),
    ],
)
def test_resolver_failures(host, overlay, error, with_default, expected, pinned):
    if with_default:
        host.tenants.add(D)
    resolve = host.resolver(error)
    for call, outcome in ((overlay.effective_tenant_id, expected), (overlay.pinned_tenant_id_or_none, pinned)):
        if isinstance(outcome, BaseException):
            # Passed on as raised; the default tenant is not consulted.
            with pytest.raises(type(outcome)) as info:
                call(resolve_from_request=resolve)
            assert info.value is outcome and host.calls[-1] == ("resolve",)
        elif isinstance(outcome, Fails):
            with pytest.raises(ValueError) as info:
                call(resolve_from_request=resolve)
            assert str(info.value) == outcome.message and info.value.__context__ is error
        else:
            assert call(resolve_from_request=resolve) == outcome


@pytest.mark.parametrize(
    "attribute, failure, passes_through",
    [
        ("_allowed_tenants", ValueError("allowlist unreadable"), False),
        ("_allowed_tenants", RuntimeError("allowlist down"), True),
        ("_store_has_tenant", RuntimeError("store down"), True),
    ],
)
def test_collaborator_failures_in_the_default_step(host, overlay, attribute, failure, passes_through):
    host.tenants.add(D)

    def fail(*args):
        raise failure

    setattr(overlay, attribute, fail)
    call = lambda: overlay.effective_tenant_id(resolve_from_request=host.resolver(ValueError("no pin")))
    if passes_through:
        with pytest.raises(type(failure)) as info:
            call()
        assert info.value is failure
    else:
        check(Fails(MISSING), call)


def test_pinned_tenant_never_tests_the_lock(host, overlay):
    host.locked = True
    overlay.set_selected_tenant("acme")
    assert overlay.pinned_tenant_id_or_none(resolve_from_request=host.resolver("x")) == "acme"
    assert overlay.pinned_tenant_id_or_none(request_tenant_id="beta", resolve_from_request=host.resolver("x")) == "beta"
    assert host.calls == []


def test_module_names_are_looked_up_at_call_time(monkeypatch, host, overlay):
    seen = []

    def resolve_config_name(name):
        seen.append(name)
        return f"resolved:{name}"

    monkeypatch.setattr(sw, "resolve_config_name", resolve_config_name)
    monkeypatch.setattr(sw, "DEFAULT_TENANT", "fallback")
    host.tenants.add("fallback")
    assert overlay.effective_tenant_id(resolve_from_request=host.resolver(ValueError())) == "fallback"
    assert overlay.effective_config_name(config_arg="main") == "resolved:main"
    assert overlay.effective_config_name(config_arg="") == "resolved:None"
    overlay.set_selected_config("backup")
    assert overlay.effective_config_name() == "resolved:backup"
    assert overlay.effective_config_name(config_arg="main") == "resolved:main"
    overlay.set_selected_config("")
    assert overlay.effective_config_name() == "resolved:"
    assert seen == ["main", None, "backup", "main", ""]


def test_effective_config_name_with_the_hosts_identity_module(overlay):
    overlay.set_selected_config(" backup ")
    assert overlay.effective_config_name() == "backup"
    assert overlay.effective_config_name(config_arg="main") == "main"
    overlay.set_selected_config(None)
    assert overlay.effective_config_name(config_arg="") is None


# --- selection ------------------------------------------------------------------


@pytest.mark.parametrize(
    "config, coverage, kept",
    [
        ("main", (["slack"], ["jira"]), True),
        ("main", ([], ["slack", "jira"]), False),
        (None, None, True),
        ("", None, True),
    ],
)
def test_select_tenant_clears_or_keeps_the_configuration(host, overlay, config, coverage, kept):
    overlay.set_selected_tenant("acme")
    overlay.set_selected_config(config)
    if coverage is not None:
        host.coverage[("beta", config)] = coverage
    overlay.select_tenant("beta")
    assert overlay.selected_tenant_id == "beta"
    assert overlay.selected_config_name == (config if kept else None)
    asked = [("coverage", "beta", config)] if coverage is not None else []
    assert host.calls == [("locked",), ("has", "beta"), ("allowed",)] + asked


def test_select_tenant_runs_again_for_the_selected_tenant(host, overlay):
    overlay.select_tenant("acme")
    overlay.set_selected_config("gone")
    overlay.select_tenant("acme")
    assert overlay.selected_tenant_id == "acme" and overlay.selected_config_name is None


@pytest.mark.parametrize(
    "setup, tenant, message",
    [
        (dict(locked=True), "ghost", PIN),
        (dict(allowed={"acme"}), "ghost", unknown("ghost")),
        (dict(allowed={"acme"}), "beta", not_allowed("beta")),
        (dict(tenants={"it's"}), "it's", not_allowed("it's")),
    ],
)
def test_select_tenant_refused_changes_nothing(host, overlay, setup, tenant, message):
    host.locked = setup.get("locked", False)
    host.allowed = setup.get("allowed", frozenset())
    host.tenants |= setup.get("tenants", set())
    overlay.set_selected_tenant("acme")
    overlay.set_selected_config("main")
    check(Fails(message), lambda: overlay.select_tenant(tenant))
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == ("acme", "main")
    assert not any(call[0] == "coverage" for call in host.calls)


def test_select_tenant_coverage_failure_keeps_the_new_tenant(host, overlay):
    overlay.set_selected_config("main")

    def broken(tenant_id, name):
        raise RuntimeError("store unavailable")

    overlay._config_coverage = broken
    with pytest.raises(RuntimeError):
        overlay.select_tenant("beta")
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == ("beta", "main")


def test_select_config_under_the_pin_lock(host, overlay):
    host.locked = True
    host.allowed = frozenset()
    holding, lacking = ["slack"], ["jira"]
    host.coverage[("acme", "main")] = (holding, lacking)
    overlay.set_selected_tenant("beta")
    result = overlay.select_config("acme", "main")
    assert type(result) is tuple and result[0] is holding and result[1] is lacking
    assert (overlay.selected_tenant_id, overlay.selected_config_name) == ("beta", "main")
    assert host.calls == [("coverage", "acme", "main")]

    check(
        Fails("Unknown config \"o'brien\" for tenant 'acme'."),
        lambda: overlay.select_config("acme", "o'brien"),
    )
    assert overlay.selected_config_name == "main"


@pytest.mark.parametrize(
    "coverage, message",
    [
        ((["slack"],), "not enough values to unpack (expected 2, got 1)"),
        ((["slack"], [], []), "too many values to unpack (expected 2)"),
    ],
)
def test_coverage_must_be_a_pair(host, overlay, coverage, message):
    host.coverage[("acme", "main")] = host.coverage[("acme", "old")] = coverage
    overlay.set_selected_config("old")
    check(Fails(message), lambda: overlay.select_config("acme", "main"))
    check(Fails(message), lambda: overlay.clear_config_if_missing("acme"))
    assert overlay.selected_config_name == "old"


@pytest.mark.parametrize(
    "allowed, given, expected",
    [
        (frozenset({"beta", "acme"}), ["acme", "gamma", "beta", "acme"], ["acme", "beta", "acme"]),
        (frozenset({"ACME"}), ["acme"], []),
        (frozenset(), ["acme", "beta"], []),
    ],
)
def test_filter_allowed_tenants_keeps_order_and_duplicates(host, overlay, allowed, given, expected):
    host.allowed = allowed
    result = overlay.filter_allowed_tenants(given)
    assert result == expected and result is not given


def test_filter_allowed_tenants_returns_the_given_list_when_unrestricted(host, overlay):
    given = ["beta", "acme", "beta"]
    assert overlay.filter_allowed_tenants(given) is given
    assert given == ["beta", "acme", "beta"] and host.calls == [("allowed",)]
