"""The simulated table and its clock, on their own (no strategy module needed)."""
import random

import pytest

from table import Table, TableError, VirtualClock, format_time


def seated(**kw):
    return Table("C", "T", "EUR", clock=VirtualClock(start=0), **kw)


@pytest.mark.parametrize("amount, chips, expected", [
    (5.5, (0.5, 1, 2, 5, 10, 25, 100), {5: 1, 0.5: 1}),
    (27.5, (0.5, 1, 2, 5, 10, 25, 100), {25: 1, 2: 1, 0.5: 1}),
    (0.3, (0.1, 1), {0.1: 3}),                       # 0.3 / 0.1 is 2.9999999999999996
    (0.30000000000000004, (0.1, 0.2), {0.2: 1, 0.1: 1}),
    (400, (100, 25), {100: 4}),
    (1.7, (0.25, 0.1, 1), {1: 1, 0.25: 2, 0.1: 2}),  # the host's order of chips is irrelevant
])
def test_find_best_combination_places_exactly_the_amount(amount, chips, expected):
    t = seated(chips=chips)
    counts = t.find_best_combination("C", "T", "EUR", amount, 1)
    assert counts == expected
    assert list(counts) == sorted(counts, reverse=True)
    assert sum(round(c * 100) * n for c, n in counts.items()) == round(amount * 100)


@pytest.mark.parametrize("amount, chips", [(0.3, (0.5, 1)), (9, (3, 5)), (0, (1,)), (0.001, (1,))])
def test_find_best_combination_refuses_what_greedy_cannot_make(amount, chips):
    with pytest.raises(TableError):
        seated(chips=chips).find_best_combination("C", "T", "EUR", amount, 1)


@pytest.mark.parametrize("seconds, text", [
    (0, "0:00:00"), (59, "0:00:59"), (60, "0:01:00"), (3599, "0:59:59"),
    (3661, "1:01:01"), (36000, "10:00:00"), (90061, "25:01:01"),
])
def test_format_time(seconds, text):
    assert format_time(seconds) == text


def test_clock_adds_many_small_pauses_exactly():
    clock = VirtualClock(start=1_700_000_000.0)
    for _ in range(1000):
        clock.sleep(0.05)
    assert clock.elapsed == 50.0
    assert clock.time() == 1_700_000_050.0
    with pytest.raises(ValueError):
        clock.sleep(-1)


def play_one_spin(t, clicks):
    """Betting open -> chips -> closed -> result; returns the result."""
    assert t.can_I_bet("C", "T")
    for chip, click in clicks:
        t.click_at_base_unit("C", "T", "EUR", chip, None, None, 1)
        click()
    assert t.bet_time_closed("C", "T")
    assert t.can_I_bet("C", "T")
    return t.result_check("C", "T", 1)


def test_cycle_settles_chips_against_the_result_and_keeps_the_ledger():
    t = seated(seed=3, balance=100)
    before = list(t.results)
    state = random.getstate()
    total_staked = total_paid = 0
    for _ in range(200):
        r = play_one_spin(t, [
            (1, lambda: t.click_on_first_half("C", "T")),
            (0.5, lambda: t.click_on_six("C", "T", 7)),
            (0.5, lambda: t.click_on_triple("C", "T", 12)),
            (0.5, lambda: t.click_on_number("C", "T", 0)),
        ])
        paid = (2 * 1 * (1 <= r <= 18) + 6 * 0.5 * (19 <= r <= 24)
                + 12 * 0.5 * (34 <= r <= 36) + 36 * 0.5 * (r == 0))
        rnd = t.rounds[-1]
        assert (rnd["result"], rnd["staked"], rnd["paid"]) == (r, 2.5, paid)
        total_staked += 2.5
        total_paid += paid
    assert t.balance == round(100 - total_staked + total_paid, 2)
    assert t.results[:len(before)] == before and len(t.results) == len(before) + 200
    assert [t.result_check("C", "T", i) for i in (3, 2, 1)] == t.results[-3:]
    assert set(t.results) <= set(range(37))
    assert random.getstate() == state, "the wheel must not draw from the shared generator"


def test_same_seed_same_wheel():
    spins = [[play_one_spin(t, []) for _ in range(30)] for t in (seated(seed=5), seated(seed=5))]
    assert spins[0] == spins[1]


@pytest.mark.parametrize("fault, message", [
    (lambda t: t.click_on_first_half("C", "T"), "no chip selected"),
    (lambda t: (t.click_at_base_unit("C", "T", "EUR", 1, 0, 0, 1), t.bet_time_closed("C", "T"),
                t.click_on_first_half("C", "T")), "betting is closed"),
    (lambda t: t.click_at_base_unit("C", "T", "EUR", 3, 0, 0, 1), "no chip of 3"),
    (lambda t: t.can_I_bet("C", "other"), "no table 'other'"),
    (lambda t: t.click_on_six("C", "T", 2), "no double street"),
    (lambda t: (t.click_at_base_unit("C", "T", "EUR", 100, 0, 0, 1),
                t.click_on_number("C", "T", 0), t.click_on_number("C", "T", 0)),
     "above the straight up limit"),
    (lambda t: (t.click_at_base_unit("C", "T", "EUR", 100, 0, 0, 1),) + tuple(
        t.click_on_second_half("C", "T") for _ in range(3)), "insufficient balance"),
    (lambda t: t.save_data([1, 2, 3]), "9 members"),
])
def test_table_refuses_what_a_real_table_would(fault, message):
    t = seated(balance=250)
    with pytest.raises(TableError, match=message):
        fault(t)


def test_light_table_then_dark():
    t = seated(light_polls=2)
    assert [t.is_light("C", "T") for _ in range(3)] == [True, True, False]
