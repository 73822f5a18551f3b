"""The tenants file: where it lies, how it is written, and how it is loaded back."""

from __future__ import annotations

import logging
import os
import stat
import traceback
from pathlib import Path

import pytest
import yaml

from tolvane_runtime import ledgerhold, settlebook
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key

PEM = "-----BEGIN PRIVATE KEY-----\ns3cr3t-key-body\n-----END PRIVATE KEY-----"


@pytest.fixture
def tenants_file(tmp_path, monkeypatch):
    path = tmp_path / "state" / "tenants.yaml"
    monkeypatch.setenv("TV_TENANTS_PATH", str(path))
    return path


@pytest.fixture
def store():
    return settlebook.ConnectorSettlebook()


def records(caplog, message):
    return [r for r in caplog.records if r.name == "runtime.ledgerhold" and r.msg == message]


def fill(store):
    store.create("acme", "slack", {"name": "main", "config": {"channel": "#général"},
                                   "auth": {"bot_token_value": "xoxb-s3cr3t"}})
    store.create("acme", "slack", {"name": "backup", "default": True, "exposed_via": ["mcp"]})
    store.create("zeta", "smtp", {"name": "mail", "config": {"host": "smtp.example.org", "port": 587}})
    ledgerhold.upsert_tenant_secrets("acme", "slack", {"SLACK_BOT_TOKEN": "xoxb-s3cr3t-1"}, config_name="main")
    ledgerhold.upsert_tenant_secrets("zeta", "smtp", {"SMTP_PASSWORD": "s3cr3t-pw"}, config_name="mail")


# --- location -----------------------------------------------------------------


def test_repository_root_and_default_paths():
    root = Path(ledgerhold.__file__).resolve().parents[2]
    assert ledgerhold._REPO_ROOT == root
    assert ledgerhold.DEFAULT_TENANTS_PATH == root / "config" / "tenants.yaml"
    assert ledgerhold._LEGACY_TENANTS_PATH == root / "config" / "playground_tenants.yaml"


@pytest.mark.parametrize(
    ("env", "default_exists", "legacy_exists", "for_write", "expected"),
    [
        ({"TV_TENANTS_PATH": "/x/t.yaml"}, True, True, False, "/x/t.yaml"),
        ({"TV_TENANTS_PATH": " /x/t.yaml ", "TV_PLAYGROUND_TENANTS_PATH": "/y"}, False, False, True, "/x/t.yaml"),
        ({"TV_TENANTS_PATH": "   ", "TV_PLAYGROUND_TENANTS_PATH": "/y/p.yaml"}, True, False, False, "/y/p.yaml"),
        ({"TV_PLAYGROUND_TENANTS_PATH": "rel/p.yaml"}, False, False, True, "rel/p.yaml"),
        ({"TV_TENANTS_PATH": "~/t.yaml"}, False, False, False, "~/t.yaml"),
        ({}, False, True, False, "legacy"),
        ({}, False, True, True, "default"),
        ({}, True, True, False, "default"),
        ({}, False, False, False, "default"),
    ],
)
def test_tenants_path(tmp_path, monkeypatch, env, default_exists, legacy_exists, for_write, expected):
    default, legacy = tmp_path / "config" / "tenants.yaml", tmp_path / "config" / "playground_tenants.yaml"
    monkeypatch.setattr(ledgerhold, "DEFAULT_TENANTS_PATH", default)
    monkeypatch.setattr(ledgerhold, "_LEGACY_TENANTS_PATH", legacy)
    default.parent.mkdir()
    if default_exists:
        default.write_text("{}")
    if legacy_exists:
        legacy.write_text("{}")
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    got = ledgerhold.tenants_path(for_write=for_write)
    assert got == {"legacy": legacy, "default": default}.get(expected, Path(expected))
    assert isinstance(got, Path)


