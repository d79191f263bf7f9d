"""Differential tests of the analysis kernel's pure C++ parts (the exact
two-decimal rounding, the cents and exact-double routes of a run, the MT19937
mirror) against Python itself, over millions of random and adversarial
values. The headers are built here with the package's own flags into a small
library loaded through ctypes."""
import array
import ctypes
import math
import os
import random
import shutil
import struct
import subprocess
import types

import pytest

import test_analysis as plain

from conftest import ROOT

SHIM = r"""
#include <cstddef>
#include "analysis/kernel.hpp"
#include "analysis/mirror_spins.hpp"
using namespace velmora::analysis;

namespace {
struct Scripted {
  const unsigned char* hits;
  long n, used = 0;
  bool hit() { return used < n ? hits[used++] != 0 : (++used, false); }
};
}

extern "C" {
void t_round2(const double* in, double* out, long n) {
  for (long i = 0; i < n; ++i) out[i] = round2(in[i]);
}

// route 0: exact doubles, 1: cents. Returns the outcome (0 yes, 1 no, 2 None),
// or -1 when the cents route does not take these amounts.
int t_run(int route, double b, double ib, double g, double ml, const unsigned char* hits,
          long n, long* used, double* balance) {
  const Amounts p(b, ib, g, ml);
  Scripted s{hits, n};
  int outcome;
  if (route == 0) {
    RunResult r = run_doubles(p, s);
    outcome = static_cast<int>(r.outcome);
    *balance = r.balance;
  } else {
    CentsPlan c;
    if (!c.build(p)) return -1;
    CentsResult r = run_cents(c, s);
    outcome = static_cast<int>(r.outcome);
    *balance = static_cast<double>(r.cents) / 100.0;
  }
  *used = s.used;
  return outcome;
}

// k spins from a getstate() state; the state after them.
void t_mirror(const unsigned* words, int index, long k, unsigned char* hits, unsigned* out,
              int* out_index) {
  MtState s;
  for (int i = 0; i < kStateWords; ++i) s.words[i] = words[i];
  s.index = index;
  MirrorSpins m(s);
  MirrorSpins::Cursor c = m.cursor();
  for (long i = 0; i < k; ++i) hits[i] = c.hit();
  m.resume(c);
  const MtState e = m.state();
  for (int i = 0; i < kStateWords; ++i) out[i] = e.words[i];
  *out_index = e.index;
}
}
"""


def build_kernel(tmp_path_factory, defines=()):
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        pytest.skip("no C++ compiler to build the kernel test library")
    work = tmp_path_factory.mktemp("kernel")
    (work / "shim.cpp").write_text(SHIM)
    lib = work / "libkernel.so"
    subprocess.run([cxx, "-std=c++20", "-O2", "-Wall", "-Wextra", "-Werror", "-ffp-contract=off",
                    "-fno-fast-math", *(f"-D{d}" for d in defines), "-shared", "-fPIC",
                    "-I", str(ROOT / "strategy"), "-I", str(ROOT / "common"),
                    str(work / "shim.cpp"), "-o", str(lib)], check=True)
    k = ctypes.CDLL(str(lib))
    dp = ctypes.POINTER(ctypes.c_double)
    k.t_round2.argtypes = [dp, dp, ctypes.c_long]
    k.t_run.argtypes = [ctypes.c_int] + [ctypes.c_double] * 4 + [
        ctypes.c_char_p, ctypes.c_long, ctypes.POINTER(ctypes.c_long), dp]
    k.t_mirror.argtypes = [ctypes.POINTER(ctypes.c_uint), ctypes.c_int, ctypes.c_long,
                           ctypes.c_char_p, ctypes.POINTER(ctypes.c_uint),
                           ctypes.POINTER(ctypes.c_int)]
    return k


@pytest.fixture(scope="module")
def kernel(tmp_path_factory):
    return build_kernel(tmp_path_factory)


@pytest.fixture(scope="module", params=["native", "scalar"])
def mirror_kernel(request, kernel, tmp_path_factory):
    """The mirror as this machine builds it (SSE2 on x86-64) and its portable
    scalar path, which other processors take."""
    if request.param == "native":
        return kernel
    return build_kernel(tmp_path_factory, ["VELMORA_SCALAR"])


# ---------------------------------------------------------------------------
# round(x, 2)

