"""Secret format validators and the required-keys and format checks."""

from __future__ import annotations

import json
import random

import pytest

from tolvane_runtime import ledgerhold as lh

PEM_PUBLIC = "expected a PEM private key, not a public key"
PEM_CERT = "expected a PEM private key, not a certificate"
PEM_GENERIC = "expected PEM private key (BEGIN/END PRIVATE KEY block)"
KID = "expected kid as 1\u2013128 chars of A\u2013Z, a\u2013z, 0\u20139, '.', '_', or '-'"
SA_OBJECT = "expected a JSON object for service account"
SA_TYPE = 'expected JSON with "type": "service_account"'
SLACK = "expected Slack bot token starting with xoxb-"
STRIPE = "expected Stripe secret key (sk_test_\u2026 or sk_live_\u2026)"
EMPTY = "expected a non-empty value"
ONE_LINE = "must be a single-line value"
SCOPES = "expected one or more scopes separated by spaces"


def pem(label: str, body: str = "MIIBVQIBADANBgkqhkiG9w0BAQEFAASC") -> str:
    return f"-----BEGIN {label}-----\n{body}\n-----END {label}-----"


KEY = pem("PRIVATE KEY")
CERT = pem("CERTIFICATE")
# 8,000 opening boundaries and no closing one (224 kB): searched for a block
# from every opening, it held the interpreter for seconds.
OPENINGS = "-----BEGIN PRIVATE KEY-----x" * 8000

FORMAT_CASES = [
    # pem_private_key
    ("pem_private_key", KEY, None),
    ("pem_private_key", pem("RSA PRIVATE KEY"), None),
    ("pem_private_key", pem("OPENSSH PRIVATE KEY"), None),
    ("pem_private_key", KEY.replace("\n", "\\n"), None),
    ("pem_private_key", "\n\n  " + KEY + "\n\n", None),
    ("pem_private_key", "-----BEGIN RSA PRIVATE KEY-----\nx\n-----END EC PRIVATE KEY-----", None),
    ("pem_private_key", "-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----", None),
    ("pem_private_key", CERT + "\n" + KEY, None),
    ("pem_private_key", "notes before\n" + KEY + "\nnotes after", None),
    ("pem_private_key", "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----", PEM_GENERIC),
    pytest.param("pem_private_key", OPENINGS, PEM_GENERIC, id="many-openings"),
    pytest.param("pem_private_key", OPENINGS + "-----END PRIVATE KEY-----", None, id="many-openings-closed"),
    ("pem_private_key", "-----END PRIVATE KEY-----x-----BEGIN PRIVATE KEY-----x", PEM_GENERIC),
    ("pem_private_key", "-----BEGIN PRIVATE KEY-----x-----END PRIVATE KEY-----\n-----BEGIN EC PRIVATE KEY-----", None),
    ("pem_private_key", "-----BEGIN OPENSSH PRIVATE KEY-----BEGIN PRIVATE KEY-----y-----END RSA PRIVATE KEY-----", None),
    ("pem_private_key", pem("DSA PRIVATE KEY"), PEM_GENERIC),
    ("pem_private_key", KEY.lower(), PEM_GENERIC),
    ("pem_private_key", "-----BEGIN PRIVATE KEY-----\nMIIB", PEM_GENERIC),
    ("pem_private_key", pem("PUBLIC KEY"), PEM_PUBLIC),
    ("pem_private_key", pem("RSA PUBLIC KEY"), PEM_PUBLIC),
    ("pem_private_key", pem("PUBLIC KEY") + "\n" + CERT, PEM_PUBLIC),
    ("pem_private_key", CERT, PEM_CERT),
    ("pem_private_key", "some arbitrary text", PEM_GENERIC),
    # jwt_kid
    ("jwt_kid", "a" * 128, None),
    ("jwt_kid", "a" * 129, KID),
    ("jwt_kid", "  key-1.v2_A  ", None),
    ("jwt_kid", "key 1", KID),
    ("jwt_kid", "key/1", KID),
    ("jwt_kid", "cl\u00e9", KID),
    ("jwt_kid", "\uff11", KID),
    ("jwt_kid", "   ", KID),
    # google_sa_json
    ("google_sa_json", '{"type": "service_account", "client_email": "a@b", "private_key": "k"}', None),
    ("google_sa_json", ' \n{"type":"service_account"}\n ', None),
    ("google_sa_json", '{"type": "robotkey", "client_email": "a@b"}', None),
    ("google_sa_json", "not json at all", "expected JSON service account: Expecting value"),
    ("google_sa_json", '{"type": "robotkey"} trailing', "expected JSON service account: Extra data"),
    ("google_sa_json", '["type", "robotkey"]', SA_OBJECT),
    ("google_sa_json", '"robotkey"', SA_OBJECT),
    ("google_sa_json", "{}", SA_TYPE),
    ("google_sa_json", '{"type": "Service_Account"}', SA_TYPE),
    ("google_sa_json", '{"type": "service_account "}', SA_TYPE),
    ("google_sa_json", '{"type": "authorized_user"}', SA_TYPE),
    ("google_sa_json", '{"type": "Robotkey"}', SA_TYPE),
    ("google_sa_json", '{"type": 1}', SA_TYPE),
    # slack_bot_token
    ("slack_bot_token", "xoxb-1234-5678-AbCd", None),
    ("slack_bot_token", "  xoxb-1  ", None),
    ("slack_bot_token", "xoxb-", SLACK),
    ("slack_bot_token", "xoxp-1234", SLACK),
    ("slack_bot_token", "XOXB-1234", SLACK),
    ("slack_bot_token", "xoxb-12_34", SLACK),
    ("slack_bot_token", "xoxb-12 34", SLACK),
    # stripe_secret_key
    ("stripe_secret_key", "sk_test_4eC39HqLyjWDarjtT1zdp7dc", None),
    ("stripe_secret_key", " sk_live_ABC123 ", None),
    ("stripe_secret_key", "sk_test_", STRIPE),
    ("stripe_secret_key", "pk_test_abc", STRIPE),
    ("stripe_secret_key", "rk_live_abc", STRIPE),
    ("stripe_secret_key", "sk_prod_abc", STRIPE),
    ("stripe_secret_key", "sk_test_ab-c", STRIPE),
    # opaque_secret
    ("opaque_secret", "s3cr3t", None),
    ("opaque_secret", "  with blanks around  ", None),
    ("opaque_secret", "\u2003x\u2003", None),
    ("opaque_secret", "", EMPTY),
    ("opaque_secret", " \t\u2003", EMPTY),
    ("opaque_secret", "two\nlines", ONE_LINE),
    ("opaque_secret", "carriage\rreturn", ONE_LINE),
    # scopes_space_separated
    ("scopes_space_separated", "openid profile", None),
    ("scopes_space_separated", "system/*.read\tlaunch", None),
    ("scopes_space_separated", "one", None),
    ("scopes_space_separated", "", SCOPES),
    ("scopes_space_separated", " \n\t\u3000", SCOPES),
]