def test_legacy_file_is_read_until_the_default_exists(tmp_path, monkeypatch, store, overlay, caplog):
    default, legacy = tmp_path / "config" / "tenants.yaml", tmp_path / "config" / "playground_tenants.yaml"
    monkeypatch.setattr(ledgerhold, "DEFAULT_TENANTS_PATH", default)
    monkeypatch.setattr(ledgerhold, "_LEGACY_TENANTS_PATH", legacy)
    legacy.parent.mkdir()
    legacy.write_text(yaml.safe_dump({
        "tenants": {"acme": {"slack": [{"name": "old"}]}},
        "secrets": {"acme": {"slack": {"SLACK_BOT_TOKEN": "xoxb-s3cr3t-legacy"}}},
    }))
    ledgerhold.load_tenants(store)
    assert store.resolve("acme", "slack", None).name == "old"
    assert len(records(caplog, "Skipping legacy connector-scoped secrets; re-save credentials per named config")) == 1
    ledgerhold.save_tenants(store)
    assert yaml.safe_load(default.read_text()) == {"tenants": {"acme": {"slack": [{"name": "old"}]}}, "secrets": {}}
    assert ledgerhold.tenants_path() == default


# --- saving -------------------------------------------------------------------


def test_save_writes_a_private_block_style_file(tenants_file, store, overlay, caplog):
    fill(store)
    ledgerhold.save_tenants(store)
    text = tenants_file.read_text(encoding="utf-8")
    assert stat.S_IMODE(tenants_file.stat().st_mode) == 0o600
    assert not tenants_file.with_name("tenants.yaml.tmp").exists()
    assert "#général" in text and "\\u" not in text  # non-ASCII as it is
    assert "{" not in text and "[" not in text  # block style throughout
    assert text.index("tenants:") < text.index("secrets:")
    assert text.index("main") < text.index("backup")  # insertion order, never sorted
    assert yaml.safe_load(text) == {
        "tenants": store.export_all(),
        "secrets": {
            "acme": {"slack": {"main": {"SLACK_BOT_TOKEN": "xoxb-s3cr3t-1"}}},
            "zeta": {"smtp": {"mail": {"SMTP_PASSWORD": "s3cr3t-pw"}}},
        },
    }
    (record,) = records(caplog, "Wrote tenants file")
    assert record.levelname == "INFO" and record.path == str(tenants_file)


@pytest.mark.parametrize(
    ("name", "temporary"),
    [("tenants.yaml", "tenants.yaml.tmp"), ("t.yml", "t.yaml.tmp"), ("tenants", "tenants.yaml.tmp")],
)
def test_temporary_file_name(tmp_path, monkeypatch, store, overlay, name, temporary):
    target = tmp_path / name
    monkeypatch.setenv("TV_TENANTS_PATH", str(target))
    (tmp_path / temporary).mkdir()  # a directory in its place makes the save fail there
    with pytest.raises(OSError):
        ledgerhold.save_tenants(store)
    assert not target.exists()


def test_stale_temporary_file_and_planted_link_never_decide_mode_or_target(tenants_file, store, overlay):
    fill(store)
    tenants_file.parent.mkdir(parents=True)
    tenants_file.write_text("old: true\n")
    os.chmod(tenants_file, 0o644)
    temporary = tenants_file.with_name("tenants.yaml.tmp")
    temporary.write_text("stale")
    os.chmod(temporary, 0o644)
    ledgerhold.save_tenants(store)
    assert stat.S_IMODE(tenants_file.stat().st_mode) == 0o600

    victim = tenants_file.parent / "victim.txt"
    victim.write_text("untouched")
    os.chmod(victim, 0o644)
    temporary.symlink_to(victim)
    ledgerhold.save_tenants(store)
    assert victim.read_text() == "untouched" and stat.S_IMODE(victim.stat().st_mode) == 0o644
    assert not tenants_file.is_symlink()
    assert stat.S_IMODE(tenants_file.stat().st_mode) == 0o600
    assert yaml.safe_load(tenants_file.read_text())["tenants"] == store.export_all()


