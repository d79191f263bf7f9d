"""The installer's five functions on temporary files: anchored insertion
(messages on standard output, never an exception), block removal (raises),
and rewrites that replace the file whole or leave it as it was."""
import inspect
import os
import random
import shutil
import stat
import subprocess
import sys

import pytest

from installkit import installed_module_file, mod, write  # noqa: F401  (mod: a fixture)

ADD = "add_code_after_line"
TWO = "add_code_after_two_lines"
THREE = "add_code_after_three_lines"
HTML = "delete_blocks_from_html_file"
JS = "delete_blocks_from_js_file"


# Plain-Python forms of the functions: the oracle for the random tables.
def oracle_insert(copies, lines, code, target):
    out, found = [], False
    for i, line in enumerate(lines):
        out.append(line)
        if target in line and not found:
            if copies == 0 and line.endswith("\n"):
                out[-1] = line[:-1]
            after = lines[i + 1:i + 1 + copies]
            if after and len(after) < copies:
                return "IndexError"
            out.extend(after)
            out.append(code)
            found = True
    return "".join(out) if found else None


def oracle_delete(lines, markers, opening, closing):
    out, inside, depth = [], False, 0
    for line in lines:
        if any(m in line for m in markers):
            inside, depth = True, 0
        if inside:
            depth += line.count(opening) - line.count(closing)
            if depth <= 0:
                inside = False
            continue
        out.append(line)
    return "".join(out)


def native(text):
    """What a text-mode write of ``text`` leaves on disk here."""
    return text.replace("\n", os.linesep).encode()


NOT_FOUND = "Target line '{}' not found in file. Code not added.\n"
INDEX = "An error occurred: list index out of range\n"

# (function, file text, anchor, block, expected text or None for untouched, output)
INSERT_CASES = {
    "one-line: first of several matches": (ADD, "x\nA1\nA2\n", "A", "\nB\n", "x\nA1\nB\nA2\n", ""),
    "two-line: first of several matches": (TWO, "A1\nN\nA2\nM\n", "A", "B\n", "A1\nN\nB\nN\nA2\nM\n", ""),
    "three-line: first of several matches": (THREE, "A\nN1\nN2\nN3\nA\nZ\n", "A", "B\n",
                                             "A\nN1\nN2\nN3\nB\nN1\nN2\nN3\nA\nZ\n", ""),
    "trailing-space anchor present": (ADD, "<o>Orr</o> \nnext\n", "</o> ", "\nV\n", "<o>Orr</o> \nV\nnext\n", ""),
    "trailing-space anchor absent": (ADD, "<o>Orr</o>\nnext\n", "</o> ", "\nV\n", None, NOT_FOUND.format("</o> ")),
    "leading spaces are part of the anchor": (ADD, "   x\n    x\n", "    x", "!", "   x\n    x!", ""),
    "case-sensitive": (ADD, "Anchor\n", "anchor", "B", None, NOT_FOUND.format("anchor")),
    "empty anchor matches the first line": (ADD, "one\ntwo\n", "", "\nB\n", "one\nB\ntwo\n", ""),
    "empty anchor, two-line form": (TWO, "one\ntwo\n", "", "B\n", "one\ntwo\nB\ntwo\n", ""),
    "empty file, empty anchor": (ADD, "", "", "B", None, NOT_FOUND.format("")),
    "one-line: anchor last, no newline": (ADD, "x\nA", "A", "\nB\n", "x\nA\nB\n", ""),
    "two-line: anchor last, no newline": (TWO, "x\nA", "A", "\nB\n", "x\nA\nB\n", ""),
    "three-line: anchor last, no newline": (THREE, "x\nA", "A", "\nB\n", "x\nA\nB\n", ""),
    "three-line: anchor last with newline": (THREE, "x\nA\n", "A", "B\n", "x\nA\nB\n", ""),
    "two-line: anchor second-to-last": (TWO, "A\nN", "A", "\nB\n", "A\nN\nB\nN", ""),
    "three-line: one line after": (THREE, "A\nN1\n", "A", "B\n", None, INDEX),
    "three-line: two lines after": (THREE, "A\nN1\nN2\n", "A", "B\n", None, INDEX),
    "three-line: exactly three after": (THREE, "A\nN1\nN2\nN3", "A", "\nB\n",
                                        "A\nN1\nN2\nN3\nB\nN1\nN2\nN3", ""),
    "block without final newline joins the next line": (ADD, "A\nN\n", "A", "\nB", "A\nBN\n", ""),
    "block not starting with a newline joins the anchor": (ADD, "xAy\nN\n", "A", "B\n", "xAyB\nN\n", ""),
    "CR LF and CR input read as newlines": (TWO, "A\r\nN\rM\r\n", "A", "B\n", "A\nN\nB\nN\nM\n", ""),
    "anchor does not span lines": (ADD, "ab\ncd\n", "b\nc", "B", None, NOT_FOUND.format("b\nc")),
    "anchor not a string": (ADD, "A\n", 5, "B", None,
                            "An error occurred: 'in <string>' requires string as left operand, not int\n"),
    "anchor not a string, empty file": (ADD, "", 5, "B", None, NOT_FOUND.format(5)),
    "block not a string": (ADD, "A\n", "A", 7, None, "An error occurred: write() argument must be str, not int\n"),
}


