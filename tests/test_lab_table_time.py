"""The summary's largest stake and table time: the Result's own figures."""
import velmora_lab
from velmora_lab import cli, texts


def test_the_summary_shows_the_largest_stake_and_table_time():
    r = velmora_lab.simulate(sessions=3000, seed=3, threads=2)
    rows = dict(cli.summary_rows(r))
    assert rows["largest stake"].startswith(f"mean {r.mean_largest_stake:,.2f}, 99th percentile "
                                            f"{r.p99_largest_stake:,.2f} EUR")
    assert rows["table time"].startswith(f"mean {texts.format_time(r.mean_table_seconds)} ")
    assert f"mean loss {r.mean_loss_per_hour:,.2f} EUR an hour" in rows["table time"]
    # The same rows beside the exact figures (they stay sampled).
    solved = dict(cli.summary_rows(r, solved=velmora_lab.solve()))
    assert solved["largest stake"] == rows["largest stake"]
    assert solved["table time"] == rows["table time"]

