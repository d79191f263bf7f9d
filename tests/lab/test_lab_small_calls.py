"""What makes the lab's small calls cheap keeps their answers: remembered
settings never outlive a change of an argument, the picks drawn through the
generator's own getrandbits are the ones its state gives, settings prepared
once play as their dict does, and the summaries hold every field."""
import copy
import dataclasses
import json
import math
import pickle
import random

import numpy as np
import pytest

import velmora_lab
from velmora_lab import _engine, _stats
from velmora_lab.settings import make_config

DEFAULTS = dict(option=1, progression=[2], zero_pct=0, base_unit=0.5, balance=100, goal=10,
                max_loss=50, chips=velmora_lab.DEFAULT_CHIPS, limits=velmora_lab.DEFAULT_LIMITS)


def engine_args(**kw):
    return make_config(**{**DEFAULTS, **kw}).engine_args()


def without_timing(r):
    d = dataclasses.asdict(r)
    d.pop("elapsed_seconds")
    return d


# (argument, its value, a change made to that very object or a value equal to it
# that the settings keep otherwise, what the settings show after it)
CHANGES = [
    ("progression", [2], lambda p: p.append(3), [2.0, 3.0]),
    ("progression", [2, 3], lambda p: p.__setitem__(1, 4), [2.0, 4.0]),
    ("progression", [2, 3], lambda p: p.pop(), [2.0]),
    ("chips", [0.5, 1, 5], lambda c: c.__setitem__(2, 10), [0.5, 1, 10]),
    ("chips", [1, 5], lambda c: c.__setitem__(0, 1.0), [1.0, 5]),   # 1.0 is shown as given
    ("limits", list(velmora_lab.DEFAULT_LIMITS), lambda lim: lim.__setitem__(0, 2),
     [2] + list(velmora_lab.DEFAULT_LIMITS[1:])),
]


@pytest.mark.parametrize("name, value, change, shown", CHANGES)
def test_a_list_changed_after_a_call_plays_as_changed(name, value, change, shown):
    base_unit = 1 if name == "chips" else 0.5
    kw = dict(base_unit=base_unit, sessions=3000, seed=2, threads=2, progress=False)
    first = velmora_lab.simulate(**{name: value}, **kw)
    seed_state = random.getstate()
    velmora_lab.session(5, **{name: value}, base_unit=base_unit)
    velmora_lab.solve(**{name: value}, base_unit=base_unit)
    change(value)
    resolved = velmora_lab.solve(**{name: value}, base_unit=base_unit)
    assert resolved.settings[name] == shown
    assert without_timing(resolved) == without_timing(
        velmora_lab.solve(**{name: list(shown)}, base_unit=base_unit))
    again = velmora_lab.simulate(**{name: value}, **kw)
    assert again.settings[name] == shown
    assert [type(x) for x in again.settings[name]] == [type(x) for x in shown]
    fresh = velmora_lab.simulate(**{name: list(shown)}, **kw)
    assert without_timing(again) == without_timing(fresh)
    if name != "chips" or shown != [1.0, 5]:
        assert without_timing(again) != without_timing(first)
    random.setstate(seed_state)
    after = velmora_lab.session(5, **{name: value}, base_unit=base_unit)
    random.setstate(seed_state)
    assert after == velmora_lab.session(5, **{name: list(shown)}, base_unit=base_unit)


@pytest.mark.parametrize("name, a, b", [("base_unit", 1, 1.0), ("zero_pct", 0.0, -0.0),
                                        ("balance", 100, 100.0), ("goal", 10.0, 10)])
def test_equal_numbers_of_another_spelling_are_other_settings(name, a, b):
    """The settings show each number as given: 1 and 1.0 (or 0.0 and -0.0)
    compare equal but are not the same setting."""
    for value in (a, b, a):
        shown = velmora_lab.simulate(**{name: value}, sessions=10, progress=False).settings
        assert repr(shown[name]) == repr(value)
        assert repr(velmora_lab.session(1, **{name: value}).record[3:6]) == repr(
            velmora_lab.session(1, **{name: value}).record[3:6])


