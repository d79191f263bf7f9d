"""Values we do not construct ourselves (what a str subclass's strip or lower
hands back, what a replaced os.path.split returns) are used as Python uses
them: a wrong type gives Python's own exception, never a crash. Each case
runs in a fresh interpreter, so a crash shows as a failed return code."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST, TESTS


def run_isolated(code, cwd=None):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(TESTS), str(HOST)]))
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, cwd=cwd,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    return done.stdout


# What the option's lower() returns; the option text is "option 1" throughout.
LOWERED = {
    # equal to "option 1" but no str: the label's concatenation refuses it
    "equal non-str": """
        class Lowered:
            def __eq__(self, other): return True
            __hash__ = object.__hash__
    """,
    # a str subclass with its own reflected +: Python calls it first
    "str with __radd__": """
        class Lowered(str):
            def __radd__(self, other): return other + "<" + str(self) + ">"
    """,
    # equal, but its + goes wrong with a TypeError of its own
    "equal, + raises": """
        class Lowered:
            def __eq__(self, other): return True
            __hash__ = object.__hash__
            def __radd__(self, other): raise TypeError("no label for you")
    """,
}


@pytest.mark.parametrize("lowered", LOWERED.values(), ids=LOWERED.keys())
def test_run_label_is_built_as_python_builds_it(lowered):
    out = run_isolated(textwrap.dedent(lowered) + textwrap.dedent("""
        import pytest
        from runkit import Script, both

        class Stripped(str):
            def strip(self, *a): return self
            def lower(self): return Lowered("option 1") if Lowered.__base__ is str else Lowered()

        class Opt:
            def __str__(self): return Stripped("option 1")

        def make():
            return Script(results=["x"], bet_time_closed=[False, False])

        got, want = both(make, number=(Opt(), [2], 0))
        for script, error in (got, want):
            labels = [c.args[0] for c in script.trace if c.name == "update_graph"]
            print(repr((type(error).__name__, str(error), labels[:1])))
    """))
    got, want = out.splitlines()
    assert got == want
    if "equal non-str" in lowered:
        assert got == repr(("TypeError", 'can only concatenate str (not "Lowered") to str', []))


# os.path.split as the namespace's os gives it; Python unpacks it into
# folder, name.
SPLITS = [
    ("list(real(p))", None),
    ("iter(real(p))", None),
    ("tuple(real(p)) + ('x',)", "too many values to unpack (expected 2)"),
    ("real(p)[:1]", "not enough values to unpack (expected 2, got 1)"),
    ("None", "cannot unpack non-iterable NoneType object"),
    ("7", "cannot unpack non-iterable int object"),
]


@pytest.mark.parametrize("split, error", SPLITS, ids=[s for s, _ in SPLITS])
def test_installer_unpacks_a_replaced_split_as_python_does(tmp_path, split, error):
    out = run_isolated(f"""
        import contextlib, io, os, sys, types
        sys._MEIPASS = {str(tmp_path / "none")!r}  # the import run finds no front end
        with contextlib.redirect_stdout(io.StringIO()):
            import Add_strategy_Velmora as A

        real = os.path.split
        fake_path = types.SimpleNamespace(**vars(os.path))
        fake_path.split = lambda p: {split}
        fake_os = types.SimpleNamespace(**{{k: getattr(os, k) for k in dir(os)}})
        fake_os.path = fake_path
        A.os = fake_os
        page = {str(tmp_path / "page.html")!r}
        with open(page, "w") as f:
            f.write("A\\n")
        A.add_code_after_line(page, "B\\n", "A")
        try:
            A.delete_blocks_from_js_file(page, ["zzz"])
        except Exception as e:
            print("raised:", type(e).__name__, e)
        print(repr(open(page).read()))
    """)
    if error is None:
        assert out == repr("AB\n") + "\n"
    else:
        kind = "TypeError" if "non-iterable" in error else "ValueError"
        assert out == f"An error occurred: {error}\nraised: {kind} {error}\n{'A' + chr(10)!r}\n"
    assert sorted(os.listdir(tmp_path)) == ["page.html"]


def test_option_words_are_indexed_as_python_indexes_them():
    # normalize_option takes s.split()[-1]; a str subclass may split into
    # anything Python can subscript with -1.
    out = run_isolated("""
        import Velmora

        class Words:
            def __len__(self): return 5
            def __getitem__(self, i): return "2" if i == -1 else "1"

        class Text(str):
            def strip(self, *a): return self
            def lower(self): return self
            def startswith(self, *a): return True
            def split(self, *a): return SPLIT()

        for SPLIT in (Words, lambda: {-1: "2"}, lambda: ["option", "2"]):
            print(Velmora.process_velmora_data({"velmora_option": Text("option x")})[0])
    """)
    assert out == "option 2\n" * 3
