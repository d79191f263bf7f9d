"""An import library for python312.dll that lists the C API one module uses.

Called at a module's link step in the Windows cross build (cross-python.cmake):
reads the undefined symbols of the module's objects (nm -u), keeps those of
the interpreter (Py... and _Py..., mostly as __imp_Name: functions and data
that CPython's headers declare with PyAPI_FUNC or PyAPI_DATA), writes
python312.def (data marked DATA) and makes libpython312.a from it with
dlltool, GNU's or LLVM's (the short options both read). A symbol the objects
need that looks like the C API but is declared nowhere in the headers is an
error: python312.dll would not export it.

    python_implib.py --nm NM --dlltool DLLTOOL [ARG...] --headers INCLUDE --out DIR OBJECT...

DLLTOOL may come with leading arguments of its own, as in "zig dlltool".
"""
import argparse
import pathlib
import re
import subprocess
import sys

# The declared name: the last identifier before the parameter list, after
# the return type in PyAPI_FUNC(...) and any attribute macros.
FUNC = re.compile(r"PyAPI_FUNC\s*\((?:[^()]|\([^()]*\))*\)[^;(]*?(\w+)\s*\(")
DATA = re.compile(r"PyAPI_DATA\s*\((?:[^()]|\([^()]*\))*\)\s*(\w+)")
# Every name python312.dll exports for extensions starts so (a few headers
# declare others, such as the pthread stubs of platforms without threads).
API_NAME = re.compile(r"_?Py")


def declared(headers):
    funcs, data = set(), set()
    for h in sorted(pathlib.Path(headers).rglob("*.h")):
        text = h.read_text(encoding="utf-8", errors="replace")
        funcs.update(FUNC.findall(text))
        data.update(DATA.findall(text))
    return funcs, data


def undefined(nm, objects):
    out = subprocess.run([nm, "-u", *objects], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            names.add(parts[1])
    return names


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--nm", required=True)
    ap.add_argument("--dlltool", required=True, nargs="+")
    ap.add_argument("--headers", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("objects", nargs="+")
    a = ap.parse_args()
    funcs, data = declared(a.headers)
    needed, unknown = set(), set()
    for sym in undefined(a.nm, a.objects):
        name = sym[len("__imp_"):] if sym.startswith("__imp_") else sym
        if not API_NAME.match(name):
            continue  # the C and C++ runtime's, Windows' own
        if name in funcs or name in data:
            needed.add(name)
        else:
            unknown.add(name)
    if unknown:
        sys.exit("python_implib: not declared by CPython's headers (python312.dll may lack "
                 "them): " + ", ".join(sorted(unknown)))
    if not needed:
        sys.exit("python_implib: the objects use no C API at all: " + " ".join(a.objects))
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    lines = ["LIBRARY python312.dll", "EXPORTS"]
    lines += [f"    {n} DATA" if n in data else f"    {n}" for n in sorted(needed)]
    (out / "python312.def").write_text("\n".join(lines) + "\n")
    subprocess.run([*a.dlltool, "-m", "i386:x86-64", "-d", str(out / "python312.def"),
                    "-D", "python312.dll", "-l", str(out / "libpython312.a")], check=True)


if __name__ == "__main__":
    main()
