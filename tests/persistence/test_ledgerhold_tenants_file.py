"""The tenants file: where it lies, how it is written, and how it is loaded back."""

from __future__ import annotations

import collections
import copy
import datetime
import decimal
import enum
import json
import logging
import math
import os
import stat
import subprocess
import sys
import textwrap
import traceback
import uuid
from pathlib import Path

import pydantic
import pytest
import yaml
from errorchain import exception_chain

from tolvane_runtime import ledgerhold, settlebook
from tolvane_runtime.secrets import OverlaySecretProvider, tenant_scoped_secret_key
from tvpaths import PACKAGE_ROOT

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
        # The writes refuse it; a record changed behind their back is what a save can still meet.
        store.resolve("zeta", "smtp", "mail").raw["config"] = {"obj": Unrepresentable()}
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
    # The writes refuse such text; a mirror changed behind their back is what
    # a save can still meet.
    store.create("zeta", "smtp", {"name": "mail"})
    ledgerhold._nested_secrets_mirror["zeta"] = {"smtp": {"mail": {"SMTP_PASSWORD": "s3cr3t-pw\ud800",
                                                                   "OTHER": "s3cr3t-2"}}}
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


MAIL = "secrets:\n  zeta:\n    smtp:\n      mail:\n"

# The file's text, and what the loader's message quotes of it, which the
# error leaves out: a tag, a tag handle, an alias, an anchor or a character.
class Secretive:
    def __repr__(self):
        return "Secretive('s3cr3t-in-repr')"


def surrogate_in_the_mirror(store):
    ledgerhold._nested_secrets_mirror["zeta"]["smtp"]["mail"]["OTHER"] = "s3cr3t\udc80"


def surrogate_in_a_document(store):
    store.resolve("acme", "slack", "backup").raw["config"] = {"token": "s3cr3t\ud800"}


def object_the_writer_refuses(store):
    store.resolve("zeta", "smtp", "mail").raw["config"] = {"obj": Secretive()}


@pytest.mark.parametrize(
    ("spoil", "error_type", "where"),
    [
        (surrogate_in_the_mirror, UnicodeEncodeError, "tenant 'zeta', connector 'smtp', configuration 'mail'"),
        (surrogate_in_a_document, UnicodeEncodeError, "tenant 'acme', connector 'slack', configuration 'backup'"),
        (object_the_writer_refuses, yaml.representer.RepresenterError,
         "tenant 'zeta', connector 'smtp', configuration 'mail'"),
    ],
)
def test_a_save_that_cannot_write_names_the_configuration_and_no_value(tenants_file, store, overlay,
                                                                      spoil, error_type, where):
    fill(store)
    ledgerhold.save_tenants(store)
    before = tenants_file.read_bytes()
    spoil(store)
    with pytest.raises(error_type) as raised:
        ledgerhold.save_tenants(store)
    error = raised.value
    assert type(error) is error_type
    assert error.__notes__ == [f"the tenants file was not written: {where} cannot be saved"]
    if error_type is not UnicodeEncodeError:
        assert error.args == ("cannot represent an object of type 'Secretive'",)
    assert exception_chain(error) == [error]
    shown = repr(error) + repr(vars(error)) + "".join(traceback.format_exception(error))
    assert "s3cr3t" not in shown
    assert tenants_file.read_bytes() == before and not ledgerhold._lock._is_owned()


BROKEN_YAML = {
    "unclosed-quote": (MAIL + "        SMTP_PASSWORD: \"s3cr3t-pw\n", []),
    "unclosed-flow": ("secrets:\n  zeta:\n    smtp:\n      mail: {SMTP_PASSWORD: s3cr3t-pw, OTHER: [s3cr3t-2}\n", []),
    "colon-in-value": (MAIL + "        SMTP_PASSWORD: s3cr3t-pw: x\n", []),
    "tag": (MAIL + "        SMTP_PASSWORD: !s3cr3t-pw\n", [" '!s3cr3t-pw'"]),
    "secondary-tag": (MAIL + "        SMTP_PASSWORD: !!s3cr3t\n", [" 'tag:yaml.org,2002:s3cr3t'"]),
    "verbatim-tag": (MAIL + "        SMTP_PASSWORD: !<s3cr3t> pw\n", [" 's3cr3t'"]),
    "tag-handle": (MAIL + "        SMTP_PASSWORD: !s3cr3t!pw x\n", [" '!s3cr3t!'"]),
    "alias": (MAIL + "        SMTP_PASSWORD: *s3cr3t\n", [" 's3cr3t'"]),
    "duplicate-anchor": (MAIL + "        OTHER: &s3cr3t a\n        SMTP_PASSWORD: &s3cr3t b\n", [" 's3cr3t'"]),
    "anchor-character": (MAIL + "        SMTP_PASSWORD: &s3cr3t!pw\n", [", but found '!'"]),
    "reserved-indicator": (MAIL + "        SMTP_PASSWORD: @s3cr3t\n", [" '@'"]),
    "tag-directive": ("%TAG !s3cr3t! tag:a.example,2000:\n%TAG !s3cr3t! tag:b.example,2000:\n---\n" + MAIL
                      + "        SMTP_PASSWORD: x\n", [" '!s3cr3t!'"]),
}


