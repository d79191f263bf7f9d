"""State a run shares with other code: the settings memo, which another
thread's change to a list must not poison, and exact mode's hold on the
shared generator, which must lose no draw another thread makes during it,
and the figures a result works out when first asked, which threads reading
it at once all get."""
import random
import sys
import threading

import pytest

import velmora_lab
from velmora_lab import _engine, settings as lab_settings


def switch_after_the_key(monkeypatch, victim, index, value):
    """Fault injection for a thread switch: right after the memo has read
    `victim` (or its copy) for its key, another thread sets victim[index]."""
    original = list(victim)
    real_key = lab_settings._key

    def key_then_switch(v):
        k = real_key(v)
        if type(v) in (list, tuple) and list(v) == original and victim == original:
            victim[index] = value
        return k
    monkeypatch.setattr(lab_settings, "_key", key_then_switch)


@pytest.mark.parametrize("field, before, after", [
    ("progression", [2.0, 4.0], [2.0, 7.0]),
    ("chips", [0.5, 1.0, 5.0], [0.5, 1.0, 25.0]),
])
def test_a_list_changed_during_the_check_cannot_poison_the_memo(monkeypatch, field, before,
                                                                  after):
    victim = list(before)
    index = next(i for i, (a, b) in enumerate(zip(before, after)) if a != b)
    switch_after_the_key(monkeypatch, victim, index, after[index])
    r = velmora_lab.simulate(**{field: victim}, sessions=10)
    # The call plays one reading of the list, the one its keys were made of.
    assert r.settings[field] == before
    monkeypatch.undo()
    # Later calls with fresh lists play what they are given.
    for values in (before, after):
        assert velmora_lab.simulate(**{field: list(values)}, sessions=10).settings[field] == values


def words_until(gen, target, most):
    """How many 32-bit words `gen` gives before its next one is `target`
    (None within `most`)."""
    for k in range(most):
        if gen.getrandbits(32) == target:
            return k
    return None


def reaches(gen, state, most):
    """Whether `gen`, word by word, comes to `state` within `most` words."""
    probe = random.Random()
    probe.setstate(state)
    word = probe.getrandbits(32)
    after = probe.getstate()
    for _ in range(most):
        if gen.getrandbits(32) == word and gen.getstate() == after:
            return True
    return False


def test_exact_mode_keeps_the_draws_made_during_the_run():
    """Code that draws from the shared generator while an exact run plays
    (here its progress callback, at one of the run's polls) draws where the
    run has got to: its words follow the run's, and the run's go on after
    them, so that none is lost or drawn twice."""
    random.seed(11)
    gen = random.Random()
    gen.setstate(random.getstate())
    drawn = []

    def progress(done):
        if not drawn and 0 < done:
            drawn.extend(random.getrandbits(32) for _ in range(50))
    r = velmora_lab.simulate(option=2, sessions=1_000_000, exact=True, progress=progress)
    assert drawn and r.sessions == 1_000_000
    before = words_until(gen, drawn[0], 10**7)
    # The run had drawn `before` words when the callback drew its own.
    assert before is not None and before > 0
    assert [drawn[0]] + [gen.getrandbits(32) for _ in range(49)] == drawn
    # Then the run's own draws went on from there to the state it left.
    assert reaches(gen, random.getstate(), 10**8)


def test_exact_mode_lets_another_thread_draw_where_the_run_has_got_to():
    """A thread that starts drawing once the run plays gets to draw during
    it (at its polls), and from where the run's picks have got to, never the
    words the run has drawn already."""
    random.seed(5)
    gen = random.Random()
    gen.setstate(random.getstate())
    playing, stop = threading.Event(), threading.Event()
    words = []

    def draw():
        playing.wait()
        while not stop.is_set():
            words.append(random.getrandbits(32))
    t = threading.Thread(target=draw)
    t.start()
    try:
        velmora_lab.simulate(option=2, sessions=1_000_000, exact=True,
                             progress=lambda done: playing.set())
    finally:
        playing.set()
        stop.set()
        t.join()
    before = words_until(gen, words[0], 10**7)
    assert before is not None and before > 0


def test_exact_mode_alone_is_the_run_it_was():
    random.seed(9)
    a = velmora_lab.simulate(sessions=50_000, exact=True, option=2)
    state_a = random.getstate()
    random.seed(9)
    taken = list(random.getstate()[1])
    cfg = lab_settings.config(option=2, progression=(2,), zero_pct=0, base_unit=0.5, balance=100,
                              goal=10, max_loss=50, chips=velmora_lab.DEFAULT_CHIPS,
                              limits=velmora_lab.DEFAULT_LIMITS)
    raw = _engine.run(settings=cfg.engine_args(), sessions=50_000, seed=7, exact=True, threads=1,
                      paths=0, arrays=None, progress=None, state=taken, doubles_route=False)
    assert raw["outcomes"] == a.outcomes and raw["spins_total"] == a.spins_total
    assert tuple(raw["state"]) == state_a[1]


LAZY = {
    "solved": (lambda: velmora_lab.solve(), ("settings", "median_spins", "p99_spins",
                                             "spins_left", "median_profit", "profit_percentiles",
                                             "loss_at_least", "profit_distribution")),
    "result": (lambda: velmora_lab.simulate(sessions=200, seed=3),
               ("settings", "success_ci95", "median_profit", "median_spins", "p99_drawdown")),
}


@pytest.mark.parametrize("make, names", LAZY.values(), ids=LAZY.keys())
def test_figures_worked_out_when_first_asked_are_the_same_in_every_thread(make, names):
    """Threads that read one fresh result at once, switching as often as the
    interpreter can, all get every figure (once it raised AttributeError in
    most reads), and the figures a later read gives."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    try:
        for _ in range(10):
            x = make()
            start = threading.Barrier(4)
            reads, errors = [], []

            def read():
                start.wait()
                try:
                    reads.append([getattr(x, n) for n in names])
                except Exception as e:  # noqa: BLE001 - what a reader got is the finding
                    errors.append(e)
            threads = [threading.Thread(target=read) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            assert errors == []
            assert all(repr(r) == repr([getattr(x, n) for n in names]) for r in reads)
    finally:
        sys.setswitchinterval(old)
