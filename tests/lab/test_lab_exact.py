"""The lab's sessions against the live run on the simulated table: every spin,
bet, stake and balance, the record, the series, the table's refusals and the
shared generator's state afterwards, over many table seeds and settings."""
import random
import types

import pytest

import velmora_lab
from velmora_lab import one_session
from velmora_lab import _engine
from velmora_lab.settings import DEFAULTS, make_config

import labkit

# (settings, table seeds): both options, short and long progressions, zero
# shares in per cent, as a fraction and capped, integer and fractional chips,
# chips the stakes cannot be made of, a first stake too large, table limits
# that stop the run, a loss limit beyond the balance, float amounts.
CASES = [
    (dict(), 160),
    (dict(option=2), 160),
    (dict(progression=[1], base_unit=1, max_loss=30), 60),
    (dict(option=2, progression=[1], zero_pct=10, goal=5, max_loss=20), 60),
    (dict(progression=[2, 3], zero_pct=10), 120),
    (dict(option=2, progression=[2, 3], zero_pct=0.25, base_unit=1, balance=200, goal=25,
          max_loss=150), 120),
    (dict(progression=[1, 1, 2, 2, 3, 4, 5, 7, 9], base_unit=1, balance=500, goal=40,
          max_loss=400), 60),
    (dict(option=2, progression=[1, 1, 2, 2, 3, 4, 5, 7, 9], zero_pct=50, base_unit=1,
          chips=(1, 5, 25, 100), balance=400, max_loss=300), 60),
    (dict(zero_pct=20, base_unit=1, chips=(1, 5, 25)), 100),       # integer zero stakes
    (dict(option=2, zero_pct=7, base_unit=0.3, chips=(0.1, 1, 5), goal=4.5, max_loss=33.3,
          balance=150.4), 100),
    (dict(base_unit=0.5, chips=(1, 2)), 40),                        # 1.5 cannot be made
    (dict(base_unit=1, progression=[2.5], chips=(1, 5)), 100),      # 7.5 after a loss
    (dict(base_unit=20), 20),                                       # first stake too large
    (dict(progression=[2], balance=300, max_loss=290,
          limits=(100, 200, 300, 400, 600, 1500, 6)), 100),         # even-chance limit
    (dict(option=2, progression=[3], balance=300, max_loss=290,
          limits=(100, 200, 1.5, 400, 600, 1500, 3000)), 100),      # street limit
    (dict(zero_pct=30, base_unit=1, chips=(1, 5), balance=300, max_loss=290,
          limits=(2, 200, 300, 400, 600, 1500, 3000)), 100),        # straight-up limit
    (dict(progression=[2], balance=20, max_loss=100, goal=30), 100),  # the table does not lend
    # a unit below a cent: the early steps round to no stake, yet the ball spins
    (dict(base_unit=0.004, chips=(0.01, 0.05, 0.25, 1, 5), goal=1, max_loss=5), 60),
    (dict(base_unit=0.004, chips=(0.01, 0.05, 0.25, 1, 5), goal=1, max_loss=0.02), 20),
]


def _ids():
    return [",".join(f"{k}={v}" for k, v in kw.items()) or "defaults" for kw, _ in CASES]


def compare_one(monkeypatch, seed, kw):
    """Plays table seed `seed` both ways from the same shared state."""
    random.seed(f"lab-{seed}")
    start = random.getstate()
    table, error = labkit.live(monkeypatch, seed, **kw)
    after_live = random.getstate()
    random.setstate(start)
    s = velmora_lab.session(seed, clock_start=labkit.CLOCK_START, **kw)
    assert random.getstate() == after_live, "shared generator state"
    assert s.past_results == table.results[:20]
    assert s.rounds == table.rounds
    assert s.spins == sum(1 for r in table.rounds if r["staked"])
    assert (s.staked, s.paid) == (table.staked_cents / 100, table.paid_cents / 100)
    if error is not None:
        assert (s.outcome, s.error, s.record) == ("Table Error", str(error), None)
        return s
    assert s.error is None
    assert labkit.typed(s.record) == labkit.typed(table.record)
    spins, balances = table.saved_lists
    assert s.series["spins"] == spins
    assert labkit.typed(s.series["balances"]) == labkit.typed(balances)
    assert s.outcome == table.record[7]
    return s


@pytest.fixture
def fixed_date(monkeypatch):
    monkeypatch.setattr(one_session, "datetime", types.SimpleNamespace(datetime=labkit.FixedDatetime))