def adversarial_values():
    vals = [0.0, -0.0, math.inf, -math.inf, math.nan, 5e-324, -5e-324, 2.2250738585072014e-308,
            1.7976931348623157e308, 0.005, 0.015, 0.025, 2.675, 1.005, 0.285, 1.115, 8.345]
    up, down = math.nextafter, math.nextafter
    # exact ties j/8 and the doubles next to them, small and large
    for j in range(-4000, 4000):
        x = j / 8
        vals += [x, up(x, math.inf), down(x, -math.inf)]
    for e in range(-3, 53):
        for j in (1, 3, 5, 7):
            x = 2.0 ** e + j / 8
            vals += [x, -x, up(x, math.inf), down(x, -math.inf)]
    # decimals of cents and half cents, a few ulps either way
    for c in range(-30000, 30000, 7):
        for x in (c / 100, (c + 0.5) / 100, c / 1000):
            vals.append(x)
            for _ in range(3):
                x = up(x, math.inf)
                vals.append(x)
    # around the boundaries of the code's branches, and near 1e15 and beyond
    for base in (2.0 ** 44, 2.0 ** 46, 2.0 ** 51, 2.0 ** 52, 2.0 ** 53, 1e13, 1e15, 1e16, 1e17):
        for s in (1, -1):
            x = s * base
            for _ in range(300):
                vals += [x, x + s * 0.005, x + s * 0.125, x + s * 0.375, x + s * 0.995]
                x = up(x, s * math.inf)
            x = s * base
            for _ in range(300):
                x = down(x, 0.0)
                vals.append(x)
    # whole numbers and values the runs produce: balance +- payout of a chip
    vals += [float(i) for i in range(-3000, 3000)]
    for b in (0.1, 0.07, 0.25, 0.00125, 0.0125, 0.015, 1 / 3, 0.35):
        for m in plain.MULTIPLIERS:
            for bal in (0.0, 12.34, 99.99, 1000.01, 123456.78):
                vals += [bal + 36 * b * m, bal - 8 * b * m, 8 * b * m]
    return vals


def random_values(n, seed):
    rng = random.Random(seed)
    out = []
    for i in range(n):
        kind = i % 4
        if kind == 0:  # any bit pattern
            out.append(struct.unpack("<d", rng.getrandbits(64).to_bytes(8, "little"))[0])
        elif kind == 1:  # money-like
            out.append(rng.uniform(-1e6, 1e6))
        elif kind == 2:  # log-uniform magnitude
            out.append(math.copysign(10.0 ** rng.uniform(-6, 18), rng.random() - 0.5))
        else:  # near a half cent
            out.append((rng.randrange(-10 ** 9, 10 ** 9) + 0.5) / 100 * (1 + rng.uniform(-1e-15, 1e-15)))
    return out


def check_round2(kernel, values):
    src = array.array("d", values)
    dst = array.array("d", bytes(8 * len(src)))
    dp = ctypes.POINTER(ctypes.c_double)
    kernel.t_round2(ctypes.cast(src.buffer_info()[0], dp), ctypes.cast(dst.buffer_info()[0], dp),
                    len(src))
    expected = array.array("d", [round(x, 2) for x in src])
    if expected.tobytes() != dst.tobytes():  # bit for bit: signs of zero and NaNs too
        bad = [(x, e, g) for x, e, g in zip(src, expected, dst)
               if struct.pack("<d", e) != struct.pack("<d", g)]
        pytest.fail(f"{len(bad)} differences, e.g. {bad[:5]}")


def test_round2_adversarial(kernel):
    values = adversarial_values()
    assert len(values) > 150000
    check_round2(kernel, values)


@pytest.mark.parametrize("seed", range(4))
def test_round2_random(kernel, seed):
    check_round2(kernel, random_values(750000, seed))


# ---------------------------------------------------------------------------
# One run on a given sequence of spins: both routes against the Python loop

class OutOfSpins(Exception):
    pass


def run_plain(args, hits):
    """The plain form's loop with the spins taken from `hits`."""
    spins = iter([8 if h else 0 for h in hits])
    used = 0

    def randint(a, b):
        nonlocal used
        used += 1
        for spin in spins:
            return spin
        raise OutOfSpins

    env = dict(vars(plain), random=types.SimpleNamespace(randint=randint))
    f = types.FunctionType(plain.Velmora_Simulator.__code__, env)
    return f(*args), used


def run_routes(kernel, args, hits):
    buf = bytes(hits)
    out = {}
    for route in (0, 1):
        used = ctypes.c_long()
        bal = ctypes.c_double()
        r = kernel.t_run(route, *map(float, args), buf, len(buf), ctypes.byref(used),
                         ctypes.byref(bal))
        out[route] = (r, used.value, bal.value)
    return out


def final_balance(args, hits, used):
    """The balance the Python loop ends with, replayed with float amounts."""
    b, ib, g, ml = map(float, args)
    ib = round(ib, 2)
    balance, index = ib, 0
    for h in hits[:used]:
        balance = round(balance - round(8 * b * plain.MULTIPLIERS[index], 2), 2)
        if h:
            balance = round(balance + 36 * b * plain.MULTIPLIERS[index], 2)
            index = 0
        else:
            index += 1
    return balance


CODES = {"yes": 0, "no": 1, None: 2}


def random_plans(seed, n):
    rng = random.Random(seed)
    units = [0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 5, 0.07, 0.015, 0.125, 0.00125, 0.0125, 0.045,
             1 / 3, 0.35, 0.005, 0.0005, 2.675, 0.001]
    for _ in range(n):
        b = rng.choice(units) if rng.random() < 0.7 else round(rng.uniform(0, 3), rng.randint(2, 6))
        ib = round(rng.uniform(1, 5000), rng.choice([0, 1, 2, 3, 6]))
        goal = round(rng.uniform(-5, ib), rng.choice([0, 2, 3]))
        ml = round(rng.uniform(-5, ib), rng.choice([0, 2, 3]))
        yield (b, ib, goal, ml)


