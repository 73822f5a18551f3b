from __future__ import annotations

import logging

import pytest

from tolvane_runtime import ledgerhold
from tolvane_runtime.secrets import OverlaySecretProvider

# Every secret value the persistence tests use carries this marker, so that a
# record that leaks one is easy to find.
SECRET_MARKER = "s3cr3t"


@pytest.fixture
def overlay():
    o = OverlaySecretProvider.instance()
    before = o.export()
    o.replace_all({})
    yield o
    o.replace_all(before)


@pytest.fixture(autouse=True)
def fresh_mirror(monkeypatch):
    monkeypatch.setattr(ledgerhold, "_nested_secrets_mirror", {})


@pytest.fixture(autouse=True)
def no_secret_in_records(caplog):
    caplog.set_level(logging.DEBUG)
    yield
    for record in caplog.records:
        text = record.getMessage() + repr(record.__dict__)
        assert SECRET_MARKER not in text, f"a secret reached a log record: {record.__dict__}"
