"""session(): one session exactly as the live run plays it, and the one check
of a set of settings (problems(), checked()), which plays a probe session
to find a base unit that can never bet."""
import _random
import datetime
import functools
import itertools
import random
from dataclasses import dataclass, field

from . import _engine, texts
from .figures import made
from .settings import (MIN_AMOUNT, SETTING_NAMES, Memo, Problem, check_seed, config, make_config,
                       setting_problems, stake_problems)
from .table import (AREAS, CASINO, CURRENCY, DEFAULT_CHIPS, DEFAULT_LIMITS, LIMIT_KINDS, MAX_CHIPS,
                    PAST_SPINS)


def held_generator():
    """Exact mode's hold on the shared generator: its own getstate and
    setstate of the 625 words (the C methods, which let no other thread run
    while they read or write; its gauss is left alone)."""
    inst = random._inst
    return (_random.Random.getstate.__get__(inst), _random.Random.setstate.__get__(inst))


def play_problems(cfg, settings):
    """The problems of settings that the live run plays but the commands and
    fast mode refuse: see setting_problems, and a base unit that can never
    place a first bet (or whose first bet the table always refuses)."""
    found = setting_problems(cfg) + stake_problems(cfg)
    if not found:
        # Whether a first stake is ever placed depends neither on the wheel
        # nor on the goal (no stake moves the balance): one exact session with
        # the smallest goal, which a first win ends, answers for all.
        # (The containers as read once: an iterator given is spent.)
        probe = session(0, **dict(settings, progression=cfg.factors, chips=cfg.chips,
                                  limits=cfg.limits, goal=MIN_AMOUNT),
                        generator=random.Random(0))
        if not any(r["staked"] for r in probe.rounds):
            found.append(Problem("base_unit", f"{{field}} {cfg.base_unit} {CURRENCY} can never "
                                              f"place a first bet: {probe.stop_reason}",
                                 never_bets=True))
    return found


_checks = Memo()


def _check(snap):
    # The settings as the memo read them once (another thread may change a list).
    read = dict(zip(SETTING_NAMES, snap[1:]))
    cfg = make_config(**read)
    if snap[0]:
        return cfg, tuple(stake_problems(cfg))
    return cfg, tuple(play_problems(cfg, read))


def _found(exact, values):
    """(Config, problems) of settings (the values of the nine of SETTING_NAMES,
    in that order), remembered for plain settings: problems() and checked()
    of the same settings play their probe session once between them."""
    return _checks.get((int(exact), *values), _check)


def checked(exact, **settings):
    """The Config of checked settings (the nine of SETTING_NAMES by name);
    ValueError naming the field of each problem (exact mode plays what the
    live run plays)."""
    return checked_values(exact, map(settings.__getitem__, SETTING_NAMES))


def checked_values(exact, values):
    """checked() of the nine settings' values in the order of SETTING_NAMES:
    for a caller that holds them as its own arguments (no dict to build)."""
    cfg, found = _found(exact, values)
    if found:
        raise ValueError("; ".join(found))
    return cfg


def problems(option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100, goal=10,
             max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS, exact=False):
    """The problems of a set of settings, each a str naming its field (a
    Problem; empty when simulate() would play them); the one check of the
    settings that simulate(), sweep(), best() and both commands make.
    exact=True asks only what exact mode refuses: it plays whatever the live
    run plays, even settings that can never bet, but no stake the live run
    cannot compute. base_unit=None: the unit is not chosen yet (the base-unit
    search picks one of the chips), so only what no chip could play is a
    problem."""
    try:
        chips = tuple(itertools.islice(chips, MAX_CHIPS + 1))
    except TypeError:
        pass   # make_config words it
    settings = dict(option=option, progression=progression, zero_pct=zero_pct,
                    base_unit=base_unit, balance=balance, goal=goal, max_loss=max_loss,
                    chips=chips, limits=limits)
    if base_unit is None:
        try:
            # A smaller unit only makes the stakes smaller: what the largest
            # chip cannot end, no choice can.
            settings["base_unit"] = max(chips)
        except (TypeError, ValueError):
            settings["base_unit"] = MIN_AMOUNT   # the chips' own problem is reported
    try:
        cfg = make_config(**settings)
    except (TypeError, ValueError) as e:
        return [Problem(None, str(e).replace("{", "{{").replace("}", "}}"))]
    if base_unit is None and not exact:
        return [p for p in setting_problems(cfg) if p.field != "base_unit"]
    # The containers as read once (an iterator given is spent).
    settings.update(progression=cfg.factors, chips=cfg.chips, limits=cfg.limits)
    return list(_found(exact, map(settings.__getitem__, SETTING_NAMES))[1])


