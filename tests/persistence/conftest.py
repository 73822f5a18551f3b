from __future__ import annotations

import copy
import logging

import pytest

from tolvane_runtime import ledgerhold
from tolvane_runtime.secrets import OverlaySecretProvider

_SHAPE_STATE = (
    "REQUIRED_SECRETS_BY_CONNECTOR",
    "SECRET_FORMAT_BY_CONNECTOR",
    "SHARED_ENV_BY_CONNECTOR",
    "_DECLARED_SECRET_SHAPES",
)

# Extra attributes that the module's records may carry.
_EXTRAS = ("connector_id", "secret_shape_policy", "path", "tenant_id", "tenants")


@pytest.fixture(autouse=True)
def _isolated_ledgerhold(monkeypatch: pytest.MonkeyPatch) -> None:
    """Every test starts from the built-in shapes and an empty mirror.

    The module reads these through its own namespace at call time, so
    replacing the attributes with copies keeps one test's declarations away
    from the next.
    """
    for name in _SHAPE_STATE:
        monkeypatch.setattr(ledgerhold, name, copy.deepcopy(getattr(ledgerhold, name)))
    monkeypatch.setattr(ledgerhold, "_nested_secrets_mirror", {})


@pytest.fixture
def ledgerhold_records(caplog: pytest.LogCaptureFixture):
    """The module's records so far, as (level, message, args, extras)."""
    caplog.set_level(logging.DEBUG, logger="runtime.ledgerhold")

    def records():
        return [
            (
                r.levelname,
                r.msg,
                r.args,
                {k: getattr(r, k) for k in _EXTRAS if hasattr(r, k)},
            )
            for r in caplog.records
            if r.name == "runtime.ledgerhold"
        ]

    return records


# Every secret value the persistence tests use carries this marker, so that a
# record that leaks one is easy to find.
SECRET_MARKER = "s3cr3t"


@pytest.fixture(autouse=True)
def _no_secret_in_records(caplog: pytest.LogCaptureFixture):
    caplog.set_level(logging.DEBUG)
    yield
    for record in caplog.records:
        text = record.getMessage() + repr(record.__dict__)
        assert SECRET_MARKER not in text, f"a secret reached a log record: {record.__dict__}"


@pytest.fixture
def spy_overlay(monkeypatch):
    """spy_overlay("set_many") records every call of that overlay operation.

    Each entry is (the entries passed, whether ledgerhold's lock was held);
    the real operation still runs.
    """

    def install(method: str) -> list:
        calls = []
        original = getattr(OverlaySecretProvider, method)

        def spy(self, entries):
            calls.append((dict(entries), ledgerhold._lock._is_owned()))
            return original(self, entries)

        monkeypatch.setattr(OverlaySecretProvider, method, spy)
        return calls

    return install
