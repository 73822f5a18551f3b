"""A wheel and an sdist built one after the other from a clean checkout.

The wheel holds the package and nothing of the test suite; the sdist holds
the tracked sources and no build output; neither build leaves anything in the
checkout but the ignored build and output directories.
"""

from __future__ import annotations

import io
import json
import os
import subprocess
import sys
import tarfile
import tomllib
import zipfile
from pathlib import Path, PurePosixPath
from types import SimpleNamespace

import pytest

from tvpaths import REPO_ROOT

from test_public_api import _extension_modules

pytestmark = [
    # One build of each is enough, and the sanitizer run stages its own.
    pytest.mark.skipif("TV_PACKAGE_ROOT" in os.environ, reason="checked on the ordinary build"),
    pytest.mark.skipif(not (REPO_ROOT / ".git").exists(), reason="needs a git checkout"),
    # Compiling every module again takes minutes on a small machine.
    pytest.mark.timeout(1200),
]

BIN = Path(sys.executable).parent
# What an in-place build and a venv leave in a working tree: ignored by git,
# and never part of a source archive.
LEFTOVERS = (
    "src/tolvane_runtime/settlebook.cpython-312-x86_64-linux-gnu.so",
    "tests/_native/async_probe.cpython-312-x86_64-linux-gnu.so",
    ".venv/pyvenv.cfg",
    "tolvane_runtime-0.1.0-cp312-cp312-linux_x86_64.whl",
)


def _run(argv: list[str], cwd: Path) -> str:
    # The venv's build tools, without build isolation: no network needed.
    env = dict(os.environ, PATH=f"{BIN}{os.pathsep}{os.environ.get('PATH', '')}")
    result = subprocess.run(
        argv, cwd=cwd, env=env, capture_output=True, text=True, timeout=1000, check=False
    )
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def _git(checkout: Path, *args: str) -> str:
    identity = ["-c", "user.name=tests", "-c", "user.email=tests@localhost"]
    return _run(["git", *identity, *args], checkout)


def _status(checkout: Path) -> list[str]:
    return sorted(_git(checkout, "status", "--porcelain", "--ignored").splitlines())


@pytest.fixture(scope="module")
def built(tmp_path_factory: pytest.TempPathFactory) -> SimpleNamespace:
    # The tracked files as they stand, uncommitted edits included, in a
    # repository of their own.
    snapshot = _git(REPO_ROOT, "stash", "create").strip() or "HEAD"
    checkout = tmp_path_factory.mktemp("checkout")
    archive = subprocess.run(
        ["git", "archive", snapshot], cwd=REPO_ROOT, capture_output=True, timeout=120, check=True
    ).stdout
    with tarfile.open(fileobj=io.BytesIO(archive)) as tar:
        tar.extractall(checkout, filter="data")
    _git(checkout, "init", "-q")
    _git(checkout, "add", "-A")
    _git(checkout, "commit", "-q", "-m", "snapshot")

    dist = checkout / "dist"
    _run([sys.executable, "-m", "pip", "wheel", "-q", "--no-deps", "--no-build-isolation",
          "--no-index", "-w", str(dist), "."], checkout)
    after_wheel = _status(checkout)

    for rel in LEFTOVERS:
        (checkout / rel).parent.mkdir(parents=True, exist_ok=True)
        (checkout / rel).write_bytes(b"left over")
    _run([sys.executable, "-c",
          "import sys; from scikit_build_core.build import build_sdist; build_sdist(sys.argv[1])",
          str(dist)], checkout)

    (wheel,) = dist.glob("*.whl")
    (sdist,) = dist.glob("*.tar.gz")
    return SimpleNamespace(
        checkout=checkout, wheel=wheel, sdist=sdist, after_wheel=after_wheel,
        after_sdist=_git(checkout, "status", "--porcelain").splitlines(),
        tracked=sorted(_git(checkout, "ls-files").splitlines()),
    )


def test_builds_leave_only_their_ignored_directories(built: SimpleNamespace) -> None:
    # Nothing written into the tree: no test module, no module beside the
    # package's sources.
    assert built.after_wheel == ["!! build/", "!! dist/"]
    assert built.after_sdist == []


def test_wheel_holds_the_package_and_nothing_of_the_tests(built: SimpleNamespace) -> None:
    with zipfile.ZipFile(built.wheel) as whl:
        names = [n for n in whl.namelist() if ".dist-info/" not in n]
    package_files = [
        str(PurePosixPath(n).relative_to("src")) for n in built.tracked
        if n.startswith("src/tolvane_runtime/") and n.endswith((".py", ".pyi", "py.typed"))
    ]
    modules = {m: m.replace(".", "/") + ".cpython-312-" for m in _extension_modules()}
    extensions = {m: [n for n in names if n.startswith(prefix) and n.endswith(".so")]
                  for m, prefix in modules.items()}
    assert all(len(found) == 1 for found in extensions.values()), extensions
    assert sorted(names) == sorted(package_files + [f for (f,) in extensions.values()])


def test_sdist_holds_the_tracked_sources_and_no_build_output(built: SimpleNamespace) -> None:
    with tarfile.open(built.sdist) as tar:
        members = [PurePosixPath(m.name) for m in tar.getmembers() if m.isfile()]
    top = {m.parts[0] for m in members}
    assert top == {built.sdist.name.removesuffix(".tar.gz")}
    files = sorted(str(PurePosixPath(*m.parts[1:])) for m in members)
    # The build output of the wheel, the leftovers and dist/ itself stay out.
    assert files == sorted([*built.tracked, "PKG-INFO"])


def test_installed_wheel_reports_its_version_and_describes_itself(
    built: SimpleNamespace, tmp_path: Path
) -> None:
    site = tmp_path / "site"
    _run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-index",
          "--target", str(site), str(built.wheel)], tmp_path)
    probe = (
        "import json, importlib.metadata as md, tolvane_runtime, tolvane_runtime.settlebook\n"
        "meta = md.metadata('tolvane-runtime')\n"
        "print(json.dumps([tolvane_runtime.__file__, tolvane_runtime.__version__,\n"
        "                  md.version('tolvane-runtime'), meta['Description-Content-Type'],\n"
        "                  meta.get_payload()]))\n"
    )
    env = dict(os.environ, PYTHONPATH=str(site))
    out = subprocess.run([sys.executable, "-c", probe], cwd=tmp_path, env=env,
                         capture_output=True, text=True, timeout=120, check=True).stdout
    where, version, meta_version, content_type, description = json.loads(out)

    with open(built.checkout / "pyproject.toml", "rb") as f:
        declared = tomllib.load(f)["project"]["version"]
    assert Path(where).is_relative_to(site)
    assert version == meta_version == declared
    assert content_type == "text/markdown"
    assert description == (built.checkout / "README.md").read_text(encoding="utf-8")
