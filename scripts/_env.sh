# Shared set-up of the README's commands: find Python 3.12, make .venv, install
# the package (not editable, so tests run against what a host would import).
# The install is skipped while .venv's stamp (scripts/_stamp.py) matches the
# checkout, the interpreter and the extras asked for in VELMORA_EXTRAS.
# CI's other builds set VELMORA_VENV (another venv) and VELMORA_PIP_ARGS
# (e.g. -C build-dir=... -C cmake.define.X=ON); with build options the stamp
# cannot vouch for the build, so those always install.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

# find_python: $PYTHON, else python3.12 on PATH if it runs, else pyenv's 3.12.
source "$ROOT/scripts/_python.sh"

PY="$(find_python)"
# The real interpreter behind $PY (a pyenv shim is a script), and its version.
if ! PY_REAL="$("$PY" -c 'import os, sys; assert sys.version_info[:2] == (3, 12); print(os.path.realpath(sys.executable))' 2>/dev/null)"; then
  echo "error: $PY is not Python 3.12" >&2
  exit 1
fi
VENV="${VELMORA_VENV:-.venv}"
VPY="$ROOT/$VENV/bin/python"
REQUEST="${VELMORA_EXTRAS:-.}"
# Whenever an install is due, it installs what play, lab and test all need
# (the test extra takes in the lab's), so that switching between them never
# installs a second time.
EVERY_COMMAND=".[test]"
READY="$VENV/velmora-venv-ready"   # written once the venv and its pip are complete

# pip's own messages wait in a log, so that Ctrl-C leaves just one line.
quiet_pip() {
  if ! "$VPY" -m pip "$@" --quiet 2>"$ROOT/$VENV/velmora-pip.log"; then
    cat "$ROOT/$VENV/velmora-pip.log" >&2
    echo "error: pip $* failed in $VENV" >&2
    exit 1
  fi
  cat "$ROOT/$VENV/velmora-pip.log" >&2
}

state=recreate
if [ -f "$READY" ] && [ -x "$VPY" ]; then
  state="$("$VPY" scripts/_stamp.py check "$VENV" "$PY_REAL" "$REQUEST" 2>/dev/null)" || state=recreate
fi
if [ -n "${VELMORA_PIP_ARGS:-}" ] && [ "$state" = fresh ]; then state="install $REQUEST"; fi
if [ "$state" != fresh ]; then
  trap 'echo "interrupted while setting up $VENV; the next run installs again" >&2; exit 130' INT
  if [ "$state" = recreate ]; then
    echo "setting up $VENV with $PY_REAL ..." >&2
    rm -rf "$VENV"
    "$PY_REAL" -m venv "$VENV"
    quiet_pip install --upgrade pip
    touch "$READY"
    state="$("$VPY" scripts/_stamp.py check "$VENV" "$PY_REAL" "$REQUEST")"
    case "$state" in
      install\ *) ;;
      *) echo "error: the new $VENV does not report $PY_REAL as its interpreter" >&2; exit 1 ;;
    esac
  fi
  if [ -z "${VELMORA_PIP_ARGS:-}" ]; then
    state="$("$VPY" scripts/_stamp.py check "$VENV" "$PY_REAL" "$EVERY_COMMAND")"
  fi
  target="${state#install }"
  echo "installing velmora ($target) into $VENV from this checkout ..." >&2
  # shellcheck disable=SC2086  # VELMORA_PIP_ARGS is a list of words
  quiet_pip install ${VELMORA_PIP_ARGS:-} "$target"
  if [ -z "${VELMORA_PIP_ARGS:-}" ]; then "$VPY" scripts/_stamp.py commit "$VENV"; fi
  trap - INT
fi