@pytest.mark.parametrize("case", INSERT_CASES.values(), ids=INSERT_CASES.keys())
def test_insertion(mod, tmp_path, capsys, case):
    func, text, anchor, block, expected, output = case
    path = tmp_path / "page.txt"
    write(path, text)
    before = path.read_bytes(), os.stat(path).st_ino
    assert getattr(mod, func)(str(path), block, anchor) is None
    assert capsys.readouterr().out == output
    if expected is None:
        # Untouched: same bytes and the very same file.
        assert (path.read_bytes(), os.stat(path).st_ino) == before
    else:
        assert path.read_bytes() == native(expected)
    assert os.listdir(tmp_path) == ["page.txt"]


def test_missing_file_reports_and_creates_nothing(mod, tmp_path, capsys):
    path = tmp_path / "absent.html"
    for func in (ADD, TWO, THREE):
        getattr(mod, func)(str(path), "B", "A")
    expected = f"An error occurred: [Errno 2] No such file or directory: '{path}'\n"
    assert capsys.readouterr().out == expected * 3
    assert os.listdir(tmp_path) == []


def test_insertion_output_follows_sys_stdout(mod, tmp_path, capsys, monkeypatch):
    # Messages go through print, so whoever holds sys.stdout gets them.
    import io
    sink = io.StringIO()
    monkeypatch.setattr(sys, "stdout", sink)
    mod.add_code_after_line(str(tmp_path / "absent"), "B", "A")
    mod.add_code_after_line(str(tmp_path), "B", "A")
    monkeypatch.undo()
    lines = sink.getvalue().splitlines()
    assert lines[0].startswith("An error occurred: [Errno 2] No such file or directory")
    assert lines[1].startswith("An error occurred: [Errno 21] Is a directory")
    assert capsys.readouterr().out == ""


def test_repeated_insertion_goes_ahead_of_the_earlier_copy(mod, tmp_path):
    path = tmp_path / "f"
    write(path, "A\nN\n")
    mod.add_code_after_two_lines(str(path), "first\n", "A")
    mod.add_code_after_two_lines(str(path), "second\n", "A")
    assert path.read_bytes() == native("A\nN\nsecond\nN\nfirst\nN\n")


@pytest.mark.parametrize("func", [ADD, TWO, THREE])
def test_random_insertions_match_plain_python(mod, tmp_path, capsys, func):
    copies = {ADD: 0, TWO: 1, THREE: 3}[func]
    rng = random.Random(func)
    path = tmp_path / "f"
    for _ in range(300):
        lines = [rng.choice(["a", "ab", "b", " a", "a ", "", "c"]) + "\n" for _ in range(rng.randrange(6))]
        if lines and rng.random() < 0.5:
            lines[-1] = lines[-1].rstrip("\n")
        text = "".join(lines)
        lines = text.splitlines(keepends=True)  # as the file reads back
        anchor = rng.choice(["a", "b", "a ", " a", "", "ab", "z"])
        block = rng.choice(["\nX\n", "X", "X\n", "\n"])
        write(path, text)
        mod_result = getattr(mod, func)(str(path), block, anchor)
        out = capsys.readouterr().out
        want = oracle_insert(copies, lines, block, anchor)
        assert mod_result is None
        if want == "IndexError":
            assert (out, path.read_bytes()) == (INDEX, native(text)), (lines, anchor)
        elif want is None:
            assert (out, path.read_bytes()) == (NOT_FOUND.format(anchor), native(text)), (lines, anchor)
        else:
            assert (out, path.read_bytes()) == ("", native(want)), (lines, anchor, block)


