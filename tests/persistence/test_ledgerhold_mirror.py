"""Tenant secrets of named configurations: upsert, listing and clearing."""

from __future__ import annotations

import copy
import enum

import pytest

from tolvane_runtime import ledgerhold
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key

PEM = "-----BEGIN PRIVATE KEY-----\ns3cr3t-key-body\n-----END PRIVATE KEY-----"
EPIC = {"EPIC_CLIENT_ID": "s3cr3t-client", "EPIC_PRIVATE_KEY": PEM, "EPIC_KID": "kid-1"}
GATE_MESSAGE = (
    "Tenant secrets submitted for a connector with no declared secret shape; "
    "declare_secret_shape() is required before these secrets can be validated "
    "(policy=%s, declared_count=%d)"
)


def key(tenant, connector, logical, name):
    return tenant_scoped_secret_key(tenant, connector, logical, config_name=name)


@pytest.fixture
def set_many_calls(spy_overlay):
    return spy_overlay("set_many")


def upsert(tenant="acme", connector="fhir_epic", secrets=None, **kwargs):
    kwargs.setdefault("config_name", "prod")
    return ledgerhold.upsert_tenant_secrets(tenant, connector, secrets or {}, **kwargs)


def test_upsert_stores_in_mirror_and_overlay(overlay, set_many_calls):
    assert upsert(secrets=EPIC, config_name="  prod  ") == ["EPIC_CLIENT_ID", "EPIC_KID", "EPIC_PRIVATE_KEY"]
    assert ledgerhold._nested_secrets_mirror == {"acme": {"fhir_epic": {"prod": EPIC}}}
    assert overlay.export() == {key("acme", "fhir_epic", k, "prod"): v for k, v in EPIC.items()}
    assert set_many_calls == [({key("acme", "fhir_epic", k, "prod"): v for k, v in EPIC.items()}, True)]
    assert ledgerhold.existing_logical_secrets("acme", "fhir_epic", "prod") == EPIC


def test_single_key_update_keeps_the_others(overlay, set_many_calls):
    upsert(secrets=EPIC)
    set_many_calls.clear()
    assert upsert(secrets={"EPIC_KID": "kid-2"}, auto_shared_env=False) == [
        "EPIC_CLIENT_ID", "EPIC_KID", "EPIC_PRIVATE_KEY"]
    assert ledgerhold.existing_logical_secrets("acme", "fhir_epic", "prod") == {**EPIC, "EPIC_KID": "kid-2"}
    assert set_many_calls == [({key("acme", "fhir_epic", "EPIC_KID", "prod"): "kid-2"}, True)]


@pytest.mark.parametrize(
    "entries",
    [
        {"EPIC_KID": "   "},
        {"EPIC_KID": None},
        {"  ": "kid-9"},
        {None: "kid-9"},
    ],
)
def test_blank_and_absent_entries_are_ignored(overlay, entries):
    upsert(secrets=EPIC)
    assert upsert(secrets=entries, auto_shared_env=False) == sorted(EPIC)
    assert ledgerhold.existing_logical_secrets("acme", "fhir_epic", "prod") == EPIC


def test_keys_are_trimmed_values_are_not(overlay):
    upsert(connector="smtp", secrets={"  SMTP_USERNAME ": "  s3cr3t-user  ", 7: 8}, config_name="mail")
    assert ledgerhold.existing_logical_secrets("acme", "smtp", "mail") == {
        "SMTP_USERNAME": "  s3cr3t-user  ", "7": "8"}


@pytest.mark.parametrize("name", ["", "   ", None])
def test_blank_config_name_is_refused_first(overlay, caplog, monkeypatch, name):
    monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(ValueError, match="^config_name is required for tenant secrets$"):
        upsert(connector="undeclared_crm", secrets={"K": "s3cr3t"}, config_name=name)
    assert caplog.records == [] and overlay.export() == {}


def test_required_keys_count_per_configuration(overlay):
    upsert(secrets=EPIC, config_name="prod")
    with pytest.raises(ValueError) as info:
        upsert(secrets={"EPIC_KID": "kid-1"}, config_name="staging", auto_shared_env=False)
    assert str(info.value) == "missing required secrets for fhir_epic: EPIC_CLIENT_ID, EPIC_PRIVATE_KEY"
    assert ledgerhold.existing_logical_secrets("acme", "fhir_epic", "staging") == {}
    assert upsert(secrets={"EPIC_KID": "kid-1"}, config_name="staging", require_varying=False) == ["EPIC_KID"]
    with pytest.raises(ValueError, match="^EPIC_KID: expected kid"):
        upsert(secrets={"EPIC_KID": "bad kid"}, config_name="staging", require_varying=False)


