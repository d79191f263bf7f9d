"""The summary's largest stake and table time: the Result's own figures."""
import pytest

import velmora_lab
from velmora_lab import texts
from velmora_lab.present.rows import summary_rows


def test_the_summary_shows_the_largest_stake_and_table_time():
    r = velmora_lab.simulate(sessions=3000, seed=3, threads=2)
    rows = dict(summary_rows(r))
    assert rows["largest stake"].startswith(f"mean {r.mean_largest_stake:,.2f}, 99th percentile "
                                            f"{r.p99_largest_stake:,.2f} EUR")
    assert rows["table time"].startswith(f"mean {texts.format_time(r.mean_table_seconds)} ")
    assert f"mean loss {r.mean_loss_per_hour:,.2f} EUR an hour" in rows["table time"]
    # Beside the exact figures the largest stake, which only a sample gives,
    # says so; the table time is the solve's (1045.5 s, 14.08 EUR an hour on
    # the defaults), the sampled one its check.
    x = velmora_lab.solve()
    solved = dict(summary_rows(r, solved=x))
    assert solved["largest stake"] == rows["largest stake"].replace(" EUR ", " EUR, sampled ")
    assert x.mean_table_seconds == pytest.approx(1045.5, abs=0.05)
    assert solved["table time"] == (f"mean {texts.format_time(x.mean_table_seconds)} a session "
                                    "by the table's clock; mean loss 14.08 EUR an hour, exact; "
                                    f"sampled  {rows['table time']}")



def test_the_solved_table_time_is_the_sampled_one():
    # Exact mode's table time is session()'s own clock; the solve's mean must
    # agree with the sampled mean within its spread.
    import statistics
    settings = dict(option=2, zero_pct=10, progression=[2, 3])
    solved = velmora_lab.solve(**settings)
    times = [velmora_lab.simulate(**settings, sessions=4000, seed=s, threads=2).mean_table_seconds
             for s in range(5)]
    spread = statistics.stdev(times) / len(times) ** 0.5
    assert abs(statistics.mean(times) - solved.mean_table_seconds) < 4.5 * spread + 1e-9
    assert solved.mean_loss_per_hour == pytest.approx(
        (solved.mean_staked - solved.mean_paid) / (solved.mean_table_seconds / 3600))
