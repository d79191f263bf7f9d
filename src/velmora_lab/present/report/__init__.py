"""The lab's HTML report: one self-contained file (inline CSS and SVG charts
drawn by matplotlib; no scripts, fonts or images fetched from anywhere).
Each section is a module of its own (its chart, its tables, its caption);
render() sets them out on the page."""
from velmora_lab.present.report.draw import MAX_BINS, MIN_FONT, axis_range, money_bins
from velmora_lab.present.report.goal import (GOAL_POINTS, GoalCurve, goal_chart, goal_curve,
                                             goal_grid, goal_section, optimal_at_goals)
from velmora_lab.present.report.page import document
from velmora_lab.present.report.paths import paths_chart, paths_section
from velmora_lab.present.report.policy import policy_chart, policy_section
from velmora_lab.present.report.profit import (SOLVED_BINS, ProfitBars, profit_bars, profit_chart,
                                               profit_section, solved_profit_chart)
from velmora_lab.present.report.race import RACE_SHOWN, best_section, race_chart
from velmora_lab.present.report.references import references_chart, references_section
from velmora_lab.present.report.series import series_section
from velmora_lab.present.report.solved import (SOLVE_NAMES, solved_for, solved_line,
                                               solved_or_refusal)
from velmora_lab.present.report.spins import spins_chart, spins_section
from velmora_lab.present.report.summary import definitions, head, losses_table, summary_tables
from velmora_lab.present.report.sweep import (colour_scale, luminance, sweep_chart,
                                              sweep_section, text_colour)

__all__ = ["CHARTS", "GOAL_POINTS", "MAX_BINS", "MIN_FONT", "RACE_SHOWN", "SOLVED_BINS",
           "SOLVE_NAMES", "GoalCurve", "ProfitBars", "axis_range", "colour_scale", "goal_chart",
           "goal_curve", "goal_grid", "luminance", "money_bins", "optimal_at_goals",
           "paths_chart", "policy_chart", "profit_bars", "profit_chart", "race_chart",
           "references_chart", "render", "solved_for", "solved_profit_chart", "spins_chart",
           "sweep_chart", "text_colour"]

CHARTS = ("chart-profit", "chart-goals", "chart-spins", "chart-paths", "chart-sweep",
          "chart-references", "chart-optimal", "chart-best", "chart-series",
          "chart-bankroll")


def render(result, settings, sweep, sample, rows, references=None, best=None,
           best_references=None, solved=None, series=None):
    """The report page. ``sample`` holds the per-session arrays and paths the
    charts need (``result`` itself unless the run was too large to keep them);
    ``references`` is velmora_lab.references.references()'s dict, if made;
    ``best_references`` the (label, text) rows of the references of --best's
    winner as the command prints them. ``solved``: velmora_lab.solve()'s
    figures of the settings, or the ValueError it raised; by default the
    page solves them itself. ``series``: velmora_lab.series()'s figures
    (--series), the ValueError it raised, or None for none asked."""
    solved, refusal = solved_or_refusal(settings, solved)
    # Every figure once: exact where the settings solve, the run's sample as its check.
    figures = result.answers(solved)
    note = ("" if sample is result else
            f" (drawn from a separate sample of {sample.sessions:,} sessions with the same "
            "settings and seed)")
    optimal = (references or {}).get("optimal") or {}
    # Drawn in this order; the page sets them out in its own.
    sections = dict(profit=profit_section(solved, sample, settings, note),
                    goals=goal_section(solved, settings),
                    spins=spins_section(sample, note, figures),
                    paths=paths_section(sample, settings, note),
                    references=references_section(references, figures,
                                                   policy_section(optimal, settings)),
                    series=series_section(series),
                    sweep=sweep_section(sweep),
                    best=best_section(best, best_references))
    return document(head=head(result, settings, solved_line(solved, refusal)),
                    summary=summary_tables(result, rows, solved),
                    losses=losses_table(figures, result.settings["max_loss"]),
                    definitions=definitions(), **sections)