def test_format_errors_never_echo_the_value(overlay):
    with pytest.raises(ValueError) as info:
        upsert(secrets={**EPIC, "EPIC_PRIVATE_KEY": "s3cr3t-not-a-key", "EPIC_CLIENT_ID": "s3cr3t\nx"})
    message = str(info.value)
    assert "s3cr3t" not in message
    assert message.startswith("EPIC_CLIENT_ID: must be a single-line value; EPIC_PRIVATE_KEY: ")
    assert overlay.export() == {} and ledgerhold._nested_secrets_mirror == {}


@pytest.mark.parametrize(
    ("env", "auto", "expected"),
    [
        ({"EPIC_FHIR_BASE_URL": "https://fhir.example.org/api  "}, True,
         {"epic_fhir_base_url": "https://fhir.example.org/api"}),
        ({"EPIC_FHIR_BASE_URL": "   ", "epic_fhir_base_url": "https://lower"}, True, {}),
        ({"epic_fhir_base_url": "https://lower"}, True, {"epic_fhir_base_url": "https://lower"}),
        ({"EPIC_TOKEN_URL": "https://token"}, True, {"EPIC_TOKEN_URL": "https://token"}),
        ({"EPIC_FHIR_BASE_URL": "https://fhir", "EPIC_TOKEN_URL": "https://token"}, False, {}),
    ],
)
def test_shared_environment_fill(overlay, monkeypatch, env, auto, expected):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    upsert(secrets=EPIC, auto_shared_env=auto)
    stored = ledgerhold.existing_logical_secrets("acme", "fhir_epic", "prod")
    assert stored == {**EPIC, **expected}
    assert list(stored)[: len(EPIC)] == list(EPIC)  # filled values join at the end


def test_submitted_and_stored_values_beat_the_environment(overlay, monkeypatch):
    monkeypatch.setenv("CERNER_TOKEN_URL", "https://env-token")
    cerner = {"CERNER_CLIENT_ID": "c", "CERNER_PRIVATE_KEY": PEM, "CERNER_KID": "k"}
    upsert(connector="fhir_cerner", secrets={**cerner, "cerner_token_url": "https://mine"})
    stored = ledgerhold.existing_logical_secrets("acme", "fhir_cerner", "prod")
    assert stored["CERNER_TOKEN_URL"] == "https://env-token"  # one variable feeds both keys
    assert stored["cerner_token_url"] == "https://mine"
    monkeypatch.setenv("CERNER_TOKEN_URL", "https://changed")
    upsert(connector="fhir_cerner", secrets={"CERNER_KID": "k2"})
    assert ledgerhold.existing_logical_secrets("acme", "fhir_cerner", "prod")["CERNER_TOKEN_URL"] == "https://env-token"


def test_empty_upsert(overlay, set_many_calls):
    upsert(secrets=EPIC)
    set_many_calls.clear()
    assert upsert(secrets={}, auto_shared_env=False) == sorted(EPIC)
    assert set_many_calls == []
    with pytest.raises(ValueError, match="missing required secrets for fhir_epic"):
        upsert(secrets={}, config_name="new")
    assert upsert(connector="smtp", secrets={}, config_name="new") == []
    assert ledgerhold._nested_secrets_mirror == {"acme": {"fhir_epic": {"prod": EPIC}}}


def gate_records(caplog):
    return [r for r in caplog.records if r.msg == GATE_MESSAGE]


def test_undeclared_connector_under_both_policies(overlay, caplog, monkeypatch):
    upsert(connector="crm_demo", secrets={"API_KEY": "s3cr3t-api"})
    assert len(gate_records(caplog)) == 3
    assert ledgerhold.existing_logical_secrets("acme", "crm_demo", "prod") == {"API_KEY": "s3cr3t-api"}

    caplog.clear()
    monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(ledgerhold.SecretShapeNotDeclaredError):
        upsert(connector="crm_demo", secrets={"API_KEY": "s3cr3t-other"})
    assert len(gate_records(caplog)) == 1
    assert ledgerhold.existing_logical_secrets("acme", "crm_demo", "prod") == {"API_KEY": "s3cr3t-api"}


