"""Every built extension module exports its init entry and nothing else."""

from __future__ import annotations

import shutil
import subprocess
from pathlib import Path

import pytest

from tvpaths import PACKAGE_ROOT

MODULES = sorted((PACKAGE_ROOT / "tolvane_runtime").rglob("*.so"))


def test_modules_were_built():
    assert MODULES, f"no extension modules under {PACKAGE_ROOT}"


@pytest.mark.parametrize("path", MODULES, ids=lambda p: str(p.relative_to(PACKAGE_ROOT)))
def test_only_init_entry_is_exported(path: Path):
    nm = shutil.which("nm")
    assert nm, "binutils' nm is required to inspect the modules"
    out = subprocess.run(
        [nm, "-D", "--defined-only", str(path)], check=True, capture_output=True, text=True
    ).stdout
    exported = {line.split()[-1] for line in out.splitlines() if line.split()[1:2] != ["A"]}
    name = path.name.split(".")[0]
    assert exported == {f"PyInit_{name}"}
