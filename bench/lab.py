"""Side-by-side benchmark of the lab's session engine, in one process:

1. per-spin speed on one thread against a minimal plain-Python session loop
   (bench/lab_python.py), against the live run's plain-Python form
   (tests/run_oracle.py) playing on host/table.py, and against a minimal C++
   kernel of the default settings of each option (bench/lab_kernel.cpp, built
   here with the engine's portable flags), timed in turns with the engine,
   with the success rates beside each other and the kernel's outcome rates
   checked against the engine's (z-scores);
2. 1,000,000 sessions of the default settings on one core;
3. parallel efficiency per thread count, up to the machine's cores;
4. the exact mode (session by session as the live run) against the live run
   itself (Velmora_Strategy on host/table.py);
5. small calls: session() and simulate()'s fixed cost, medians;
6. a sweep of 150 cells x 20,000 sessions against one simulate() of the same
   3,000,000 sessions.

    .venv/bin/python bench/lab.py          # after ./scripts/test
    .venv/bin/python bench/lab.py --quick  # smaller counts
"""
import argparse
import ctypes
import math
import os
import pathlib
import random
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The installed velmora_lab (with its engine), not the checkout's sources.
sys.path[:] = [p for p in sys.path if pathlib.Path(p or ".").resolve() != ROOT]
sys.path[:0] = [str(ROOT / "host"), str(ROOT / "tests"), str(ROOT / "bench")]

import pytest  # noqa: E402
import Velmora  # noqa: E402
import labkit  # noqa: E402
import run_oracle  # noqa: E402
import velmora_lab  # noqa: E402
from lab_python import session as plain_session  # noqa: E402
import kernels  # noqa: E402

DEFAULTS = dict(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100, goal=10,
                max_loss=50)


def engine_ns_per_spin(sessions, threads, repeats=5, **kw):
    best = None
    for _ in range(repeats):
        t = time.perf_counter()
        r = velmora_lab.simulate(sessions=sessions, threads=threads, seed=1, progress=False,
                                 **{**DEFAULTS, **kw})
        dt = time.perf_counter() - t
        best = dt if best is None else min(best, dt)
    return best, r


def build_kernel(where):
    """bench/lab_kernel.cpp built and loaded; None without a C++ compiler."""
    fn = kernels.load("lab_kernel.cpp", "velmora_kernel", where)
    if fn is not None:
        fn.restype = ctypes.c_int64
        fn.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_uint64,
                       ctypes.POINTER(ctypes.c_int64)]
    return fn


def kernel_run(fn, option, sessions, seed, live_fill=False):
    """(seconds, outcome counts Won/Lost/Tied/Table Limit, spins)."""
    counts = (ctypes.c_int64 * 4)()
    t = time.perf_counter()
    spins = fn(option, int(live_fill), sessions, seed, counts)
    return time.perf_counter() - t, list(counts), spins


def z_score(a, n_a, b, n_b):
    """Two-proportion z of a/n_a against b/n_b (0 when both are 0 or 1)."""
    p = (a + b) / (n_a + n_b)
    se = math.sqrt(p * (1 - p) * (1 / n_a + 1 / n_b))
    return (a / n_a - b / n_b) / se if se else 0.0


def kernel_beside_engine(sessions, repeats=7):
    """Per option, the engine and the kernel (also drawing its fills as the
    live run does, as the engine must) in turns: a shared machine slows some
    runs, so each keeps its fastest. ns per spin, the ratios, and the
    kernel's outcome rates against the engine's."""
    with tempfile.TemporaryDirectory() as where:
        fn = build_kernel(where)
        if fn is None:
            print("   (no C++ compiler: the minimal kernel is left out)")
            return
        rows = []
        for option in (1, 2):
            best = {}

            def keep(name, seconds, spins):
                best[name] = min(best.get(name, math.inf), seconds / spins * 1e9)
            for rep in range(repeats):
                t, eng = engine_ns_per_spin(sessions, 1, repeats=1, option=option)
                keep("engine", t, eng.spins_total)
                t, counts, spins = kernel_run(fn, option, sessions, rep + 1)
                keep("kernel", t, spins)
                t, _, live_spins = kernel_run(fn, option, sessions, rep + 1, live_fill=True)
                keep("live", t, live_spins)
            rows.append((option, best, eng, counts))
    for option, best, eng, counts in rows:
        print(f"   {f'lab engine, fast mode, option {option}':44s}{best['engine']:12.1f}{'':12s}"
              f"{eng.success_rate:10.2%}   ({sessions} sessions)")
        print(f"   {f'minimal C++ kernel, option {option}':44s}{best['kernel']:12.1f}"
              f"{'':12s}{counts[0] / sessions:10.2%}   ({sessions} sessions)")
        print(f"   {'  its fills drawn as the live run draws them':44s}{best['live']:12.1f}")
    print("   engine per spin / kernel per spin (target 1.2x): "
          + ", ".join(f"option {o} {b['engine'] / b['kernel']:.2f}x" for o, b, _, _ in rows))
    print("   ... / kernel drawing its fills as the live run:  "
          + ", ".join(f"option {o} {b['engine'] / b['live']:.2f}x" for o, b, _, _ in rows))
    for option, _, eng, counts in rows:
        zs = [z_score(counts[i], sessions, eng.outcomes[name], eng.sessions)
              for i, name in enumerate(("Won", "Lost"))]
        print(f"   outcome rates, kernel against engine, option {option}: "
              f"z = {zs[0]:+.2f} (Won), {zs[1]:+.2f} (Lost)")