# (function, file text, markers, expected text)
DELETE_CASES = {
    "balanced marker line removes itself": (HTML, "a\n<div id=m></div>\nb\n", ["id=m"], "a\nb\n"),
    "marker line without a tag removes itself": (HTML, "a\nm here\nb\n", ["m"], "a\nb\n"),
    "closing marker line removes itself": (HTML, "a\n</div> m\nb\n", ["m"], "a\nb\n"),
    "nested elements": (HTML, "a\n<div id=m>\n  <div>\n    <div></div>\n  </div>\n</div>\nafter\n",
                        ["id=m"], "a\nafter\n"),
    "second marker restarts the count": (HTML, "<div id=m>\n<div id=n>\n</div>\nrest\n</div>\nafter\n",
                                         ["id=m", "id=n"], "rest\n</div>\nafter\n"),
    "block that never closes": (HTML, "keep\n<div id=m>\n<p>\nx\n", ["id=m"], "keep\n"),
    "tags counted as plain text": (HTML, "<div id=m><divider>\n</div>\n</DIV>\n</div >\n</div>\nkept\n",
                                   ["id=m"], "kept\n"),
    "several blocks": (HTML, "<div id=m>\n</div>\nbetween\n<div id=n>\n<div>\n</div></div>\nend\n",
                       ["id=m", "id=n"], "between\nend\n"),
    "empty marker list removes nothing": (HTML, "a\r\nb\r\n", [], "a\nb\n"),
    "empty-string marker empties the file": (JS, "a\nb {\n}\n", [""], ""),
    "a string is a list of one-character markers": (JS, "x\ny\nz\n", "xz", "y\n"),
    "markers as a tuple": (JS, "f() {\n}\ng\n", ("f(",), "g\n"),
    "braces nested": (JS, "function m() {\n  if (x) {\n  }\n}\nafter\n", ["function m"], "after\n"),
    "braces in strings count": (JS, "function m() {\n  s = '}';\n}\nafter\n", ["function m"], "}\nafter\n"),
    "brace-free marker line": (JS, "a\nm();\nb\n", ["m()"], "a\nb\n"),
    "last line without newline kept as is": (JS, "m {\n}\ntail", ["m"], "tail"),
}


@pytest.mark.parametrize("case", DELETE_CASES.values(), ids=DELETE_CASES.keys())
def test_removal(mod, tmp_path, capsys, case):
    func, text, markers, expected = case
    path = tmp_path / "page.txt"
    write(path, text)
    assert getattr(mod, func)(file_path=str(path), start_markers=markers) is None
    assert path.read_bytes() == native(expected)
    assert capsys.readouterr().out == ""
    # A second removal finds nothing more.
    getattr(mod, func)(str(path), markers)
    assert path.read_bytes() == native(expected)
    assert os.listdir(tmp_path) == ["page.txt"]


@pytest.mark.parametrize("func,opening,closing", [(HTML, "<div", "</div>"), (JS, "{", "}")])
def test_random_removals_match_plain_python(mod, tmp_path, func, opening, closing):
    rng = random.Random(func)
    pieces = [opening, closing, "m", "n", "x", " "]
    path = tmp_path / "f"
    for _ in range(300):
        lines = ["".join(rng.choice(pieces) for _ in range(rng.randrange(5))) + "\n"
                 for _ in range(rng.randrange(8))]
        markers = rng.sample(["m", "n", "mn", "x"], rng.randrange(3))
        write(path, "".join(lines))
        getattr(mod, func)(str(path), markers)
        assert path.read_bytes() == native(oracle_delete(lines, markers, opening, closing)), (lines, markers)


@pytest.mark.parametrize("func", [HTML, JS])
@pytest.mark.parametrize("text,markers,error", [
    (None, ["m"], FileNotFoundError),
    ("a\n", 5, TypeError),
    ("a\n", [None], TypeError),
    ("a\n", ["ok", 3], TypeError),
])
def test_removal_raises_and_leaves_the_file(mod, tmp_path, func, text, markers, error):
    path = tmp_path / "f"
    if text is not None:
        write(path, text)
    with pytest.raises(error):
        getattr(mod, func)(str(path), markers)
    assert os.listdir(tmp_path) == ([] if text is None else ["f"])
    if text is not None:
        assert path.read_text() == text