def _bare_marks(error):
    for name in ("context_mark", "problem_mark"):
        mark = getattr(error, name)
        if mark is not None and mark.buffer is not None:  # libyaml's marks keep no text
            mark.buffer = mark.pointer = None
    return error


@pytest.mark.parametrize("libyaml", [True, False], ids=["libyaml", "pure-python"])
@pytest.mark.parametrize(("content", "quoted"), BROKEN_YAML.values(), ids=BROKEN_YAML.keys())
def test_yaml_errors_read_as_the_loaders_but_carry_no_secret(tenants_file, store, overlay, monkeypatch,
                                                           libyaml, content, quoted):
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
    wording = str(expected)
    for part in quoted:
        wording = wording.replace(part, "")
    assert type(error) is type(expected) and str(error) == wording
    assert [(m.name, m.index, m.line, m.column) for m in (error.context_mark, error.problem_mark) if m] == [
        (m.name, m.index, m.line, m.column) for m in (expected.context_mark, expected.problem_mark) if m]
    assert error.__context__ is None and error.__cause__ is None
    shown = [repr(error), repr(error.args), repr(vars(error)), "".join(traceback.format_exception(error))]
    shown += [f"{m} {m.buffer!r}" for m in (error.context_mark, error.problem_mark) if m is not None]
    assert [text for text in shown if "s3cr3t" in text] == []
    assert overlay.export() == {} and not ledgerhold._lock._is_owned()


@pytest.mark.parametrize("libyaml", [True, False], ids=["libyaml", "pure-python"])
@pytest.mark.parametrize(
    ("value", "expected"),
    [
        ("!!int s3cr3t", ValueError("invalid literal for int() with base 10")),
        ("!!int 0xs3cr3t", ValueError("invalid literal for int() with base 16")),
        ("!!float s3cr3t", ValueError("could not convert string to float")),
        ("!!bool s3cr3t", KeyError()),
    ],
)
def test_tagged_values_the_loader_cannot_convert_are_not_quoted(tenants_file, store, overlay, monkeypatch,
                                                               libyaml, value, expected):
    if not libyaml:
        monkeypatch.delattr(yaml, "CSafeLoader")
    write(tenants_file, MAIL + f"        SMTP_PASSWORD: {value}\n")
    with pytest.raises(type(expected)) as raised:
        ledgerhold.load_tenants(store)
    error = raised.value
    assert type(error) is type(expected) and error.args == expected.args
    assert exception_chain(error) == [error]
    assert "s3cr3t" not in "".join(traceback.format_exception(error))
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


def test_a_hand_written_protocol_text_is_one_protocol(tenants_file, store, overlay):
    write(tenants_file, "tenants:\n  acme:\n    slack:\n    - name: main\n      exposed_via: mcp\n")
    ledgerhold.load_tenants(store)
    record = store.resolve("acme", "slack", "main")
    assert record.exposed_via == ["mcp"] and record.raw["exposed_via"] == "mcp"
    ledgerhold.save_tenants(store)
    assert "      exposed_via: mcp\n" in tenants_file.read_text()


def test_empty_entries_are_not_recreated_by_a_load(tenants_file, store, overlay):
    write(tenants_file, {"tenants": {"empty": {}, "acme": {"slack": []}}, "secrets": {"acme": {"slack": {"main": {}}}}})
    ledgerhold.load_tenants(store)
    ledgerhold.save_tenants(store)
    assert yaml.safe_load(tenants_file.read_text()) == {"tenants": {}, "secrets": {}}


# --- what is saved comes back -----------------------------------------------------


def reload(tenants_file):
    """A fresh process's view: an empty store and mirror, loaded from the file."""
    fresh = settlebook.ConnectorSettlebook()
    ledgerhold._nested_secrets_mirror = {}
    ledgerhold.load_tenants(fresh)
    return fresh


def defaults(store):
    return {(t, c): store.resolve(t, c, None).name for t, scopes in store.export_all().items() for c in scopes}


def create(tenant, connector, name, **doc):
    return lambda s: s.create(tenant, connector, {"name": name, **doc})


# Write sequences after which the documents' own "default" keys name another
# configuration than the store's flags.
DEFAULT_SEQUENCES = {
    "set_default": [create("acme", "billfold", "prod"), create("acme", "billfold", "sandbox"),
                    lambda s: s.set_default("acme", "billfold", "sandbox")],
    "set_default back": [create("acme", "billfold", "prod"), create("acme", "billfold", "sandbox", default=True),
                         create("acme", "billfold", "eu", default=False),
                         lambda s: s.set_default("acme", "billfold", "prod")],
    "create asking": [create("acme", "billfold", "prod", default=True), create("acme", "billfold", "sandbox"),
                      create("acme", "billfold", "eu", default=True),
                      lambda s: s.set_default("acme", "billfold", "sandbox")],
    "delete with new_default": [create("acme", "billfold", "a"), create("acme", "billfold", "b"),
                                create("acme", "billfold", "c"),
                                lambda s: s.delete("acme", "billfold", "a", new_default="c")],
    "update dropping the key": [create("acme", "billfold", "a"), create("acme", "billfold", "b", default=True),
                                lambda s: s.update("acme", "billfold", "b", {"name": "b", "config": {"v": 2}})],
    "update asking": [create("acme", "billfold", "a"), create("acme", "billfold", "b"),
                      lambda s: s.update("acme", "billfold", "b", {"name": "b", "default": True})],
    "several scopes": [create("acme", "billfold", "a"), create("acme", "billfold", "b"),
                       create("acme", "ledger", "x", default=True), create("acme", "ledger", "y"),
                       create("zeta", "billfold", "p"), create("zeta", "billfold", "q", default=True),
                       lambda s: s.set_default("acme", "billfold", "b"),
                       lambda s: s.set_default("zeta", "billfold", "p")],
}