def test_an_iterator_or_a_subclass_is_read_anew_each_call():
    class Factors(list):
        pass
    p = Factors([2])
    assert velmora_lab.simulate(progression=p, sessions=10).settings["progression"] == [2.0]
    p.append(3)
    assert velmora_lab.simulate(progression=p, sessions=10).settings["progression"] == [2.0, 3.0]
    for _ in range(2):
        assert velmora_lab.simulate(progression=iter([2, 3]),
                                    sessions=10).settings["progression"] == [2.0, 3.0]


# -- the picks through getrandbits ---------------------------------------------

@pytest.mark.parametrize("kw", [dict(), dict(option=2), dict(option=2, zero_pct=10,
                                                              progression=[2, 3])])
def test_picks_called_through_getrandbits_are_the_states_own(kw):
    """Calling the generator's getrandbits for each pick gives the session and
    the generator's state that playing on a copy of its state gives."""
    args = engine_args(**kw)
    gen = random.Random(21)
    state = list(gen.getstate()[1])
    asked = []

    def getrandbits(k):
        asked.append(k)
        return gen.getrandbits(k)
    for seed in range(60):
        by_state = _engine.session(args, seed, state, False)
        by_call = _engine.session(args, seed, getrandbits, False)
        assert by_call == {**by_state, "state": None}
        state = by_state["state"]
        assert gen.getstate()[1] == tuple(state)
    assert asked and set(asked) <= set(range(1, 5))


def a_seed_with_picks(**kw):
    for seed in range(100):
        gen = random.Random(0)
        velmora_lab.session(seed, generator=gen, **kw)
        if gen.getstate() != random.Random(0).getstate():
            return seed
    raise AssertionError("no session with a pick")


def test_a_failing_getrandbits_surfaces_as_its_exception():
    seed = a_seed_with_picks(option=2)
    gen = random.Random(0)
    gen.getrandbits = lambda k: 1 / 0
    with pytest.raises(ZeroDivisionError):
        velmora_lab.session(seed, option=2, generator=gen)
    # The instance's own getrandbits is the one the live run's draws call too.
    gen, twin = random.Random(4), random.Random(4)
    gen.getrandbits = twin.getrandbits
    assert velmora_lab.session(seed, option=2, generator=gen) == velmora_lab.session(
        seed, option=2, generator=random.Random(4))


@pytest.mark.parametrize("value", [-1, 2**32, 1.0, "1", None, 2**100])
def test_getrandbits_out_of_its_range_is_refused(value):
    seed = a_seed_with_picks(option=2)
    with pytest.raises(ValueError, match=r"the generator's getrandbits\(\d\) gave .*, not a "
                                         r"whole number from 0 to 2\*\*\d - 1"):
        _engine.session(engine_args(option=2), seed, lambda k: value, False)


# -- prepared settings --------------------------------------------------------

@pytest.mark.parametrize("kw", [dict(), dict(option=2, zero_pct=10, progression=[2, 3]),
                                dict(base_unit=0.004, progression=[2.5]),
                                dict(progression=[2], balance=300, max_loss=290,
                                     limits=(100, 200, 300, 400, 600, 1500, 6))])
def test_prepared_settings_play_as_their_dict(kw):
    args = engine_args(**kw)
    prepared = _engine.prepare(args)
    assert prepared is not None
    state = list(random.Random(3).getstate()[1])
    for seed in range(40):
        for doubles in (False, True):
            want = _engine.session(args, seed, state, doubles)
            assert _engine.session(prepared, seed, state, doubles) == want
        state = want["state"]
    for exact, doubles in ((False, False), (False, True), (True, False)):
        run = dict(sessions=3000, seed=4, exact=exact, threads=3, paths=2, arrays=None,
                   progress=None, state=state if exact else None, doubles_route=doubles)
        assert _engine.run(prepared, **run) == _engine.run(args, **run)


