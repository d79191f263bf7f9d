"""Success and mean profit against the goal: these settings solved at a
grid of goals, bold play, optimal play and the bound beside them."""
from dataclasses import dataclass

import matplotlib.pyplot as plt
import numpy as np

import velmora_lab
from velmora_lab import options, references as _references
from velmora_lab.present.report.draw import (BOLD_COLOUR, DASH_DOT, GREEN, GREY, MIN_FONT,
                                             OPTIMAL_COLOUR, ORANGE, RED, SOLVED_COLOUR,
                                             axis_range, line, styled)
from velmora_lab.present.report.page import figure
from velmora_lab.present.report.solved import solved_for
from velmora_lab.settings import DEFAULTS
from velmora_lab.texts import amount as amount_text

# The goal chart's grid: GOAL_POINTS goals, each a whole number of cents,
# GOAL_TENTHS of them up to the user's goal (so from a tenth of it to three
# times it), the user's own goal always among them.
GOAL_POINTS, GOAL_TENTHS = 30, 10
# The goal chart's solves together take at most this many states beyond the
# user's own solve (the solve takes some 30 ns a state), so that a report
# stays quick; the goals beyond are left out and the caption says so.
GOAL_STATES = 10_000_000
# Optimal play at the goal chart's goals takes about the square of each
# one's balances in all (some 15 ns each): at most this much, the goals
# beyond left out.
GOAL_OPTIMAL_WORK = 60_000_000


@dataclass
class GoalCurve:
    """The goal chart's figures, one per goal (currency units); NaN where a
    figure was not solved. ``user`` indexes the user's own goal; ``left_out``
    says, in sentences, which goals are missing and why."""
    goals: np.ndarray
    success: np.ndarray
    mean_profit: np.ndarray
    bold_success: np.ndarray
    bold_mean: np.ndarray
    bound: np.ndarray
    user: int
    left_out: list
    optimal_success: np.ndarray = None


def goal_grid(goal):
    """The goals solved, in cents: GOAL_POINTS steps of a GOAL_TENTHS-th of
    the user's goal (at least a cent), and the user's goal itself."""
    cents = round(goal * 100)
    step = max(1, round(cents / GOAL_TENTHS))
    return sorted({step * k for k in range(1, GOAL_POINTS + 1)} | {cents})


def goal_curve(settings, solved):
    """Success and mean profit against the goal, every other setting kept:
    each goal solved (the user's from ``solved``), cheapest first, until the
    next would pass GOAL_STATES in all or the solve refuses one; bold play
    and the bound at each goal."""
    grid = goal_grid(settings["goal"])
    user = grid.index(round(settings["goal"] * 100))
    n = len(grid)
    success, mean, bold_s, bold_m = (np.full(n, np.nan) for _ in range(4))
    success[user], mean[user] = solved.success_rate, solved.mean_profit
    spent, ref = 0, (grid[user], max(1, solved.states))
    stopped, refused = None, []
    for i, cents in enumerate(grid):
        if i == user or stopped is not None:
            continue
        # States grow about as the square of the goal (its peaks times their
        # balances): a goal that would pass the budget is not begun.
        guess = ref[1] * (cents / ref[0]) ** 2
        if spent + guess > GOAL_STATES:
            stopped = (cents, "to keep the report quick: together they would take more "
                       f"than {GOAL_STATES:,} states")
            continue
        got, refusal = solved_for({**settings, "goal": cents / 100})
        if got is not None:
            success[i], mean[i] = got.success_rate, got.mean_profit
            spent += got.states
            ref = (cents, max(1, got.states))
        elif cents > grid[user]:   # past the user's goal a refusal is the cap: higher ones too
            stopped = (cents, f"solve() refuses {_goal_text(cents)}: {refusal}")
        else:
            refused.append((cents, refusal))
    table = {k: settings[k] for k in ("balance", "max_loss", "chips", "limits") if k in settings}
    bold_refused = None
    for i, cents in enumerate(grid):
        try:
            bold = _references.bold_play(**table, goal=cents / 100)
            bold_s[i], bold_m[i] = bold.success_rate, bold.mean_profit
        except ValueError as error:
            bold_refused = bold_refused or (cents, str(error))
    best_s, best_left = optimal_at_goals(table, grid)
    balance = settings["balance"]
    floor = balance - settings["max_loss"]
    bound = np.array([_references.bound(balance, c / 100, floor) for c in grid])
    left_out = []
    if refused:
        left_out.append(f"{len(refused)} smaller goals are left out ("
                        + ", ".join(f"+{amount_text(c / 100)}" for c, _ in refused)
                        + f"): solve() refuses them (the first: {refused[0][1]}).")
    if stopped is not None:
        left = [c for c in grid if c >= stopped[0] and c != grid[user]]
        left_out.append(f"{len(left)} goals from +{amount_text(stopped[0] / 100)} up are left out "
                        f"({stopped[1]}).")
    if bold_refused is not None:
        left_out.append(f"Bold play is left out where it cannot be solved exactly, from "
                        f"{_goal_text(bold_refused[0])} ({bold_refused[1]}).")
    if best_left is not None:
        left_out.append(f"Optimal play is left out from {_goal_text(best_left[0])} "
                        f"({best_left[1]}).")
    return GoalCurve(np.array(grid) / 100, success, mean, bold_s, bold_m, bound, user, left_out,
                     best_s)