@dataclass(frozen=True)
class Session:
    """One session as the live run plays it on the simulated table."""
    table_seed: int
    outcome: str                # one of OUTCOMES
    spins: int                  # spins with a stake (bets placed and settled)
    # The engine's rounds, packed: `rounds` reads them into the table's form when first asked.
    engine_rounds: bytes = field(repr=False)
    record: list                # the nine-member run record (None after a table error)
    series: dict                # {"spins": [...], "balances": [...]} as save_balance gets them
    stop_reason: str
    error: str                  # the table's error text, or None
    balance: object             # the run's final balance
    staked: float
    paid: float
    past_results: list          # the 20 spins before the player sat down

    @functools.cached_property
    def rounds(self):
        """The table's rounds: result, bets, staked, paid and balance, numbered
        as the table numbers them: from the first bet on (the rounds before it
        were only watched and have no number)."""
        words = memoryview(self.engine_rounds).cast("q").tolist()
        rounds, played, at = [], 0, 0
        while at < len(words):
            r, staked, paid, bal, n = words[at:at + 5]
            at += 5 + 3 * n
            if staked or played:
                played += 1
            bets = words[at - 3 * n:at]
            rounds.append({"spin": played or None, "result": r,
                           "bets": [[AREAS[k], idx, c / 100]
                                    for k, idx, c in zip(bets[::3], bets[1::3], bets[2::3])],
                           "staked": staked / 100, "paid": paid / 100, "balance": bal / 100})
        return rounds

    def to_dict(self):
        """Every field, the rounds in the table's form."""
        names = ("rounds" if name == "engine_rounds" else name for name in self.__dataclass_fields__)
        return {name: getattr(self, name) for name in names}


def _error_text(cfg, stop):
    """The table's refusal, from the engine's stop record."""
    what = stop["error"]
    if what == "chips":
        amt = stop["stake"]
        if stop["area"] == "number" and isinstance(cfg.min_unit, int):
            amt = int(amt)
        return texts.chips_refusal(amt, CURRENCY, cfg.chips)
    if what == "balance":
        return texts.balance_refusal(stop["cents"], stop["chip"])
    slot = stop["slot"]
    return texts.limit_refusal(stop["area"], stop["index"], stop["cents"], LIMIT_KINDS[slot],
                               cfg.limits[slot])


_written_day = (None, "")


def _record_date():
    """Today as the run's record writes it (formatted once a day)."""
    global _written_day
    now = datetime.datetime.now()
    day = (type(now), now.toordinal())
    if day != _written_day[0]:
        _written_day = (day, now.strftime("%d/%m/%Y"))
    return _written_day[1]


def session(table_seed, option=1, progression=(2,), zero_pct=0, base_unit=0.5, balance=100,
            goal=10, max_loss=50, chips=DEFAULT_CHIPS, limits=DEFAULT_LIMITS, generator=None,
            clock_start=0.0):
    """One session exactly as Velmora_Strategy plays it on
    Table(seed=table_seed, chips=chips, limits=limits, balance=balance), with
    the picks drawn from the shared ``random`` generator (or ``generator``, a
    random.Random), which is left in the state the live run leaves it.
    ``clock_start`` is the virtual clock's reading when the run starts. The
    settings are read as simulate() reads them (zero_pct=1 is 1 %); the live
    run plays the same given the fraction played, zero_share(zero_pct), as
    its number[2]."""
    cfg = config(option=option, progression=progression, zero_pct=zero_pct, base_unit=base_unit,
                 balance=balance, goal=goal, max_loss=max_loss, chips=chips, limits=limits)
    table_seed = check_seed(table_seed, "table_seed", table=True)
    gen = random._inst if generator is None else generator
    if not isinstance(gen, random.Random) or type(gen).random is not random.Random.random \
            or type(gen).getrandbits is not random.Random.getrandbits:
        raise TypeError("generator must be a random.Random (or None for the shared one)")
    # The picks call the generator's own getrandbits, so it advances as in the live run.
    out = _engine.session(settings=cfg.engine_settings(), table_seed=table_seed,
                          state=gen.getrandbits, doubles_route=False)
    initial = cfg.initial
    final = out["balance"] if out["passes"] else initial
    stop = out["stop"]
    error = None
    if stop["kind"] == "error":
        error = _error_text(cfg, stop)
        reason = "table error: " + error
        record = series = None
    else:
        series_bal = [initial] + list(out["series"][1:])
        series = {"spins": list(range(len(series_bal) - 1)) + [out["passes"]],
                  "balances": series_bal}
        if stop["kind"] == "floor":
            reason = (f"first stake {stop['stake']} too large: it would break the loss floor "
                      f"{cfg.floor}" if stop["spins"] == 0 else
                      f"next stake {stop['stake']} would break the loss floor {cfg.floor}")
        elif stop["kind"] == "goal":
            reason = f"goal reached: balance {final} at or above {cfg.line}"
        elif stop["kind"] == "limit":
            slot = stop["slot"]
            reason = f"stake {stop['stake']} above the {LIMIT_KINDS[slot]} limit {cfg.limits[slot]}"
        else:
            reason = f"balance {final} below the loss floor {cfg.floor}"
        # The virtual clock's two readings, as the run takes them.
        start = float(clock_start)
        end = start + out["elapsed_us"] / 1e6
        record = [_record_date(), CASINO, "Velmora",
                  cfg.base_unit, initial, cfg.goal, final, out["outcome"],
                  texts.format_time(end - start)]
    return made(Session, dict(
        table_seed=table_seed, outcome=out["outcome"], spins=out["spins"],
        engine_rounds=out["rounds"], record=record, series=series, stop_reason=reason,
        error=error, balance=final, staked=out["staked"] / 100, paid=out["paid"] / 100,
        past_results=out["results"][:PAST_SPINS]))
