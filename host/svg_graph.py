"""A live-statistics window that draws the balance curve as an SVG file.

Install it with ``Live_Graph.use(SvgGraphFactory(path, ...))``. Each window
rewrites the file at its first ``update_graph`` and then at most every
REDRAW_SECONDS of real time (open it in a browser and reload to watch), and
always draws the final picture at ``run()`` (or ``interrupt()``); ``flush()``
draws an update still waiting.

The run tells a window only its points and the starting balance; what the
picture names besides (the settings in the title, the currency, the goal and
the loss floor) comes from whoever configures the factory.

Elements a reader (or a test) looks for: ``#title``, ``#status``,
``#balance-line`` (one point per spin: x the spin, y the balance after it),
``#spin-ticks`` and ``#balance-ticks`` (``g.tick`` with ``data-value``, a
``line`` on the axis and its ``text``), and the reference lines
``#line-start``, ``#line-goal``, ``#line-floor`` (``g.refline`` with
``data-value``, a ``line`` and a ``text`` label).
"""
import math
import os
import time
from xml.sax.saxutils import escape, quoteattr

from table import write_atomic

WIDTH, HEIGHT = 800, 440
LEFT, RIGHT, TOP, BOTTOM = 80, 20, 56, 50
# A whole-file redraw costs time in the number of points, so drawing every
# update would make a long run slower spin by spin.
REDRAW_SECONDS = 0.25


def nice_step(raw):
    """The smallest of 1, 2, 5 times a power of ten that is at least ``raw``."""
    power = 10.0 ** math.floor(math.log10(raw))
    for m in (1, 2, 5):
        if m * power >= raw * (1 - 1e-9):
            return m * power
    return 10 * power


def _decimals(step):
    return max(0, -math.floor(math.log10(step) + 1e-9))


def nice_ticks(lo, hi, count):
    """(ticks, lo, hi, decimals): round tick values about ``count`` apart, the
    range widened to the outer ticks, and the decimals the ticks need."""
    if hi <= lo:
        lo, hi = lo - 1, hi + 1
    step = nice_step((hi - lo) / count)
    digits = _decimals(step)
    first, last = math.floor(lo / step + 1e-9), math.ceil(hi / step - 1e-9)
    ticks = [round(k * step, digits) for k in range(first, last + 1)]
    return ticks, ticks[0], ticks[-1], digits


def spin_ticks(lo, hi, count=10):
    """Whole spins from ``lo`` to ``hi`` at a round step of at least 1."""
    step = max(1, round(nice_step(max(hi - lo, 1) / count)))
    return list(range(math.ceil(lo / step) * step, hi + 1, step))