def optimal_at_goals(table, grid):
    """Optimal play's success at each goal of ``grid`` (cents; NaN where it
    is not solved), cheapest first while they take at most GOAL_OPTIMAL_WORK
    in all, and (the first goal left out, why) or None."""
    success = np.full(len(grid), np.nan)
    table = {**{k: DEFAULTS[k] for k in ("max_loss", "chips")}, **table}
    chip = min(round(c * 100) for c in table["chips"])
    spent = 0
    for i, cents in enumerate(grid):
        balances = (cents + round(table["max_loss"] * 100)) / chip
        spent += balances ** 2
        if spent > GOAL_OPTIMAL_WORK:
            return success, (cents, "to keep the report quick")
        try:
            success[i] = velmora_lab.optimal(**table, goal=cents / 100).success_rate
        except ValueError as error:
            return success, (cents, str(error))
    return success, None


def _goal_text(cents):
    return f"goal +{amount_text(cents / 100)} {options.CURRENCY}"


@styled
def goal_chart(curve):
    """Success rate (above) and mean profit (below) against the goal: these
    settings solved at each goal, bold play and the bound as lines, the
    user's goal marked."""
    fig, (top, bottom) = plt.subplots(2, 1, sharex=True, figsize=(8, 5.6),
                                      height_ratios=(1.3, 1), layout="constrained")
    for a in (top, bottom):
        a.grid(True, color="#e4e4e4", linewidth=0.6)
        a.set_axisbelow(True)
    goals, user = curve.goals, curve.user
    goal = goals[user]
    top.set_xlim(*axis_range(goals))
    mine = dict(color=SOLVED_COLOUR, linestyle="-", linewidth=1.6, marker="o", markersize=3.5,
                label="these settings (solved at each goal)", zorder=4)
    bold = dict(color=BOLD_COLOUR, linestyle="--", linewidth=1.3, label="bold play (exact)")
    top.plot(goals, curve.success * 100, **mine)
    top.plot(goals, curve.bold_success * 100, **bold)
    if curve.optimal_success is not None:
        top.plot(goals, curve.optimal_success * 100, color=OPTIMAL_COLOUR, linestyle=":",
                 linewidth=1.6, label="optimal play (exact)")
    top.plot(goals, curve.bound * 100, color=RED, linestyle=DASH_DOT, linewidth=1.3,
             label="bound: no strategy beats it")
    top.set_ylim(-4, 104)
    top.set_ylabel("success rate (%)")
    values = np.concatenate([curve.mean_profit, curve.bold_mean])
    bottom.set_ylim(*axis_range(values, [0.0]))
    bottom.plot(goals, curve.mean_profit, **mine)
    bottom.plot(goals, curve.bold_mean, **bold)
    line(bottom, 0.0, "zero profit", GREY, False, "-")
    bottom.set_ylabel(f"mean profit ({options.CURRENCY})")
    bottom.set_xlabel(f"goal ({options.CURRENCY})")
    for a, value, text in ((top, curve.success[user] * 100, f"{curve.success[user] * 100:.2f} %"),
                           (bottom, curve.mean_profit[user], f"{curve.mean_profit[user]:+.2f}")):
        line(a, goal, f"your goal +{goal:g}", GREEN, True, ":")
        a.plot([goal], [value], linestyle="none", marker="o", markersize=8, color=ORANGE,
               markeredgecolor="#222", zorder=5,
               label=f"your settings: success {curve.success[user] * 100:.2f} %, mean profit "
                     f"{curve.mean_profit[user]:+.2f}")
        a.annotate(text, xy=(goal, value), xytext=(6, 6), textcoords="offset points",
                   fontsize=MIN_FONT, zorder=6,
                   bbox=dict(boxstyle="square,pad=0.1", facecolor="white", edgecolor="none"))
    top.set_title("Success and mean profit against the goal, every other setting kept")
    handles, labels = top.get_legend_handles_labels()
    more = [(h, t) for h, t in zip(*bottom.get_legend_handles_labels()) if t not in labels]
    fig.legend(handles=handles + [h for h, _ in more], labels=labels + [t for _, t in more],
               loc="outside lower center", ncol=2)
    return fig


def goal_section(solved, settings):
    """The goal chart under its heading, where the settings were solved."""
    if solved is None:
        return ""
    curve = goal_curve(settings, solved)
    solved_goals = int(np.isfinite(curve.success).sum())
    caption = (f"These settings solved exactly at {solved_goals} of "
               f"{curve.goals.size} goals from "
               f"+{amount_text(curve.goals[0])} to +{amount_text(curve.goals[-1])} "
               f"{options.CURRENCY}, every other setting kept; bold play and optimal "
               "play on the same table (exact) and the bound no strategy beats as "
               "lines; the orange "
               "point is your goal. " + " ".join(curve.left_out))
    return ("<h2>Success and mean profit against the goal</h2>\n"
            + figure("chart-goals", goal_chart(curve), caption) + "\n")