def test_a_config_copies_without_its_handle():
    cfg = make_config(**DEFAULTS)
    handle = cfg.engine_settings()
    for twin in (pickle.loads(pickle.dumps(cfg)), copy.deepcopy(cfg)):
        assert twin == cfg and "_prepared" not in vars(twin)
        assert twin.engine_settings() is not handle
        state = random.Random(3).getstate()[1]
        assert _engine.session(twin.engine_settings(), 3, state, False) == \
            _engine.session(handle, 3, state, False)


def test_settings_of_very_many_steps_are_not_kept():
    cfg = make_config(**{**DEFAULTS, "progression": [1.01], "base_unit": 0.01,
                         "balance": 1e6, "max_loss": 5e5})
    assert _engine.prepare(cfg.engine_args()) is None
    assert cfg.engine_settings() == cfg.engine_args()
    r = velmora_lab.simulate(progression=[1.01], base_unit=0.01, balance=1e6, max_loss=5e5,
                             sessions=4, exact=True, progress=False)
    assert r.sessions == 4


def test_only_the_engines_own_handle_stands_for_settings():
    import datetime
    capsule = datetime.datetime_CAPI
    with pytest.raises(TypeError, match="engine settings must be a dict, not PyCapsule"):
        _engine.session(capsule, 1, random.getrandbits, False)


# -- the summaries -------------------------------------------------------------

def test_results_and_sessions_hold_every_field():
    fields = [f.name for f in dataclasses.fields(velmora_lab.Result)]
    r = velmora_lab.simulate(sessions=500, paths=2, progress=False)
    r.settings["max_loss"] = 10   # a caller's change of the settings shown changes no figure
    twin = velmora_lab.simulate(sessions=500, paths=2, progress=False)
    assert r.loss_at_least == twin.loss_at_least and r.loss_at_least[-1][0] == 50
    made = velmora_lab.Result(**{f: getattr(r, f) for f in fields})
    assert made == r and repr(made) == repr(r) and set(vars(r)) == set(fields)
    assert repr(twin).startswith("Result(sessions=500, requested=500, interrupted=False")
    with pytest.raises(AttributeError, match="'Result' object has no attribute 'median'"):
        twin.median
    unread = pickle.loads(pickle.dumps(velmora_lab.simulate(sessions=500, paths=2,
                                                            progress=False)))
    assert without_timing(unread) == without_timing(twin)
    s = velmora_lab.session(2, option=2)
    fields = [f.name for f in dataclasses.fields(velmora_lab.Session)]
    assert set(fields) <= set(vars(s))
    assert velmora_lab.Session(**{f: getattr(s, f) for f in fields}) == s
    with pytest.raises(dataclasses.FrozenInstanceError):
        s.outcome = "Won"
    d = s.to_dict()
    assert d["rounds"] == s.rounds and json.loads(json.dumps(d))["rounds"] == s.rounds
    assert s.rounds[0]["spin"] is None and all(isinstance(b[0], str) for r in s.rounds
                                               for b in r["bets"])


def numpy_percentile(hist, q):
    values = [v for v, c in (sorted(hist.items()) if isinstance(hist, dict) else hist)
              for _ in range(c)]
    return np.percentile(values, q) if values else math.nan


@pytest.mark.parametrize("hist", [
    [(7, 1)], [(-3750, 1)], [(1, 2), (5, 1)], [(-5, 3), (0, 0), (2, 1), (9, 4)],
    {4: 2, -1: 5, 30: 1}, [(v, (v * 7) % 5 + 1) for v in range(-40, 60, 3)], [], {}])
def test_percentiles_are_numpys(hist):
    qs = (0, 1, 5, 25, 33.3, 50, 75, 95, 99, 100)
    got = _stats.percentiles(hist, qs)
    assert len(got) == len(qs)
    for q, x in zip(qs, got):
        assert x == pytest.approx(numpy_percentile(hist, q), nan_ok=True, rel=1e-12)
        assert isinstance(x, float)
