"""The demo runs end to end, and no credential it handles reaches its output."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from tvpaths import REPO_ROOT

pytestmark = pytest.mark.skipif(
    "TV_PACKAGE_ROOT" in os.environ, reason="the demo runs the in-place build"
)


def test_demo_runs_and_keeps_credentials_out_of_its_output() -> None:
    env = {k: v for k, v in os.environ.items() if not k.upper().startswith(("TV_", "TOOLHIVE_"))}
    result = subprocess.run(
        [sys.executable, str(REPO_ROOT / "demo" / "demo.py")],
        env=env, capture_output=True, text=True, timeout=120, check=False,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    out = result.stdout + result.stderr
    for section in ("one connector action, end to end", "connector.retries = 1",
                    "with the token: 200"):
        assert section in out
    # The client secret of the demo tenant, as demo.py defines it.
    assert "s3cr3t-of-acme-do-not-log" not in out
    assert "***REDACTED***" in out
