"""best() ranked by the exact figure: the solved field, rows of settings that
play alike, candidates left out by the solve (a Table Error, the risk bound)
and the race kept for candidates above the solve's cap."""
import copy
import itertools
import pickle
import types

import pytest

import velmora_lab
from velmora_lab import one_session, ranking, settings as lab_settings

FIGURES = ("success_rate", "mean_profit", "profit_per_staked", "mean_spins")


@pytest.fixture(scope="module")
def ranked():
    return velmora_lab.best(goal=20, max_loss=80, threads=4)


def test_the_field_is_both_options_every_short_factor_list_51_zero_shares_and_every_unit(ranked):
    lists = {tuple(p) for n in (1, 2, 3) for p in itertools.product(ranking.BEST_FACTORS, repeat=n)}
    assert len(lists) == 7 + 49 + 343
    assert {tuple(map(float, p)) for p in ranking.BEST_FACTOR_LISTS} == {
        tuple(map(float, p)) for p in lists}
    shares = {velmora_lab.zero_share(z) for z in ranking.BEST_SOLVED_ZERO_SHARES}
    assert shares == {k / 100 for k in range(51)}
    units = ranking._solved_units(ranking._best_table(100, 20, 80, velmora_lab.DEFAULT_CHIPS,
                                                velmora_lab.DEFAULT_LIMITS))
    assert units[:3] == [0.5, 1, 1.5] and all(not velmora_lab.problems(
        base_unit=u, goal=20, max_loss=80) for u in units)
    progressions = len(lists | {tuple(map(float, p)) for p in ranking.BEST_PROGRESSIONS})
    assert ranked.built == 2 * progressions * 51 * len(units)
    assert len(ranked.candidates) + sum(ranked.left_out.values()) == ranked.built


def test_the_top_row_is_solve_of_its_settings_and_the_rows_are_ranked(ranked):
    assert ranked.solved and ranked.decided and ranked.winner == 0
    top = ranked[0]
    x = velmora_lab.solve(**{k: top.settings[k] for k in (
        "option", "progression", "zero_pct", "base_unit", "balance", "goal", "max_loss",
        "chips", "limits")})
    for name in FIGURES:
        assert getattr(top, name) == pytest.approx(getattr(x, name), abs=1e-12)
    assert top.success_ci95 == [top.success_rate] * 2        # exact: no interval
    for name, fig in top.answers().items():
        assert fig.exact and fig.interval is None and fig.value == getattr(top, name)
    assert top.loss_half == pytest.approx(x.loss_at_least[2][1], abs=1e-12)
    rates = [c.success_rate for c in ranked]
    assert rates == sorted(rates, reverse=True)
    assert all(rates[0] - rates[r] <= ranking.BEST_TIE for r in ranked.level)
    assert rates[len(ranked.level)] < rates[0] - ranking.BEST_TIE


def test_rows_copied_or_pickled_before_they_are_read_keep_every_figure(ranked):
    # A row works out its figures and settings when first read.
    fresh = velmora_lab.best(goal=20, max_loss=80, threads=4)
    unread = [fresh[0], fresh[len(fresh) - 1]]
    for copies in (pickle.loads(pickle.dumps(unread)), [copy.copy(r) for r in unread]):
        assert [c.to_dict() for c in copies] == [r.to_dict() for r in (ranked[0], ranked[-1])]


def test_alike_candidates_are_one_row_with_their_count_and_solve_alike(ranked):
    assert sum(c.alike for c in ranked) == len(ranked.candidates)
    assert sorted(i for g in ranked.groups for i in g) == list(range(len(ranked.candidates)))
    row = next(r for r, c in enumerate(ranked) if c.alike >= 3)
    keys = set()
    for i in ranked.groups[row][:3]:
        c = ranked.candidates[i]
        keys.add(lab_settings.ladder(one_session.checked(False, **c))[0])
        assert velmora_lab.solve(**c).success_rate == pytest.approx(
            ranked[row].success_rate, abs=1e-12)
    # One row per way of playing, and the repeated flat steps of [1] and [1, 1] are one.
    flat = [r for r, c in enumerate(ranked) if c.settings["progression"] in ([1.0], [1.0, 1.0])
            and c.settings["option"] == 1 and c.settings["zero_pct"] == 0
            and c.settings["base_unit"] == 5]
    assert len(flat) == 1