class FailingMarkers:
    """Start markers whose iteration fails after the first one."""

    def __iter__(self):
        yield "absent"
        raise LookupError("markers went away")


@pytest.mark.parametrize("func", [HTML, JS])
def test_removal_stops_at_an_error_raised_while_iterating_the_markers(mod, tmp_path, func):
    path = tmp_path / "f"
    write(path, "a\nb\n")
    with pytest.raises(LookupError, match="markers went away"):
        getattr(mod, func)(str(path), FailingMarkers())
    assert os.listdir(tmp_path) == ["f"] and path.read_text() == "a\nb\n"


def test_surface(mod):
    names = [n for n in vars(mod) if not n.startswith("__")]
    assert names == ["os", "sys", ADD, TWO, THREE, HTML, JS, "code1", "code2", "code3", "code4",
                     "base_path", "file_path_html", "file_path_js"]
    assert mod.os is os and mod.sys is sys
    builtin = type(len)
    for name, params in [(ADD, "file_path, code_to_add, target_line"), (TWO, "file_path, code_to_add, target_line"),
                         (THREE, "file_path, code_to_add, target_line"), (HTML, "file_path, start_markers"),
                         (JS, "file_path, start_markers")]:
        func = getattr(mod, name)
        assert type(func) is builtin and func.__self__ is mod and func.__name__ == name
        assert str(inspect.signature(func)) == f"({params})"
    for name in (ADD, TWO, THREE):
        assert getattr(mod, name).__doc__ is None
    assert getattr(mod, HTML).__doc__ == (
        "\n"
        "    Removes all blocks of code in an HTML file starting with any marker in start_markers\n"
        "    until the corresponding closing tag.\n"
        "    \n"
        "    :param file_path: Path to the HTML file.\n"
        "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
        "    ")
    assert getattr(mod, JS).__doc__ == (
        "\n"
        "    Removes all blocks of code in a file starting with any marker in start_markers"
        " until the next closing brace.\n"
        "    \n"
        "    :param file_path: Path to the JavaScript file.\n"
        "    :param start_markers: List of start markers that signify the beginning of a block to remove.\n"
        "    ")


@pytest.mark.parametrize("func,args,kwargs", [
    (ADD, ("f", "c"), {}),
    (TWO, ("f", "c", "t", "extra"), {}),
    (THREE, ("f", "c"), {"target": "t"}),
    (ADD, ("f", "c", "t"), {"file_path": "f"}),
    (HTML, ("f",), {}),
    (JS, (), {"file_path": "f", "markers": []}),
])
def test_argument_errors_come_from_the_call(mod, tmp_path, capsys, func, args, kwargs):
    with pytest.raises(TypeError):
        getattr(mod, func)(*args, **kwargs)
    assert capsys.readouterr().out == ""


def test_keyword_arguments(mod, tmp_path):
    path = tmp_path / "f"
    write(path, "A\nN1\nN2\nN3\n")
    mod.add_code_after_three_lines(target_line="A", code_to_add="B\n", file_path=str(path))
    mod.add_code_after_line(str(path), target_line="N3", code_to_add="!")
    assert path.read_text() == "A\nN1\nN2\nN3!B\nN1\nN2\nN3\n"


def test_bytes_and_path_like_paths_are_rewritten_like_text_paths(tmp_path):
    # A fresh interpreter: a temporary name built wrongly from a bytes path
    # corrupts memory and shows only at a later collection or at exit.
    folder = tmp_path / "module"
    folder.mkdir()
    shutil.copy2(installed_module_file(), folder)
    work = tmp_path / "work"
    work.mkdir()
    code = f"""
import gc, pathlib, sys
sys.path.insert(0, {str(folder)!r})
sys._MEIPASS = {str(work)!r}
import Add_strategy_Velmora as A
base = {str(work)!r}
long_name = "n" * 120 + ".html"
p = (base + "/" + long_name).encode()
open(p, "w").write("A\\nN\\n")
A.add_code_after_line(p, "\\nB\\n", "A")
A.add_code_after_two_lines(pathlib.Path(base, long_name), "C\\n", "B")
A.delete_blocks_from_html_file(p, ["C"])
A.delete_blocks_from_js_file(pathlib.Path(base, long_name), ["zzz"])
gc.collect()
print(open(p).read(), end="")
"""
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.endswith("A\nB\nN\nN\n"), result.stdout
    assert sorted(os.listdir(work)) == ["n" * 120 + ".html"]


