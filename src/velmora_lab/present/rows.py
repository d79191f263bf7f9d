"""The lab's results as (label, text) rows and table rows, in the words the
command prints and the report shows: one wording of each figure for both."""
import math
import shlex

from velmora_lab import _engine, _stats, options, texts
from velmora_lab.figures import (CHECK_MISS_ODDS, OBJECTIVES, TABLE_ERROR, answers, cell_like,
                                 nan_div)
from velmora_lab.ranking import BEST_MAX_STATES, BEST_MAX_WORK, BEST_TIE, LEFT_OUT_REASONS
from velmora_lab.base_units import MAX_UNIT_CANDIDATES
from velmora_lab.solve import COMMAND_WORK
from velmora_lab.settings import SETTING_NAMES, config
from velmora_lab.table import DEFAULT_CHIPS, DEFAULT_LIMITS, LOST, WON
from velmora_lab.texts import percent as _pct


def num(x, digits=2):
    return texts.amount(x, digits)


def interval(ci, digits=2):
    return f"95 % interval {num(ci[0], digits)} to {num(ci[1], digits)}"


def summary_rows(r, solved=None, unsolved=None):
    """(label, text) rows of the summary, for the terminal and the report,
    rendered from the run's Figures (Result.answers): with ``solved`` (a
    velmora_lab.Solved of the same settings) each figure the chain gives is
    shown exact, the sampled run beside it as the check, and the figures only
    a sample gives say "sampled"; with ``unsolved`` (the solve's refusal) one
    row says every figure is sampled."""
    figures = r.answers(solved)
    rows = [("sessions", f"{r.sessions:,}" + (f" of {r.requested:,} (interrupted)"
                                              if r.interrupted else ""))]
    rows += _outcome_rows(r, solved)
    rows += [(label, _figure_text(figures, names, fmt, note, solved is not None))
             for label, names, fmt, note in _figure_rows(r)]
    rows.append(_staked_row(r, solved))
    per_spin = r.elapsed_seconds * 1e9 / r.spins_total if r.spins_total else math.nan
    time = (f"{r.elapsed_seconds:.3f} s for {counted(r.spins_total, 'spin')}, "
            f"{num(per_spin, 1)} ns per spin (wall clock)")
    if solved is not None:
        time += f"; the solve {solved.elapsed_seconds * 1e3:.3f} ms"
    rows.append(("time", time))
    missed = sum(f.check_misses for f in figures.values())
    if missed:
        rows.append(("note", f"{_misses_said(missed, 'figure')}: {CHECK_MISS_ODDS}"))
    if solved is not None:
        rows.insert(0, ("exact figures", f"solved over the chain's {solved.states:,} states; the "
                                         "sampled figure beside each is a check, and a figure "
                                         "only a sample gives says so"))
    elif unsolved is not None:
        rows.insert(0, ("exact figures", f"none: {unsolved}; every figure below is sampled"))
    return rows


# The word a solved figure carries ("59.81 %, exact"), and between it and
# the sampled one a column's gap.
SOLVED_MARK = "exact"
SAMPLED = "; sampled  "
# The word beside a figure only a sample gives, where others are exact.
SAMPLED_MARK = "sampled"
# The mark of a sampled check whose 95 % interval leaves the exact figure
# out; one note under the rows says what that means (CHECK_MISS_ODDS).
CHECK_MISS_MARK = "misses"


def _ci_text(ci, fmt):
    """" (95 % interval low to high)" of a sampled figure's interval, "" without
    one; a sample too small for one (a single session) says it has none."""
    if ci is None:
        return ""
    if not all(math.isfinite(x) for x in ci):
        return " (no 95 % interval)"
    return f" (95 % interval {fmt(ci[0])} to {fmt(ci[1])})"


def _spins_text(v, ci):
    text = f"mean {num(v['mean_spins'], 1)}"
    if math.isfinite(v["median_spins"]) and math.isfinite(v["p99_spins"]):
        text += f", median {num(v['median_spins'], 0)}, 99th percentile {num(v['p99_spins'], 0)}"
    return text


