"""The lab's rows on the terminal: aligned label columns and cell tables."""
from velmora_lab import options, texts
from velmora_lab.present.rows import (best_header, best_rows, check_misses_note,
                                      confirmed_rows, counted, series_rows, sweep_rows)


def print_rows(rows):
    width = max(len(label) for label, _ in rows)
    for label, text in rows:
        print(f"  {label:<{width}}  {text}")


def print_series(k, settings, x, refused):
    head = (f"Sessions in a row: {texts.count(k, 'session')}, each from the balance "
            f"{settings['balance']:g} {options.CURRENCY}")
    if x is None:
        print(f"{head}: not solved: {refused}")
        return
    print(f"{head} (solved exactly)")
    print_rows(series_rows(x))


def print_table(rows, extra=(), first="cell"):
    """Rows of cells (a sweep's) or of settings (--best's) under their
    header, the report's tables' words."""
    head = [first, "success", f"mean profit ({options.CURRENCY})", "per unit staked",
            *extra, "against the best"]
    rows = [head] + rows
    widths = [max(len(r[i]) for r in rows) for i in range(len(head))]
    for r in rows:
        print("  " + "  ".join(f"{t:<{w}}" for t, w in zip(r, widths)).rstrip())


def print_best(found):
    lines = best_header(found)
    print(lines[0])
    for line in lines[1:]:
        print(f"  {line}")
    if found:
        rows = best_rows(found)
        print_table(rows, first="settings")
        more = sum(r >= len(rows) for r in found.level)
        if more:
            print(f"  and {counted(more, 'more row')} level with the leader (in --json)")
    if found.confirmed is not None:
        print(f"The best played again on fresh seeds (seed {found.confirm_seed}, "
              f"{found.confirmed.sessions:,} sessions): its figures")
        print_rows(confirmed_rows(found))
    elif found.winner is not None and not found.interrupted and not found.solved:
        print("  the budget left no spins to play the best again on fresh seeds")


def print_sweep(sweep, sessions):
    title = "Sweep" + (" (the report's default: none was asked for)" if sweep.default else "")
    solved = sum(c.solved is not None for c in sweep.cells)
    print(f"{title}: {counted(len(sweep.labels()), 'cell')} of {counted(sessions, 'session')}; "
          f"{solved} of {counted(len(sweep.cells), 'cell')} solved exactly (their figures exact, "
          "their sampled success beside them as a check)"
          + ("" if solved == len(sweep.cells) else
             "; the rest sampled only, 95 % intervals in brackets")
          + "; each cell against the best cell's success")
    print_table(sweep_rows(sweep), ("sampled success",))
    missed = check_misses_note(sweep.cells)
    if missed:
        print(f"  note: {missed}")
    for name in sweep.names:
        for value, kept in getattr(sweep.values[name], "merged", ()):
            print(f"  note: {name} {value} plays as {kept}, so they are one cell")