class SvgGraph:
    """One window: the points of the last ``update_graph`` call, as a polyline."""

    def __init__(self, path, title, name, icon, initial_balance, *, heading=None,
                 currency=None, goal=None, floor=None):
        self.path = path
        self.title, self.name, self.icon = title, name, icon
        self.initial_balance = initial_balance
        self.heading, self.currency = heading, currency
        self.goal, self.floor = goal, floor
        self.label = name
        self.xs, self.ys = [], []
        self.stakes = []          # the stake argument of every update, in order
        self.updates = 0
        self.keep_alive_calls = 0
        self.finished = False
        self.note = None          # why the picture ended early, if it did
        self.drawn_at = None      # time.monotonic() of the last drawing
        self.pending = False      # an update not drawn yet

    def update_graph(self, label, xs, ys, stake):
        self.label = label
        self.xs, self.ys = list(xs), list(ys)
        self.stakes.append(stake)
        self.updates += 1
        self.pending = True
        if self.drawn_at is None or time.monotonic() - self.drawn_at >= REDRAW_SECONDS:
            self.draw()

    def flush(self):
        """Draw the last update if it is still waiting."""
        if self.pending:
            self.draw()

    def keep_alive(self):
        # A real window would handle its events here; a file has none.
        self.keep_alive_calls += 1

    def run(self):
        self.finished = True
        self.draw()

    def interrupt(self, xs, ys, note):
        """Final picture of a run stopped from outside: the given points, and why."""
        self.xs, self.ys, self.note = list(xs), list(ys), note
        self.finished = True
        self.draw()

    def references(self):
        lines = [("start", "start", self.initial_balance), ("goal", "goal", self.goal),
                 ("floor", "loss floor", self.floor)]
        return [(key, text, value) for key, text, value in lines if value is not None]

    def svg(self):
        xs, ys = self.xs, self.ys
        x_lo, x_hi = (min(xs), max(xs)) if xs else (0, 1)
        if x_hi == x_lo:
            x_hi = x_lo + 1
        refs = self.references()
        values = list(ys) + [value for _, _, value in refs]
        y_ticks, y_lo, y_hi, digits = nice_ticks(min(values), max(values), 6)
        plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM
        bottom, right = TOP + plot_h, LEFT + plot_w

        def px(x):
            return LEFT + (x - x_lo) / (x_hi - x_lo) * plot_w

        def py(y):
            return TOP + (y_hi - y) / (y_hi - y_lo) * plot_h

        heading = self.heading or f"{self.title}: {self.label}"
        unit = f" {self.currency}" if self.currency else ""
        if self.note:
            state = f"stopped: {self.note}"
        else:
            state = "final" if self.finished else "live"
        last = f"balance {ys[-1]:.2f}{unit}" if ys else "no points yet"
        stake = f", last stake {self.stakes[-1]}" if self.stakes and not self.finished else ""
        spins = max(xs) if xs else 0
        out = [
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
            f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
            f'<title>{escape(heading)}</title>',
            f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
            f'<text id="title" x="{LEFT}" y="22" font-size="16">{escape(heading)}</text>',
            f'<text id="status" x="{LEFT}" y="42" fill="#555">{escape(state)}, {spins} '
            f'spin{"s" * (spins != 1)}, {escape(last)}{escape(stake)}</text>',
            f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" '
            f'fill="none" stroke="#999"/>',
            '<g id="balance-ticks">',
        ]
        for y in y_ticks:
            out.append(f'<g class="tick" data-value="{y}"><line x1="{LEFT - 5}" y1="{py(y):.2f}" '
                       f'x2="{LEFT}" y2="{py(y):.2f}" stroke="#999"/>'
                       f'<text x="{LEFT - 8}" y="{py(y) + 4:.2f}" text-anchor="end">'
                       f'{y:.{digits}f}</text></g>')
        out.append('</g>')
        out.append('<g id="spin-ticks">')
        for x in spin_ticks(x_lo, x_hi):
            out.append(f'<g class="tick" data-value="{x}"><line x1="{px(x):.2f}" y1="{bottom}" '
                       f'x2="{px(x):.2f}" y2="{bottom + 5}" stroke="#999"/>'
                       f'<text x="{px(x):.2f}" y="{bottom + 18}" text-anchor="middle">{x}</text></g>')
        out.append('</g>')
        out.append(f'<text id="spin-label" x="{LEFT + plot_w / 2}" y="{HEIGHT - 10}" '
                   f'text-anchor="middle">spin</text>')
        if self.currency:
            out.append(f'<text id="balance-label" x="18" y="{TOP + plot_h / 2}" '
                       f'text-anchor="middle" transform="rotate(-90 18 {TOP + plot_h / 2})">'
                       f'{escape(self.currency)}</text>')
        colours = {"start": "#888", "goal": "#2a8a2a", "floor": "#c33"}
        for key, text, value in refs:
            y = py(value)
            out.append(f'<g id="line-{key}" class="refline" data-value="{value}">'
                       f'<line x1="{LEFT}" y1="{y:.2f}" x2="{right}" y2="{y:.2f}" '
                       f'stroke="{colours[key]}" stroke-dasharray="5 4"/>'
                       f'<text x="{right - 4}" y="{y - 4:.2f}" text-anchor="end" '
                       f'fill="{colours[key]}">{escape(text)} {value:.2f}</text></g>')
        if xs:
            points = " ".join(f"{px(x):.2f},{py(y):.2f}" for x, y in zip(xs, ys))
            out.append(f'<polyline id="balance-line" points={quoteattr(points)} fill="none" '
                       f'stroke="#1f5fbf" stroke-width="2"/>')
        out.append("</svg>")
        return "\n".join(out) + "\n"

    def draw(self):
        os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
        write_atomic(self.path, self.svg().encode())
        # Timed from the end of the drawing, so that slow drawings still leave
        # the run most of its time.
        self.drawn_at = time.monotonic()
        self.pending = False


class SvgGraphFactory:
    """``Live_Graph`` window factory; every window draws into ``path``.

    ``heading``, ``currency``, ``goal`` and ``floor`` (balances, not amounts
    relative to the start) are what the picture shows beyond the run's points.
    """

    def __init__(self, path, *, heading=None, currency=None, goal=None, floor=None):
        self.path = path
        self.options = dict(heading=heading, currency=currency, goal=goal, floor=floor)
        self.windows = []

    def __call__(self, title, name, icon, initial_balance):
        window = SvgGraph(self.path, title, name, icon, initial_balance, **self.options)
        self.windows.append(window)
        return window