def _table_time_text(v, ci):
    text = f"mean {duration(v['mean_table_seconds'])} a session by the table's clock"
    if math.isfinite(v["mean_loss_per_hour"]):
        text += f"; mean loss {num(v['mean_loss_per_hour'])} {options.CURRENCY} an hour"
    return text


def _figure_rows(r):
    """The summary's figure rows: (label, the figures it shows, its text from
    {figure: value} and {figure: interval or None}, a note the row ends with)."""
    cur = options.CURRENCY
    shares = ", ".join(f"{amount / r.settings['max_loss'] * 100:g}"
                       for amount, _ in r.loss_at_least)
    return [
        ("success rate", ("success_rate",),
         lambda v, ci: _pct(v["success_rate"]) + _ci_text(ci.get("success_rate"), _pct), ""),
        ("profit", ("mean_profit", "median_profit"),
         lambda v, ci: f"mean {num(v['mean_profit'])}{_ci_text(ci.get('mean_profit'), num)}, "
                       f"median {num(v['median_profit'])} {cur}", ""),
        ("profit percentiles", ("profit_percentiles",),
         lambda v, ci: ", ".join(f"{q}: {num(x)}" for q, x in v["profit_percentiles"].items()),
         ""),
        ("losing at least", ("loss_at_least",),
         lambda v, ci: ", ".join(f"{num(amount)}: {_pct(share)}"
                                 for amount, share in v["loss_at_least"]),
         f" ({shares} % of the maximum loss)"),
        ("mean when lost, won", ("mean_loss_when_lost", "mean_gain_when_won"),
         lambda v, ci: lost_won(v["mean_loss_when_lost"], v["mean_gain_when_won"]), ""),
        ("per unit staked", ("profit_per_staked",),
         lambda v, ci: num(v["profit_per_staked"], 5)
         + _ci_text(ci.get("profit_per_staked"), lambda x: num(x, 5)),
         f"; the wheel's -1/37 = {num(r.wheel_edge, 5)}"),
        ("spins", ("mean_spins", "median_spins", "p99_spins"), _spins_text, ""),
        ("worst drawdown", ("mean_drawdown", "p99_drawdown"),
         lambda v, ci: f"mean {num(v['mean_drawdown'])}, 99th percentile "
                       f"{num(v['p99_drawdown'])} {cur}", ""),
        ("longest run without a win", ("longest_no_win",),
         lambda v, ci: counted(v["longest_no_win"], "spin"), ""),
        ("largest stake", ("mean_largest_stake", "p99_largest_stake"),
         lambda v, ci: f"mean {num(v['mean_largest_stake'])}, 99th percentile "
                       f"{num(v['p99_largest_stake'])} {cur}", " (all chips of a spin)"),
        ("table time", ("mean_table_seconds", "mean_loss_per_hour"), _table_time_text, ""),
    ]


def _figure_text(figures, names, fmt, note, marked):
    """A summary row's text from its Figures: where its first figure is exact,
    the exact ones with ", exact" and the sample of them all beside, as the
    check (saying so where its interval misses); else the sampled figures,
    with "sampled" where (``marked``) other rows are exact."""
    row = [figures[n] for n in names]
    if not any(f.exact for f in row):
        text = fmt({n: f.value for n, f in zip(names, row)},
                   {n: f.interval for n, f in zip(names, row)})
        return text + (f", {SAMPLED_MARK}" if marked else "") + note
    checks = [f.check if f.exact else f for f in row]
    # A figure the chain does not give is none in the exact part (the mean
    # loss where no session can be lost), never the sample's under "exact".
    text = (fmt({n: f.value if f.exact else math.nan for n, f in zip(names, row)}, {})
            + f", {SOLVED_MARK}{SAMPLED}"
            + fmt({n: c.value for n, c in zip(names, checks)},
                  {n: c.interval for n, c in zip(names, checks)}))
    if any(f.check_misses for f in row):
        text += f", {CHECK_MISS_MARK}"
    return text + note