def test_candidates_that_stake_alike_on_every_step_their_sessions_bet_at_are_one_row():
    # At zero 1 % and base unit 5.5 no session reaches a step where these
    # progressions stake differently, though their steps differ past it.
    found = velmora_lab.best(max_risk=0.2, threads=4)
    alike = ([1.0], [1.5], [1, 1, 2, 2, 3, 4, 5, 7, 9], [1, 1.25])
    rows = {r for r, members in enumerate(found.groups) for i in members
            if found.candidates[i]["progression"] in alike
            and (found.candidates[i]["option"], found.candidates[i]["zero_pct"],
                 found.candidates[i]["base_unit"]) == (1, 1, 5.5)}
    assert len(rows) == 1
    row = found[rows.pop()]
    for progression in alike:
        x = velmora_lab.solve(option=1, progression=progression, zero_pct=1, base_unit=5.5)
        assert x.success_rate == pytest.approx(row.success_rate, abs=1e-12)
        assert x.mean_profit == pytest.approx(row.mean_profit, abs=1e-12)


def test_every_candidate_of_a_row_whose_steps_differ_solves_as_the_row(ranked):
    # Rows that join candidates of different ladders (their steps differ past
    # those their sessions bet at): spread over the ranking, the last member
    # of each solves to the row's figures.
    def key(i):
        return lab_settings.ladder(one_session.checked(False, **ranked.candidates[i]))[0]
    mixed = [r for r in range(0, len(ranked), 50)
             if key(ranked.groups[r][0]) != key(ranked.groups[r][-1])]
    assert len(mixed) >= 20
    for r in mixed:
        x = velmora_lab.solve(**ranked.candidates[ranked.groups[r][-1]])
        for name in FIGURES:
            assert getattr(x, name) == pytest.approx(getattr(ranked[r], name), abs=1e-9), r


def test_table_error_candidates_are_left_out_and_counted(ranked):
    # Option 1, progression 1.5, unit 0.5: a 0.75 stake of 0.5 chips.
    assert ranked.left_out["table_error"] > 0 and ranked.left_out["never_bets"] > 0
    assert all(c.table_error_share <= ranking.BEST_TABLE_ERROR for c in ranked
               if getattr(c, "exact", False))
    refused = dict(option=1, progression=[1.5], zero_pct=0, base_unit=0.5)
    assert velmora_lab.solve(**refused, goal=20, max_loss=80).outcomes["Table Error"] > 0.1
    assert not any(all(c[k] == v for k, v in refused.items()) for c in ranked.candidates)


@pytest.mark.parametrize("max_risk", [0.2, 0.05])
def test_max_risk_keeps_the_settings_whose_solved_loss_share_stays_below_it(ranked, max_risk):
    bounded = velmora_lab.best(goal=20, max_loss=80, threads=4, max_risk=max_risk)
    assert bounded and all(c.loss_half < max_risk for c in bounded)
    solved = [c for c in ranked if getattr(c, "exact", False)]
    assert bounded.left_out["risk"] == sum(c.alike for c in solved if c.loss_half >= max_risk)
    assert bounded.left_out.get("risk_unknown", 0) == ranked.raced
    best_within = max(c.success_rate for c in solved if c.loss_half < max_risk)
    assert bounded[0].success_rate == pytest.approx(best_within, abs=1e-15)