def plain_loop(sessions, seed=1):
    """(seconds, success rate, spins) of the plain loop."""
    rng = random.Random(seed)
    won = spins = 0
    t = time.perf_counter()
    for _ in range(sessions):
        outcome, n = plain_session(rng)
        won += outcome == "Won"
        spins += n
    return time.perf_counter() - t, won / sessions, spins


def best_of_chunks(measure, sessions, chunks):
    """Per-spin time of the fastest of `chunks` equal parts (a shared machine
    slows some of them), with the success rate and spins over all parts."""
    best, won, spins = None, 0.0, 0
    for c in range(chunks):
        t, rate, n = measure(sessions // chunks, c)
        best = t / n if best is None else min(best, t / n)
        won += rate / chunks
        spins += n
    return best * 1e9, won, spins


def live_form(sessions, oracle, part=0):
    """The live run (plain-Python form, or the extension) on the simulated
    table, as the tests drive it (labkit.live), the run's own calls timed."""
    run = (lambda *args: run_oracle.velmora_strategy(Velmora, *args)) if oracle else \
        Velmora.Velmora_Strategy
    won = spins = 0
    elapsed = 0.0

    def timed(*args):
        nonlocal elapsed
        t = time.perf_counter()
        run(*args)
        elapsed += time.perf_counter() - t
    random.seed(5 + part)
    with pytest.MonkeyPatch.context() as mp:
        for seed in range(part * sessions, (part + 1) * sessions):
            table, _ = labkit.live(mp, seed, strategy=timed)
            won += table.record[7] == "Won"
            spins += sum(1 for r in table.rounds if r["staked"])
    return elapsed, won / sessions, spins


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--quick", action="store_true", help="smaller counts")
    opts = p.parse_args()
    scale = 10 if opts.quick else 1
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()

    print("1. One thread, default settings (option 1, progression 2, base 0.5, 100/+10/-50)")
    n_live = 2000 // scale
    live_ns, live_rate, _ = best_of_chunks(lambda n, c: live_form(n, True, c), n_live, 4)
    plain_ns, plain_rate, _ = best_of_chunks(lambda n, c: plain_loop(n, seed=c), 200_000 // scale, 4)
    eng_t, eng = engine_ns_per_spin(1_000_000 // scale, 1)
    eng_ns = eng_t / eng.spins_total * 1e9
    print("   (best of 4 parts for the Python forms, of 5 runs for the engine)")
    print(f"   {'':44s}{'ns/spin':>12s}{'engine is':>12s}{'success':>10s}")
    print(f"   {'live run, plain Python, on host/table.py':44s}{live_ns:12.0f}"
          f"{live_ns / eng_ns:11.0f}x{live_rate:10.2%}   ({n_live} sessions)")
    print(f"   {'minimal plain-Python loop (bench/lab_python)':44s}{plain_ns:12.0f}"
          f"{plain_ns / eng_ns:11.0f}x{plain_rate:10.2%}   ({200_000 // scale} sessions)")
    print(f"   {'lab engine, fast mode, 1 thread':44s}{eng_ns:12.1f}{'':12s}"
          f"{eng.success_rate:10.2%}   ({eng.sessions} sessions)")
    kernel_beside_engine(1_000_000 // scale)

    print()
    t1, r1 = engine_ns_per_spin(1_000_000, 1)
    print(f"2. 1,000,000 sessions on one core: {t1:.3f} s, {r1.spins_total} spins, "
          f"{t1 / r1.spins_total * 1e9:.1f} ns/spin, success {r1.success_rate:.2%} "
          f"{[round(x, 4) for x in r1.success_ci95]}")

    print()
    print(f"3. Parallel efficiency (1,000,000 sessions per thread; {cores} cores)")
    print(f"   {'threads':>7s}{'seconds':>10s}{'ns/spin/thread':>16s}{'efficiency':>12s}")
    per_1 = None
    counts = sorted({t for t in (1, 2, 4, 8, cores) if t <= cores})
    for t in counts:
        dt, r = engine_ns_per_spin(1_000_000 * t // scale, t)
        per = dt * t / r.spins_total * 1e9
        per_1 = per_1 or per
        print(f"   {t:7d}{dt:10.3f}{per:16.1f}{per_1 / per:12.2f}")

    print()
    print("4. Exact mode (picks from the shared generator, table seeds in a row), one thread")
    ext_ns, ext_rate, _ = best_of_chunks(lambda n, c: live_form(n, False, c), n_live, 4)
    ex_t = None
    for _ in range(5):  # best of 5, as the fast mode's figure in 1
        random.seed(5)
        t = time.perf_counter()
        ex = velmora_lab.simulate(sessions=n_live * 50, seed=0, exact=True, progress=False,
                                  **DEFAULTS)
        dt = time.perf_counter() - t
        ex_t = dt if ex_t is None else min(ex_t, dt)
    ex_ns = ex_t / ex.spins_total * 1e9
    print(f"   {'Velmora_Strategy on host/table.py':44s}{ext_ns:12.0f}"
          f"{ext_ns / ex_ns:11.0f}x{ext_rate:10.2%}   ({n_live} sessions)")
    print(f"   {'velmora_lab.simulate(exact=True)':44s}{ex_ns:12.1f}{'':12s}"
          f"{ex.success_rate:10.2%}   ({ex.sessions} sessions)")
    print(f"   exact per spin / fast per spin: {ex_ns / eng_ns:.2f}x (target 4x)")

    print()
    small_calls(2000 // scale)
    print()
    sweep_vs_simulate(5)


def median_us(call, repeats):
    times = []
    for _ in range(repeats):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    times.sort()
    return times[len(times) // 2] * 1e6


def small_calls(repeats):
    print("5. Small calls (medians of %d; targets: session 20 us, simulate's fixed cost 10 us)"
          % repeats)
    velmora_lab.session(0)  # settings checked and remembered, as a caller's repeats find them
    s_us = median_us(lambda: velmora_lab.session(3, **DEFAULTS), repeats)
    one = median_us(lambda: velmora_lab.simulate(sessions=1, progress=False, **DEFAULTS), repeats)
    # The fixed cost: a one-session run less the session's own spins (fast mode).
    r = velmora_lab.simulate(sessions=100_000, threads=1, progress=False, seed=1, **DEFAULTS)
    per_session_us = engine_ns_per_spin(100_000, 1)[0] / r.sessions * 1e6
    print(f"   session(), a default session of about {r.mean_spins:.0f} spins: {s_us:8.1f} us"
          f"   ({s_us / 20:.2f}x the target)")
    print(f"   simulate(sessions=1) fixed cost (all threads asked): {one - per_session_us:8.1f} us"
          f"   ({(one - per_session_us) / 10:.2f}x the target)")
    # On the pool: one block per thread costs one block's time plus the wake-ups.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    block = median_us(lambda: velmora_lab.simulate(sessions=256, threads=1, progress=False,
                                                   **DEFAULTS), repeats // 4)
    wide = median_us(lambda: velmora_lab.simulate(sessions=256 * cores, threads=cores,
                                                  progress=False, **DEFAULTS), repeats // 4)
    print(f"   {cores} blocks on {cores} threads, beyond one block on one: {wide - block:8.1f} us")


def sweep_vs_simulate(repeats):
    cells, each = 150, 20_000
    print(f"6. A sweep of {cells} cells x {each} sessions against one simulate() of "
          f"{cells * each} (best of {repeats}; target 1.2x)")
    # A sweep plays a repeated value once, so the cells' progressions are
    # [2], [2, 2], ...: distinct lists that play alike (past the list the last
    # factor repeats), each cell the default settings' sessions.
    grid = dict(option=(1,), progression=tuple([2] * k for k in range(1, cells + 1)),
                zero_pct=(0,), base_unit=(0.5,), goal=(10,), max_loss=(50,))

    def best(call):
        out = None
        for _ in range(repeats):
            t = time.perf_counter()
            r = call()
            dt = time.perf_counter() - t
            out = (dt, r) if out is None or dt < out[0] else out
        return out
    t_sweep, swept = best(lambda: velmora_lab.sweep(**grid, sessions=each, progress=False))
    t_sim, _ = best(lambda: velmora_lab.simulate(sessions=cells * each, progress=False,
                                                 **DEFAULTS))
    assert len(swept) == cells and all(c.outcomes == swept[0].outcomes for c in swept)
    print(f"   sweep {t_sweep:.3f} s, simulate {t_sim:.3f} s: the sweep takes "
          f"{t_sweep / t_sim:.2f}x")


if __name__ == "__main__":
    main()