def _outcome_rows(r, solved):
    """Per outcome its sessions (and share); with ``solved`` its exact
    probability first, the sessions beside as the check."""
    rows = []
    for label, p in (solved.outcomes if solved is not None else r.outcomes).items():
        count = r.outcomes.get(label, 0)
        if not (p or count or label in (WON, LOST)):
            continue
        share = count / r.sessions if r.sessions else math.nan
        shown = f"{count:,} ({_pct(share)})"
        if solved is not None:
            shown = f"{_pct(p)}, {SOLVED_MARK}{SAMPLED}{shown}"
        rows.append((f"  {label}", shown))
    return rows


def _staked_row(r, solved):
    """Staked and paid a session, and in all; the exact means where solved,
    checked by the sample's means (the same measure, not its totals)."""
    cur = options.CURRENCY
    sampled = (f"{num(nan_div(r.staked, r.sessions))}, {num(nan_div(r.paid, r.sessions))} "
               f"{cur} a session")
    in_all = f" ({num(r.staked)}, {num(r.paid)} {cur} in all)"
    if solved is None:
        return ("staked, paid", sampled + in_all)
    return ("staked, paid", f"{num(solved.mean_staked)}, {num(solved.mean_paid)} {cur} a session, "
                            f"{SOLVED_MARK}{SAMPLED}{sampled}{in_all}")


def duration(seconds):
    """H:MM:SS of a mean time, or n/a where no session was played."""
    return texts.format_time(seconds) if math.isfinite(seconds) else "n/a"


def lost_won(loss, gain):
    """The mean loss of the sessions lost and gain of those won; where there
    were none, it says so instead of a figure."""
    cur = options.CURRENCY
    have_loss, have_gain = math.isfinite(loss), math.isfinite(gain)
    if have_loss and have_gain:
        return f"loss {num(loss)}, gain {num(gain)} {cur}"
    if have_loss:
        return f"loss {num(loss)} {cur}; no session was won"
    if have_gain:
        return f"no session was lost; gain {num(gain)} {cur}"
    return "no session was lost or won"


def reference_rows(refs, result, flat_sessions, solved=None):
    """(label, text) rows of the references beside the summary, from their
    Figures (``solved``: the settings' Solved, whose exact success the
    settings' share of the optimum takes; else the run's)."""
    from velmora_lab.references import reference_figures
    figures = reference_figures(refs)
    rows = []
    for key, label in (("flat", "flat betting"), ("bold", "bold play")):
        ref, fig = refs[key], figures[key]
        if fig is None:
            rows.append((label, ref["note"]))
            continue
        success = fig["success_rate"]
        how = "computed exactly" if success.exact else ("progression 1, "
                                                        + texts.count(flat_sessions, "session"))
        rows.append((label, f"success {_pct(success.value)}{_ci_text(success.interval, _pct)}, "
                            f"mean profit {num(fig['mean_profit'].value)} {options.CURRENCY} "
                            f"({how})"))
        if "note" in ref:   # sampled where it could not be solved: why
            rows.append(("", ref["note"]))
    best = refs.get("optimal")
    if best is not None:
        rows.append(("optimal play", optimal_text(best)))
    bound = figures["bound"]
    staked = bound["with_staked"]
    rows.append(("bound", f"no strategy succeeds more often than {_pct(bound['fair'].value)}, "
                          f"one bet a spin or not, nor with these stakes than "
                          f"{_pct(staked.value)}"
                          + ("" if staked.exact else " (from their sampled stake total)")
                          + reach_text(refs, (solved or result).success_rate)))
    return rows


def optimal_text(best):
    """Optimal play's figures as a reference row says them, or why there are none."""
    if best["success_rate"] is None:
        return best["note"]
    return (f"success {_pct(best['success_rate'])}, mean profit {num(best['mean_profit'])} "
            f"{options.CURRENCY}, {num(best['mean_spins'], 1)} spins a session (computed "
            "exactly: the best of every strategy of one bet a spin)")


def reach_text(refs, success):
    """What share of optimal play's success the settings reach (of the fair
    bound's where optimal play cannot be had), as the bound's row ends, from
    the settings' success rate: their answer, exact where they solve."""
    if not math.isfinite(success):
        return ""
    best = (refs.get("optimal") or {}).get("success_rate")
    if best:
        return (f"; these settings reach {_pct(success / best)} of the optimum "
                f"({_pct(best)})")
    fair = refs["bound"]["fair"]
    return (f"; these settings reach {_pct(success / fair)} of the first bound "
            f"({_pct(fair)})" if fair else "")


