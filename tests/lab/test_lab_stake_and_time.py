"""The largest stake a session places and its time at the table, as the
engine sums them over a run: each session's own, as session() plays it (the
live run's rounds and clock), in exact mode and fast mode alike."""
import json
import random

import numpy as np
import pytest

import velmora_lab
from velmora_lab import _engine
from velmora_lab.settings import make_config

CASES = [dict(),
         dict(option=2, progression=[2, 3], zero_pct=10, base_unit=1, goal=30, max_loss=90)]


def played_one_by_one(kw, first_seed, n):
    """Per session: its largest stake (cents), table time (us) and profit (cents)."""
    full = dict(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100, goal=10,
                max_loss=50, chips=velmora_lab.DEFAULT_CHIPS, limits=velmora_lab.DEFAULT_LIMITS)
    full.update(kw)
    args = make_config(**full).engine_args()
    out = []
    for i in range(n):
        s = _engine.session(args, first_seed + i, random.getrandbits, False)
        words = memoryview(s["rounds"]).cast("q").tolist()
        staked, at = [0], 0
        while at < len(words):
            staked.append(words[at + 1])
            at += 5 + 3 * words[at + 4]
        out.append((max(staked), s["elapsed_us"], round(s["balance"] * 100) - 100 * full["balance"]))
    return out


@pytest.mark.parametrize("kw", CASES)
def test_exact_mode_sums_each_sessions_largest_stake_and_table_time(kw):
    n = 400
    random.seed(4)
    r = velmora_lab.simulate(**kw, sessions=n, seed=20, exact=True)
    random.seed(4)
    largest, times, profits = zip(*played_one_by_one(kw, 20, n))
    assert r.mean_largest_stake == sum(largest) / n / 100
    assert r.p99_largest_stake == pytest.approx(np.percentile(np.array(largest) / 100, 99))
    assert r.mean_table_seconds == sum(times) / n / 1e6
    assert r.mean_loss_per_hour == pytest.approx(-sum(profits) / 100 / (sum(times) / 3.6e9))
    d = json.loads(json.dumps(r.to_dict()))
    for key in ("mean_largest_stake", "p99_largest_stake", "mean_table_seconds",
                "mean_loss_per_hour"):
        assert d[key] == getattr(r, key)


@pytest.mark.parametrize("kw", CASES)
def test_fast_mode_gives_the_same_figures_on_its_own_streams(kw):
    """Fast mode plays the same loop: with the same settings its figures
    agree with exact mode's within their spread, and per session they are
    those of the sessions' steps (a flat progression always stakes the same)."""
    fast = velmora_lab.simulate(**kw, sessions=20_000, seed=3, threads=3)
    random.seed(8)
    exact = velmora_lab.simulate(**kw, sessions=20_000, seed=3, exact=True)
    assert fast.mean_table_seconds == pytest.approx(exact.mean_table_seconds, rel=0.05)
    assert fast.mean_largest_stake == pytest.approx(exact.mean_largest_stake, rel=0.05)
    assert fast.p99_largest_stake == exact.p99_largest_stake
    flat = velmora_lab.simulate(**dict(kw, progression=[1]), sessions=5000, seed=3)
    assert flat.mean_largest_stake == flat.p99_largest_stake > 0