def test_content_reaches_the_disk_before_and_after_the_rename(tenants_file, store, overlay, monkeypatch):
    events = []
    real_fsync, real_replace = os.fsync, os.replace

    def fsync(fd):
        kind = "dir" if stat.S_ISDIR(os.fstat(fd).st_mode) else "file"
        events.append(("fsync", kind))
        return real_fsync(fd)

    def replace(src, dst, **kwargs):
        events.append(("replace", Path(src).name, Path(dst).name))
        return real_replace(src, dst, **kwargs)

    monkeypatch.setattr(os, "fsync", fsync)
    monkeypatch.setattr(os, "replace", replace)
    ledgerhold.save_tenants(store)
    assert events == [("fsync", "file"), ("replace", "tenants.yaml.tmp", "tenants.yaml"), ("fsync", "dir")]


def test_file_is_what_the_yaml_library_writes(tenants_file, store, overlay):
    shared = {"levels": [1, 2]}
    store.create("acme", "slack", {
        "name": "main",
        "config": {"a": shared, "b": shared, "ratio": 0.5, "inf": float("inf"), "big": 10**30,
                   "flags": [True, False, None], "tricky": ["true", "", "null", "123", "- x", "é"],
                   "when": "2024-01-01", "empty": {}, "none": []},
    })
    ledgerhold.upsert_tenant_secrets("acme", "slack", {"SLACK_BOT_TOKEN": "xoxb-s3cr3t"}, config_name="main")
    ledgerhold.save_tenants(store)
    document = {"tenants": store.export_all(), "secrets": ledgerhold._export_secrets_mirror()}
    expected = yaml.dump(document, Dumper=getattr(yaml, "CSafeDumper", yaml.SafeDumper),
                         default_flow_style=False, sort_keys=False, allow_unicode=True)
    assert tenants_file.read_text(encoding="utf-8") == expected
    assert "&id001" in expected  # the shared block is written once and referred to


class Unrepresentable:
    pass


@pytest.mark.parametrize("failure", ["unrepresentable", "temporary is a directory", "parent is a file"])
def test_failed_save_leaves_the_previous_file_byte_for_byte(tmp_path, monkeypatch, store, overlay, caplog, failure):
    target = tmp_path / "dir" / "tenants.yaml"
    monkeypatch.setenv("TV_TENANTS_PATH", str(target))
    fill(store)
    ledgerhold.save_tenants(store)
    before = target.read_bytes()
    caplog.clear()
    if failure == "unrepresentable":
        store.update("zeta", "smtp", "mail", {"name": "mail", "config": {"obj": Unrepresentable()}})
        expected = yaml.YAMLError
    elif failure == "temporary is a directory":
        target.with_name("tenants.yaml.tmp").mkdir()
        expected = OSError
    else:
        blocker = tmp_path / "file"
        blocker.write_text("x")
        target = blocker / "tenants.yaml"
        monkeypatch.setenv("TV_TENANTS_PATH", str(target))
        expected = OSError
    with pytest.raises(expected):
        ledgerhold.save_tenants(store)
    assert (tmp_path / "dir" / "tenants.yaml").read_bytes() == before
    assert records(caplog, "Wrote tenants file") == []
    assert not ledgerhold._lock._is_owned()


# --- loading ------------------------------------------------------------------


def write(path: Path, document) -> None:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(document if isinstance(document, str) else yaml.safe_dump(document, sort_keys=False),
                    encoding="utf-8")


def test_load_without_a_file_changes_nothing(tenants_file, store, overlay, caplog):
    overlay.set_many({"k": "v"})
    ledgerhold.load_tenants(store)
    assert overlay.export() == {"k": "v"} and store.export_all() == {} and caplog.records == []