def series_rows(x):
    """(label, text) rows of a series of sessions in a row (a velmora_lab.Series),
    and of the same sessions played from its bankroll where it has one."""
    cur = options.CURRENCY
    sessions = texts.count(x.k, "session")
    return _series_total_rows(x, sessions, cur) + (
        [] if x.bankroll is None else _bankroll_rows(x.bankroll, x, sessions, cur))


def _bankroll_rows(b, x, sessions, cur):
    return [
        ("bankroll", f"{num(b.start)} {cur} carried over: each session starts with the "
                     f"balance {num(x.settings['balance'])} {cur} while the bankroll holds it"),
        (f"ruined within {sessions}", f"{_pct(b.ruin)} (the bankroll below the balance, where "
                                      "no session can start), exact"),
        ("sessions played", f"mean {num(b.mean_sessions)} of {x.k}, exact"),
        (f"bankroll after {sessions}", f"mean {num(b.mean)}, median {num(b.median)} {cur}; "
                                       f"below its start {_pct(b.behind)}, at it "
                                       f"{_pct(b.even)}, above it {_pct(b.ahead)}, exact"),
        ("bankroll percentiles", ", ".join(f"{q}: {num(v)}" for q, v in b.percentiles.items())
         + f", {SOLVED_MARK}"),
    ]


def _series_total_rows(x, sessions, cur):
    return [
        (f"behind after {sessions}", f"{_pct(x.behind)} (even {_pct(x.even)}, ahead "
                                     f"{_pct(x.ahead)}), exact"),
        ("total profit", f"mean {num(x.mean_profit)}, median {num(x.median_profit)} {cur}, "
                         "exact"),
        ("total percentiles", ", ".join(f"{q}: {num(v)}"
                                        for q, v in x.profit_percentiles.items())
         + f", {SOLVED_MARK}"),
        ("table time", f"{num(x.mean_hours)} hours expected by the table's clock "
                       f"({num(x.mean_spins, 1)} spins with a stake), exact"),
    ]


def best_unit_row(found, settings, solved, searched):
    """The summary's row naming the best base unit beside the one played."""
    played = settings["base_unit"]
    whose = "the base-unit search's choice" if searched else "the base unit played"
    mine = f"{_pct(solved.success_rate)}, {SOLVED_MARK}" if solved is not None else "not solved"
    if found is None:
        return ("best base unit", f"not searched: more than {MAX_UNIT_CANDIDATES} multiples of "
                                  f"the smallest chip up to the maximum loss; {whose} "
                                  f"{played}: {mine}")
    if found["base_unit"] is None:
        return ("best base unit", f"none solved of {found['candidates']} units that pass the "
                                  f"checks; {whose} {played}: {mine}")
    capped = found["refused"] - found["over_budget"]
    refused = f", {capped} above the solve's cap" if capped else ""
    if found["over_budget"]:
        refused += f", {found['over_budget']} past a solve's budget of {COMMAND_WORK:,} steps"
    if found["up_to"] is not None:
        refused += f"; searched up to {found['up_to']:g}, its cap on the states solved"
    return ("best base unit", f"{found['base_unit']:g}: {_pct(found['success_rate'])}, {SOLVED_MARK} "
                              f"(over {found['candidates']} multiples of {found['smallest_chip']:g}"
                              f" that pass the checks{refused}); {whose} {played:g}: {mine}")


def _ci(ci, fmt):
    return f"{fmt(ci[0])} to {fmt(ci[1])}"


# A cell's Table Error share is shown beside it from this share on.
TABLE_ERROR_SHOWN = 0.01


def _cell_notes(cell, names=None):
    """The marks every cell table gives: its Table Error share (the cause
    when the table's refusals end its sessions), the cell it plays as, and a
    cut-short run."""
    notes = []
    share = cell.table_error_share
    if math.isfinite(share) and share >= TABLE_ERROR_SHOWN:
        notes.append(f"Table Error {_pct(share)}")
    if names is not None and cell.plays_like is not None:
        notes.append(f"plays as {names[cell.plays_like]}")
    if cell.interrupted:
        notes.append(f"cut short at {cell.sessions:,} sessions")
    return notes