@pytest.mark.parametrize("seed", range(3))
def test_routes_match_python_loop(kernel, seed):
    rng = random.Random(100 + seed)
    spins = 0
    cents_runs = 0
    for args in random_plans(seed, 1500):
        hits = [rng.random() < 8 / 37 for _ in range(1200)]
        try:
            expected, used = run_plain(args, hits)
        except OutOfSpins:  # a very long run: not worth its Python time here
            continue
        got = run_routes(kernel, args, hits)
        balance = final_balance(args, hits, used)
        assert got[0] == (CODES[expected], used, balance), args
        if got[1][0] != -1:
            cents_runs += 1
            assert got[1] == got[0], args
        spins += used
    assert cents_runs > 1000 and spins > 100000


@pytest.mark.parametrize("args", [
    (0.00125, 10, 1, 5), (0.0125, 3.33, 0.5, 2), (0.125, 100, 10, 50), (1 / 3, 50, 5, 30),
    (0.045, 20, 3, 10), (-0.5, 100, 10, 50), (0, 100, 10, 0), (1, 100.0, 10, 8.0),
    (2.675, 1000.005, 100.015, 500.025), (1e-9, 1e11, 1, 1e11),
])
def test_routes_on_near_half_payouts_and_edges(kernel, args):
    rng = random.Random(repr(args))
    for _ in range(200):
        hits = [rng.random() < 8 / 37 for _ in range(3000)]
        try:
            expected, used = run_plain(args, hits)
        except OutOfSpins:
            continue
        got = run_routes(kernel, args, hits)
        assert got[0][:2] == (CODES[expected], used)
        if got[1][0] != -1:
            assert got[1] == got[0]


# ---------------------------------------------------------------------------
# The MT19937 mirror against random.randint(0, 36) itself

@pytest.mark.parametrize("index,count", [(624, 1), (624, 5000), (0, 1), (1, 700), (623, 1),
                                         (623, 2), (300, 361), (100, 100000)])
def test_mirror_matches_randint(mirror_kernel, index, count):
    rng = random.Random(index * 7 + count)
    version, words, gauss = rng.getstate()
    rng.setstate((version, words[:-1] + (index,), gauss))
    expected = bytes(rng.randint(0, 36) in plain.COVERED for _ in range(count))
    expected_state = rng.getstate()[1]

    src = (ctypes.c_uint * 624)(*words[:-1])
    out = (ctypes.c_uint * 624)()
    out_index = ctypes.c_int()
    hits = ctypes.create_string_buffer(count)
    mirror_kernel.t_mirror(src, index, count, hits, out, ctypes.byref(out_index))
    assert hits.raw == expected
    assert tuple(out) + (out_index.value,) == expected_state


# ---------------------------------------------------------------------------
# Amounts the cents route cannot hold: declined before any conversion to an
# integer, under UBSan (a float-to-integer conversion out of range aborts).

UB_SHIM = r"""
#include <cmath>
#include <cstdio>
#include "analysis/kernel.hpp"
using namespace velmora::analysis;

int main() {
  const double nan = std::nan(""), inf = INFINITY, big = 1e300;
  const double plans[][4] = {
      {nan, 100, 10, 50}, {-nan, 100, 10, 50}, {inf, 100, 10, 50}, {-inf, 100, 10, 50},
      {1, nan, 10, 50},   {1, 100, nan, 50},   {1, 100, 10, nan},  {1, inf, 10, 50},
      {1, 100, -inf, 50}, {1, 100, 10, inf},   {big, 100, 10, 50}, {1, -big, 10, 50},
      {1e11, 100, 10, 50}, {1, 100, 1e13, 50}, {5e-324, nan, nan, nan},
  };
  for (const auto& a : plans) {
    CentsPlan c;
    std::printf("%d", c.build(Amounts(a[0], a[1], a[2], a[3])) ? 1 : 0);
  }
  return 0;
}
"""


def test_cents_route_declines_non_finite_and_huge_amounts(tmp_path):
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    if not cxx:
        pytest.skip("no C++ compiler to build the kernel test program")
    (tmp_path / "ub.cpp").write_text(UB_SHIM)
    exe = tmp_path / "ub"
    subprocess.run([cxx, "-std=c++20", "-O1", "-ffp-contract=off", "-fno-fast-math",
                    "-fsanitize=undefined,float-cast-overflow", "-fno-sanitize-recover=all",
                    "-I", str(ROOT / "strategy"), "-I", str(ROOT / "common"), str(tmp_path / "ub.cpp"),
                    "-o", str(exe)], check=True)
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    done = subprocess.run([str(exe)], capture_output=True, text=True, timeout=60, env=env)
    assert (done.returncode, done.stderr) == (0, ""), done.stderr
    assert done.stdout == "0" * 15