@pytest.mark.parametrize("steps", DEFAULT_SEQUENCES.values(), ids=DEFAULT_SEQUENCES.keys())
def test_every_default_survives_a_save_and_a_load(tenants_file, store, overlay, steps):
    for step in steps:
        step(store)
    exported = copy.deepcopy(store.export_all())
    ledgerhold.save_tenants(store)
    assert store.export_all() == exported  # the store's documents stay as stored
    assert defaults(reload(tenants_file)) == defaults(store)


def test_a_file_whose_defaults_load_right_is_written_as_before(tenants_file, store, overlay):
    # The first configuration by the first-document rule, the last one asking,
    # and a scope whose default asks while earlier ones say false.
    for step in [create("acme", "billfold", "prod"), create("acme", "billfold", "sandbox", default=False),
                 create("acme", "ledger", "x", default=True), create("acme", "ledger", "y", default=True),
                 create("zeta", "billfold", "p", default=False), create("zeta", "billfold", "q", default=True)]:
        step(store)
    ledgerhold.save_tenants(store)
    document = {"tenants": store.export_all(), "secrets": {}}
    expected = yaml.dump(document, Dumper=yaml.CSafeDumper, default_flow_style=False, sort_keys=False,
                         allow_unicode=True)
    assert tenants_file.read_bytes() == expected.encode()


def test_a_moved_default_is_written_into_the_documents(tenants_file, store, overlay):
    for step in DEFAULT_SEQUENCES["create asking"]:
        step(store)
    ledgerhold.save_tenants(store)
    docs = yaml.safe_load(tenants_file.read_text())["tenants"]["acme"]["billfold"]
    assert docs == [{"name": "prod", "default": True}, {"name": "sandbox", "default": True},
                    {"name": "eu", "default": False}]


class Level(enum.IntEnum):
    HIGH = 3


class Mode(enum.StrEnum):
    LIVE = "live"


class Text(str):
    def __str__(self):
        return "not the characters"


class Settings(dict):
    pass


class Hosts(list):
    pass


def test_subclasses_are_saved_and_loaded_back_as_plain_values(tenants_file, store, overlay):
    shared = Settings(region=Mode.LIVE)
    store.create(Text("acme"), "smtp", {
        "name": "mail",
        "config": {Text("level"): Level.HIGH, "mode": Mode.LIVE, "ratio": type("Ratio", (float,), {})(0.5),
                   "hosts": Hosts(["a", Text("b")]), "a": shared, "b": shared},
    })
    ledgerhold.upsert_tenant_secrets("acme", "smtp", {"SMTP_USERNAME": Mode.LIVE, "SMTP_PASSWORD": Text("s3cr3t-pw")},
                                     config_name="mail")
    ledgerhold.save_tenants(store)
    text = tenants_file.read_text()
    assert "&id001" in text and "not the characters" not in text  # shared, and its own characters

    loaded = reload(tenants_file)
    config = loaded.resolve("acme", "smtp", "mail").raw["config"]
    assert config == {"level": 3, "mode": "live", "ratio": 0.5, "hosts": ["a", "b"],
                      "a": {"region": "live"}, "b": {"region": "live"}}
    assert [type(config[k]) for k in ("level", "mode", "ratio", "hosts", "a")] == [int, str, float, list, dict]
    assert ledgerhold._nested_secrets_mirror == {"acme": {"smtp": {"mail": {"SMTP_USERNAME": "live",
                                                                             "SMTP_PASSWORD": "s3cr3t-pw"}}}}


@pytest.mark.parametrize(("register", "for_type"),
                         [("add_representer", Mode), ("add_multi_representer", enum.Enum),
                          ("add_multi_representer", None)],
                         ids=["for its type", "for a base", "for every object"])
def test_a_representer_of_the_hosts_own_wins(tenants_file, store, overlay, monkeypatch, register, for_type):
    for table in ("yaml_representers", "yaml_multi_representers"):
        monkeypatch.setattr(yaml.CSafeDumper, table, copy.deepcopy(getattr(yaml.CSafeDumper, table)))
    getattr(yaml.CSafeDumper, register)(for_type, lambda d, m: d.represent_str(f"mode:{m.value}"))
    store.create("acme", "smtp", {"name": "mail", "config": {"mode": Mode.LIVE}})
    ledgerhold.save_tenants(store)
    assert yaml.safe_load(tenants_file.read_text())["tenants"]["acme"]["smtp"][0]["config"] == {"mode": "mode:live"}


def nested(depth: int) -> dict:
    return json.loads('{"a":' * depth + "1" + "}" * depth)


SURROGATE = "holds a lone surrogate, which the tenants file cannot hold"
TOO_DEEP = "is nested too deeply for the tenants file"

