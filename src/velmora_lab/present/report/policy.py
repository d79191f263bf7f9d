"""Optimal play's policy: the stake and bet kind at each balance."""
from velmora_lab import options
from velmora_lab.present.report.draw import (DASH_DOT, GREEN, GREY, RED, axis_range, line,
                                             new_figure, styled)
from velmora_lab.present.report.page import figure
from velmora_lab.table import LIMIT_KINDS
from velmora_lab.texts import amount as amount_text

# The policy chart's colour per bet kind (LIMIT_KINDS order), and the most
# balances it marks (every n-th beyond, so that the page stays light).
KIND_COLOURS = ("#c0392b", "#e67e22", "#d4ac0d", "#2a9d55", "#17a2b8", "#4c72b0", "#8e44ad")
POLICY_POINTS = 2000


@styled
def policy_chart(best, settings):
    """Optimal play's policy: the stake at each balance, coloured by its bet
    kind, the start, floor and goal line marked."""
    fig, ax = new_figure(width=8, height=3.6)
    policy = best["policy"]
    step = max(1, -(-len(policy) // POLICY_POINTS))
    shown = policy[::step]
    for k, kind in enumerate(LIMIT_KINDS):
        at = [(b, s) for b, name, s in shown if name == kind]
        if at:
            xs, ys = zip(*at)
            ax.plot(xs, ys, linestyle="none", marker="o", markersize=3.2,
                    color=KIND_COLOURS[k], label=kind)
    balance = settings["balance"]
    ax.set_xlim(*axis_range([b for b, _, _ in policy],
                            [balance - settings["max_loss"], balance + settings["goal"]]))
    line(ax, balance, f"your balance {amount_text(balance)}", GREEN, True, ":")
    line(ax, balance - settings["max_loss"], "floor", RED, True, DASH_DOT)
    line(ax, balance + settings["goal"], "goal line", GREY, True, "--")
    ax.set_xlabel(f"balance ({options.CURRENCY})")
    ax.set_ylabel(f"stake ({options.CURRENCY})")
    ax.set_title("Optimal play: the bet at each balance")
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.2), ncol=5, frameon=False)
    return fig


def policy_section(optimal, settings):
    """The policy chart of optimal play's references, where it has a policy."""
    if not optimal.get("policy"):
        return ""
    return figure("chart-optimal", policy_chart(optimal, settings),
                  f"Optimal play's bet at each of its {optimal['states']:,} balances, exact "
                  "(every balance where a stake fits): the stake, and its kind by "
                  "colour; of the bets that tie, the smallest stake, then the kind "
                  "most likely to win."
                  + ("" if len(optimal["policy"]) <= POLICY_POINTS else
                     " Every balance is not marked: the chart keeps about "
                     f"{POLICY_POINTS:,} of them, evenly spaced."))