def _figure_columns(cell):
    if getattr(cell, "exact", False):
        return [f"{_pct(cell.success_rate)}, exact", f"{num(cell.mean_profit)}, exact",
                f"{num(cell.profit_per_staked, 5)}, exact"]
    return [f"{_pct(cell.success_rate)} ({_ci(cell.success_ci95, _pct)})",
            f"{num(cell.mean_profit)} ({_ci(cell.mean_profit_ci95, num)})",
            f"{num(cell.profit_per_staked, 5)} "
            f"({_ci(cell.profit_per_staked_ci95, lambda x: num(x, 5))})"]


def shown_cell(cell):
    """A sweep cell as its rows and charts show it: with its exact figures
    where its chain solved (each interval the figure itself, marked exact),
    else as sampled."""
    x = getattr(cell, "solved", None)
    if x is None:
        return cell
    shown = cell_like(cell, success_rate=x["success_rate"],
                      success_ci95=[x["success_rate"]] * 2, mean_profit=x["mean_profit"],
                      mean_profit_ci95=[x["mean_profit"]] * 2,
                      profit_per_staked=x["profit_per_staked"],
                      profit_per_staked_ci95=[x["profit_per_staked"]] * 2,
                      table_error_share=x["outcomes"].get(TABLE_ERROR, 0.0))
    shown.__dict__["exact"] = True
    return shown


def cell_rows(names, cells, best, ci="success_ci95"):
    """Per cell: its name, figures with their 95 % intervals and how its
    interval ``ci`` stands against the cell ``best``'s, its Table Error
    share and the cell it plays as, as text columns."""
    rows = []
    for i, (name, cell) in enumerate(zip(names, cells)):
        both = best is not None and getattr(cell, "exact", False) and getattr(
            cells[best], "exact", False)
        if i == best:
            marks = ["best"]
        elif both and abs(getattr(cell, ci)[0] - getattr(cells[best], ci)[0]) <= BEST_TIE:
            # Exact figures this close are one figure (as --best ties them).
            marks = ["ties the best"]
        elif best is not None and not both and _stats.overlaps(getattr(cell, ci),
                                                               getattr(cells[best], ci)):
            marks = ["overlaps the best"]
        else:
            marks = []
        marks += _cell_notes(cell, names)
        rows.append([name, *_figure_columns(cell), "; ".join(marks)])
    return rows


def sweep_rows(sweep):
    """The sweep's cells as table rows, exact where their chain solves (no
    interval), against the best cell by success rate; one column more: a
    solved cell's sampled success, the check (marked where its interval
    misses the exact figure: check_misses_note says what that means)."""
    names = [", ".join(f"{n} {v}" for n, v in labels) for labels in sweep.labels()]
    shown = [shown_cell(c) for c in sweep.cells]
    rows = cell_rows(names, shown, _stats.best_index(shown))
    for row, cell in zip(rows, sweep.cells):
        check = NOT_SOLVED
        if cell.solved is not None:
            check = f"{_pct(cell.success_rate)} ({_ci(cell.success_ci95, _pct)})"
            if cell.answers()["success_rate"].check_misses:
                check += f", {CHECK_MISS_MARK}"
        row.insert(4, check)
    return rows


def check_misses_note(cells):
    """The note under a cell table where a check misses (else None): how many
    and why that is no fault."""
    missed = sum(c.solved is not None and c.answers()["success_rate"].check_misses
                 for c in cells)
    if not missed:
        return None
    return f"{_misses_said(missed, 'success')}: {CHECK_MISS_ODDS}"


def _misses_said(missed, what):
    """What the checks marked as missing do, said of ``missed`` of them."""
    one = missed == 1
    return (f"{counted(missed, 'sampled check')} marked {CHECK_MISS_MARK} "
            f"{'leaves' if one else 'leave'} the exact {what} out of "
            f"{'its 95 % interval' if one else 'their 95 % intervals'}")


# The sampled-success column of a cell the solve refused (above its cap).
NOT_SOLVED = "not solved"