# The deepest config block the file's reader reads back: the file's levels
# and the document's own come before it.
DEEPEST = 995

REFUSED = {
    "secret value": (lambda s: ledgerhold.upsert_tenant_secrets("zeta", "smtp", {"SMTP_USERNAME": "bob\ud800"},
                                                                config_name="mail"),
                     ValueError, f"secret 'SMTP_USERNAME' {SURROGATE}"),
    "secret key": (lambda s: ledgerhold.upsert_tenant_secrets("zeta", "smtp", {"SMTP_\udc80": "bob"},
                                                              config_name="mail"),
                   ValueError, f"secret 'SMTP_\\udc80' {SURROGATE}"),
    "config text": (create("acme", "slack", "new", config={"channel": ["#ok", "#n\udfffo"]}),
                    settlebook.SettlebookError, f"config 'new' {SURROGATE}"),
    "config key": (create("acme", "slack", "new", config={"x\ud83d": 1}),
                   settlebook.SettlebookError, f"config 'new' {SURROGATE}"),
    "update": (lambda s: s.update("zeta", "smtp", "mail", {"name": "mail", "auth": {"u": "\ud800"}}),
               settlebook.SettlebookError, f"config 'mail' {SURROGATE}"),
    "tenant id": (create("\udc80", "slack", "new"), settlebook.SettlebookError, f"tenant_id '\\udc80' {SURROGATE}"),
    "init": (lambda s: s.init({"acme": {"\udc80": []}}), settlebook.SettlebookError,
             f"connector_id '\\udc80' {SURROGATE}"),
    # An id is a key of the file too; a tuple key would be written and then
    # refused by every load.
    "tuple tenant id": (create(("acme", "s3cr3t"), "slack", "new"), settlebook.SettlebookError,
                        "tenant_id of type 'tuple' cannot be a key of the tenants file"),
    "init frozenset connector id": (lambda s: s.init({"acme": {frozenset({"s3cr3t"}): []}}),
                                    settlebook.SettlebookError,
                                    "connector_id of type 'frozenset' cannot be a key of the tenants file"),
    "secret under a tuple tenant id": (
        lambda s: ledgerhold.upsert_tenant_secrets(("zeta", "s3cr3t"), "smtp", {"SMTP_USERNAME": "bob"},
                                                   config_name="mail"),
        ValueError, "tenant_id of type 'tuple' cannot be a key of the tenants file"),
    "too deep": (create("acme", "slack", "deep", config=nested(DEEPEST + 1)),
                 settlebook.SettlebookError, f"config 'deep' {TOO_DEEP}"),
    "too deep in init": (lambda s: s.init({"acme": {"slack": [{"name": "deep", "config": nested(DEEPEST + 1)}]}}),
                         settlebook.SettlebookError, f"config 'deep' {TOO_DEEP}"),
}


@pytest.mark.parametrize(("write", "error_type", "message"), REFUSED.values(), ids=REFUSED.keys())
def test_what_the_file_cannot_hold_is_refused_where_it_enters(tenants_file, store, overlay,
                                                              write, error_type, message):
    fill(store)
    before = (copy.deepcopy(store.export_all()), copy.deepcopy(ledgerhold._nested_secrets_mirror), overlay.export())
    with pytest.raises(error_type) as raised:
        write(store)
    assert type(raised.value) is error_type and str(raised.value) == message
    assert (store.export_all(), ledgerhold._nested_secrets_mirror, overlay.export()) == before
    ledgerhold.save_tenants(store)  # every tenant is still saved
    assert reload(tenants_file).export_all() == before[0]


def test_the_deepest_document_the_file_reads_back_is_accepted(tenants_file, store, overlay):
    store.create("acme", "billfold", {"name": "prod", "config": nested(DEEPEST)})
    # A list under a key stands at the key's indentation; one in a list does not.
    store.create("acme", "billfold", {"name": "rows", "config": {"rows": [[nested(DEEPEST - 2)]]}})
    with pytest.raises(settlebook.SettlebookError, match=TOO_DEEP):
        store.create("acme", "billfold", {"name": "more", "config": {"rows": [[nested(DEEPEST - 1)]]}})
    ledgerhold.save_tenants(store)
    # Read back by ledgerhold's own reader and by the library's.
    assert reload(tenants_file).export_all() == store.export_all()
    assert yaml.load(tenants_file.read_text(), Loader=yaml.CSafeLoader)["tenants"] == store.export_all()


def alternating(containers: int, key: str = "a") -> dict:
    """`containers` nested mappings and lists in turn, a mapping outermost."""
    value = 1
    for i in reversed(range(containers)):
        value = {key: value} if i % 2 == 0 else [value]
    return value


# A key the writer puts in "? key" / ": value" form, where a list after the
# ":" is indented a level deeper than under a plain key.
LONG_KEY = "k" * 200

# The deepest documents the store takes. Beside the config block the file
# holds five containers (its own mapping, the tenants, a tenant's connectors,
# a connector's list and the document) and four levels; a list under a plain
# key opens no level of its own, one under a long key does, and a long
# connector id opens one more above the document.
DEEPEST_STORED = {
    "1,200 containers": ("slack", alternating(1195)),
    "999 levels under long keys": ("slack", alternating(995, LONG_KEY)),
    "999 levels under a long connector id": ("c" * 200, nested(DEEPEST - 1)),
}

