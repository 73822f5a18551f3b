"""Secret shapes: built-in declarations, declarations, the policy and the gate."""

from __future__ import annotations

import threading

import pytest

from tolvane_runtime import ledgerhold as lh

UNDECLARED = (
    "Tenant secrets submitted for a connector with no declared secret shape; "
    "declare_secret_shape() is required before these secrets can be validated "
    "(policy=%s, declared_count=%d)"
)
INVALID_POLICY = "Invalid %s=%r; falling back to %r"
REPLACING = "Replacing an existing secret-shape declaration"
BLANK_ID = "connector_id is required to declare a secret shape"
KNOWN_KINDS = (
    "google_sa_json, jwt_kid, opaque_secret, pem_private_key, scopes_space_separated, "
    "slack_bot_token, stripe_secret_key"
)
BUILTIN_IDS = {
    "fhir_epic", "fhir_cerner", "salesforce", "google_drive",
    "slack", "stripe", "smtp", "http_generic",
}


def tables():
    return (
        list(lh.REQUIRED_SECRETS_BY_CONNECTOR.items()),
        [(c, list(row.items())) for c, row in lh.SECRET_FORMAT_BY_CONNECTOR.items()],
        list(lh.SHARED_ENV_BY_CONNECTOR.items()),
        set(lh._DECLARED_SECRET_SHAPES),
    )


def undeclared_record(connector_id, policy, count=8, logged_id=None):
    extras = {"connector_id": logged_id or connector_id, "secret_shape_policy": policy}
    return ("WARNING", UNDECLARED, (policy, count), extras)


def test_builtin_shapes():
    opaque, pem, kid = "opaque_secret", "pem_private_key", "jwt_kid"
    assert tables() == (
        [
            ("google_drive", ["GOOGLE_DRIVE_SA_JSON"]),
            ("fhir_epic", ["EPIC_CLIENT_ID", "EPIC_PRIVATE_KEY", "EPIC_KID"]),
            ("fhir_cerner", ["CERNER_CLIENT_ID", "CERNER_PRIVATE_KEY", "CERNER_KID"]),
            ("slack", ["SLACK_BOT_TOKEN"]),
            ("stripe", ["stripe_api_key"]),
            ("salesforce", ["SALESFORCE_CLIENT_ID", "SALESFORCE_CLIENT_SECRET", "SALESFORCE_REFRESH_TOKEN"]),
        ],
        [
            ("google_drive", [("GOOGLE_DRIVE_SA_JSON", "google_sa_json")]),
            ("fhir_epic", [("EPIC_CLIENT_ID", opaque), ("EPIC_PRIVATE_KEY", pem), ("EPIC_KID", kid)]),
            (
                "fhir_cerner",
                [
                    ("CERNER_CLIENT_ID", opaque),
                    ("CERNER_PRIVATE_KEY", pem),
                    ("CERNER_KID", kid),
                    ("CERNER_SCOPES", "scopes_space_separated"),
                ],
            ),
            ("slack", [("SLACK_BOT_TOKEN", "slack_bot_token")]),
            ("stripe", [("stripe_api_key", "stripe_secret_key")]),
            (
                "salesforce",
                [
                    ("SALESFORCE_CLIENT_ID", opaque),
                    ("SALESFORCE_CLIENT_SECRET", opaque),
                    ("SALESFORCE_REFRESH_TOKEN", opaque),
                ],
            ),
            ("smtp", [("SMTP_USERNAME", opaque), ("SMTP_PASSWORD", opaque)]),
        ],
        [
            ("fhir_epic", [("EPIC_FHIR_BASE_URL", "epic_fhir_base_url"), ("EPIC_TOKEN_URL", "EPIC_TOKEN_URL")]),
            (
                "fhir_cerner",
                [
                    ("CERNER_FHIR_BASE_URL", "cerner_fhir_base_url"),
                    ("CERNER_TOKEN_URL", "CERNER_TOKEN_URL"),
                    ("CERNER_TOKEN_URL", "cerner_token_url"),
                ],
            ),
            (
                "salesforce",
                [
                    ("SALESFORCE_TOKEN_URL", "SALESFORCE_TOKEN_URL"),
                    ("SALESFORCE_INSTANCE_URL", "salesforce_instance_url"),
                ],
            ),
        ],
        BUILTIN_IDS,
    )
    assert lh._NO_TENANT_SECRETS == frozenset({"http_generic"})
    assert type(lh._NO_TENANT_SECRETS) is frozenset
    assert type(lh._DECLARED_SECRET_SHAPES) is set
    assert list(lh._FORMAT_VALIDATORS.items()) == [
        ("pem_private_key", lh._validate_pem_private_key),
        ("jwt_kid", lh._validate_jwt_kid),
        ("google_sa_json", lh._validate_google_sa_json),
        ("slack_bot_token", lh._validate_slack_bot_token),
        ("stripe_secret_key", lh._validate_stripe_secret_key),
        ("opaque_secret", lh._validate_opaque_secret),
        ("scopes_space_separated", lh._validate_scopes_space_separated),
    ]
    assert (lh.SECRET_SHAPE_POLICY_ENV, lh.SECRET_SHAPE_POLICY_WARN, lh.SECRET_SHAPE_POLICY_ENFORCE) == (
        "TV_SECRET_SHAPE_POLICY", "warn", "enforce",
    )
    assert issubclass(lh.SecretShapeNotDeclaredError, ValueError)


