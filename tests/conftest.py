"""Test-suite set-up shared by every subsystem's tests."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest

from tvpaths import PACKAGE_ROOT, TEST_MODULES

sys.path.insert(0, str(TEST_MODULES))
sys.path.insert(0, str(PACKAGE_ROOT))

# Cloud SDKs must never probe an instance-metadata address from a test.
os.environ["AWS_EC2_METADATA_DISABLED"] = "true"

# Variables that change what the library does; a test sets the ones it needs.
_HOST_VARIABLES = (
    "EPIC_FHIR_BASE_URL",
    "EPIC_TOKEN_URL",
    "CERNER_FHIR_BASE_URL",
    "CERNER_TOKEN_URL",
    "SALESFORCE_TOKEN_URL",
    "SALESFORCE_INSTANCE_URL",
)


def pytest_sessionstart(session: pytest.Session) -> None:
    import tolvane_runtime

    where = Path(tolvane_runtime.__file__).resolve().parent
    assert where == (PACKAGE_ROOT / "tolvane_runtime").resolve(), where


@pytest.fixture(autouse=True)
def _clean_environment(monkeypatch: pytest.MonkeyPatch) -> None:
    for name in list(os.environ):
        upper = name.upper()
        if upper.startswith(("TV_", "TOOLHIVE_")) or upper in _HOST_VARIABLES:
            monkeypatch.delenv(name)


@pytest.fixture
def overlay():
    """The host's real secrets overlay, emptied for the test and restored after it."""
    from tolvane_runtime.secrets import OverlaySecretProvider

    o = OverlaySecretProvider.instance()
    before = o.export()
    o.replace_all({})
    yield o
    o.replace_all(before)