# Loads the tenants file into a new store on a thread with a 256 KiB stack,
# then saves it back on that thread too. The library's own loader and
# serializer recurse on the native stack and cannot go this deep on it, so
# this finishes only when ledgerhold's reader and writer took the file.
SMALL_STACK_ROUND_TRIP = textwrap.dedent(
    """
    import sys
    import threading

    sys.path.insert(0, sys.argv[1])
    from tolvane_runtime import ledgerhold, settlebook

    store = settlebook.ConnectorSettlebook()

    def round_trip():
        ledgerhold.load_tenants(store)
        ledgerhold.save_tenants(store)

    threading.stack_size(256 * 1024)
    worker = threading.Thread(target=round_trip)
    worker.start()
    worker.join()
    print(sum(len(c) for t in store.export_all().values() for c in t.values()))
    """
)

DAY = datetime.date(2024, 1, 2)

# What lies beside the deepest document.
BESIDE = {
    "plain data": {"a": [1]},
    "bytes, sets and dates": {"a": [1], "key": bytes(range(256)), "ports": {443, 8443, 80}, "b": [b"", {1}],
                              "day": DAY, "again": DAY, "at": datetime.datetime(2024, 1, 2, 3, 4, 5, 6,
                                                                                tzinfo=datetime.timezone.utc)},
}


@pytest.mark.parametrize("shallow", BESIDE.values(), ids=BESIDE.keys())
@pytest.mark.parametrize(("connector_id", "config"), DEEPEST_STORED.values(), ids=DEEPEST_STORED.keys())
def test_the_deepest_stored_documents_load_and_save_on_a_small_thread(tenants_file, store, overlay,
                                                                      connector_id, config, shallow):
    store.create("acme", "slack", {"name": "shallow", "config": shallow})
    store.create("acme", connector_id, {"name": "deep", "config": config})
    ledgerhold.save_tenants(store)
    written = tenants_file.read_bytes()

    child = subprocess.run([sys.executable, "-c", SMALL_STACK_ROUND_TRIP, str(PACKAGE_ROOT)],
                           env={**os.environ, "TV_TENANTS_PATH": str(tenants_file)},
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, f"the round trip on a small stack failed ({child.returncode}): {child.stderr}"
    assert child.stdout.split() == ["2"]
    assert tenants_file.read_bytes() == written
    assert yaml.load(written.decode(), Loader=yaml.CSafeLoader)["tenants"] == store.export_all()


class Colour(enum.Enum):
    RED = "s3cr3t-red"


class Endpoint(pydantic.BaseModel):
    hook: pydantic.AnyUrl
    id: uuid.UUID
    amount: decimal.Decimal


# What a host hands over when it dumps a typed model without mode="json".
DUMPED = Endpoint(hook="https://s3cr3t.example/hook", id=uuid.UUID(int=31337), amount="31337.5").model_dump()


class CopiesToAUUID(list):
    """A list whose deep copy, the one the store keeps, holds a UUID."""

    def __deepcopy__(self, memo):
        return [DUMPED["id"]]


class CopiesToAnEnum(dict):
    """A dict whose deep copy, made through its __reduce_ex__, holds an enum member."""

    def __reduce_ex__(self, protocol):
        return dict, (), None, None, iter([("k", Colour.RED)])


class TextCopiedToAnEnum(str):
    def __deepcopy__(self, memo):
        return Colour.RED


ODD_OFFSET = datetime.datetime(2024, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(seconds=31)))

CANNOT = 'which the tenants file cannot hold; pass plain data instead (for a pydantic model, model_dump(mode="json"))'