@pytest.mark.parametrize(
    ("value", "expected"),
    [("a\r\nb", "ab"), ("\n\rx\r", "x"), (5, "5"), (" a\u2028b ", " a\u2028b "), ("", "")],
)
def test_log_safe(value, expected):
    assert lh._log_safe(value) == expected


# --- the policy --------------------------------------------------------------


@pytest.mark.parametrize(
    ("value", "policy", "logged_value"),
    [
        (None, "warn", None),
        ("", "warn", None),
        (" \t ", "warn", None),
        ("warn", "warn", None),
        ("Warn", "warn", None),
        (" ENFORCE ", "enforce", None),
        ("enforce", "enforce", None),
        ("Strict", "enforce", "strict"),
        ("enforced", "enforce", "enforced"),
        (" off\r\nwarn ", "enforce", "offwarn"),
    ],
)
def test_policy_readings(value, policy, logged_value, monkeypatch, ledgerhold_records):
    if value is not None:
        monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", value)
    assert lh.secret_shape_policy() == policy
    assert lh.secret_shape_policy() == policy
    if logged_value is None:
        assert ledgerhold_records() == []
    else:
        # An unknown value is reported at every read.
        record = ("WARNING", INVALID_POLICY, ("TV_SECRET_SHAPE_POLICY", logged_value, "enforce"), {})
        assert ledgerhold_records() == [record, record]


def test_policy_is_read_at_every_call(monkeypatch, caplog):
    assert lh.secret_shape_policy() == "warn"
    monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", "Strict")
    assert lh.secret_shape_policy() == "enforce"
    assert caplog.messages == ["Invalid TV_SECRET_SHAPE_POLICY='strict'; falling back to 'enforce'"]
    monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", "warn")
    assert lh.secret_shape_policy() == "warn"


# --- the gate ----------------------------------------------------------------


def invalid_policy_record(value):
    return ("WARNING", INVALID_POLICY, ("TV_SECRET_SHAPE_POLICY", value, "enforce"), {})


@pytest.mark.parametrize(
    ("policy", "connector_id", "error", "records"),
    [
        (None, "crm_demo", None, [undeclared_record("crm_demo", "warn")]),
        ("warn", " slack ", None, [undeclared_record(" slack ", "warn")]),
        (
            "enforce",
            "crm_demo",
            "connector 'crm_demo' is unknown or not configured to accept tenant secrets",
            [undeclared_record("crm_demo", "enforce")],
        ),
        (
            "bogus",
            "crm_demo",
            "connector 'crm_demo' is unknown or not configured to accept tenant secrets",
            [invalid_policy_record("bogus"), undeclared_record("crm_demo", "enforce")],
        ),
        (
            "enforce",
            "crm\r\ndemo",
            "connector 'crm\\r\\ndemo' is unknown or not configured to accept tenant secrets",
            [undeclared_record("crm\r\ndemo", "enforce", logged_id="crmdemo")],
        ),
        # A declared connector passes without the policy even being read.
        ("bogus", "slack", None, []),
        ("enforce", "http_generic", None, []),
    ],
)
def test_gate(policy, connector_id, error, records, monkeypatch, ledgerhold_records):
    if policy is not None:
        monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", policy)
    if error is None:
        assert lh.require_declared_secret_shape(connector_id) is None
    else:
        with pytest.raises(lh.SecretShapeNotDeclaredError) as info:
            lh.require_declared_secret_shape(connector_id)
        assert str(info.value) == error
        assert isinstance(info.value, ValueError)
    assert ledgerhold_records() == records


def test_gate_counts_the_declared_connectors_of_the_moment(ledgerhold_records):
    lh.declare_secret_shape("crm_one")
    lh.declare_secret_shape("crm_two")
    lh.require_declared_secret_shape("crm_three")
    assert ledgerhold_records() == [undeclared_record("crm_three", "warn", count=10)]