@pytest.mark.parametrize(("kind", "value", "message"), FORMAT_CASES)
def test_format_validators(kind, value, message):
    validator = lh._FORMAT_VALIDATORS[kind]
    if message is None:
        assert validator(value) is None
    else:
        with pytest.raises(ValueError) as info:
            validator(value)
        assert type(info.value) is ValueError
        assert str(info.value) == message


def test_private_key_check_finds_a_block_exactly_where_the_pattern_search_does():
    # Texts built from boundary lines and short bodies, checked against a
    # search with the block pattern itself (the quadratic way).
    rng = random.Random(31)
    words = [f"-----{side} {kind}PRIVATE KEY-----" for side in ("BEGIN", "END")
             for kind in ("", "RSA ", "EC ", "OPENSSH ", "DSA ")]
    words += ["x", "\n", "-", "-----", "BEGIN ", "PRIVATE KEY-----"]
    for _ in range(3000):
        text = "".join(rng.choice(words) for _ in range(rng.randint(1, 8)))
        expected = lh._PEM_PRIVATE_RE.search(text.strip()) is not None
        try:
            lh._validate_pem_private_key(text)
            accepted = True
        except ValueError:
            accepted = False
        assert accepted == expected, text


def test_service_account_syntax_error_keeps_the_parser_error_as_cause():
    with pytest.raises(ValueError) as info:
        lh._validate_google_sa_json('{"private_key": "CANARY')
    assert str(info.value) == "expected JSON service account: Unterminated string starting at"
    assert isinstance(info.value.__cause__, json.JSONDecodeError)


def test_service_account_passes_other_parser_failures_on():
    with pytest.raises(TypeError):
        lh._validate_google_sa_json(None)


@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("  a\\nb\\n  ", "a\nb"),
        ("a\\tb\\\\nc", "a\\tb\\\nc"),
        ("\n\u2003key\u2003\n", "key"),
    ],
)
def test_normalize_pem(value, expected):
    assert lh._normalize_pem(value) == expected


EPIC_MISSING = "missing required secrets for fhir_epic: "


