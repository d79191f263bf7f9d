"""Install stamp of .venv: which build of this checkout is installed there.

The stamp holds a content hash of every file that goes into the build, the
interpreter and the extras installed. ``_env.sh`` skips ``pip install`` while
the stamp matches, so a command that only prints its help or rejects an
option does not wait for a rebuild.

    _stamp.py check VENV BASE_PYTHON REQUEST
        prints "fresh", "recreate" (the venv belongs to another interpreter)
        or "install TARGET" (TARGET also keeps the extras installed before);
        when installing, the new stamp waits in VENV/velmora-stamp.pending
    _stamp.py commit VENV
        after a successful install: the pending stamp becomes the stamp

Run it with the venv's own interpreter.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tomllib

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# What `pip install .` builds from; README.md and the tests are not part of it.
BUILD_INPUTS = ("CMakeLists.txt", "pyproject.toml", "common", "strategy", "installer",
                "lab", "src")
STAMP, PENDING = "velmora-stamp.json", "velmora-stamp.pending"
_SKIP_DIRS = {".git", "build", ".venv", "__pycache__"}


def build_files(root=ROOT):
    """Relative paths of the build inputs: tracked and untracked-but-not-ignored."""
    try:
        out = subprocess.run(
            ["git", "ls-files", "-z", "--cached", "--others", "--exclude-standard", "--",
             *BUILD_INPUTS, "*.pyi"],
            cwd=root, capture_output=True, check=True).stdout
        return sorted(set(os.fsdecode(p) for p in out.split(b"\0") if p))
    except (OSError, subprocess.CalledProcessError):
        pass  # no git, or not a work tree (an unpacked archive): walk the folders
    found = set()
    for top, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d not in _SKIP_DIRS]
        rel_top = os.path.relpath(top, root)
        for name in files:
            rel = os.path.normpath(os.path.join(rel_top, name)).replace(os.sep, "/")
            if rel.split("/")[0] in BUILD_INPUTS or name.endswith(".pyi"):
                found.add(rel)
    return sorted(found)


def sources_digest(root=ROOT):
    h = hashlib.sha256()
    for rel in build_files(root):
        h.update(rel.encode() + b"\0")
        try:
            with open(os.path.join(root, rel), "rb") as fh:
                h.update(hashlib.sha256(fh.read()).digest())
        except FileNotFoundError:
            h.update(b"deleted")  # tracked but removed from the work tree
    return h.hexdigest()


def parse_request(request):
    """The extras of a pip target "." or ".[a,b]"; None for any other target."""
    m = re.fullmatch(r"\.(?:\[([A-Za-z0-9_.,\s-]*)\])?", request.strip())
    if m is None:
        return None
    return sorted({_norm(e) for e in (m.group(1) or "").split(",") if e.strip()})


def _norm(name):
    return re.sub(r"[-_.]+", "-", name.strip()).lower()


def extras_closure(extras, root=ROOT):
    """The extras, with those they pull in through the project's own name."""
    with open(os.path.join(root, "pyproject.toml"), "rb") as fh:
        project = tomllib.load(fh).get("project", {})
    name = _norm(project.get("name", ""))
    table = {_norm(k): v for k, v in project.get("optional-dependencies", {}).items()}
    todo, seen = list(extras), set()
    while todo:
        extra = todo.pop()
        if extra in seen:
            continue
        seen.add(extra)
        for req in table.get(extra, ()):
            m = re.match(r"\s*([A-Za-z0-9_.-]+)\s*\[([^\]]*)\]", req)
            if m and _norm(m.group(1)) == name:
                todo.extend(_norm(e) for e in m.group(2).split(",") if e.strip())
    return seen


def current(extras, root=ROOT):
    return {"python": sys.version, "base": os.path.realpath(sys._base_executable),
            "sources": sources_digest(root), "extras": sorted(extras)}


def _read(path):
    try:
        with open(path) as fh:
            value = json.load(fh)
        return value if isinstance(value, dict) else None
    except (OSError, ValueError):
        return None


def check(venv, base, request, root=ROOT):
    """"fresh", "recreate" or "install TARGET"; see the module's doc."""
    if os.path.realpath(sys._base_executable) != os.path.realpath(base):
        return "recreate"
    stamp_path, pending_path = os.path.join(venv, STAMP), os.path.join(venv, PENDING)
    wanted = parse_request(request)
    old = _read(stamp_path)
    if wanted is None:  # a target we cannot reason about: always install, never stamp
        for p in (stamp_path, pending_path):
            if os.path.exists(p):
                os.unlink(p)
        return "install " + request
    now = current(wanted, root)
    same_build = old is not None and all(old.get(k) == now[k] for k in ("python", "base", "sources"))
    installed = old.get("extras", []) if old is not None else []
    if same_build and extras_closure(wanted, root) <= extras_closure(installed, root):
        return "fresh"
    # Keep what an earlier install added, so switching commands does not rebuild twice.
    extras = sorted(set(wanted) | (set(installed) if old is not None and old.get("base") == now["base"]
                                   else set()))
    now["extras"] = extras
    if os.path.exists(stamp_path):
        os.unlink(stamp_path)  # from here on the installed build is unknown
    with open(pending_path, "w") as fh:
        json.dump(now, fh)
    return "install " + ("." if not extras else ".[" + ",".join(extras) + "]")


def commit(venv):
    pending = os.path.join(venv, PENDING)
    if os.path.exists(pending):
        os.replace(pending, os.path.join(venv, STAMP))


if __name__ == "__main__":
    if sys.argv[1:2] == ["check"] and len(sys.argv) == 5:
        print(check(*sys.argv[2:]))
    elif sys.argv[1:2] == ["commit"] and len(sys.argv) == 3:
        commit(sys.argv[2])
    else:
        sys.exit(__doc__)