# --- declarations --------------------------------------------------------------


@pytest.mark.parametrize(
    ("connector_id", "kwargs", "message"),
    [
        (None, {}, BLANK_ID),
        ("", {}, BLANK_ID),
        (" \t\u2003", {"required": ["K"]}, BLANK_ID),
        (
            "crm_demo",
            {"formats": {"K1": "pem", "K2": "pem", "K3": "ssh", "K4": "opaque_secret"}},
            f"unknown secret format kind(s) for crm_demo: pem, ssh. Known kinds: {KNOWN_KINDS}",
        ),
        (
            " slack ",
            {"required": ["SLACK_BOT_TOKEN"], "formats": {"SLACK_BOT_TOKEN": "PEM_PRIVATE_KEY"}},
            f"unknown secret format kind(s) for slack: PEM_PRIVATE_KEY. Known kinds: {KNOWN_KINDS}",
        ),
        ("crm_demo", {"shared_env": [("A", "a"), ("B", "b", "c")]}, None),
        ("crm_demo", {"shared_env": [("A",)]}, None),
        ("crm_demo", {"shared_env": [5]}, None),
    ],
)
def test_refused_declaration_changes_nothing(connector_id, kwargs, message, ledgerhold_records):
    before = tables()
    with pytest.raises(ValueError) as info:
        lh.declare_secret_shape(connector_id, **kwargs)
    if message is not None:
        assert str(info.value) == message
    assert tables() == before
    assert ledgerhold_records() == []


EPIC_REQUIRED = ["EPIC_CLIENT_ID", "EPIC_PRIVATE_KEY", "EPIC_KID"]
EPIC_FORMATS_REORDERED = {
    "EPIC_KID": "jwt_kid",
    "EPIC_CLIENT_ID": "opaque_secret",
    "EPIC_PRIVATE_KEY": "pem_private_key",
}
EPIC_ENV = [("EPIC_FHIR_BASE_URL", "epic_fhir_base_url"), ("EPIC_TOKEN_URL", "EPIC_TOKEN_URL")]


@pytest.mark.parametrize(
    ("connector_id", "kwargs", "warned", "rows"),
    [
        (
            "fhir_epic",
            {"required": EPIC_REQUIRED, "formats": EPIC_FORMATS_REORDERED, "shared_env": EPIC_ENV},
            False,
            (EPIC_REQUIRED, EPIC_FORMATS_REORDERED, EPIC_ENV),
        ),
        (
            "fhir_epic",
            {
                "required": list(reversed(EPIC_REQUIRED)),
                "formats": EPIC_FORMATS_REORDERED,
                "shared_env": EPIC_ENV,
            },
            True,
            (list(reversed(EPIC_REQUIRED)), EPIC_FORMATS_REORDERED, EPIC_ENV),
        ),
        ("slack", {}, True, (None, None, None)),
        ("salesforce", {"required": ["SALESFORCE_CLIENT_ID"]}, True, (["SALESFORCE_CLIENT_ID"], None, None)),
        ("http_generic", {}, False, (None, None, None)),
        ("http_generic", {"required": ["TOKEN"]}, True, (["TOKEN"], None, None)),
        (
            "crm_demo",
            {"required": ["API_KEY"], "formats": {"API_KEY": "opaque_secret"}, "shared_env": [("CRM_URL", "url")]},
            False,
            (["API_KEY"], {"API_KEY": "opaque_secret"}, [("CRM_URL", "url")]),
        ),
        ("  crm_demo\t", {}, False, (None, None, None)),
    ],
)
def test_declaration_replaces_the_shape(connector_id, kwargs, warned, rows, ledgerhold_records):
    lh.declare_secret_shape(connector_id, **kwargs)
    declared = connector_id.strip()
    assert declared in lh._DECLARED_SECRET_SHAPES
    assert (
        lh.REQUIRED_SECRETS_BY_CONNECTOR.get(declared),
        lh.SECRET_FORMAT_BY_CONNECTOR.get(declared),
        lh.SHARED_ENV_BY_CONNECTOR.get(declared),
    ) == rows
    expected = [("WARNING", REPLACING, (), {"connector_id": declared})] if warned else []
    assert ledgerhold_records() == expected


