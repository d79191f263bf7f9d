"""The live run on the simulated table, driven as host/play.py drives it, for
comparing the lab's sessions with it."""
import datetime as _dt
import os
import random
import signal
import subprocess
import sys
import textwrap
import threading

import Rotavex
import Velmora
import velmora_lab
from conftest import HOST
from table import Table, TableError, VirtualClock

CLOCK_START = 1_766_400_000.0
RUN_DATE = _dt.datetime(2026, 12, 22, 20, 15)


class FixedDatetime(_dt.datetime):
    @classmethod
    def now(cls, tz=None):
        return RUN_DATE


def live(monkeypatch, table_seed, option=1, progression=(2,), zero_pct=0, base_unit=0.5,
         balance=100, goal=10, max_loss=50, chips=None, limits=None, strategy=None):
    """Velmora_Strategy on Table(seed=table_seed) with the lab's settings (the
    run given the zero share played); returns (table, error or None).
    ``strategy``: what plays the run instead, called with Velmora_Strategy's
    arguments (the plain-Python form, or a timed call, in bench/lab.py)."""
    kw = {}
    if chips is not None:
        kw["chips"] = chips
    if limits is not None:
        kw["limits"] = limits
    clock = VirtualClock(start=CLOCK_START)
    table = Table(seed=table_seed, balance=balance, clock=clock, **kw)
    monkeypatch.setattr(Velmora, "time", clock)
    monkeypatch.setattr(Velmora, "datetime", FixedDatetime)
    previous = Rotavex.use(table)
    try:
        (strategy or Velmora.Velmora_Strategy)(
            table.casino, table.table, table.currency, base_unit, balance, goal, max_loss,
            [f"option {option}", list(progression), velmora_lab.zero_share(zero_pct)],
            "player@example.com", 1, False)
        error = None
    except TableError as e:
        error = e
    finally:
        Rotavex.use(previous)
    return table, error


def typed(values):
    """Values with their types, so that 100 and 100.0 compare unequal."""
    return [(type(v).__name__, v) for v in values]


def flat_solve_refused(monkeypatch):
    """Flat betting's solve held to a budget too small for any walk, so that
    the references sample flat betting (a walk of cent stakes over tens of
    units, refused by the full budget once, now solves in milliseconds)."""
    from velmora_lab import references
    monkeypatch.setattr(references, "FLAT_WORK", 1000)
    monkeypatch.setattr(references, "FLAT_MOST_WORK", 1000)
    monkeypatch.setattr(references, "_last_solved", {})


def seeded_state(seed):
    random.seed(seed)
    return random.getstate()


def run_lab(capsys, *argv):
    """The lab command's main in this process: (exit status, stdout, stderr)."""
    from velmora_lab import cli
    try:
        status = cli.main(list(argv))
    except SystemExit as e:
        status = e.code
    out, err = capsys.readouterr()
    return status, out, err


# What a sanitizer build's runs need in every process they start.
_SANITIZER_VARS = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")


def bare_env(**extra):
    """A child's environment as a plain shell gives it (no PYTHONPATH, a
    plain PATH), keeping only what a sanitizer build needs."""
    env = {k: os.environ[k] for k in _SANITIZER_VARS if k in os.environ}
    return dict(env, PATH="/usr/bin:/bin", **extra)


# A subprocess that finds the stand-in host.
ENV = dict(os.environ, PYTHONPATH=str(HOST))


def python(code, timeout=90, interrupt_in=None, interrupt_at=1):
    """Run code in a child process with SIGINT at its default (whatever the
    suite was started with); (status, stdout, stderr). With interrupt_in (an
    entry of the engine), SIGINT comes once that entry has reported
    interrupt_at finished sessions (0: once it runs): never after a fixed
    time, which a slow build may not have reached. The child has ``timeout``
    seconds in all: one that never gets to the sign is killed too."""
    code = textwrap.dedent(code)
    if interrupt_in is not None:
        code = engine_says(interrupt_in, "running", interrupt_at) + code
    child = subprocess.Popen([sys.executable, "-c", code], env=ENV,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    guard = threading.Timer(timeout, child.kill)
    guard.start()
    try:
        if interrupt_in is not None:
            while child.stderr.readline() not in ("running\n", ""):
                pass
            child.send_signal(signal.SIGINT)
        out, err = child.communicate()
    finally:
        # A child past its time is killed and reaped, its pipes closed.
        guard.cancel()
        child.kill()
        child.communicate()
    return child.returncode, out, err


def engine_says(entry, line="running", least=1):
    """Child code, put before the code under test, that makes the engine's
    ``entry`` write ``line`` on stderr once it reports ``least`` finished
    sessions (0: at its first report, once it runs): the sign that the part
    a Ctrl-C test interrupts has begun. A slow build
    (the sanitizer's, on a loaded machine) gets there seconds later than a
    release build, so a test waits for this line, never for a time."""
    return textwrap.dedent(f"""
        import sys as _sys
        from velmora_lab import _engine as _e
        def _saying(call):
            said = []
            def entry(*args, progress=None, **kwargs):
                def report(done):
                    if done >= {least} and not said:
                        said.append(print({line!r}, file=_sys.stderr, flush=True))
                    if progress is not None:
                        return progress(done)
                return call(*args, progress=report, **kwargs)
            return entry
        _e.{entry} = _saying(_e.{entry})
    """)


def lab_command(*argv):
    # -P: the installed package, not a copy in the working directory.
    return [sys.executable, "-P", "-m", "velmora_lab", *argv]


def swept(axes, settings=None, default=False, **sweep):
    """The command's --sweep grid over these axes ({name: values as typed}),
    from the default settings or the given ones, played by sweep(**sweep)."""
    import velmora_lab
    from velmora_lab.cli.grid import Sweep
    grid = Sweep(axes, settings or dict(option=1, progression=[2.0], zero_pct=0.0, base_unit=0.5,
                                        balance=100, goal=10, max_loss=50,
                                        chips=velmora_lab.DEFAULT_CHIPS), default=default)
    grid.cells = list(velmora_lab.sweep(**grid.kwargs(), **sweep))
    return grid
