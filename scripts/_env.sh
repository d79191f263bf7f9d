# Shared set-up of the README's commands: find Python 3.12, make .venv, install
# the package (not editable, so tests run against what a host would import).
# CI's other builds set VELMORA_VENV (another venv) and VELMORA_PIP_ARGS
# (e.g. -C build-dir=... -C cmake.define.X=ON).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

find_python() {
  if [ -n "${PYTHON:-}" ]; then echo "$PYTHON"; return; fi
  if command -v python3.12 >/dev/null 2>&1 && python3.12 -c 'import sys' >/dev/null 2>&1; then
    echo python3.12; return
  fi
  if command -v pyenv >/dev/null 2>&1; then
    local root; root="$(pyenv root)"
    for p in "$root"/versions/3.12*/bin/python3.12; do
      if [ -x "$p" ]; then echo "$p"; return; fi
    done
  fi
  echo "error: Python 3.12 not found (set PYTHON, put python3.12 on PATH, or install it with pyenv)" >&2
  exit 1
}

PY="$(find_python)"
if ! "$PY" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  echo "error: $PY is not Python 3.12" >&2
  exit 1
fi
VENV="${VELMORA_VENV:-.venv}"
if [ ! -x "$VENV/bin/python" ] || ! "$VENV/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
  rm -rf "$VENV"
  "$PY" -m venv "$VENV"
fi
VPY="$ROOT/$VENV/bin/python"
"$VPY" -m pip install --quiet --upgrade pip
# shellcheck disable=SC2086  # VELMORA_PIP_ARGS is a list of words
"$VPY" -m pip install --quiet ${VELMORA_PIP_ARGS:-} "${VELMORA_EXTRAS:-.}"
