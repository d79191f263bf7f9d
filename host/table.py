"""A simulated roulette table behind the stand-in host.

``Table`` implements every operation of ``Rotavex`` (install it with
``Rotavex.use(table)``): a fair single-zero wheel, a betting cycle, chips and
table limits, chip placing with a real ledger, and the host's stores (graph
series, run record, report mail) as files in an output folder.

``VirtualClock`` stands in for the ``time`` module: ``sleep`` advances virtual
time at once, so a run that pauses for minutes plays in milliseconds.
"""
import email.message
import email.utils
import json
import os
import random
import time as _real_time

# The lab plays this table's rules: one definition of its chips, limits,
# returns and clock serves both.
from velmora_lab.table import (AREA_LIMITS, BET_SECONDS, DEFAULT_CHIPS, DEFAULT_LIMITS,
                               LIMIT_KINDS, PAST_SPINS, RETURNS, SPIN_SECONDS)
from velmora_lab import texts
from velmora_lab.files import write_atomic
from velmora_lab.texts import format_time

OPEN, CLOSED = "open", "closed"


class TableError(RuntimeError):
    """The caller broke the table's rules (clicked while closed, no chip, ...)."""


class VirtualClock:
    """Replaces ``time`` in a module namespace: ``sleep`` only moves the clock.

    Time is kept in integer microseconds so that many small pauses add up
    exactly, whatever the starting wall-clock reading.
    """

    def __init__(self, start=None):
        self._origin = _real_time.time() if start is None else float(start)
        self._elapsed_us = 0

    def time(self):
        return self._origin + self._elapsed_us / 1e6

    def monotonic(self):
        return self._elapsed_us / 1e6

    perf_counter = monotonic

    def sleep(self, seconds):
        if seconds < 0:
            raise ValueError("sleep length must be non-negative")
        self._elapsed_us += round(seconds * 1e6)

    @property
    def elapsed(self):
        """Virtual seconds slept so far."""
        return self._elapsed_us / 1e6


def _cents(amount):
    return texts.cents(amount, error=TableError)


def _area_numbers(kind, index):
    if kind == "low":
        return range(1, 19)
    if kind == "high":
        return range(19, 37)
    if kind == "six":  # double street of streets index and index + 1
        return range(3 * index - 2, 3 * index + 4)
    if kind == "street":
        return range(3 * index - 2, 3 * index + 1)
    if kind == "number":
        return (index,)
    raise AssertionError(kind)


