"""Every public callable of every extension module, as a host developer sees it.

Each module has a file in ``surface/`` named after its dotted path. A line
gives one public callable and its parameters as inspect renders them without
annotations (a default that is a function shows as its name); a class line
gives its constructor; a line with no parentheses names a public class or
object whose signature inspect cannot read (exceptions), which still needs a
docstring. Lines starting with '#' are comments.
"""

from __future__ import annotations

import importlib
import inspect
import types
from pathlib import Path

import pytest

from tvpaths import PACKAGE_ROOT

SURFACE = Path(__file__).parent / "surface"


def _extension_modules() -> list[str]:
    root = PACKAGE_ROOT / "tolvane_runtime"
    found = []
    for so in root.rglob("*.so"):
        rel = so.relative_to(PACKAGE_ROOT).with_suffix("").with_suffix("")
        found.append(".".join(rel.parts))
    return sorted(found)


def _render(sig: inspect.Signature) -> str:
    empty = inspect.Parameter.empty
    params = []
    for p in sig.parameters.values():
        default = p.default
        if default is not empty and callable(default) and hasattr(default, "__name__"):
            default = _Name(default.__name__)
        params.append(p.replace(annotation=empty, default=default))
    return str(sig.replace(parameters=params, return_annotation=empty))


class _Name:
    def __init__(self, name: str) -> None:
        self.name = name

    def __repr__(self) -> str:
        return self.name


def _public(module: types.ModuleType) -> dict[str, object]:
    names = getattr(module, "__all__", None) or [n for n in vars(module) if not n.startswith("_")]
    out = {}
    for name in names:
        obj = getattr(module, name)
        if isinstance(obj, types.ModuleType):
            continue
        # Names bound from elsewhere (re-exports, imported helpers) are
        # walked where they are defined.
        if getattr(obj, "__module__", module.__name__) != module.__name__:
            continue
        if callable(obj):
            out[name] = obj
    return out


def _walk(module: types.ModuleType) -> dict[str, tuple[object, str | None]]:
    """name -> (object, rendered signature or None when inspect reads none)."""
    seen: dict[str, tuple[object, str | None]] = {}

    def signature(obj: object) -> str | None:
        try:
            return _render(inspect.signature(obj))  # type: ignore[arg-type]
        except ValueError:
            return None

    for name, obj in _public(module).items():
        seen[name] = (obj, signature(obj))
        if isinstance(obj, type):
            for attr, member in vars(obj).items():
                if attr.startswith("_"):
                    continue
                if isinstance(member, (staticmethod, classmethod)):
                    member = member.__func__
                if isinstance(member, property):
                    seen[f"{name}.{attr}"] = (member, None)
                elif callable(member):
                    seen[f"{name}.{attr}"] = (member, signature(member))
    return seen


def _expected(module_name: str) -> dict[str, str | None]:
    path = SURFACE / f"{module_name}.txt"
    out: dict[str, str | None] = {}
    for raw in path.read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if not line or line.startswith("#"):
            continue
        if "(" in line:
            name, _, rest = line.partition("(")
            out[name] = "(" + rest
        else:
            out[line] = None
    return out


def test_every_extension_module_has_a_surface_file() -> None:
    modules = _extension_modules()
    assert modules, "no extension module was built"
    missing = [m for m in modules if not (SURFACE / f"{m}.txt").exists()]
    assert missing == []


@pytest.mark.parametrize("module_name", _extension_modules())
def test_public_callables_match_their_declared_signatures(module_name: str) -> None:
    module = importlib.import_module(module_name)
    assert module.__doc__, module_name
    walked = _walk(module)
    expected = _expected(module_name)
    assert sorted(walked) == sorted(expected)
    for name, (obj, rendered) in walked.items():
        doc = inspect.getdoc(obj)
        assert doc and doc.strip(), f"{module_name}.{name} has no docstring"
        assert rendered == expected[name], f"{module_name}.{name}"