def test_declaration_keeps_its_own_text_copies():
    required, formats, shared_env = ["K", 5], {"K": "opaque_secret"}, [["ENV", "k"]]
    old_epic_row = lh.REQUIRED_SECRETS_BY_CONNECTOR["fhir_epic"]
    lh.declare_secret_shape("crm_demo", required=required, formats=formats, shared_env=shared_env)
    lh.declare_secret_shape("fhir_epic", required=["EPIC_KID"])
    required.append("L")
    formats["L"] = "jwt_kid"
    shared_env[0][1] = "changed"
    assert lh.REQUIRED_SECRETS_BY_CONNECTOR["crm_demo"] == ["K", "5"]
    assert lh.SECRET_FORMAT_BY_CONNECTOR["crm_demo"] == {"K": "opaque_secret"}
    assert lh.SHARED_ENV_BY_CONNECTOR["crm_demo"] == [("ENV", "k")]
    # A row is replaced, never edited: a reader holding the old row keeps it.
    assert old_epic_row == ["EPIC_CLIENT_ID", "EPIC_PRIVATE_KEY", "EPIC_KID"]
    assert lh.REQUIRED_SECRETS_BY_CONNECTOR["fhir_epic"] == ["EPIC_KID"]


def test_declared_connectors_pass_the_gate(monkeypatch, ledgerhold_records):
    monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", "enforce")
    lh.declare_secret_shape("  crm_demo  ")
    lh.declare_secret_shape("crm_demo\r\nx", required=["A"])
    lh.declare_secret_shape("crm_demo\r\nx", required=["B"])
    lh.require_declared_secret_shape("crm_demo")
    # Only the trimmed id is declared.
    with pytest.raises(lh.SecretShapeNotDeclaredError):
        lh.require_declared_secret_shape("  crm_demo  ")
    assert ledgerhold_records() == [
        ("WARNING", REPLACING, (), {"connector_id": "crm_demox"}),
        undeclared_record("  crm_demo  ", "enforce", count=10),
    ]


# --- undeclared connectors among the stored secrets -----------------------------


def test_undeclared_persisted_connectors(monkeypatch):
    assert lh.undeclared_persisted_connectors() == []
    mirror = {
        "t1": {"zeta": {"prod": {"K": "v"}}, "slack": {"prod": {"SLACK_BOT_TOKEN": "v"}}},
        "t2": {"alpha": {}, "zeta": {"dev": {}}},
        "t3": "not a map",
        "t4": {123: {}},
    }
    monkeypatch.setattr(lh, "_nested_secrets_mirror", mirror)
    assert lh.undeclared_persisted_connectors() == ["123", "alpha", "zeta"]
    with lh._lock:
        assert lh._undeclared_in_mirror() == ["123", "alpha", "zeta"]
    lh.declare_secret_shape("zeta")
    assert lh.undeclared_persisted_connectors() == ["123", "alpha"]


# --- threads ------------------------------------------------------------------------


def test_gate_and_checks_never_wait_for_the_module_lock(monkeypatch):
    monkeypatch.setenv("TV_SECRET_SHAPE_POLICY", "enforce")
    done = threading.Event()

    def secret_write_path():
        lh.require_declared_secret_shape("slack")
        lh.validate_required_secrets("slack", {"SLACK_BOT_TOKEN": "xoxb-1"})
        lh.validate_secret_formats("slack", {"SLACK_BOT_TOKEN": "xoxb-1"})
        done.set()

    worker = threading.Thread(target=secret_write_path)
    with lh._lock:
        worker.start()
        finished = done.wait(10)
    worker.join(10)
    assert finished, "the gate waited for the module lock"


def test_concurrent_readers_see_whole_rows():
    shapes = [
        (["A", "B", "C"], {"A": "opaque_secret", "B": "jwt_kid"}),
        (["X"], {"X": "scopes_space_separated"}),
    ]
    stop = threading.Event()
    seen_bad: list[object] = []

    def declare():
        for i in range(2000):
            required, formats = shapes[i % 2]
            lh.declare_secret_shape("crm_demo", required=required, formats=formats)
        stop.set()

    def read():
        allowed_required = [s[0] for s in shapes] + [None]
        allowed_formats = [s[1] for s in shapes] + [None]
        while not stop.is_set():
            required = lh.REQUIRED_SECRETS_BY_CONNECTOR.get("crm_demo")
            formats = lh.SECRET_FORMAT_BY_CONNECTOR.get("crm_demo")
            if required is not None:
                required = list(required)
            if formats is not None:
                formats = dict(formats)
            if required not in allowed_required or formats not in allowed_formats:
                seen_bad.append((required, formats))

    readers = [threading.Thread(target=read) for _ in range(3)]
    writer = threading.Thread(target=declare)
    for t in (*readers, writer):
        t.start()
    for t in (writer, *readers):
        t.join(60)
    assert seen_bad == []