# --- Rewrites replace the file whole, or leave it as it was -----------------

def test_symlinked_target_keeps_its_link(mod, tmp_path):
    real_dir = tmp_path / "real"
    real_dir.mkdir()
    real = real_dir / "index.html"
    write(real, "A\n")
    link = tmp_path / "index.html"
    link.symlink_to(real)
    mod.add_code_after_line(str(link), "\nB\n", "A")
    mod.delete_blocks_from_js_file(str(link), ["zzz"])
    assert link.is_symlink() and os.readlink(link) == str(real)
    assert real.read_text() == "A\nB\n"
    assert sorted(os.listdir(tmp_path)) == ["index.html", "real"]
    assert os.listdir(real_dir) == ["index.html"]


@pytest.mark.parametrize("func,args", [(ADD, ("\nB\n", "A")), (HTML, (["zzz"],)), (JS, (["zzz"],))])
def test_rewrite_keeps_permission_bits(mod, tmp_path, func, args):
    path = tmp_path / "f"
    write(path, "A\n")
    os.chmod(path, 0o640)
    getattr(mod, func)(str(path), *args)
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640


def test_failed_write_leaves_the_file_and_no_temporary(mod, tmp_path, capsys):
    # A lone surrogate cannot be encoded: the write fails midway.
    path = tmp_path / "f"
    write(path, "A\nN\n" * 1000)
    before = path.read_bytes(), os.stat(path).st_ino
    mod.add_code_after_line(str(path), "\n" + "x" * 100000 + "\udc80\n", "A")
    assert capsys.readouterr().out.startswith("An error occurred: 'utf-8' codec can't encode character '\\udc80'")
    assert (path.read_bytes(), os.stat(path).st_ino) == before
    assert os.listdir(tmp_path) == ["f"]


class FailingOs:
    """The os module, except that one operation fails."""

    def __init__(self, failing):
        self.failing = failing

    def __getattr__(self, name):
        if name == self.failing:
            def fail(*args):
                raise OSError(5, f"{name} failed")
            return fail
        return getattr(os, name)


@pytest.mark.parametrize("failing", ["fsync", "chmod", "replace"])
def test_failure_at_any_commit_step_leaves_the_file(mod, tmp_path, capsys, monkeypatch, failing):
    path = tmp_path / "f"
    write(path, "A\n<div m>\n</div>\n")
    before = path.read_bytes(), os.stat(path).st_ino
    monkeypatch.setattr(mod, "os", FailingOs(failing))
    mod.add_code_after_line(str(path), "B", "A")
    assert capsys.readouterr().out == f"An error occurred: [Errno 5] {failing} failed\n"
    with pytest.raises(OSError, match=f"{failing} failed"):
        mod.delete_blocks_from_html_file(str(path), ["m"])
    assert (path.read_bytes(), os.stat(path).st_ino) == before
    assert os.listdir(tmp_path) == ["f"]


READ_ONLY_CHECK = """
import contextlib, io, sys
sys.path.insert(0, sys.argv[1])
with contextlib.redirect_stdout(io.StringIO()):
    import Add_strategy_Velmora as m
path = sys.argv[2]
m.add_code_after_line(path, "B", "A")
try:
    m.delete_blocks_from_html_file(path, ["A"])
except PermissionError as e:
    print("raised:", e)
try:
    open(path, "w")
except PermissionError as e:
    print("open:", e)
"""