def test_load_merges_configurations_and_replaces_secrets(tenants_file, store, overlay, caplog):
    store.create("acme", "slack", {"name": "main", "config": {"v": "old"}})
    store.create("acme", "slack", {"name": "kept"})
    overlay.set_many({"unrelated": "gone after the load"})
    write(tenants_file, {
        "tenants": {
            "acme": {"slack": [
                {"name": "main", "config": {"v": "new"}},
                {"name": "fresh", "default": True},
                {"config": {"no": "name"}},
                {"name": ""},
                "not a document",
            ], "broken": "not a list"},
            "skipped": ["not", "a", "mapping"],
        },
        "secrets": {
            "acme": {"slack": {
                "main": {"SLACK_BOT_TOKEN": "xoxb-s3cr3t-2", "RETRIES": 3},
                "stray": "s3cr3t-ignored",
            }},
            "zeta": "not a mapping",
        },
    })
    ledgerhold.load_tenants(store)
    assert [r.name for r in store._scope("acme", "slack").values()] == ["main", "kept", "fresh"]
    assert store.resolve("acme", "slack", "main").raw == {"name": "main", "config": {"v": "new"}}
    assert store.resolve("acme", "slack", None).name == "fresh"
    assert ledgerhold._nested_secrets_mirror == {
        "acme": {"slack": {"main": {"SLACK_BOT_TOKEN": "xoxb-s3cr3t-2", "RETRIES": "3"}}}}
    assert overlay.export() == {
        tenant_scoped_secret_key("acme", "slack", "SLACK_BOT_TOKEN", config_name="main"): "xoxb-s3cr3t-2",
        tenant_scoped_secret_key("acme", "slack", "RETRIES", config_name="main"): "3",
    }
    (loaded,) = records(caplog, "Loaded tenants file")
    assert loaded.levelname == "INFO" and loaded.path == str(tenants_file) and loaded.tenants == 2


@pytest.mark.parametrize("content", ["", "null\n", "[]\n", "{}\n", "false\n", "0\n"])
def test_empty_documents_load_as_empty(tenants_file, store, overlay, caplog, content):
    store.create("acme", "slack", {"name": "main"})
    overlay.set_many({"k": "v"})
    write(tenants_file, content)
    ledgerhold.load_tenants(store)
    assert overlay.export() == {} and ledgerhold._nested_secrets_mirror == {}
    assert store.has_config("acme", "slack")
    (loaded,) = records(caplog, "Loaded tenants file")
    assert loaded.tenants == 0


@pytest.mark.parametrize("content", ["- a\n- b\n", "just text\n", "42\n"])
def test_invalid_top_level_is_ignored_with_a_warning(tenants_file, store, overlay, caplog, content):
    overlay.set_many({"k": "v"})
    write(tenants_file, content)
    ledgerhold.load_tenants(store)
    (warning,) = records(caplog, "Ignoring invalid tenants file")
    assert warning.levelname == "WARNING" and warning.path == str(tenants_file)
    assert overlay.export() == {"k": "v"} and records(caplog, "Loaded tenants file") == []


@pytest.mark.parametrize("content", ["tenants: [unclosed\n", b"\xff\xfe not utf-8"])
def test_unreadable_file_changes_nothing(tenants_file, store, overlay, monkeypatch, content):
    store.create("acme", "slack", {"name": "main"})
    overlay.set_many({"k": "v"})
    mirror = {"acme": {"slack": {"main": {"K": "s3cr3t"}}}}
    monkeypatch.setattr(ledgerhold, "_nested_secrets_mirror", mirror)
    tenants_file.parent.mkdir(parents=True)
    if isinstance(content, bytes):
        tenants_file.write_bytes(content)
    else:
        tenants_file.write_text(content)
    with pytest.raises((yaml.YAMLError, UnicodeDecodeError)):
        ledgerhold.load_tenants(store)
    assert ledgerhold._nested_secrets_mirror is mirror
    assert overlay.export() == {"k": "v"} and store.export_all() == {"acme": {"slack": [{"name": "main"}]}}
    assert not ledgerhold._lock._is_owned()


def save_with_a_surrogate(tenants_file, store):
    store.create("zeta", "smtp", {"name": "mail"})
    ledgerhold.upsert_tenant_secrets("zeta", "smtp", {"SMTP_PASSWORD": "s3cr3t-pw\ud800", "OTHER": "s3cr3t-2"},
                                     config_name="mail")
    ledgerhold.save_tenants(store)


