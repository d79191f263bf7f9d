"""Both modules in a subinterpreter with its own GIL: they import there and
give the same answers as in the main interpreter, which holds only if no
Python value or cache of theirs is shared between interpreters.

The two runs are separate processes. CPython 3.12's own datetime crashes
when two interpreters with their own GILs use it at the same time, or when
the main interpreter imports it after such a subinterpreter did, even without
these modules, and the modules import datetime."""
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST

pytest.importorskip("_xxsubinterpreters")

# Run by each interpreter; writes what it saw to OUT/<its kind>.txt.
BODY = textwrap.dedent(r"""
    import contextlib, datetime, io, os, random, shutil, sys
    import _testinternalcapi, _xxsubinterpreters as interpreters

    sys.path.insert(0, HOST)
    kind = ("main" if interpreters.get_current() == interpreters.get_main() else
            "own GIL" if _testinternalcapi.get_interp_settings()["own_gil"] else "shared GIL")

    import Velmora
    from scripted import Script

    seen = []
    with contextlib.redirect_stdout(io.StringIO()) as out:
        random.seed(11)
        seen.append([Velmora.Velmora_Simulator(1, 100, 10, 50) for _ in range(20)])
        seen.append(Velmora.Velmora_Percentage(0.5, 200, 50, 200))
        Script(base_units=(0.5, 1, 5)).install()
        seen.append(Velmora.Velmora_Optimal_Base_Unit("c", "t", "EUR", 100, 10, 50))
        seen.append(Velmora.process_velmora_data(
            {"velmora_option": "2", "velmora_progression": "2;3", "velmora_zero_pct": "20"}))

        class Day(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return datetime.datetime(2025, 3, 5, 21, 30)

        script = Script(results=[20, 26] + [0] * 11 + [5, 22], base_units=(1, 5)).install()
        Velmora.time, Velmora.datetime = script.clock, Day
        try:
            Velmora.Velmora_Strategy("Casa", "T1", "EUR", 1, 100, 1, 50, ["option 1", [2], 0.0],
                                     "user@example.com", "v9", True)
        except Exception as e:
            seen.append(repr(e))
        seen.append(script.trace)

        front_end = os.path.join(OUT, kind)
        shutil.copytree(os.path.join(HOST, "frontend"), front_end)
        sys._MEIPASS = front_end
        import Add_strategy_Velmora
        for name in ("index.html", "scripts.js"):
            with open(os.path.join(front_end, name), "rb") as f:
                seen.append(f.read())
    seen.append(out.getvalue())
    with open(os.path.join(OUT, kind + ".txt"), "w") as f:
        f.write(repr(seen))
""")

# BODY in an isolated subinterpreter (own GIL), or in the main interpreter.
DRIVER = textwrap.dedent("""
    import sys, _xxsubinterpreters as interpreters
    host, out, where = sys.argv[1:4]
    body = f"HOST = {host!r}\\nOUT = {out!r}\\n" + sys.argv[4]
    if where == "main":
        exec(body, {"__name__": "__main__"})
    else:
        interp = interpreters.create(isolated=True)
        interpreters.run_string(interp, body)
        interpreters.destroy(interp)
""")


def test_both_modules_work_in_a_subinterpreter_with_its_own_gil(tmp_path):
    for where in ("sub", "main"):
        result = subprocess.run([sys.executable, "-c", DRIVER, str(HOST), str(tmp_path), where,
                                 BODY], capture_output=True, text=True, timeout=120,
                                env=dict(os.environ, PYTHONPATH=str(HOST)))
        assert result.returncode == 0 and "Traceback" not in result.stderr, result.stderr
    assert sorted(p.name for p in tmp_path.glob("*.txt")) == ["main.txt", "own GIL.txt"]
    main = (tmp_path / "main.txt").read_text()
    assert (tmp_path / "own GIL.txt").read_text() == main
    # The run reached its goal and the installer patched its own copy of the page.
    assert "'Won'" in main and "Velmora" in (tmp_path / "own GIL" / "index.html").read_text()