def test_read_only_target_is_untouched(tmp_path):
    command = [sys.executable]
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        setpriv = shutil.which("setpriv")
        if setpriv is None:
            pytest.skip("root may write a read-only file, and setpriv is not there to drop that right")
        # Root, less the capabilities that override file permissions.
        command = [setpriv, "--inh-caps=-all", "--bounding-set=-dac_override,-dac_read_search", sys.executable]
    module_dir = tmp_path / "module"
    module_dir.mkdir()
    shutil.copy2(installed_module_file(), module_dir)
    files = tmp_path / "files"
    files.mkdir()
    path = files / "f"
    write(path, "A\n")
    os.chmod(path, 0o444)  # the folder stays writable: os.replace alone would succeed
    done = subprocess.run([*command, "-I", "-c", READ_ONLY_CHECK, str(module_dir), str(path)],
                          capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    denied = f"[Errno 13] Permission denied: '{path}'"
    assert done.stdout == f"An error occurred: {denied}\nraised: {denied}\nopen: {denied}\n"
    assert path.read_text() == "A\n" and os.listdir(files) == ["f"]


# --- Temporary files: recognisably ours, and stale ones of ours removed ------

class RecordingOs:
    """The os module, recording the names of the files it creates."""

    def __init__(self):
        self.created = []

    def open(self, path, flags, *args):
        if flags & os.O_CREAT:
            self.created.append(os.path.basename(path))
        return os.open(path, flags, *args)

    def __getattr__(self, name):
        return getattr(os, name)


def test_temporary_name_carries_our_prefix_and_the_target(mod, tmp_path, monkeypatch):
    path = tmp_path / "index.html"
    write(path, "A\n")
    recording = RecordingOs()
    monkeypatch.setattr(mod, "os", recording)
    mod.add_code_after_line(str(path), "B", "A")
    mod.delete_blocks_from_js_file(str(path), ["zzz"])
    assert len(recording.created) == 2
    for name in recording.created:
        assert name.startswith(".velmora-tmp.index.html.")
        token = name[len(".velmora-tmp.index.html."):]
        assert len(token) == 12 and set(token) <= set("0123456789abcdef"), name


STALE = [".velmora-tmp.index.html.0123456789ab", ".velmora-tmp.index.html.ffffffffffff"]
KEPT = [
    ".velmora-tmp.scripts.js.0123456789ab",    # another target's
    ".velmora-tmp.index.htm.0123456789ab",
    ".velmora-tmp.xindex.html.0123456789ab",
    ".velmora-tmp.index.html.0123456789a",     # look-alikes: token too short, too long,
    ".velmora-tmp.index.html.0123456789abc",   # not lower-case hex, more after it
    ".velmora-tmp.index.html.0123456789AB",
    ".velmora-tmp.index.html.0123456789ag",
    ".velmora-tmp.index.html.bak",
    ".velmora-tmp.index.html.0123456789ab.old",
    ".velmora-tmp.index.html..0123456789ab",
    "velmora-tmp.index.html.0123456789ab",
    ".velmora-tmpindex.html.0123456789ab",
    ".index.html.0123456789ab.tmp",
    "index.html.0123456789ab",
    "notes.txt",
]


@pytest.mark.parametrize("func,args", [(ADD, ("B", "A")), (HTML, (["zzz"],)), (JS, (["zzz"],))])
def test_rewrite_removes_only_our_stale_temporaries_of_its_target(mod, tmp_path, func, args):
    import fcntl

    path = tmp_path / "index.html"
    write(path, "A\n")
    for name in STALE + KEPT:
        write(tmp_path / name, "partial " + name)
    # Named like ours but no plain file: a folder, and a link (to a foreign file).
    (tmp_path / ".velmora-tmp.index.html.aaaaaaaaaaaa").mkdir()
    (tmp_path / ".velmora-tmp.index.html.aaaaaaaaaaaa" / "inside").write_text("x")
    (tmp_path / ".velmora-tmp.index.html.bbbbbbbbbbbb").symlink_to(tmp_path / "notes.txt")
    # One of ours that a live rewrite in another installation run still holds.
    live = tmp_path / ".velmora-tmp.index.html.cccccccccccc"
    write(live, "being written")
    with open(live) as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        getattr(mod, func)(str(path), *args)
    names = set(os.listdir(tmp_path))
    assert names == {"index.html", live.name, *KEPT, ".velmora-tmp.index.html.aaaaaaaaaaaa",
                     ".velmora-tmp.index.html.bbbbbbbbbbbb"}
    for name in KEPT:
        assert (tmp_path / name).read_text() == "partial " + name
    assert (tmp_path / ".velmora-tmp.index.html.aaaaaaaaaaaa" / "inside").read_text() == "x"
    assert live.read_text() == "being written"
    assert path.read_text() == ("AB" if func == ADD else "A\n")
