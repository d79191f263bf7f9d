# find_python, shared by the README's commands (_env.sh) and
# scripts/windows-check: prints the Python 3.12 to use ($PYTHON, else
# python3.12 on PATH if it runs, else pyenv's 3.12), or fails with a message.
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
