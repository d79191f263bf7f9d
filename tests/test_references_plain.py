"""Bold play on a plain install: without numpy it is solved in plain Python,
over the balances it reaches, to the figures numpy's solvers give."""
import pytest

from velmora_lab import references


@pytest.mark.parametrize("settings", [
    {},
    dict(goal=300),
    dict(goal=60, limits=[100] * 6 + [2]),
    dict(balance=100.3, goal=7.5, max_loss=20, chips=[0.5, 1]),
    dict(balance=1, goal=2, max_loss=1, chips=[1], limits=[1] * 7),
])
def test_bold_play_without_numpy_gives_numpys_figures(monkeypatch, settings):
    with_numpy = references.bold_play(**settings)
    monkeypatch.setattr(references, "_numpy", lambda: None)
    plain = references.bold_play(**settings)
    assert plain.method == "value iteration" and plain.states <= with_numpy.states
    assert plain.success_rate == pytest.approx(with_numpy.success_rate, abs=1e-10)
    assert plain.mean_profit == pytest.approx(with_numpy.mean_profit, abs=1e-8)
    with pytest.raises(ValueError, match="too large to solve exactly"):
        references.bold_play(goal=100_000)


def test_the_references_module_imports_without_numpy():
    import subprocess
    import sys
    code = ("import sys; sys.modules['numpy'] = None\n"
            "from velmora_lab import references\n"
            "print(references._numpy(), round(references.bold_play().success_rate, 4))\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60)
    assert out.stdout.split() == ["None", "0.8195"], out.stderr
