"""The stubs match the built modules, and typed host code checks cleanly against them."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from tvpaths import PACKAGE_ROOT, REPO_ROOT

from test_public_api import _extension_modules

# Static checks do not depend on how the modules were built: the sanitizer
# run leaves them to the ordinary one.
pytestmark = pytest.mark.skipif(
    "TV_PACKAGE_ROOT" in os.environ, reason="checked on the ordinary build"
)

BIN = Path(sys.executable).parent


def _run(*argv: str) -> subprocess.CompletedProcess[str]:
    # The examples import the demo's local services as the demo itself does.
    mypy_path = os.pathsep.join((str(PACKAGE_ROOT), str(REPO_ROOT / "demo")))
    env = dict(os.environ, MYPYPATH=mypy_path, PYTHONPATH=str(PACKAGE_ROOT))
    return subprocess.run(
        argv, cwd=REPO_ROOT, env=env, capture_output=True, text=True, timeout=240, check=False
    )


def test_stubs_and_markers_ship_with_the_package() -> None:
    package = PACKAGE_ROOT / "tolvane_runtime"
    assert (package / "py.typed").is_file()
    for module in _extension_modules():
        stub = PACKAGE_ROOT.joinpath(*module.split(".")).with_suffix(".pyi")
        assert stub.is_file(), module


def test_stubtest_finds_no_drift() -> None:
    result = _run(sys.executable, "-m", "mypy.stubtest", *_extension_modules())
    assert result.returncode == 0, result.stdout + result.stderr


def test_mypy_strict_accepts_the_demo_examples_and_typed_usage() -> None:
    result = _run(sys.executable, "-m", "mypy", "--strict", "demo", "examples", "tests/typing")
    assert result.returncode == 0, result.stdout + result.stderr


def test_basedpyright_accepts_the_demo_examples_and_typed_usage() -> None:
    result = _run(str(BIN / "basedpyright"))
    assert result.returncode == 0, result.stdout + result.stderr