@pytest.mark.parametrize("kw, seeds", CASES, ids=_ids())
def test_session_is_the_live_run(monkeypatch, fixed_date, kw, seeds):
    for seed in range(seeds * 3 // 2):
        compare_one(monkeypatch, seed, kw)


@pytest.mark.slow
@pytest.mark.parametrize("kw, seeds", CASES, ids=_ids())
def test_session_is_the_live_run_more_seeds(monkeypatch, fixed_date, kw, seeds):
    for seed in range(10_000, 10_000 + 2 * seeds):
        compare_one(monkeypatch, seed, kw)


def test_cases_reach_every_outcome_and_stop():
    """The table above is only worth something if it reaches every ending."""
    outcomes, reasons, errors = set(), set(), set()
    for kw, seeds in CASES:
        for seed in range(seeds):
            s = velmora_lab.session(seed, **kw)
            outcomes.add(s.outcome)
            reasons.add(s.stop_reason.split(" ")[0])
            if s.error:
                errors.add("balance" if "insufficient balance" in s.error else
                           "chips" if "cannot be made of the chips" in s.error else s.error)
    assert outcomes == set(velmora_lab.OUTCOMES)
    assert reasons == {"goal", "next", "first", "stake", "table"}
    assert errors == {"balance", "chips"}
    s = velmora_lab.session(0, progression=[2], balance=300, max_loss=290,
                            limits=(100, 200, 300, 400, 600, 1500, 6))
    assert s.stop_reason == "stake 12.0 above the even chance limit 6"


@pytest.mark.parametrize("kw", [kw for kw, _ in CASES], ids=_ids())
def test_cents_route_equals_the_doubles_route(kw):
    """Whole cents give what round(x, 2) on doubles gives, session by session."""
    args = make_config(**{**DEFAULTS, **kw}).engine_args()
    state = list(random.Random(5).getstate()[1])
    for seed in range(300):
        a = _engine.session(settings=args, table_seed=seed, state=state, doubles_route=False)
        b = _engine.session(settings=args, table_seed=seed, state=state, doubles_route=True)
        assert a["cents_route"] and not b["cents_route"]
        assert a == {**b, "cents_route": True}
        state = a["state"]


@pytest.mark.parametrize("seed", [0, 1, -1, 7, 2**32 - 1, 2**32, -(2**40 + 3), 2**63 - 1])
def test_table_seeding_is_random_random(seed):
    rng = random.Random(seed)
    assert velmora_lab.session(seed).past_results == [rng.randrange(37) for _ in range(20)]


# Table seeds where the seeding changes: zero, negative ones (their absolute
# value), the largest one-word key, two-word keys from 2**32 on, the largest
# seeds.
EDGE_SEEDS = [0, 1, -1, 5, -(2**31), 2**31, 2**32 - 1, -(2**32 - 1), 2**32, -(2**32), 2**32 + 1,
              2**32 + 37, 2**33 + 5, -(2**48 + 11), 2**62 + 7, 2**63 - 2, 2**63 - 1, -(2**63 - 1)]
# Sessions of 45 to 800 results: a table's generator read from its first
# words through its 227th and around its 624 once or twice.
LONG = dict(progression=[1], base_unit=1, goal=25, max_loss=40)


def _engine_args(**kw):
    return make_config(**{**dict(option=1, progression=[2], zero_pct=0, base_unit=0.5,
                                 balance=100, goal=10, max_loss=50,
                                 chips=velmora_lab.DEFAULT_CHIPS,
                                 limits=velmora_lab.DEFAULT_LIMITS), **kw}).engine_args()


def test_table_generator_is_random_random_through_long_sessions():
    """Every wheel result of a session is the table's Random(seed).randrange(37)
    in turn, however many words the session reads."""
    args, state = _engine_args(**LONG), list(random.Random(4).getstate()[1])
    counts = []
    for seed in EDGE_SEEDS + list(range(-30, 60)):
        results = _engine.session(settings=args, table_seed=seed, state=state,
                                  doubles_route=False)["results"]
        rng = random.Random(seed)
        assert results == [rng.randrange(37) for _ in results], seed
        counts.append(len(results))
    # Short sessions, and some that read the generator round more than once.
    state_words = len(random.getstate()[1]) - 1
    assert min(counts) < 50 and max(counts) > state_words


@pytest.mark.parametrize("first, sessions", [
    (0, 33), (-50, 100),                    # signs within a group
    (2**32 - 45, 90), (-(2**32) - 40, 75),  # one-word and two-word keys within a group
    (2**63 - 71, 70),                       # up to the largest seeds, the last group short
])
@pytest.mark.parametrize("kw", [dict(), LONG], ids=["defaults", "long"])
def test_exact_simulate_seeds_tables_in_groups(first, sessions, kw):
    """simulate(exact=True) seeds the tables of consecutive sessions together;
    each session still plays its own Random(seed), as session() does."""
    random.seed(7)
    one_by_one = [velmora_lab.session(first + i, **kw) for i in range(sessions)]
    after = random.getstate()
    random.seed(7)
    r = velmora_lab.simulate(sessions=sessions, seed=first, exact=True, arrays=True, **kw)
    assert random.getstate() == after
    assert r.arrays["spins"].tolist() == [s.spins for s in one_by_one]
    assert r.arrays["staked"].tolist() == [s.staked for s in one_by_one]
    assert r.arrays["paid"].tolist() == [s.paid for s in one_by_one]
    assert r.arrays["outcome"].tolist() == [velmora_lab.OUTCOMES.index(s.outcome)
                                            for s in one_by_one]


def test_session_draws_from_a_given_generator_and_leaves_the_shared_one():
    random.seed(3)
    shared = random.getstate()
    gen, twin = random.Random(11), random.Random(11)
    picks = [velmora_lab.session(seed, option=2, generator=gen).rounds for seed in range(40)]
    assert random.getstate() == shared
    random.setstate(twin.getstate())
    assert [velmora_lab.session(seed, option=2).rounds for seed in range(40)] == picks
    assert random.getstate() == gen.getstate()


@pytest.mark.parametrize("kw", [dict(), dict(option=2, zero_pct=10, progression=[2, 3]),
                                dict(base_unit=1, progression=[2.5], chips=(1, 5)),
                                dict(progression=[2], balance=20, max_loss=100, goal=30),
                                dict(option=2, progression=[3], balance=300, max_loss=290,
                                     limits=(100, 200, 1.5, 400, 600, 1500, 3000))])
def test_exact_simulate_is_consecutive_sessions(kw):
    """simulate(exact=True) plays table seeds seed, seed + 1, ... with the shared
    generator carried on, as consecutive live runs would."""
    random.seed(99)
    one_by_one = [velmora_lab.session(1000 + i, **kw) for i in range(700)]
    after = random.getstate()
    random.seed(99)
    r = velmora_lab.simulate(sessions=700, seed=1000, exact=True, arrays=True, paths=3, **kw)
    assert random.getstate() == after
    assert r.outcomes == {o: sum(s.outcome == o for s in one_by_one)
                          for o in velmora_lab.OUTCOMES}
    assert r.arrays["spins"].tolist() == [s.spins for s in one_by_one]
    assert r.arrays["staked"].tolist() == [s.staked for s in one_by_one]
    assert r.arrays["paid"].tolist() == [s.paid for s in one_by_one]
    initial = round(kw.get("balance", 100), 2)
    assert r.arrays["profit"].tolist() == [round(s.balance - initial, 2) for s in one_by_one]
    assert r.spins_total == sum(s.spins for s in one_by_one)
    assert r.paths == [[initial] + [rd["balance"] for rd in s.rounds[2:]]
                       for s in one_by_one[:3]]


@pytest.mark.parametrize("kw", [kw for kw, _ in CASES], ids=_ids())
def test_fast_mode_cents_route_equals_the_doubles_route(kw):
    args = make_config(**{**DEFAULTS, **kw}).engine_args()
    run = dict(settings=args, sessions=20_000, seed=3, exact=False, threads=4, paths=3,
               arrays=None, progress=None, state=None)
    cents = _engine.run(**run, doubles_route=False)
    doubles = _engine.run(**run, doubles_route=True)
    assert cents["cents_route"] and not doubles["cents_route"]
    assert cents == {**doubles, "cents_route": True}


def test_stop_records_have_every_key_for_every_kind():
    """The engine's stop record is one shape for every stop: its fixed keys,
    a kind and an error named by the engine's own tables."""
    state = list(random.Random(2).getstate()[1])
    kinds = set()
    for kw, seeds in CASES:
        args = make_config(**{**dict(option=1, progression=[2], zero_pct=0, base_unit=0.5,
                                     balance=100, goal=10, max_loss=50,
                                     chips=velmora_lab.DEFAULT_CHIPS,
                                     limits=velmora_lab.DEFAULT_LIMITS), **kw}).engine_args()
        for seed in range(min(seeds, 40)):
            out = _engine.session(settings=args, table_seed=seed, state=state,
                                  doubles_route=False)
            stop = out["stop"]
            assert tuple(stop) == _engine.STOP_KEYS
            assert stop["kind"] in _engine.STOPS and stop["spins"] == out["spins"]
            assert (stop["error"] in _engine.ERRORS) == (stop["kind"] == "error")
            assert (out["outcome"] == "Table Error") == (stop["kind"] == "error")
            kinds.add(stop["kind"])
            state = out["state"]
    assert {"floor", "goal", "limit", "error"} <= kinds