def best_name(settings):
    factors = texts.progression(settings["progression"])
    return (f"option {settings['option']}, progression {factors}, zero-pct "
            f"{settings['zero_share'] * 100:g}, base-unit {settings['base_unit']}")


def _amount_arg(x):
    """An amount (at most 2 decimals) as an option's text: 13.5, 100."""
    return f"{x:.2f}".rstrip("0").rstrip(".")


def _number_arg(x):
    """A number as an option's text, every digit kept: 1.25, 2."""
    text = repr(float(x))
    return text[:-2] if text.endswith(".0") else text


def best_play_command(settings):
    """The ./scripts/play command line that plays a best row's settings (its
    table's chips and limits only where they are not the defaults)."""
    s = settings
    argv = ["./scripts/play", "--option", str(s["option"]),
            "--progression", ",".join(map(_number_arg, s["progression"]))]
    zero = s["zero_share"]
    if zero:
        # The field reads 1 and more as per cent, below 1 as the fraction.
        argv += ["--zero-pct", _number_arg(zero * 100) if zero >= 0.01 else _number_arg(zero)]
    for name in ("base_unit", "balance", "goal", "max_loss"):
        argv += [options.flag(name), _amount_arg(s[name])]
    for name, default in (("chips", DEFAULT_CHIPS), ("limits", DEFAULT_LIMITS)):
        if [round(x * 100) for x in s[name]] != [round(x * 100) for x in default]:
            argv += [options.flag(name), ",".join(map(_amount_arg, s[name]))]
    return shlex.join(argv)


def best_why(row):
    """Why the best row wins, in one line: its first stake, its mean spins
    and the steps its sessions bet at (where solved)."""
    s = row.settings
    cfg = config(**{k: s[k] for k in SETTING_NAMES})
    steps = max(1, getattr(row, "bet_steps", 0))
    totals = [r["total"] / 100 for r in _engine.ladder(settings=cfg.engine_args(), count=steps)]
    spins = f"{row.mean_spins:.1f} spins a session on average"
    if not getattr(row, "exact", False):
        spins += " (sampled)"
    line = f"why it wins: a first stake of {num(totals[0])} {options.CURRENCY}; {spins}"
    if getattr(row, "bet_steps", 0):
        repeat = ", the last repeating" if row.bets_repeat else ""
        line += (f"; its sessions bet at {counted(row.bet_steps, 'step')} of its progression "
                 f"({', '.join(num(t) for t in totals)} {options.CURRENCY}{repeat})")
    return line


BEST_SHOWN = 5
# The most rows shown when more are still level with the leader.
BEST_LEVEL_SHOWN = 20


def best_rows(found):
    """The top rows of a --best race as table rows (best first by the figure
    raced for, as shown), each with the candidates it stands for and how it
    stands against the leader."""
    level = set(found.level)
    shown = min(max(BEST_SHOWN, len(level)), BEST_LEVEL_SHOWN)
    rows = []
    for r, cell in enumerate(found[:shown]):
        name = best_name(cell.settings)
        if cell.alike > 1:
            name += f" ({cell.alike} candidates alike)"
        if found.solved and found.decided and r in level and r != 0:
            marks = ["tied with the best"]
        elif r == found.winner:
            marks = ["best" if found.decided else "the only distinct candidate"]
        elif r == 0:
            marks = ["leads, not decided"]
        elif r in level:
            marks = ["level with the leader"]
        else:
            marks = []
        marks += _cell_notes(cell)
        if getattr(cell, "exact", False):
            marks.append(f"loses half the maximum loss or more {_pct(cell.loss_half)}")
        rows.append([name, *_figure_columns(cell), "; ".join(marks)])
    return rows


def _field_parts(found, b, raced=False):
    """The header's account of the field: the candidates built, those left out
    and why, and the rows the rest play as (a race of distinct ones: raced)."""
    left = sum(found.left_out.values())
    parts = [f"{counted(b['built'], 'candidate')}"]
    if left:
        parts.append(f"{left:,} left out (" + ", ".join(
            f"{n:,} {LEFT_OUT_REASONS[k]}" for k, n in found.left_out.items()) + ")")
    kept = len(found.candidates)
    if raced and kept == b["distinct"]:
        parts.append(f"{kept:,} raced")
    else:
        parts.append(f"the {'other ' if left else ''}{kept:,} play as "
                     f"{counted(b['distinct'], 'distinct row')}")
    return parts