# Document entries the file cannot write or read back: the refused value, and
# what the refusal says of where it sits and of its type.
UNHELD = {
    "AnyUrl": ({"config": {"hook": DUMPED["hook"]}}, DUMPED["hook"],
               f"holds a value of type 'AnyUrl' at ['config']['hook'], {CANNOT}"),
    "UUID": ({"config": {"ids": ["ok", DUMPED["id"]]}}, DUMPED["id"],
             f"holds a value of type 'UUID' at ['config']['ids'][1], {CANNOT}"),
    "UUID under keys of other types": ({"config": {True: {Level.HIGH: {None: DUMPED["id"]}}}}, DUMPED["id"],
                                       f"holds a value of type 'UUID' at ['config'][True][3][None], {CANNOT}"),
    "Decimal": ({"auth": {"limits": {7: DUMPED["amount"]}}}, DUMPED["amount"],
                f"holds a value of type 'Decimal' at ['auth']['limits'][7], {CANNOT}"),
    "plain Enum": ({"colour": Colour.RED}, Colour.RED, f"holds a value of type 'Colour' at ['colour'], {CANNOT}"),
    "Path": ({"config": {"dir": Path("/s3cr3t")}}, Path("/s3cr3t"),
             f"holds a value of type 'PosixPath' at ['config']['dir'], {CANNOT}"),
    "frozenset": ({"config": {"tags": frozenset({"s3cr3t"})}}, frozenset({"s3cr3t"}),
                  f"holds a value of type 'frozenset' at ['config']['tags'], {CANNOT}"),
    "complex": ({"config": {"z": [(1, complex(31337, 1))]}}, complex(31337, 1),
                f"holds a value of type 'complex' at ['config']['z'][0][1], {CANNOT}"),
    "int past 4,300 digits": ({"config": {"n": 7 * 10**4300}}, 7 * 10**4300,
                              "holds a value of type 'int' at ['config']['n'] with more digits than the "
                              "tenants file can read back"),
    "datetime at a seconds offset": (
        {"config": {"at": ODD_OFFSET}}, ODD_OFFSET, f"holds a value of type 'datetime' at ['config']['at'] whose UTC offset is not a whole number of "
              f"minutes, {CANNOT}"),
    "tuple key": ({"config": {("s3cr3t", 1): "x"}}, ("s3cr3t", 1),
                  f"holds a key of type 'tuple' in the mapping at ['config'], {CANNOT}"),
    "frozenset key": ({frozenset({"s3cr3t"}): 1}, frozenset({"s3cr3t"}),
                      f"holds a key of type 'frozenset' among the document's own keys, {CANNOT}"),
    "enum key": ({"config": {"by": {Colour.RED: 1}}}, Colour.RED,
                 f"holds a key of type 'Colour' in the mapping at ['config']['by'], {CANNOT}"),
    "tuple in a set": ({"config": {"pairs": {("s3cr3t", 1)}}}, ("s3cr3t", 1),
                       f"holds an element of type 'tuple' in the set at ['config']['pairs'], {CANNOT}"),
    "lone surrogate in a tuple": ({"config": {"t": ("ok", "s3cr3t\ud800")}}, "s3cr3t\ud800", SURROGATE),
    "lone surrogate in a set": ({"config": {"t": {"s3cr3t\udfff"}}}, "s3cr3t\udfff", SURROGATE),
    # What the store keeps is the copy that a subclass's own code makes.
    "list subclass copied with a UUID": ({"config": {"ids": CopiesToAUUID(["ok"])}}, DUMPED["id"],
                                         f"holds a value of type 'UUID' at ['config']['ids'][0], {CANNOT}"),
    "dict subclass copied with an enum": ({"config": {"opts": CopiesToAnEnum(k="ok")}}, Colour.RED,
                                          f"holds a value of type 'Colour' at ['config']['opts']['k'], {CANNOT}"),
    "text subclass copied to an enum": ({"config": {"mode": TextCopiedToAnEnum("live")}}, Colour.RED,
                                        f"holds a value of type 'Colour' at ['config']['mode'], {CANNOT}"),
}


def shows(error: BaseException, value) -> bool:
    """Whether the error, or any error it chains to, shows the value."""
    forms = {"s3cr3t"}
    try:
        forms |= {repr(value), str(value)}
    except ValueError:  # an int too long to be written as text
        pass
    texts = [t for e in exception_chain(error) for t in (str(e), repr(e), repr(e.args))]
    return any(form in text for form in forms for text in texts)


@pytest.mark.parametrize(("entries", "value", "says"), UNHELD.values(), ids=UNHELD.keys())
def test_what_the_file_cannot_write_or_read_back_is_refused_by_every_write(tenants_file, store, overlay,
                                                                            entries, value, says):
    fill(store)
    before = copy.deepcopy(store.export_all())
    doc = {"name": "main", **entries}
    for write in (lambda: store.create("acme", "billfold", doc),
                  lambda: store.update("acme", "slack", "main", doc),
                  lambda: store.init({**before, "acme": {"slack": [doc]}})):
        with pytest.raises(settlebook.SettlebookError) as raised:
            write()
        assert type(raised.value) is settlebook.SettlebookError
        assert str(raised.value) == f"config 'main' {says}"
        assert not shows(raised.value, value)
    assert store.export_all() == before
    # Another tenant's write is saved, and the next start brings every tenant back.
    store.create("zeta", "smtp", {"name": "relay", "config": {"port": 2525}})
    ledgerhold.save_tenants(store)
    assert reload(tenants_file).export_all() == store.export_all()


PLUS_0530 = datetime.timezone(datetime.timedelta(hours=5, minutes=30))

# Values the file writes and reads back, and what a load gives back for each:
# subclasses as their plain values, tuples as lists.
KEPT = {
    "str enum": (Mode.LIVE, "live"),
    "int enum": (Level.HIGH, 3),
    "OrderedDict": (collections.OrderedDict([("b", 1), ("a", [Mode.LIVE])]), {"b": 1, "a": ["live"]}),
    "defaultdict": (collections.defaultdict(list, k=["v"]), {"k": ["v"]}),
    "tuples": (("a", Level.HIGH, (1, [True, None]), ()), ["a", 3, [1, [True, None]], []]),
    "bools and None": ([True, False, None], [True, False, None]),
    "floats": ([0.5, -0.0, math.inf, math.nan, 1e300], [0.5, -0.0, math.inf, math.nan, 1e300]),
    "int of 4,300 digits": (-(10**4300 - 1), -(10**4300 - 1)),
    "bytes": (b"\x00\xff", b"\x00\xff"),
    "set": ({"tls"}, {"tls"}),
    "dates": ([datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4, 5, 6),
               datetime.datetime(2024, 1, 2, 3, 4, tzinfo=PLUS_0530)],
              [datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3, 4, 5, 6),
               datetime.datetime(2024, 1, 2, 3, 4, tzinfo=PLUS_0530)]),
    "scalar keys": ({Level.HIGH: "i", 1.5: "f", None: "n", False: "b", b"k": [1], datetime.date(2024, 1, 2): "d",
                     "x" * 200: ["long"], Mode.LIVE: "s"},
                    {3: "i", 1.5: "f", None: "n", False: "b", b"k": [1], datetime.date(2024, 1, 2): "d",
                     "x" * 200: ["long"], "live": "s"}),
}


