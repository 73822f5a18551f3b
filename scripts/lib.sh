# Shared set-up of the scripts: the Python 3.12 virtual environment and the
# in-place build of the extension modules. Sourced, not run.
set -euo pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$ROOT/.venv"
PY_VERSION=3.12.1

find_python() {
  local candidates=()
  [ -n "${TV_PYTHON:-}" ] && candidates+=("$TV_PYTHON")
  if command -v pyenv >/dev/null 2>&1; then
    candidates+=("$(pyenv root)/versions/$PY_VERSION/bin/python3.12")
  fi
  candidates+=("$HOME/.pyenv/versions/$PY_VERSION/bin/python3.12" python3.12)
  local c why=""
  for c in "${candidates[@]}"; do
    if command -v "$c" >/dev/null 2>&1 && "$c" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
      [ -n "$why" ] && echo "$why; using $c instead" >&2
      echo "$c"
      return 0
    fi
    # Say why the interpreter asked for was passed over, once another is taken.
    if [ -n "${TV_PYTHON:-}" ] && [ "$c" = "$TV_PYTHON" ] && [ -z "$why" ]; then
      if ! command -v "$c" >/dev/null 2>&1; then
        why="TV_PYTHON=$c was not found"
      else
        why="TV_PYTHON=$c is $("$c" -c 'import platform; print(platform.python_implementation(), platform.python_version())' 2>/dev/null || echo "no Python it could run"), not Python 3.12"
      fi
    fi
  done
  echo "${why:+$why; }Python 3.12 not found (set TV_PYTHON)" >&2
  return 1
}

ensure_venv() {
  local stamp="$VENV/.tv-requirements"
  if [ ! -x "$VENV/bin/python" ]; then
    "$(find_python)" -m venv "$VENV"
    "$VENV/bin/python" -m pip install -q --upgrade pip 2> >(grep -v '^WARNING: Location' >&2)
  fi
  # Every requirement of pyproject.toml (runtime, extras and build tools), at
  # the exact versions of constraints.txt.
  local wanted
  wanted=$("$VENV/bin/python" - "$ROOT/pyproject.toml" <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
reqs = list(project["build-system"]["requires"]) + list(project["project"]["dependencies"])
for group in project["project"].get("optional-dependencies", {}).values():
    reqs.extend(group)
print("\n".join(sorted(set(reqs))))
PY
)
  wanted="$wanted
constraints.txt $(sha256sum < "$ROOT/constraints.txt")"
  if [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
    local reqs
    mapfile -t reqs < <(printf '%s\n' "$wanted" | grep -v constraints.txt)
    "$VENV/bin/python" -m pip install -q -c "$ROOT/constraints.txt" "${reqs[@]}" \
      2> >(grep -v '^WARNING: Location' >&2)
    printf '%s' "$wanted" > "$stamp"
  fi
  # The environment's interpreter imports the package from src/, where the
  # in-place build puts the modules, without any sys.path set-up of its own.
  # Paths of a .pth file follow site-packages and PYTHONPATH, so an installed
  # copy or a staged build named in PYTHONPATH still wins.
  local site
  site=$("$VENV/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
  if [ "$(cat "$site/tolvane_runtime_src.pth" 2>/dev/null)" != "$ROOT/src" ]; then
    printf '%s\n' "$ROOT/src" > "$site/tolvane_runtime_src.pth"
  fi
}

# build <dir> [cmake -D options...]: configure once, then build incrementally.
build() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    "$VENV/bin/cmake" -S "$ROOT" -B "$dir" -G Ninja \
      -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
      -DPython_EXECUTABLE="$VENV/bin/python" "$@" >/dev/null
  fi
  "$VENV/bin/cmake" --build "$dir" -- --quiet -j"$(nproc)"
}

build_inplace() {
  build "$ROOT/build/dev"
}
