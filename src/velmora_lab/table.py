"""The simulated table's rules and names, as the lab's engine defines them.

One definition serves the engine, the lab's API and commands, and the
stand-in host's table (``host/table.py``):

- ``LIMIT_KINDS``: the seven limit slots, in the order a table's limits are
  given (straight up, split, street, corner, double street, dozen or column,
  even chance);
- ``AREAS``: the areas the strategy bets on, as the table names them;
  ``RETURNS`` their gross return per unit staked (stake included) and
  ``AREA_LIMITS`` the index of the limit slot each counts against;
- ``DEFAULT_CHIPS``, ``DEFAULT_LIMITS``: the simulated table's chip values and
  limits; ``PAST_SPINS`` the spins on its board when the player sits down;
- ``BET_SECONDS``, ``SPIN_SECONDS``: how long its betting time and its spin
  take; ``PROBE_PAUSE``, ``SETTLE_PAUSE``, ``CHIP_PAUSE``: the live run's own
  pauses (while reading the recent results, while waiting for a result, after
  each chip);
- ``OUTCOMES``: the labels of a session's outcomes (the live run's four, then
  the table's refusal), each also by name (``WON``, ``LOST``, ``TIED``,
  ``TABLE_LIMIT``, ``TABLE_ERROR``); ``OPTION_NAMES``: the strategy's options;
- ``MAX_CHIPS``: the most chip values a table has;
- ``CASINO``, ``TABLE``, ``CURRENCY``: the simulated table's names.
"""
from ._engine import (AREA_LIMITS, AREAS, BET_SECONDS, CHIP_PAUSE, DEFAULT_CHIPS,
                      DEFAULT_LIMITS, LIMIT_KINDS, MAX_CHIPS, OPTION_NAMES, OUTCOMES,
                      PAST_SPINS, PROBE_PAUSE, RETURNS, SETTLE_PAUSE, SPIN_SECONDS)

CASINO, TABLE, CURRENCY = "Sim Casino", "Table 1", "EUR"
# The outcomes by name, for reading a tally by its label.
WON, LOST, TIED, TABLE_LIMIT, TABLE_ERROR = OUTCOMES

__all__ = ["AREA_LIMITS", "AREAS", "BET_SECONDS", "CASINO", "CHIP_PAUSE", "CURRENCY",
           "DEFAULT_CHIPS", "DEFAULT_LIMITS", "LIMIT_KINDS", "MAX_CHIPS", "OPTION_NAMES",
           "OUTCOMES", "PAST_SPINS", "PROBE_PAUSE", "RETURNS", "SETTLE_PAUSE",
           "SPIN_SECONDS", "TABLE", "WON", "LOST", "TIED", "TABLE_LIMIT", "TABLE_ERROR"]