def test_logical_secrets_must_be_a_mapping(overlay):
    with pytest.raises((AttributeError, TypeError)):
        upsert(connector="smtp", secrets=[("K", "V")])
    assert ledgerhold._nested_secrets_mirror == {}


class Items:
    """Not a mapping: its items() yields what it was given."""

    def __init__(self, *items):
        self._items = items

    def items(self):
        return list(self._items)


@pytest.mark.parametrize(
    "items",
    [
        [("SMTP_USERNAME",)],
        [("SMTP_USERNAME", "s3cr3t-user", "extra")],
        [("SMTP_PASSWORD", "s3cr3t-pw"), ()],
        [("SMTP_PASSWORD", "s3cr3t-pw"), 7],
    ],
    ids=["short", "long", "empty-after-a-pair", "not-a-sequence"],
)
def test_items_that_are_not_pairs_raise_as_dict_does(overlay, items):
    upsert(connector="smtp", secrets={"SMTP_USERNAME": "s3cr3t-before"}, config_name="mail")
    before = copy.deepcopy(ledgerhold._nested_secrets_mirror), overlay.export()
    with pytest.raises((TypeError, ValueError)) as python:
        dict(items)
    with pytest.raises(type(python.value)) as raised:
        upsert(connector="smtp", secrets=Items(*items), config_name="mail")
    assert str(raised.value) == str(python.value)
    assert (ledgerhold._nested_secrets_mirror, overlay.export()) == before


def test_a_shared_environment_row_of_short_pairs_raises(overlay, monkeypatch):
    monkeypatch.setitem(ledgerhold.SHARED_ENV_BY_CONNECTOR, "smtp", [("SMTP_HOST",)])
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 2, got 1\)$"):
        upsert(connector="smtp", secrets={"SMTP_USERNAME": "u"}, config_name="mail")
    assert ledgerhold._nested_secrets_mirror == {} and overlay.export() == {}


class Smtp(enum.StrEnum):
    USER = "s3cr3t-alice"


class Text(str):
    def __str__(self):
        return "not the characters"


def test_text_subclasses_are_stored_as_plain_text(overlay):
    upsert(connector="smtp", secrets={"SMTP_USERNAME": Smtp.USER, Text("SMTP_PASSWORD"): Text("s3cr3t-pw")},
           config_name=Text("mail"))
    names = ledgerhold._nested_secrets_mirror["acme"]["smtp"]
    stored = names["mail"]
    assert stored == {"SMTP_USERNAME": "s3cr3t-alice", "SMTP_PASSWORD": "s3cr3t-pw"}
    texts = [*names, *stored, *stored.values(), *overlay.export().values()]
    assert [type(text) for text in texts] == [str] * 7


SURROGATE = "holds a lone surrogate, which the tenants file cannot hold"


@pytest.mark.parametrize(
    ("call", "env", "message"),
    [
        ({"secrets": {"SMTP_USERNAME": "bob\ud800"}}, {}, f"secret 'SMTP_USERNAME' {SURROGATE}"),
        ({"secrets": {"SMTP_\udc80": "bob"}}, {}, f"secret 'SMTP_\\udc80' {SURROGATE}"),
        ({"secrets": {"SMTP_USERNAME": "bob"}, "config_name": "ma\udfffil"}, {},
         f"config_name 'ma\\udfffil' {SURROGATE}"),
        ({"secrets": {"SMTP_USERNAME": "bob"}, "tenant": "\ud83dacme"}, {}, f"tenant_id '\\ud83dacme' {SURROGATE}"),
        # A variable of the environment holds one where its bytes are not UTF-8.
        ({"connector": "fhir_epic", "secrets": EPIC}, {"EPIC_TOKEN_URL": "https://token/\udcff"},
         f"secret 'EPIC_TOKEN_URL' {SURROGATE}"),
    ],
    ids=["value", "key", "config-name", "tenant", "environment"],
)
def test_text_the_tenants_file_cannot_hold_is_refused(overlay, monkeypatch, call, env, message):
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    upsert(connector="smtp", secrets={"SMTP_USERNAME": "s3cr3t-before"}, config_name="mail")
    before = copy.deepcopy(ledgerhold._nested_secrets_mirror), overlay.export()
    with pytest.raises(ValueError) as raised:
        upsert(**{"connector": "smtp", "config_name": "mail", **call})
    assert type(raised.value) is ValueError and str(raised.value) == message
    assert (ledgerhold._nested_secrets_mirror, overlay.export()) == before


