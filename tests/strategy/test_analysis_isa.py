"""The analysis's hot loop on every instruction-set level this machine runs:
each level, forced through VELMORA_ISA in a fresh interpreter, gives the same
results and leaves the shared generator in the same state as the others
(test_analysis.py holds each result to the plain Python form on the level
chosen by default)."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import HOST

LEVELS = ["baseline", "avx2", "avx512"]

# Every plain-amount case of the equality tests, from every read position of
# the generator and after a draw of 37 or more (a redrawn word).
PROGRAM = """
import hashlib, json, random, sys
import Velmora
import test_analysis as cases

def plain(args):
    return all(type(a) in (int, float) for a in args)

def start(seed, index):
    random.seed(seed)
    version, words, gauss = random.getstate()
    random.setstate((version, words[:-1] + (index,), gauss))

def state():
    return hashlib.sha256(repr(random.getstate()).encode()).hexdigest()

def call(f, *args):
    try:
        return repr(f(*args))
    except Exception as exc:
        return type(exc).__name__

out = {"isa": Velmora.__isa__, "results": []}
sets = [a for a in cases.SINGLE_CASES + [a for a, _ in cases.ESTIMATE_CASES] if plain(a)]
for args in sets:
    for seed, index in [(0, 624), (7, 0), (2024, 401), (5, 623), (11, 3)]:
        start(seed, index)
        estimate = call(Velmora.Velmora_Percentage, *args)
        runs = [call(Velmora.Velmora_Simulator, *args) for _ in range(30)]
        out["results"].append([repr(args), seed, index, estimate, runs, state()])

Velmora.Rotavex = cases.Host([5, 0.5, 1, 2, 0.25, 0.1, 10, 50, 0.07])
for limits in [(60, 20, 30), (500, 100, 300), (33.33, 12.5, 20.01)]:
    start(3, 100)
    best = call(Velmora.Velmora_Optimal_Base_Unit, "casino", "table", "EUR", *limits)
    out["results"].append([repr(limits), best, state()])
print(json.dumps(out))
"""


def run(code, isa):
    here = os.path.dirname(os.path.abspath(__file__))   # the oracle, test_analysis
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HOST), here]))
    env.pop("VELMORA_ISA", None)
    if isa is not None:
        env["VELMORA_ISA"] = isa
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env,
                          capture_output=True, text=True, timeout=600)


def isa_of(forced):
    done = run("import Velmora; print(Velmora.__isa__)", forced)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def test_forcing_picks_that_level_up_to_the_best_the_machine_has():
    best = isa_of(None)
    assert best in LEVELS
    for level in LEVELS:
        expected = level if LEVELS.index(level) <= LEVELS.index(best) else best
        assert isa_of(level) == expected


@pytest.mark.parametrize("value", ["sse2", "AVX2", "native"])
def test_an_unknown_level_fails_the_import_clearly(value):
    done = run("import Velmora", value)
    assert done.returncode != 0
    assert f"ValueError: VELMORA_ISA must be baseline, avx2 or avx512, not '{value}'" in done.stderr


def test_every_level_present_gives_identical_results_and_generator_states():
    best = isa_of(None)
    outputs = {}
    for level in LEVELS[: LEVELS.index(best) + 1]:
        done = run(PROGRAM, level)
        assert done.returncode == 0, done.stderr
        out = json.loads(done.stdout.splitlines()[-1])  # after the entries' own lines
        assert out["isa"] == level
        outputs[level] = out["results"]
    baseline = outputs.pop("baseline")
    assert len(baseline) > 100
    for level, results in outputs.items():
        differing = [(a, b) for a, b in zip(baseline, results) if a != b]
        assert not differing and len(results) == len(baseline), (level, differing[:3])
