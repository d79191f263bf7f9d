"""A live-statistics window that draws the balance curve as an SVG file.

Install it with ``Live_Graph.use(SvgGraphFactory(path))``. Each window rewrites
the file at every ``update_graph`` (open it in a browser and reload to watch)
and draws the final picture at ``run()``.
"""
import os
from xml.sax.saxutils import escape

from table import write_atomic

WIDTH, HEIGHT = 800, 420
LEFT, RIGHT, TOP, BOTTOM = 70, 20, 50, 50


def _ticks(lo, hi, count=5):
    if hi <= lo:
        return [lo]
    step = (hi - lo) / count
    return [lo + k * step for k in range(count + 1)]


class SvgGraph:
    """One window: the points of the last ``update_graph`` call, as a polyline."""

    def __init__(self, path, title, name, icon, initial_balance):
        self.path = path
        self.title, self.name, self.icon = title, name, icon
        self.initial_balance = initial_balance
        self.label = name
        self.xs, self.ys = [], []
        self.stakes = []          # the stake argument of every update, in order
        self.updates = 0
        self.keep_alive_calls = 0
        self.finished = False

    def update_graph(self, label, xs, ys, stake):
        self.label = label
        self.xs, self.ys = list(xs), list(ys)
        self.stakes.append(stake)
        self.updates += 1
        self.draw()

    def keep_alive(self):
        # A real window would handle its events here; a file has none.
        self.keep_alive_calls += 1

    def run(self):
        self.finished = True
        self.draw()

    def svg(self):
        xs, ys = self.xs, self.ys
        x_lo, x_hi = (min(xs), max(xs)) if xs else (0, 1)
        values = list(ys) + [self.initial_balance]
        y_lo, y_hi = min(values), max(values)
        if x_hi == x_lo:
            x_hi = x_lo + 1
        if y_hi == y_lo:
            y_lo, y_hi = y_lo - 1, y_hi + 1
        pad = (y_hi - y_lo) * 0.05
        y_lo, y_hi = y_lo - pad, y_hi + pad
        plot_w, plot_h = WIDTH - LEFT - RIGHT, HEIGHT - TOP - BOTTOM

        def px(x):
            return LEFT + (x - x_lo) / (x_hi - x_lo) * plot_w

        def py(y):
            return TOP + (y_hi - y) / (y_hi - y_lo) * plot_h

        state = "final" if self.finished else "live"
        last = f"balance {ys[-1]:.2f}" if ys else "no points yet"
        stake = f", last stake {self.stakes[-1]}" if self.stakes and not self.finished else ""
        out = [
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
            f'viewBox="0 0 {WIDTH} {HEIGHT}" font-family="sans-serif" font-size="12">',
            f'<title>{escape(self.title)}: {escape(self.label)}</title>',
            f'<rect width="{WIDTH}" height="{HEIGHT}" fill="white"/>',
            f'<text x="{LEFT}" y="22" font-size="16">{escape(self.title)}: '
            f'{escape(self.label)}</text>',
            f'<text x="{LEFT}" y="40" fill="#555">{state}, {len(xs)} points, '
            f'{escape(last)}{escape(stake)}</text>',
            f'<rect x="{LEFT}" y="{TOP}" width="{plot_w}" height="{plot_h}" '
            f'fill="none" stroke="#999"/>',
        ]
        for y in _ticks(y_lo, y_hi):
            out.append(f'<text x="{LEFT - 6}" y="{py(y) + 4:.1f}" text-anchor="end">{y:.2f}</text>')
        for x in _ticks(x_lo, x_hi):
            out.append(f'<text x="{px(x):.1f}" y="{HEIGHT - BOTTOM + 16}" '
                       f'text-anchor="middle">{x:.0f}</text>')
        out.append(f'<text x="{LEFT + plot_w / 2}" y="{HEIGHT - 10}" '
                   f'text-anchor="middle">spin</text>')
        start_y = py(self.initial_balance)
        out.append(f'<line x1="{LEFT}" y1="{start_y:.1f}" x2="{LEFT + plot_w}" '
                   f'y2="{start_y:.1f}" stroke="#c66" stroke-dasharray="4 4"/>')
        if xs:
            points = " ".join(f"{px(x):.1f},{py(y):.1f}" for x, y in zip(xs, ys))
            out.append(f'<polyline points="{points}" fill="none" stroke="#1f5fbf" '
                       f'stroke-width="2"/>')
        out.append("</svg>")
        return "\n".join(out) + "\n"

    def draw(self):
        os.makedirs(os.path.dirname(os.path.abspath(self.path)), exist_ok=True)
        write_atomic(self.path, self.svg().encode())


class SvgGraphFactory:
    """``Live_Graph`` window factory; every window draws into ``path``."""

    def __init__(self, path):
        self.path = path
        self.windows = []

    def __call__(self, title, name, icon, initial_balance):
        window = SvgGraph(self.path, title, name, icon, initial_balance)
        self.windows.append(window)
        return window
