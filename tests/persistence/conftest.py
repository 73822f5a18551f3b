from __future__ import annotations

import copy
import logging

import pytest

from tolvane_runtime import ledgerhold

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