def test_list_secret_logical_keys(overlay):
    upsert(connector="smtp", secrets={"b": "1", "A": "2", "a": "3"}, config_name="mail")
    assert ledgerhold.list_secret_logical_keys("acme", "smtp", " mail ") == ["A", "a", "b"]
    assert ledgerhold.list_secret_logical_keys("acme", "smtp", "  ") == []
    assert ledgerhold.list_secret_logical_keys("acme", "smtp", "other") == []
    assert ledgerhold.list_secret_logical_keys("nobody", "smtp", "mail") == []


def test_existing_logical_secrets_returns_a_copy(overlay):
    upsert(connector="smtp", secrets={"SMTP_USERNAME": "u"}, config_name="mail")
    copy = ledgerhold.existing_logical_secrets("acme", "smtp", "mail")
    copy["SMTP_USERNAME"] = "changed"
    assert ledgerhold.existing_logical_secrets("acme", "smtp", "mail") == {"SMTP_USERNAME": "u"}
    assert ledgerhold.existing_logical_secrets("acme", "smtp", " mail") == {}  # looked up exactly


def test_clear_config_secrets(overlay):
    upsert(connector="smtp", secrets={"SMTP_USERNAME": "u", "SMTP_PASSWORD": "s3cr3t-pw"}, config_name="mail")
    upsert(connector="smtp", secrets={"SMTP_USERNAME": "u2"}, config_name="other")
    upsert(tenant="zeta", connector="smtp", secrets={"SMTP_USERNAME": "z"}, config_name="mail")
    # An overlay entry the mirror does not know about, for the same configuration.
    overlay.set_many({key("acme", "smtp", "EXTRA", "mail"): "x"})
    ledgerhold.clear_config_secrets("acme", "smtp", " mail ")
    assert ledgerhold._nested_secrets_mirror == {
        "acme": {"smtp": {"other": {"SMTP_USERNAME": "u2"}}},
        "zeta": {"smtp": {"mail": {"SMTP_USERNAME": "z"}}},
    }
    assert overlay.export() == {
        key("acme", "smtp", "SMTP_USERNAME", "other"): "u2",
        key("zeta", "smtp", "SMTP_USERNAME", "mail"): "z",
    }
    ledgerhold.clear_config_secrets("acme", "smtp", "other")
    assert ledgerhold._nested_secrets_mirror == {"zeta": {"smtp": {"mail": {"SMTP_USERNAME": "z"}}}}


def test_clear_config_secrets_with_blank_name_changes_nothing(overlay, monkeypatch):
    upsert(connector="smtp", secrets={"SMTP_USERNAME": "u"}, config_name="mail")
    replaced = []
    monkeypatch.setattr(OverlaySecretProvider, "replace_all", lambda self, e: replaced.append(e))
    ledgerhold.clear_config_secrets("acme", "smtp", "  ")
    assert replaced == []
    assert ledgerhold.list_secret_logical_keys("acme", "smtp", "mail") == ["SMTP_USERNAME"]


def test_clear_tenant_connector_secrets(overlay):
    for name in ("a", "b"):
        upsert(connector="smtp", secrets={"SMTP_USERNAME": name}, config_name=name)
    upsert(connector="slack", secrets={"SLACK_BOT_TOKEN": "xoxb-s3cr3t"}, config_name="a")
    overlay.set_many({key("acme", "smtp", "EXTRA", "a"): "1", key("acme", "smtp", "K", "ghost"): "2"})
    ledgerhold.clear_tenant_connector_secrets("acme", "smtp")
    assert ledgerhold._nested_secrets_mirror == {"acme": {"slack": {"a": {"SLACK_BOT_TOKEN": "xoxb-s3cr3t"}}}}
    # Only the configurations the mirror held are cleared from the overlay.
    assert overlay.export() == {
        key("acme", "slack", "SLACK_BOT_TOKEN", "a"): "xoxb-s3cr3t",
        key("acme", "smtp", "K", "ghost"): "2",
    }


def test_clearing_an_unknown_pair_still_replaces_the_overlay(overlay, spy_overlay):
    overlay.set_many({"unrelated": "1"})
    seen = spy_overlay("replace_all")
    ledgerhold.clear_tenant_connector_secrets("nobody", "smtp")
    assert seen == [({"unrelated": "1"}, True)]
    assert ledgerhold._nested_secrets_mirror == {} and overlay.export() == {"unrelated": "1"}