@pytest.mark.parametrize(("value", "loaded"), KEPT.values(), ids=KEPT.keys())
def test_what_the_file_writes_and_reads_back_is_accepted(tenants_file, store, overlay, value, loaded):
    store.create("acme", "slack", {"name": "main", "config": {"v": value}})
    ledgerhold.save_tenants(store)
    plain = {"tenants": {"acme": {"slack": [{"name": "main", "config": {"v": loaded}}]}}, "secrets": {}}
    assert tenants_file.read_text(encoding="utf-8") == yaml.dump(
        plain, Dumper=yaml.CSafeDumper, default_flow_style=False, sort_keys=False, allow_unicode=True)
    back = reload(tenants_file).resolve("acme", "slack", "main").raw["config"]["v"]
    assert repr(back) == repr(loaded)  # nan too, which equals nothing


def tuples(depth: int, leaf=1):
    """`leaf` in `depth` nested tuples."""
    for _ in range(depth):
        leaf = (leaf,)
    return leaf


# Tuples are written as lists: under a plain key the outermost stands at the
# key's indentation, under a long key one level deeper.
@pytest.mark.parametrize(("key", "deepest"), [("v", DEEPEST), (LONG_KEY, DEEPEST - 1)], ids=["plain key", "long key"])
def test_the_deepest_tuples_are_stored_and_read_back_and_deeper_ones_refused(tenants_file, store, overlay,
                                                                            key, deepest):
    with pytest.raises(settlebook.SettlebookError, match=TOO_DEEP):
        store.create("acme", "slack", {"name": "deeper", "config": {key: tuples(deepest + 1)}})
    store.create("acme", "slack", {"name": "deepest", "config": {key: tuples(deepest)}})
    ledgerhold.save_tenants(store)
    as_lists = json.loads("[" * deepest + "1" + "]" * deepest)
    assert reload(tenants_file).resolve("acme", "slack", "deepest").raw["config"][key] == as_lists
    assert yaml.load(tenants_file.read_text(), Loader=yaml.CSafeLoader)["tenants"] == {
        "acme": {"slack": [{"name": "deepest", "config": {key: as_lists}}]}}


def test_a_deep_tuple_is_saved(tenants_file, store, overlay):
    # Deeper than the library's own walk of a tuple recurses within the
    # interpreter's limit.
    value, loaded = 1, 1
    for _ in range(300):
        value, loaded = (value, Mode.LIVE), [loaded, "live"]
    store.create("acme", "slack", {"name": "main", "config": {"v": value}})
    ledgerhold.save_tenants(store)
    assert reload(tenants_file).resolve("acme", "slack", "main").raw["config"]["v"] == loaded


def pairs(count: int, key, leaf=1) -> dict:
    """`count` mappings, each holding a list under `key`."""
    node = leaf
    for _ in range(count):
        node = {key: [node]}
    return node


# The deepest config blocks that the file reads back where a key or an id is
# written in the "? key" form, which indents a list under it one level deeper,
# and the same blocks one level deeper. A tenant id's form moves nothing.
DEEPEST_UNDER = {
    "key of 129 bytes": ("acme", "slack", {"v": pairs(497, "k" * 129)}, {"v": pairs(497, "k" * 129, [1])}),
    "key with a line break": ("acme", "slack", {"v": pairs(497, "line\u2028break")},
                              {"v": pairs(497, "line\u2028break", [1])}),
    "connector id of 129 bytes": ("acme", "c" * 129, nested(DEEPEST - 1), nested(DEEPEST)),
    "tenant id of 129 bytes": ("t" * 129, "slack", nested(DEEPEST), nested(DEEPEST + 1)),
}


@pytest.mark.parametrize(("tenant", "connector", "deepest", "deeper"), DEEPEST_UNDER.values(),
                         ids=DEEPEST_UNDER.keys())
def test_the_deepest_document_under_a_question_form_key_reads_back(tenants_file, store, overlay,
                                                                    tenant, connector, deepest, deeper):
    with pytest.raises(settlebook.SettlebookError, match=TOO_DEEP):
        store.create(tenant, connector, {"name": "deeper", "config": deeper})
    store.create(tenant, connector, {"name": "deepest", "config": deepest})
    ledgerhold.save_tenants(store)
    # Read back by ledgerhold and by the library's C loader; the pure-Python
    # one recurses per level and stops at the interpreter's limit first.
    assert reload(tenants_file).export_all() == store.export_all()
    assert yaml.load(tenants_file.read_text(), Loader=yaml.CSafeLoader)["tenants"] == store.export_all()