def solved_header(found):
    """best_header of a solved ranking."""
    b = found.budget_dict()
    what = OBJECTIVES[found.objective].label
    if found.max_risk is not None:
        what += (f" among the settings whose chance of losing at least half the maximum loss "
                 f"stays below {texts.percent_given(found.max_risk)}")
    parts = _field_parts(found, b)
    lines = [f"Best settings by {what}, solved exactly: " + "; ".join(parts)
             + f"; solved in {found.solve_seconds:.2f} s"]
    if found.raced:
        lines.append(f"{counted(found.raced, 'candidate')} above the solve's cap "
                     f"({BEST_MAX_STATES:,} states or {BEST_MAX_WORK:,} steps of its sweeps, "
                     "where their solves gave up) sampled in a race instead: "
                     f"{counted(b['rounds'], 'round')}, {b['spins']:,} of {b['budget']:,} "
                     "spins played (those rows show 95 % intervals)"
                     + ("; the race stopped once every raced row's 95 % upper bound lay "
                        "below the best's exact figure" if found.beaten else ""))
    if found.race_error:
        lines.append(f"the rows above the solve's cap were not raced: {found.race_error}")
    if found.interrupted:
        lines.append("interrupted: the rows so far; no winner is named")
    elif found.decided and len(found.level) > 1:
        lines.append(f"decided, exact: {len(found.level):,} rows tie at the best figure "
                     f"(within {BEST_TIE:g}), shown as tied; rows that play alike are one row")
    elif found.decided:
        lines.append("decided, exact: the best row's figure lies above every other row's "
                     "(rows that play alike are one row)")
    elif found and found.unraced and found.race_error:
        lines.append("not decided: the rows above the solve's cap were never compared; "
                     "no winner is named")
    elif found and found.unraced:
        lines.append(f"not decided: the budget ran out before {counted(found.unraced, 'row')} "
                     "above the solve's cap could be raced; no winner is named")
    elif found:
        lines.append("not decided: a raced row's 95 % interval reaches the best solved "
                     "figure; no winner is named")
    else:
        lines.append("no candidate is left to rank")
    return lines


def best_header(found):
    """What --best's table stands on, in lines: the field, what was left
    out and why, and how the race ended (each true of the rows below)."""
    b = found.budget_dict()
    if found.solved:
        return solved_header(found)
    what = OBJECTIVES[found.objective].label
    parts = _field_parts(found, b, raced=True)
    lines = [f"Best settings by {what}: " + "; ".join(parts) + f"; {counted(b['rounds'], 'round')}, "
             f"{b['spins']:,} of {b['budget']:,} spins played"]
    if found.interrupted:
        lines.append("interrupted: the rows so far; no winner is named")
    elif found.decided:
        lines.append("decided: the best row's 95 % interval lies above every other row's (the "
                     "rows give the race's estimates; the best's own figures, played again on "
                     "fresh seeds, follow)" if found.confirmed is not None else
                     "decided: the best row's 95 % interval lies above every other row's")
    elif found.winner is not None:
        lines.append("one distinct candidate only: nothing to race")
    else:
        if len(found) < b["distinct"]:
            lines.append(f"not decided: the budget ran out after {len(found):,} of "
                         f"{b['distinct']:,} rows had played a session; no winner is named")
        else:
            lines.append(f"not decided: the budget ran out with {counted(len(found.level), 'row')} "
                         "level (95 % intervals that reach the leader's); no winner is named")
    return lines


def counted(n, word):
    return f"{n:,} {word}{'' if n == 1 else 's'}"


def confirmed_rows(found):
    """The best played again on fresh seeds: the source of the best's figures."""
    r = found.confirmed
    return [("success rate", f"{_pct(r.success_rate)} ({_interval_pct(r.success_ci95)})"),
            ("mean profit", f"{num(r.mean_profit)} ({interval(r.mean_profit_ci95)}) "
                            f"{options.CURRENCY}"),
            ("per unit staked", f"{num(r.profit_per_staked, 5)} "
                                f"({interval(r.profit_per_staked_ci95, 5)})")]