@pytest.mark.parametrize("max_risk", [0, 1.5, float("nan")])
def test_a_risk_bound_outside_0_to_1_is_refused(max_risk):
    with pytest.raises(ValueError, match="max_risk"):
        velmora_lab.best(max_risk=max_risk)


def test_rows_above_the_cap_fall_back_to_the_race(monkeypatch):
    monkeypatch.setattr(ranking, "BEST_MAX_STATES", 60)
    found = velmora_lab.best(goal=5, max_loss=20, budget=3_000_000, seed=3, threads=4)
    sampled = [c for c in found if not getattr(c, "exact", False)]
    solved = [c for c in found if getattr(c, "exact", False)]
    assert sampled and solved and found.raced == sum(c.alike for c in sampled)
    assert found.rounds and found.spins > 0
    assert all(c.sessions > 0 and c.success_ci95[0] < c.success_ci95[1] for c in sampled
               if c.sessions > 1)
    assert all(c.states <= 60 for c in solved)
    lead = found[0]
    if found.decided and getattr(lead, "exact", False):
        assert all(lead.success_rate > c.success_ci95[1] for c in sampled)
    elif found.decided:   # a raced winner: its interval clears every solved figure
        assert all(lead.success_ci95[0] > c.success_rate for c in solved)


# The largest chains of a goal of 20 have some 27,700 states: below this cap,
# two rows (5 candidates) are above it.
GOAL_20_CAP = 27_600


@pytest.mark.parametrize("kwargs", [dict(goal=20), dict(balance=200, goal=20, max_loss=100)],
                         ids=["goal 20", "200/20/100"])
def test_every_row_within_the_solves_caps_is_solved_not_raced(kwargs):
    # Rows of a few thousand states, whose chains' grids seemed too large, or
    # whose sweeps took more than a few steps a state, were raced.
    found = velmora_lab.best(threads=4, **kwargs)
    assert found.raced == 0 and not found.rounds and found.spins == 0
    assert all(getattr(c, "exact", False) for c in found)


def test_a_row_is_raced_only_when_its_solve_gives_up_at_the_cap(monkeypatch):
    monkeypatch.setattr(ranking, "BEST_MAX_STATES", GOAL_20_CAP)
    found = velmora_lab.best(goal=20, budget=10**6, threads=4)
    raced = [c for c in found if not getattr(c, "exact", False)]
    assert raced and found.raced == sum(c.alike for c in raced)
    for c in raced:
        x = velmora_lab.solve(**{k: c.settings[k] for k in lab_settings.SETTING_NAMES},
                              max_work=ranking.BEST_MAX_WORK)
        assert x.states > GOAL_20_CAP
    assert all(c.states <= GOAL_20_CAP for c in found if getattr(c, "exact", False))


def test_rows_above_the_cap_that_no_race_compared_leave_the_field_undecided(monkeypatch):
    # Two rows of a goal of 20 above the cap; two exact rows tie at the top.
    def refused(*args, **kwargs):
        raise ValueError("no race today")
    monkeypatch.setattr(ranking, "_race_best", refused)
    monkeypatch.setattr(ranking, "BEST_MAX_STATES", GOAL_20_CAP)
    found = velmora_lab.best(goal=20, threads=4)
    assert found.race_error == "no race today" and found.unraced == 2
    assert not found.decided and found.winner is None
    from velmora_lab.present.rows import solved_header
    lines = solved_header(found)
    assert "the rows above the solve's cap were not raced: no race today" in lines
    assert any(line.startswith("not decided: the rows above the solve's cap were never "
                               "compared") for line in lines)