def equal_data(a, b) -> bool:
    """a == b, comparing each pair of containers once: == walks a shared
    container again wherever it is met, exponential in the depth of lists
    that each hold a shared list twice."""
    met, pending = set(), [(a, b)]
    while pending:
        x, y = pending.pop()
        if type(x) is not type(y):
            return False
        if isinstance(x, (dict, list)):
            if (id(x), id(y)) in met:
                continue
            met.add((id(x), id(y)))
            if isinstance(x, dict):
                if list(x) != list(y):
                    return False
                pending.extend(zip(x.values(), y.values()))
            elif len(x) != len(y):
                return False
            else:
                pending.extend(zip(x, y))
        elif x != y:
            return False
    return True


def shared_under_a_long_key(inner) -> dict:
    """`inner` in a list written twice: under a 129-byte key, where the writer
    anchors it and writes it at the key's indentation, then as an alias."""
    shared = [inner]
    return {"k" * 129: shared, "again": shared}


def shared_pairs(count: int) -> dict:
    """`count` mappings, each holding one list under a 129-byte key and again."""
    node = 1
    for _ in range(count):
        node = shared_under_a_long_key(node)
    return node


# The deepest config blocks whose lists under "? key"s are shared, and the
# same blocks one level (or, for the pairs, one container) deeper.
SHARED_UNDER_LONG_KEYS = {
    "994 mappings in a shared list": (shared_under_a_long_key(nested(994)), shared_under_a_long_key(nested(995))),
    "994 lists in a shared list": (shared_under_a_long_key(json.loads("[" * 994 + "1" + "]" * 994)),
                                   shared_under_a_long_key(json.loads("[" * 995 + "1" + "]" * 995))),
    "597 pairs of shared lists": (shared_pairs(597), shared_pairs(598)),
}


@pytest.mark.parametrize(("deepest", "deeper"), SHARED_UNDER_LONG_KEYS.values(), ids=SHARED_UNDER_LONG_KEYS.keys())
def test_a_list_shared_under_a_question_form_key_stands_at_the_keys_indentation(tenants_file, store, overlay,
                                                                                 deepest, deeper):
    with pytest.raises(settlebook.SettlebookError, match=TOO_DEEP):
        store.create("acme", "slack", {"name": "deeper", "config": deeper})
    store.create("acme", "slack", {"name": "deepest", "config": deepest})
    ledgerhold.save_tenants(store)
    written = tenants_file.read_bytes()
    assert equal_data(yaml.load(written, Loader=yaml.CSafeLoader)["tenants"], store.export_all())
    loaded = reload(tenants_file)
    assert equal_data(loaded.export_all(), store.export_all())
    ledgerhold.save_tenants(loaded)
    assert tenants_file.read_bytes() == written


def holding_itself(depth: int) -> dict:
    """A document that holds itself under `depth` nested mappings."""
    doc = node = {"name": "loop"}
    for _ in range(depth):
        node["k"] = {}
        node = node["k"]
    node["doc"] = doc
    return doc


def test_a_document_that_holds_itself_reads_back_at_the_deepest(tenants_file, store, overlay):
    # The file's top copy of a document is a new mapping: the document met
    # inside itself is written there once more, a level down, its blocks as
    # aliases.
    with pytest.raises(settlebook.SettlebookError, match=TOO_DEEP):
        store.create("acme", "slack", holding_itself(DEEPEST))
    store.create("acme", "slack", holding_itself(DEEPEST - 1))
    ledgerhold.save_tenants(store)
    yaml.load(tenants_file.read_text(), Loader=yaml.CSafeLoader)
    loaded = reload(tenants_file).resolve("acme", "slack", "loop").raw
    for _ in range(DEEPEST - 1):
        loaded = loaded["k"]
    assert loaded["doc"]["name"] == "loop"


def test_a_document_met_inside_itself_first_writes_there_what_follows(tenants_file, store, overlay):
    # The document is met again inside its first entry, so its config block,
    # not yet written in the file's top copy, is written in full there, two
    # levels down, and is an alias in the top copy.
    def looping(depth):
        doc = {"name": "loop"}
        doc["first"] = {"doc": doc}
        doc["config"] = nested(depth)
        return doc

    with pytest.raises(settlebook.SettlebookError, match=TOO_DEEP):
        store.create("acme", "slack", looping(DEEPEST - 1))
    store.create("acme", "slack", looping(DEEPEST - 2))
    ledgerhold.save_tenants(store)
    loaded = yaml.load(tenants_file.read_text(), Loader=yaml.CSafeLoader)["tenants"]["acme"]["slack"][0]
    assert loaded["first"]["doc"]["config"] is loaded["config"]
    assert reload(tenants_file).resolve("acme", "slack", "loop").raw["config"] == nested(DEEPEST - 2)


def test_an_interrupt_during_the_load_is_not_swallowed(tenants_file, store, overlay):
    write(tenants_file, {"tenants": {"acme": {"slack": [{"name": "first"}, {"name": "second"}]}}})

    class Factory:
        calls = 0

        def invalidate_configs(self, tenant_id, connector_id, names):
            Factory.calls += 1
            if Factory.calls == 1:
                raise KeyboardInterrupt

    store.attach_factory(Factory())
    with pytest.raises(KeyboardInterrupt):
        ledgerhold.load_tenants(store)
    assert Factory.calls == 1  # no update, and no further document
    assert [r.name for r in store._scope("acme", "slack").values()] == ["first"]
    assert not ledgerhold._lock._is_owned()