class Table:
    """One simulated table of one casino, with a player's ledger.

    The cycle: betting is open; ``bet_time_closed`` waits until it closes (the
    wheel starts); the next ``can_I_bet`` waits for the ball, settles the
    chips on the layout and opens betting again.  ``bet_seconds`` and
    ``spin_seconds`` are how long those waits take on ``clock``.
    """

    def __init__(self, casino="Sim Casino", table="Table 1", currency="EUR", *,
                 balance=100, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS, seed=None,
                 clock=None, bet_seconds=BET_SECONDS, spin_seconds=SPIN_SECONDS,
                 past_spins=PAST_SPINS,
                 light_polls=0, out_dir=None, progress=None):
        if not chips:
            raise ValueError("a table needs at least one chip value")
        chip_cents = [_cents(c) for c in chips]
        if min(chip_cents) <= 0:
            raise ValueError("chip values must be positive")
        if len(set(chip_cents)) != len(chip_cents):
            raise ValueError("chip values must be distinct")
        if len(limits) != len(LIMIT_KINDS):
            raise ValueError(f"limits needs {len(LIMIT_KINDS)} values: {', '.join(LIMIT_KINDS)}")
        self.casino, self.table, self.currency = casino, table, currency
        self.chips = list(chips)
        self._chip_cents = dict(zip(chip_cents, self.chips))
        self.limits = list(limits)
        self.rng = random.Random(seed)
        self.clock = clock if clock is not None else VirtualClock()
        self.bet_seconds, self.spin_seconds = bet_seconds, spin_seconds
        self.light_polls = light_polls
        self.out_dir = out_dir
        self.progress = progress

        self.start_cents = self.balance_cents = _cents(balance)
        self.staked_cents = self.paid_cents = 0
        self.state = OPEN
        # The table has been running before the player sat down.
        self.results = [self.rng.randrange(37) for _ in range(past_spins)]
        self.selected = None       # chip cents chosen by click_at_base_unit
        self.layout = []           # (kind, index, cents) of chips on the table
        self.rounds = []           # one dict per spin played while seated
        self.spins_played = 0      # rounds from the player's first bet on
        self.events = []           # mute / speak_message, in order
        self.saved_lists = []
        self.record = None
        self.mail = None
        self.paths = {}

    # -- helpers -----------------------------------------------------------
    def _check(self, c, t):
        if (c, t) != (self.casino, self.table):
            raise TableError(f"no table {t!r} at {c!r} (this is {self.table!r} at {self.casino!r})")

    def _spin(self):
        """The ball lands: settle the layout and open betting again."""
        self.clock.sleep(self.spin_seconds)
        result = self.rng.randrange(37)  # 0 to 36, each pocket equally likely
        self.results.append(result)
        staked = sum(cents for _, _, cents in self.layout)
        paid = sum(cents * RETURNS[kind] for kind, index, cents in self.layout
                   if result in _area_numbers(kind, index))
        if staked or self.spins_played:
            self.spins_played += 1
        self.balance_cents += paid
        self.staked_cents += staked
        self.paid_cents += paid
        self.rounds.append({
            # Numbered as the run counts its spins: from its first bet on. The
            # rounds before it, which the run only watched, have no number.
            "spin": self.spins_played or None,
            "result": result,
            "bets": [[kind, index, cents / 100] for kind, index, cents in self.layout],
            "staked": staked / 100,
            "paid": paid / 100,
            "balance": self.balance_cents / 100,
        })
        self.layout = []
        self.state = OPEN
        if self.progress is not None:
            self.progress(self.progress_line(self.rounds[-1]))

    def progress_line(self, rnd):
        spin = "watched " if rnd["spin"] is None else f"spin {rnd['spin']:3d}"
        return (f"{spin}  result {rnd['result']:2d}  "
                f"staked {rnd['staked']:8.2f}  balance {rnd['balance']:8.2f}")

    def _place(self, c, t, kind, index):
        self._check(c, t)
        if self.state != OPEN:
            raise TableError("betting is closed: chips can only be placed while betting is open")
        if self.selected is None:
            raise TableError("no chip selected (click_at_base_unit comes first)")
        if self.selected > self.balance_cents:
            raise TableError(texts.balance_refusal(self.balance_cents, self.selected))
        on_area = sum(cents for k, i, cents in self.layout if (k, i) == (kind, index))
        limit = AREA_LIMITS[kind]
        if _cents(self.limits[limit]) < on_area + self.selected:
            raise TableError(texts.limit_refusal(kind, index, on_area + self.selected,
                                                 LIMIT_KINDS[limit], self.limits[limit]))
        self.balance_cents -= self.selected
        self.layout.append((kind, index, self.selected))

    # -- table state ------------------------------------------------------
    def is_light(self, c, t):
        self._check(c, t)
        if self.light_polls > 0:
            self.light_polls -= 1
            return True
        return False

    def mute(self, c, t):
        self._check(c, t)
        self.events.append("mute")

    def speak_message(self):
        self.events.append("speak_message")

    def bet_time_closed(self, c, t):
        self._check(c, t)
        if self.state == OPEN:
            self.clock.sleep(self.bet_seconds)
            self.state = CLOSED
        return True

    def can_I_bet(self, c, t):
        self._check(c, t)
        if self.state == CLOSED:
            self._spin()
        return True

    def result_check(self, c, t, i):
        self._check(c, t)
        if not 1 <= i <= len(self.results):
            return None
        return self.results[-i]

    # -- chips and limits -------------------------------------------------
    def get_base_units(self, c, t, cur):
        self._check(c, t)
        return list(self.chips)

    def max_bets(self, c, t):
        self._check(c, t)
        return list(self.limits)

    def find_best_combination(self, c, t, cur, amount, version):
        """Largest chips first; the counts add up to exactly ``amount``."""
        self._check(c, t)
        rest = _cents(amount)
        if rest <= 0:
            raise TableError(f"cannot place an amount of {amount!r}")
        counts = {}
        for cents in sorted(self._chip_cents, reverse=True):
            n, rest = divmod(rest, cents)
            if n:
                counts[self._chip_cents[cents]] = n
        if rest:
            raise TableError(texts.chips_refusal(amount, cur, self.chips))
        return counts

    def click_at_base_unit(self, c, t, cur, chip, balance, initial_balance, version):
        self._check(c, t)
        cents = _cents(chip)
        if cents not in self._chip_cents:
            raise TableError(f"no chip of {chip!r} at this table")
        self.selected = cents

    def click_on_first_half(self, c, t):
        self._place(c, t, "low", 0)

    def click_on_second_half(self, c, t):
        self._place(c, t, "high", 0)

    def click_on_six(self, c, t, b):
        if b not in (1, 3, 5, 7, 9, 11):
            raise TableError(f"no double street starting at street {b!r}")
        self._place(c, t, "six", b)

    def click_on_triple(self, c, t, s):
        if s not in range(1, 13):
            raise TableError(f"no street {s!r}")
        self._place(c, t, "street", s)

    def click_on_number(self, c, t, n):
        if n not in range(37):
            raise TableError(f"no number {n!r}")
        self._place(c, t, "number", n)

    # -- the host's stores ------------------------------------------------
    def format_time(self, seconds):
        return format_time(seconds)

    def _path(self, name):
        if self.out_dir is None:
            return None
        os.makedirs(self.out_dir, exist_ok=True)
        path = os.path.join(self.out_dir, name)
        self.paths[name] = path
        return path

    def _write_json(self, name, value, indent=None):
        path = self._path(name)
        if path is not None:
            write_atomic(path, (json.dumps(value, indent=indent) + "\n").encode())

    def save_balance(self, values):
        """The graph series: first the spin numbers, then the balances."""
        self.saved_lists.append(list(values))
        names = ["spins", "balances"] + [f"list {n}" for n in range(3, len(self.saved_lists) + 1)]
        self._write_json("series.json", dict(zip(names, self.saved_lists)))

    RECORD_FIELDS = ("date", "casino", "strategy", "base_unit", "initial_balance", "goal",
                     "balance", "outcome", "total_time")

    def save_data(self, record):
        if len(record) != len(self.RECORD_FIELDS):
            raise TableError(f"a run record has {len(self.RECORD_FIELDS)} members, not {len(record)}")
        self.record = list(record)
        self._write_json("record.json", dict(zip(self.RECORD_FIELDS, self.record)), indent=1)

    def send_email(self, casino, table, to_addr, outcome, currency, base_unit,
                   initial_balance, balance, goal, total_time, strategy, *, from_addr):
        """Compose the report mail and keep it as a .eml file; nothing is sent."""
        self.mail = dict(casino=casino, table=table, to_addr=to_addr, outcome=outcome,
                         currency=currency, base_unit=base_unit,
                         initial_balance=initial_balance, balance=balance, goal=goal,
                         total_time=total_time, strategy=strategy, from_addr=from_addr)
        msg = email.message.EmailMessage()
        msg["From"] = from_addr
        msg["To"] = to_addr
        msg["Date"] = email.utils.formatdate(self.clock.time(), localtime=True)
        msg["Subject"] = f"{strategy} on {casino}, {table}: {outcome}"
        msg.set_content("\n".join([
            f"Strategy:         {strategy}",
            f"Casino:           {casino}",
            f"Table:            {table}",
            f"Outcome:          {outcome}",
            f"Currency:         {currency}",
            f"Base unit:        {base_unit}",
            f"Starting balance: {initial_balance}",
            f"Final balance:    {balance}",
            f"Goal:             {goal}",
            f"Duration:         {total_time}",
        ]) + "\n")
        path = self._path("mail.eml")
        if path is not None:
            write_atomic(path, bytes(msg))
        return None

    # -- what the player saw ---------------------------------------------
    @property
    def balance(self):
        return self.balance_cents / 100

    def history(self):
        """The table's own account of the session, for the output folder.

        Chips still on the layout (a session stopped while betting) are listed
        as ``unsettled``: the balance has paid for them, ``staked`` has not.
        """
        account = {
            "casino": self.casino, "table": self.table, "currency": self.currency,
            "chips": self.chips, "limits": dict(zip(LIMIT_KINDS, self.limits)),
            "start_balance": self.start_cents / 100, "balance": self.balance,
            "staked": self.staked_cents / 100, "paid": self.paid_cents / 100,
            "spins_played": self.spins_played, "rounds": self.rounds,
        }
        if self.layout:
            account["unsettled"] = [[kind, index, cents / 100] for kind, index, cents in self.layout]
        return account

    def save_history(self, **extra):
        self._write_json("table.json", {**self.history(), **extra})
        return self.paths.get("table.json")