def _interval_pct(ci):
    if ci[0] == ci[1]:     # a solved figure: its interval is itself
        return "exact"
    return f"95 % interval {_pct(ci[0])} to {_pct(ci[1])}"


def reference_beats(refs, result, objective, max_risk=None, risks=None):
    """Lines saying which reference beats the best (its figure above the
    best's 95 % interval; a sampled reference's interval above it). Under a
    risk bound ``max_risk`` a reference beats the best only when its own
    risk (``risks``: {"flat", "bold": its chance of losing at least half
    the maximum loss}, None unknown) stays below the bound too; else its
    line gives that risk beside its figure."""
    lines = []
    for key, label in (("flat", "flat betting"), ("bold", "bold play")):
        ref = refs[key]
        if ref["success_rate"] is None:
            continue
        if OBJECTIVES[objective].percent:   # the success rate
            low = ref["success_ci95"][0] if key == "flat" else ref["success_rate"]
            if low is None or not low > result.success_ci95[1]:
                continue
            how = "exact" if _exact(result, "success_rate") else _interval_pct(
                result.success_ci95)
            said = f"{_pct(ref['success_rate'])} against {_pct(result.success_rate)} ({how})"
        elif ref["mean_profit"] is not None and ref["mean_profit"] > result.mean_profit_ci95[1]:
            est = " (a sampled estimate)" if key == "flat" else ""
            how = "exact" if _exact(result, "mean_profit") else interval(result.mean_profit_ci95)
            said = (f"mean profit {num(ref['mean_profit'])} {options.CURRENCY}{est} against "
                    f"{num(result.mean_profit)} {options.CURRENCY} ({how})")
        else:
            continue
        lines.append(_beats_within(label, "the best candidate", said, max_risk,
                                   (risks or {}).get(key)))
    return lines


def _exact(result, name):
    """Whether the best's figure ``name`` is solved (its run carries the
    solve as ``solved``), not sampled."""
    return answers(result, getattr(result, "solved", None), names=(name,))[name].exact


def _beats_within(label, whom, said, max_risk, risk):
    """A reference that does better than ``whom``: said to beat it only
    within the risk bound (when there is one), else shown with its risk."""
    if max_risk is None:
        return f"{label} beats {whom}: {said}"
    bound = texts.percent_given(max_risk)
    if risk is not None and risk < max_risk:
        return (f"{label} beats {whom}: {said}; it loses half the maximum loss or more "
                f"{_pct(risk)}, below the risk bound {bound} too")
    shown = "with a chance not known exactly" if risk is None else _pct(risk)
    return (f"{label} does better than {whom}, {said}, but outside the risk bound: it loses "
            f"half the maximum loss or more {shown}, not below {bound}")


def bold_beats_rows(found, settings):
    """A line when bold play on this table beats every row of a race with no
    winner (its exact figure above every row's 95 % interval)."""
    from velmora_lab import references
    try:
        bold = references.bold_play(**{k: settings[k] for k in
                                       ("balance", "goal", "max_loss", "chips")})
    except (ValueError, ImportError):   # none to be had (or no numpy): nothing to say
        return []
    ranked_by = OBJECTIVES[found.objective]
    figure, ci = ranked_by.figure, ranked_by.interval
    value = getattr(bold, figure)
    if not all(value > getattr(c, ci)[1] for c in found):
        return []
    lead = found[0]
    shown = (lambda x: _pct(x)) if ranked_by.percent else (
        lambda x: f"{num(x)} {options.CURRENCY}")
    low, high = getattr(lead, ci)
    said = "exact" if low == high else f"95 % interval {shown(low)} to {shown(high)}"
    risk = (None if found.max_risk is None else
            references.reference_risks(settings, which=("bold",))["bold"])
    return [_beats_within("bold play", "every candidate",
                          f"{shown(value)} (computed exactly) against the leader's "
                          f"{shown(getattr(lead, figure))} ({said})", found.max_risk, risk)]
