"""The environment that the scripts set up imports the package as the README's
blocks do: with no sys.path set-up of the caller's own."""

from __future__ import annotations

import os
import subprocess
from pathlib import Path

import pytest

from tvpaths import REPO_ROOT

pytestmark = pytest.mark.skipif(
    "TV_PACKAGE_ROOT" in os.environ, reason="the project's interpreter imports the in-place build"
)

PROBE = (
    "import tolvane_runtime, tolvane_runtime.settlebook, tolvane_runtime.auth.oauth2\n"
    "print(tolvane_runtime.__file__)\n"
    "print(tolvane_runtime.settlebook.__file__)\n"
    "print(tolvane_runtime.auth.oauth2.__file__)\n"
)


def test_project_interpreter_imports_the_in_place_build(tmp_path: Path) -> None:
    python = REPO_ROOT / ".venv" / "bin" / "python"
    assert python.is_file(), "scripts/test and scripts/demo create .venv"
    # A user's own script: started elsewhere, with nothing added to its path.
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    result = subprocess.run(
        [str(python), "-c", PROBE], cwd=tmp_path, env=env,
        capture_output=True, text=True, timeout=60, check=False,
    )
    assert result.returncode == 0, result.stderr
    package, extension, nested = (Path(line).resolve() for line in result.stdout.splitlines())
    src = (REPO_ROOT / "src" / "tolvane_runtime").resolve()
    assert package == src / "__init__.py"
    assert extension.parent == src and extension.suffix == ".so"
    assert nested.parent == src / "auth" and nested.suffix == ".so"


def find_python(tv_python: str) -> subprocess.CompletedProcess[str]:
    env = {**os.environ, "TV_PYTHON": tv_python}
    return subprocess.run(
        ["bash", "-c", 'source scripts/lib.sh && find_python'], cwd=REPO_ROOT, env=env,
        capture_output=True, text=True, timeout=60, check=False,
    )


@pytest.mark.parametrize(("tv_python", "why"), [
    ("{tmp}/python3.11", "TV_PYTHON={tmp}/python3.11 is CPython 3.11.7, not Python 3.12"),
    ("{tmp}/missing", "TV_PYTHON={tmp}/missing was not found"),
])
def test_an_interpreter_passed_over_is_named_with_why(tmp_path: Path, tv_python: str, why: str) -> None:
    fallback = find_python("")
    if fallback.returncode != 0:
        pytest.skip("no Python 3.12 besides TV_PYTHON")
    # An interpreter of another release, as far as the set-up asks it.
    other = tmp_path / "python3.11"
    other.write_text('#!/bin/sh\ncase "$2" in *platform*) echo "CPython 3.11.7"; exit 0;; esac\nexit 1\n')
    other.chmod(0o755)

    result = find_python(tv_python.format(tmp=tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout == fallback.stdout
    assert result.stderr == f"{why.format(tmp=tmp_path)}; using {fallback.stdout.strip()} instead\n"