def test_lab_says_the_ranking_is_exact_and_what_was_left_out(capsys, tmp_path):
    import json

    from velmora_lab import cli
    path = tmp_path / "lab.json"
    status = cli.main(["--quiet", "--sessions", "1000", "--best", "--max-risk", "20%",
                       "--json", str(path)])
    out = capsys.readouterr().out
    assert status == 0
    section = out[out.index("Best settings by"):]
    assert "solved exactly" in section and "left out (" in section
    assert "reach a Table Error" in section and "stays below 20.00 %" in section
    assert "%, exact" in section and "(95 % interval" not in section.split("References")[0]
    data = json.loads(path.read_text())
    assert data["best_budget"]["solved"] and data["best_budget"]["max_risk"] == 0.2
    assert all(r["loss_half"] < 0.2 and len(r["alike_candidates"]) == r["alike"]
               for r in data["best"])
    # Each row's figures say their source, as the top level's do.
    assert all(r["figures"]["success_rate"] == {"value": r["success_rate"], "interval": None,
                                                "source": "solved"} for r in data["best"])


REFS = {"flat": {"success_rate": 0.7249, "success_ci95": [0.7249] * 2, "mean_profit": -3.36},
        "bold": {"success_rate": None, "success_ci95": None, "mean_profit": None}}


@pytest.mark.parametrize("max_risk, risk, said, unsaid", [
    (None, None, ["flat betting beats the best candidate: 72.49 % against 67.39 % (exact)"],
     ["risk bound"]),
    (0.15, 0.275, ["flat betting does better than the best candidate, 72.49 % against 67.39 %",
                   "outside the risk bound: it loses half the maximum loss or more 27.50 %, "
                   "not below 15.00 %"], ["beats"]),
    (0.15, None, ["outside the risk bound", "a chance not known exactly"], ["beats"]),
    (0.15, 0.1, ["flat betting beats the best candidate: 72.49 %",
                 "10.00 %, below the risk bound 15.00 % too"], ["outside"]),
], ids=["no bound", "above the bound", "risk unknown", "within the bound"])
def test_a_reference_beats_the_best_only_within_the_same_risk_bound(max_risk, risk, said,
                                                                     unsaid):
    from velmora_lab.present.rows import reference_beats
    best = types.SimpleNamespace(success_rate=0.6739, success_ci95=[0.6739] * 2,
                                 solved={"success_rate": 0.6739})
    lines = reference_beats(REFS, best, "success", max_risk, {"flat": risk, "bold": None})
    assert len(lines) == 1
    for text in said:
        assert text in lines[0]
    for text in unsaid:
        assert text not in lines[0]


@pytest.mark.parametrize("objective, ci, solved, said", [
    ("mean-profit", [-1.01] * 2, {"mean_profit": -1.01},
     "mean profit -0.50 EUR (a sampled estimate) against -1.01 EUR (exact)"),
    ("mean-profit", [-1.2, -1.0], None, "against -1.01 EUR (95 % interval -1.20 to -1.00)"),
    ("success", [0.6, 0.7], None, "against 67.39 % (95 % interval 60.00 % to 70.00 %)"),
])
def test_the_best_figure_a_reference_beats_says_whether_it_is_exact(objective, ci, solved,
                                                                     said):
    from velmora_lab.present.rows import reference_beats
    refs = {"flat": {"success_rate": 0.75, "success_ci95": [0.74, 0.76], "mean_profit": -0.5},
            "bold": REFS["bold"]}
    best = types.SimpleNamespace(success_rate=0.6739, success_ci95=ci, mean_profit=-1.01,
                                 mean_profit_ci95=ci, solved=solved)
    assert said in reference_beats(refs, best, objective)[0]


def test_the_references_risks_are_their_solved_chances_of_losing_half_the_maximum_loss():
    from velmora_lab import references
    settings = dict(option=1, progression=[2], base_unit=3.5)
    risks = references.reference_risks(settings)
    flat = velmora_lab.solve(**dict(settings, progression=[1]))
    assert risks["flat"] == pytest.approx(flat.loss_at_least[2][1], abs=1e-12)
    assert risks["flat"] == pytest.approx(0.2751, abs=1e-4)   # above a bound of 15 %
    assert 0 < risks["bold"] < 1
