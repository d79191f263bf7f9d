"""--sweep's grid: the axes by their option names, each value checked as its
option is, and the grid (Sweep) that the run plays and the outputs describe."""
import argparse
import itertools

from velmora_lab import options, texts
from velmora_lab.grid import unique


# --sweep AXIS=VALUES: the axis names are the options' names; progression
# values are split at ';' because each value is itself a comma list.
AXES = {  # option name: (simulate keyword, value separator, per-value check)
    "option": ("option", ",", options.option),
    "progression": ("progression", ";", options.progression),
    "zero-pct": ("zero_pct", ",", options.zero_pct),
    "base-unit": ("base_unit", ",", options.amount),
    "goal": ("goal", ",", options.amount),
    "max-loss": ("max_loss", ",", options.amount),
}
# How the run reads an axis value given as the form's text (a zero share: the
# fraction played).
AXIS_READ = {"progression": lambda v: options.read_form(progression=v)[1],
             "zero-pct": options.zero_share}
# velmora_lab.sweep's grid order
SWEEP_ORDER = ("option", "progression", "zero-pct", "base-unit", "goal", "max-loss")
DEFAULT_REPORT_SWEEP = {"option": [1, 2], "zero-pct": ["0", "10", "20"]}


def sweep_axis(text):
    name, eq, values = text.partition("=")
    name = name.strip()
    if not eq:
        raise argparse.ArgumentTypeError(
            f"{text!r} is not AXIS=VALUES (e.g. option=1,2 or progression=\"2;2,3;[3,3,4]\")")
    if name not in AXES:
        raise argparse.ArgumentTypeError(
            f"{name!r} is not an axis (choose from {', '.join(AXES)})")
    _, sep, check = AXES[name]
    pieces = [p for p in values.split(sep) if p.strip()]
    if not pieces:
        raise argparse.ArgumentTypeError(f"{name}= names no values")
    try:
        values = [check(p) for p in pieces]
    except argparse.ArgumentTypeError as e:
        raise argparse.ArgumentTypeError(f"{name}: {e}") from None
    # A value the run reads as an earlier one is played once, where first named.
    read = [AXIS_READ.get(name, lambda v: v)(v) for v in values]
    keep = unique(read)
    kept = AxisValues(values[read.index(k)] for k in keep)
    kept.merged = [(v, values[read.index(r)]) for j, (v, r) in enumerate(zip(values, read))
                   if read.index(r) != j]
    return name, kept


class AxisValues(list):
    """A sweep axis's values, each once; ``merged``: [(value, the earlier
    value it plays as)] of the values given that the run reads as an earlier
    one, which the sweep notes."""
    merged = ()


def axis_text(name, value):
    """A swept value as the table and the chart name it: a progression as the
    form's 3,3,4, a zero share as the share played (1 %)."""
    if name == "progression":
        return texts.progression(AXIS_READ[name](value))
    if name == "zero-pct":
        return texts.zero_share(AXIS_READ[name](value))
    return str(value)


class Sweep:
    """A grid's axes (the option names' values, in grid order) and its cells."""

    def __init__(self, axes, settings, default):
        self.default = default
        self.names = [n for n in SWEEP_ORDER if n in axes]
        self.values = {n: axes[n] for n in self.names}
        self.cells = []
        self.interrupted = False
        self.settings = settings

    def labels(self):
        """Per cell, the swept values as the user wrote them: [(name, text), ...]."""
        per_axis = [[(n, axis_text(n, v)) for v in self.values[n]] for n in self.names]
        return [list(combo) for combo in itertools.product(*per_axis)]

    def kwargs(self):
        """velmora_lab.sweep's axis arguments: swept values, else the run's own value."""
        out = {}
        for name in SWEEP_ORDER:
            key = AXES[name][0]
            if name not in self.values:
                out[key] = (self.settings[key],)
            elif name in AXIS_READ:
                out[key] = tuple(AXIS_READ[name](v) for v in self.values[name])
            else:
                out[key] = tuple(self.values[name])
        return out

    def keywords(self):
        """The swept axes by their simulate() keywords, in grid order."""
        return [AXES[n][0] for n in self.names]

    def cell_settings(self):
        """simulate()'s settings of every cell, in grid order."""
        kw = self.kwargs()
        keys = [AXES[n][0] for n in SWEEP_ORDER]
        for combo in itertools.product(*(kw[k] for k in keys)):
            yield dict(self.settings, **dict(zip(keys, combo)))

    def to_dict(self):
        """The grid's description; its cells go beside it."""
        # A zero share as the number typed (the form's text "" is no share).
        axes = {AXES[n][0]: [options.zero_pct_number(v) for v in self.values[n]]
                if n == "zero-pct" else list(self.values[n]) for n in self.names}
        merged = {AXES[n][0]: [[v, kept] for v, kept in getattr(self.values[n], "merged", ())]
                  for n in self.names if getattr(self.values[n], "merged", ())}
        return {"axes": axes,
                "default": self.default, "interrupted": self.interrupted, "merged": merged}
