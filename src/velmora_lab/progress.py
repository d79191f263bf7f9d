"""Progress of a long run: a tqdm bar on stderr (a plain line without tqdm),
or the caller's own callback, fed the engine's count of finished sessions."""
import sys
import time

# Expected fast-mode speed, for deciding whether a run is long enough to show
# a progress bar (about 1 s).
SESSIONS_PER_SECOND_PER_THREAD = 1_500_000
EXACT_SESSIONS_PER_SECOND = 100_000


class Progress:
    """tqdm on stderr when asked for (or when the run is long and stderr is a
    terminal); the engine reports finished sessions to it between blocks."""

    def __init__(self, progress, total, expected_seconds, desc, unit="session"):
        self.bar = None
        self.done = 0
        self.callback = None
        if callable(progress) and not isinstance(progress, bool):
            self.callback = progress
            return
        show = progress if progress is not None else (
            expected_seconds > 1.0 and sys.stderr is not None and sys.stderr.isatty())
        if show:
            try:
                from tqdm import tqdm
            except ImportError:    # the lab's extras are not installed: a plain line
                self.bar = PlainBar(total, desc, unit)
            else:
                self.bar = tqdm(total=total, desc=desc, unit=unit, unit_scale=True,
                                file=sys.stderr, leave=False)

    def __call__(self, done):
        if self.bar is not None:
            self.bar.update(done - self.done)
        elif self.callback is not None:
            self.callback(done)
        self.done = done

    @property
    def active(self):
        return self.bar is not None or self.callback is not None

    def close(self):
        if self.bar is not None:
            self.bar.close()


class PlainBar:
    """A progress line on stderr where tqdm is not installed: rewritten in
    place at most twice a second, cleared at the end."""

    def __init__(self, total, desc, unit):
        self.total, self.desc, self.unit = total, desc, unit
        self.done, self.shown, self.last = 0, False, 0.0

    def update(self, n):
        self.done += n
        now = time.monotonic()
        if now - self.last >= 0.5 and sys.stderr is not None:
            self.last, self.shown = now, True
            share = self.done / self.total if self.total else 1.0
            sys.stderr.write(f"\r{self.desc}: {share:.0%} of {self.total:,} {self.unit}s")
            sys.stderr.flush()

    def close(self):
        if self.shown and sys.stderr is not None:
            sys.stderr.write("\r\x1b[K")
            sys.stderr.flush()
