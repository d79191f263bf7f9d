"""solve() within a budget of work: the commands' way of not waiting on a
solve near the cap, which no Ctrl-C can stop."""
import pytest

import velmora_lab


def test_a_budget_spent_is_a_refusal_and_one_that_suffices_changes_nothing():
    with pytest.raises(ValueError, match="this solve's budget"):
        velmora_lab.solve(max_work=10)
    whole, within = velmora_lab.solve(), velmora_lab.solve(max_work=10**8)
    assert within.to_dict() | {"elapsed_seconds": 0} == whole.to_dict() | {"elapsed_seconds": 0}
    assert within.median_spins == whole.median_spins and within.p99_spins == whole.p99_spins


def test_the_summary_samples_what_the_commands_budget_cannot_solve(capsys):
    from labkit import run_lab
    # Goal 300 in cent stakes: a chain the full cap would take most of a minute to refuse.
    status, out, err = run_lab(capsys, "--base-unit", "0.01", "--chips", "0.01", "--goal", "300",
                               "--sessions", "200", "--threads", "2")
    assert status == 0, err
    row = next(line for line in out.splitlines() if line.startswith("  exact figures"))
    assert "this solve's budget" in row and row.endswith("every figure below is sampled")