NOT_UTF8 = b"secrets:\n  zeta:\n    smtp:\n      mail:\n        SMTP_PASSWORD: s3cr3t-pw\n        OTHER: s3cr3t-2 \xff\n"


def load_a_file_that_is_not_utf8(tenants_file, store):
    tenants_file.parent.mkdir(parents=True)
    tenants_file.write_bytes(NOT_UTF8)
    ledgerhold.load_tenants(store)


@pytest.mark.parametrize(
    ("action", "what_python_says"),
    [
        (save_with_a_surrogate, lambda: "s3cr3t-pw\ud800".encode("utf-8")),
        (load_a_file_that_is_not_utf8, lambda: NOT_UTF8.decode("utf-8")),
    ],
)
def test_unicode_errors_read_as_the_codecs_but_carry_no_secret(tenants_file, store, overlay, action, what_python_says):
    with pytest.raises(UnicodeError) as raised:
        action(tenants_file, store)
    with pytest.raises(UnicodeError) as python:
        what_python_says()
    error = raised.value
    assert type(error) is type(python.value)
    assert (str(error), error.start, error.end, error.reason) == (
        str(python.value), python.value.start, python.value.end, python.value.reason)
    assert error.__context__ is None and error.__cause__ is None
    shown = repr(error) + repr(error.object) + "".join(traceback.format_exception(error))
    assert "s3cr3t" not in shown and "s3cr3t" not in str(error.object)
    assert not ledgerhold._lock._is_owned()


BROKEN_YAML = [
    "secrets:\n  zeta:\n    smtp:\n      mail:\n        SMTP_PASSWORD: \"s3cr3t-pw\n",
    "secrets:\n  zeta:\n    smtp:\n      mail: {SMTP_PASSWORD: s3cr3t-pw, OTHER: [s3cr3t-2}\n",
    "secrets:\n  zeta:\n    smtp:\n      mail:\n        SMTP_PASSWORD: s3cr3t-pw: x\n",
]


def _bare_marks(error):
    for name in ("context_mark", "problem_mark"):
        mark = getattr(error, name)
        if mark is not None and mark.buffer is not None:  # libyaml's marks keep no text
            mark.buffer = mark.pointer = None
    return error


@pytest.mark.parametrize("libyaml", [True, False], ids=["libyaml", "pure-python"])
@pytest.mark.parametrize("content", BROKEN_YAML, ids=["unclosed-quote", "unclosed-flow", "colon-in-value"])
def test_yaml_errors_read_as_the_loaders_but_carry_no_secret(tenants_file, store, overlay, monkeypatch,
                                                           libyaml, content):
    # Where libyaml is missing, PyYAML's own reader keeps the whole file in its
    # marks and shows the line at fault in the message.
    if not libyaml:
        monkeypatch.delattr(yaml, "CSafeLoader")
    loader = yaml.CSafeLoader if libyaml else yaml.SafeLoader
    with pytest.raises(yaml.MarkedYAMLError) as python:
        yaml.load(content, Loader=loader)
    tenants_file.parent.mkdir(parents=True)
    tenants_file.write_text(content)

    with pytest.raises(yaml.MarkedYAMLError) as raised:
        ledgerhold.load_tenants(store)

    error, expected = raised.value, _bare_marks(python.value)
    assert type(error) is type(expected) and str(error) == str(expected)
    assert [(m.name, m.index, m.line, m.column) for m in (error.context_mark, error.problem_mark) if m] == [
        (m.name, m.index, m.line, m.column) for m in (expected.context_mark, expected.problem_mark) if m]
    assert error.__context__ is None and error.__cause__ is None
    shown = [repr(error), repr(error.args), repr(vars(error)), "".join(traceback.format_exception(error))]
    shown += [f"{m} {m.buffer!r}" for m in (error.context_mark, error.problem_mark) if m is not None]
    assert [text for text in shown if "s3cr3t" in text] == []
    assert overlay.export() == {} and not ledgerhold._lock._is_owned()


