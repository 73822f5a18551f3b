"""Where the suite finds the package and the test-only extension modules."""

from __future__ import annotations

import os
from pathlib import Path

REPO_ROOT = Path(__file__).resolve().parents[1]
# The in-place build by default; the sanitizer run points both elsewhere.
PACKAGE_ROOT = Path(os.environ.get("TV_PACKAGE_ROOT", REPO_ROOT / "src"))
TEST_MODULES = Path(os.environ.get("TV_TEST_MODULES", REPO_ROOT / "tests" / "_native"))