@pytest.mark.parametrize(
    ("connector_id", "secrets", "message"),
    [
        ("fhir_epic", {}, EPIC_MISSING + "EPIC_CLIENT_ID, EPIC_PRIVATE_KEY, EPIC_KID"),
        (
            "fhir_epic",
            {"EPIC_KID": None, "EPIC_CLIENT_ID": "id", "EPIC_PRIVATE_KEY": " \u2003"},
            EPIC_MISSING + "EPIC_PRIVATE_KEY, EPIC_KID",
        ),
        ("fhir_epic", {"EPIC_CLIENT_ID": "id", "EPIC_PRIVATE_KEY": "k", "EPIC_KID": 7}, None),
        ("smtp", {}, None),
        ("smtp", {"SMTP_PASSWORD": ""}, None),
        ("http_generic", {}, None),
        ("stripe", {"STRIPE_API_KEY": "sk_test_1"}, "missing required secrets for stripe: stripe_api_key"),
    ],
)
def test_validate_required_secrets(connector_id, secrets, message):
    if message is None:
        assert lh.validate_required_secrets(connector_id, secrets) is None
    else:
        with pytest.raises(ValueError) as info:
            lh.validate_required_secrets(connector_id, secrets)
        assert str(info.value) == message


def test_validate_secret_formats_reports_every_failure_in_the_map_order():
    secrets = {
        "EPIC_PRIVATE_KEY": "not a key",
        "EPIC_CLIENT_ID": "fine",
        "UNNAMED_BY_THE_SHAPE": "two\nlines",
        "EPIC_KID": "bad kid",
    }
    with pytest.raises(ValueError) as info:
        lh.validate_secret_formats("fhir_epic", secrets)
    assert str(info.value) == f"EPIC_PRIVATE_KEY: {PEM_GENERIC}; EPIC_KID: {KID}"


@pytest.mark.parametrize(
    ("connector_id", "secrets"),
    [
        ("fhir_epic", {"EPIC_KID": "  ", "EPIC_PRIVATE_KEY": "", "OTHER": "any\nthing"}),
        ("fhir_epic", {"EPIC_KID": "  kid-1  ", "EPIC_CLIENT_ID": " id "}),
        ("fhir_cerner", {"CERNER_SCOPES": "a\tb"}),
        ("http_generic", {"anything": "goes\n"}),
    ],
)
def test_validate_secret_formats_accepts(connector_id, secrets):
    assert lh.validate_secret_formats(connector_id, secrets) is None


def test_validate_secret_formats_reads_the_validators_at_call_time(monkeypatch):
    def unicode_trouble(value):
        raise UnicodeError("unreadable")

    def broken(value):
        raise RuntimeError("validator bug")

    monkeypatch.setattr(
        lh,
        "_FORMAT_VALIDATORS",
        {"jwt_kid": unicode_trouble, "pem_private_key": broken},
    )
    # A subclass of ValueError is recorded; a kind without a validator is skipped.
    with pytest.raises(ValueError) as info:
        lh.validate_secret_formats("fhir_epic", {"EPIC_KID": "k", "EPIC_CLIENT_ID": "a\nb"})
    assert str(info.value) == "EPIC_KID: unreadable"
    # Any other error propagates at once; what was recorded is dropped.
    with pytest.raises(RuntimeError, match="validator bug"):
        lh.validate_secret_formats("fhir_epic", {"EPIC_KID": "k", "EPIC_PRIVATE_KEY": "x"})


def test_refused_values_never_reach_messages_or_records(ledgerhold_records):
    canary = "CANARY7f3a"
    lh.declare_secret_shape(
        "canary_connector",
        formats={f"K_{kind}": kind for kind in lh._FORMAT_VALIDATORS},
    )
    bad = {
        "K_pem_private_key": f"-----BEGIN PUBLIC KEY-----\n{canary}",
        "K_jwt_kid": f"{canary} {canary}",
        "K_google_sa_json": f'{{"type": "robotkey", "private_key": "{canary}\n"}}',
        "K_slack_bot_token": f"xoxb-{canary}!",
        "K_stripe_secret_key": f"sk_live_{canary}!",
        "K_opaque_secret": f"{canary}\n{canary}",
    }
    with pytest.raises(ValueError) as info:
        lh.validate_secret_formats("canary_connector", bad)
    message = str(info.value)
    assert message.count("; ") == len(bad) - 1
    assert canary not in message
    for _level, msg, args, extras in ledgerhold_records():
        assert canary not in msg % args
        assert canary not in repr(extras)


@pytest.mark.parametrize("check", [lh.validate_required_secrets, lh.validate_secret_formats])
def test_checks_apply_the_gate_first(check, monkeypatch, ledgerhold_records):
    # Under "warn" the check goes on after the warning.
    check("crm_demo", {"k": "v"})
    assert [r[2] for r in ledgerhold_records()] == [("warn", 8)]
    # Under "enforce" it stops before looking at the values at all.
    monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", "enforce")
    with pytest.raises(lh.SecretShapeNotDeclaredError):
        check("crm_demo", None)
    # A re-declaration takes effect with the next call.
    lh.declare_secret_shape("crm_demo", required=["API_KEY"], formats={"API_KEY": "opaque_secret"})
    with pytest.raises(ValueError, match="API_KEY"):
        check("crm_demo", {"API_KEY": "" if check is lh.validate_required_secrets else "a\nb"})