def test_documents_the_store_refuses(tenants_file, store, overlay, caplog, monkeypatch):
    write(tenants_file, {"tenants": {"acme": {"slack": [
        {"name": "bad", "exposed_via": True},
        {"name": "good"},
    ]}}})
    ledgerhold.load_tenants(store)
    (warning,) = records(caplog, "Could not load tenant config")
    assert (warning.tenant_id, warning.connector_id, warning.config_name) == ("acme", "slack", "bad")
    assert store.resolve("acme", "slack", "good").name == "good"

    store2 = settlebook.ConnectorSettlebook()
    store2.create("acme", "slack", {"name": "first"})
    write(tenants_file, {"tenants": {"acme": {"slack": [
        {"name": "first", "default": "yes"},  # create fails, then update refuses the document
        {"name": "never"},
    ]}}, "secrets": {"acme": {"slack": {"first": {"K": "s3cr3t"}}}}})
    overlay.set_many({"k": "v"})
    mirror = {"acme": {"slack": {"first": {"K": "s3cr3t-before"}}}}
    monkeypatch.setattr(ledgerhold, "_nested_secrets_mirror", mirror)
    with pytest.raises(settlebook.SettlebookError, match="config 'default' must be a boolean"):
        ledgerhold.load_tenants(store2)
    assert store2._scope("acme", "slack").keys() == {"first"}
    assert overlay.export() == {"k": "v"} and ledgerhold._nested_secrets_mirror is mirror


def test_load_holds_the_module_lock_around_store_and_overlay(tenants_file, overlay, monkeypatch):
    held = []

    class Store(settlebook.ConnectorSettlebook):
        def create(self, *args):
            held.append(("create", ledgerhold._lock._is_owned()))
            return super().create(*args)

    original = OverlaySecretProvider.replace_all
    monkeypatch.setattr(OverlaySecretProvider, "replace_all",
                        lambda self, e: (held.append(("replace_all", ledgerhold._lock._is_owned())),
                                         original(self, e)))
    write(tenants_file, {"tenants": {"acme": {"slack": [{"name": "main"}]}}})
    ledgerhold.load_tenants(Store())
    assert held == [("create", True), ("replace_all", True)]


def test_undeclared_connectors_in_loaded_secrets_are_counted(tenants_file, store, overlay, caplog):
    write(tenants_file, {"secrets": {
        "acme": {"zeta_crm": {"main": {"K": "s3cr3t"}}, "slack": {"main": {"SLACK_BOT_TOKEN": "xoxb-s3cr3t"}}},
        "beta": {"alpha_erp": {"main": {"K": "s3cr3t"}}, "zeta_crm": {"x": {"K": "s3cr3t"}}},
    }})
    ledgerhold.load_tenants(store)
    warnings = [r for r in caplog.records if r.msg.startswith("Loaded persisted secrets for %d connector(s)")]
    assert [w.args for w in warnings] == [(2,)]
    assert ledgerhold.undeclared_persisted_connectors() == ["alpha_erp", "zeta_crm"]


# --- round trip -----------------------------------------------------------------


def test_save_load_save_reproduces_the_file(tenants_file, store, overlay):
    fill(store)
    store.create("acme", "stripe", {"name": "é", "config": {"nested": {"deep": ["x", {"y": None}]}}})
    ledgerhold.upsert_tenant_secrets("acme", "stripe", {"stripe_api_key": "sk_test_s3cr3t"}, config_name="é")
    ledgerhold.save_tenants(store)
    first = tenants_file.read_bytes()

    fresh = settlebook.ConnectorSettlebook()
    ledgerhold._nested_secrets_mirror.clear()
    ledgerhold.load_tenants(fresh)
    ledgerhold.save_tenants(fresh)
    assert tenants_file.read_bytes() == first


def test_empty_entries_are_not_recreated_by_a_load(tenants_file, store, overlay):
    write(tenants_file, {"tenants": {"empty": {}, "acme": {"slack": []}}, "secrets": {"acme": {"slack": {"main": {}}}}})
    ledgerhold.load_tenants(store)
    ledgerhold.save_tenants(store)
    assert yaml.safe_load(tenants_file.read_text()) == {"tenants": {}, "secrets": {}}
