"""The lab's C++ session engine; use velmora_lab.simulate/sweep/session."""
from typing import Any, Callable, Optional, Sequence, TypedDict, Union

MAX_CHIPS: int
MAX_STATES: int
MAX_BOLD_STATES: int
SAMPLE_ADVICE: str
MAX_OPTIMAL_STATES: int
MAX_WORK: int
MAX_PATHS: int
MAX_LADDER: int

class TooLarge(ValueError): ...

LIMIT_KINDS: tuple[str, ...]
AREAS: tuple[str, ...]
RETURNS: dict[str, int]
AREA_LIMITS: dict[str, int]
OUTCOMES: tuple[str, ...]
OPTION_NAMES: dict[int, str]
DEFAULT_CHIPS: tuple[float, ...]
DEFAULT_LIMITS: tuple[float, ...]
PAST_SPINS: int
BET_SECONDS: float
SPIN_SECONDS: float
PROBE_PAUSE: float
SETTLE_PAUSE: float
CHIP_PAUSE: float

STOPS: tuple[str, ...]
FIELD_ENDS: tuple[str, ...]
ERRORS: tuple[str, ...]
STOP_KEYS: tuple[str, ...]
SETTINGS: tuple[str, ...]

def check_progression(factors: Sequence[float], base_unit: float) -> None: ...
class _Step(TypedDict):
    """One step as the run stakes it (a plain dict at run time)."""
    unit: float
    zero: float                          # the stake on zero
    total: float
    stops: bool                          # at a table limit

def steps(settings: dict[str, Any], count: int) -> list[_Step]: ...
class _Members(TypedDict):
    """field_members()'s result (a plain dict at run time), native int64 each."""
    kept: bytes         # the candidates of the kept groups, ascending
    members: bytes      # group by group, each member's index into kept
    starts: bytes       # per group and one past the last: where its members start

def field_members(group: bytes, keep: bytes) -> _Members: ...

class _Rung(TypedDict):
    """A step as the table sees it (a plain dict at run time); cents."""
    even_chance: int
    cover: int
    zero: int
    total: int
    room: int           # how far below the highest balance under the goal line the
                        # balance may be for the floor test to pass (negative: never)
    limit_slot: int     # the limit slot the run stops at, or -1
    refused: int        # the part the table refuses, or -1

def ladder(settings: dict[str, Any], count: int) -> list[_Rung]: ...
def prepare(settings: dict[str, Any]) -> Optional[Any]: ...
# For tests: the shared rules walked over a live run's balances, on both money routes.
def _walk_rules(settings: dict[str, Any], balances: Sequence[float],
                wins: Sequence[int]) -> dict[str, dict[str, Any]]: ...

class _Stop(TypedDict):
    """A session's stop record (a plain dict at run time): every key of
    STOP_KEYS, None where it does not apply to the stop."""
    kind: str                  # one of STOPS
    stake: Optional[float]     # floor: the step's total; limit: the stake above its limit;
                               # chips: the amount
    spins: int                 # rounds with a stake before the stop
    slot: Optional[int]        # limit and area: the limit slot (an index of LIMIT_KINDS)
    error: Optional[str]       # one of ERRORS (a table error only)
    area: Optional[str]        # chips and area: the area's name
    index: Optional[int]       # area: the area's index
    cents: Optional[int]       # balance: the table's balance; area: its chips with the one refused
    chip: Optional[int]        # balance: the chip refused, in cents

class _Session(TypedDict):
    """session()'s result (a plain dict at run time). Money in cents, the balances in
    currency units."""
    outcome: str               # one of OUTCOMES
    stop: _Stop
    balance: float             # the final balance
    spins: int                 # rounds with a stake
    passes: int                # every turn of the run's loop
    staked: int
    paid: int
    cents_route: bool          # played in whole cents (else in the run's doubles)
    rounds: bytes              # native int64 words: per round result, staked, paid, balance,
                               # bets, then per bet its area (an index of AREAS), index, cents
    series: list[float]        # the balance before each bet, and the final one
    results: list[int]         # the past results on the board before the session
    elapsed_us: int            # the table's time by its clock
    state: Optional[tuple[int, ...]]  # the generator's state after it (None: its picks called it)

class _Totals(TypedDict):
    """A run's or a sweep cell's exact totals (a plain dict at run time). Money in cents."""
    outcomes: dict[str, int]          # every name in OUTCOMES: its sessions
    sessions: int                     # sessions played to their end
    interrupted: bool                 # Ctrl-C ended the run first
    spins_total: int
    staked: int
    paid: int
    profit_sum: int
    profit_by_outcome: dict[str, int]
    profit_sq: int                    # sums of squares and products, exact
    staked_sq: int
    profit_staked: int
    drawdown_sum: int
    longest_no_win: int

class _Run(_Totals):
    """run()'s and run_within()'s result (a plain dict at run time)."""
    profit_hist: list[tuple[int, int]]    # (value, sessions), ascending
    spins_hist: list[tuple[int, int]]
    drawdown_hist: list[tuple[int, int]]
    cents_route: bool
    paths: list[list[float]]              # the first sessions' balances, spin by spin
    state: Optional[tuple[int, ...]]      # exact mode: the generator's state after the run
    largest_sum: int                      # the largest stake of a spin, summed over sessions
    largest_hist: list[tuple[int, int]]
    table_us: int                         # the table's time, summed
    capped: bool                          # run_within(): the budget cut the run
    kept: Optional[list[tuple[int, int]]]  # cut short with arrays: the sessions played to
                                           # their end, as [first, last) runs

class _Sweep(TypedDict):
    """sweep()'s result (a plain dict at run time)."""
    cells: list[_Totals]       # up to the first cell Ctrl-C cut short
    interrupted: bool

def session(settings: Any, table_seed: int,
            state: Union[Sequence[int], Callable[[int], int]], doubles_route: bool) -> _Session: ...
def run(settings: Any, sessions: int, seed: int, exact: bool, threads: int, paths: int,
        arrays: Optional[dict[str, Any]], progress: Optional[Callable[[int], object]],
        state: Union[None, Sequence[int], tuple[Callable[[], Sequence[int]], Callable[[Sequence[int]], object]]],
        doubles_route: bool) -> _Run: ...
def run_within(settings: Any, sessions: int, seed: int, exact: bool, threads: int, paths: int,
               arrays: Optional[dict[str, Any]], progress: Optional[Callable[[int], object]],
               state: Union[None, Sequence[int], tuple[Callable[[], Sequence[int]], Callable[[Sequence[int]], object]]],
               doubles_route: bool, max_passes: int) -> _Run: ...
def sweep(cells: Sequence[dict[str, Any]], sessions: int, seed: int, threads: int,
          progress: Optional[Callable[[int], object]]) -> _Sweep: ...

class _Solution(TypedDict):
    """solve()'s result (a plain dict at run time). Money in cents; every mean is
    per session."""
    outcomes: dict[str, float]           # every name in OUTCOMES: its probability
    profit: tuple[bytes, bytes]          # final profits (int64), their probabilities (double), ascending
    profit_by_outcome: dict[str, float]  # per outcome: the sum of probability x profit
    mean_spins: float                    # spins with a stake
    mean_staked: float
    mean_paid: float
    mean_table_us: float                 # table time by the table's clock (probes, every pass)
    median_spins: float                  # NaN unless spins=True (or past the cap on them)
    p99_spins: float
    spins_left: float                    # probability still playing when the rounds stopped
    rounds: int                          # rounds carried forward for the spins
    states: int                          # reachable states

def solve(settings: Any, spins: bool) -> _Solution: ...
def solve_within(settings: Any, max_work: int, spins: bool) -> _Solution: ...

class _BoldSolution(TypedDict):
    """solve_bold()'s result (a plain dict at run time). Money in cents."""
    success_rate: float                  # P(reach the goal line)
    profit: list[tuple[int, float]]      # (final profit, probability), ascending
    mean_profit: float
    states: int                          # balances reached

def solve_bold(start: int, line: int, floor: int, chip: int, cap: int) -> _BoldSolution: ...

class _OptimalPolicy(TypedDict):
    """Optimal play's bets as named columns, one entry per balance that can bet."""
    balance: list[int]                   # cents
    kind: list[int]                      # the bet kind's limit slot
    stake: list[int]                     # cents

class _OptimalSolution(TypedDict):
    """solve_optimal()'s result (a plain dict at run time). Money in cents."""
    success_rate: float                  # the optimum, by value iteration
    chain_success_rate: float            # the policy's own chance, its chain solved
    mean_profit: float                   # the policy's, per session
    mean_spins: float
    states: int                          # balances solved over
    sweeps: int                          # sweeps over every stake
    passes: int                          # sweeps of the best bets alone
    policy: _OptimalPolicy               # over the balances that can bet, ascending

def solve_optimal(start: int, line: int, floor: int, chips: Sequence[int],
                  limits: Sequence[int]) -> _OptimalSolution: ...

class _FieldGroups(TypedDict):
    """solve_field()'s groups as named columns of native values, one entry per
    group in the order of their first candidates (a plain dict at run time)."""
    first: bytes        # int64: the group's first candidate
    count: bytes        # int64: its candidates
    end: bytes          # int8: how its reachable steps end, an index of FIELD_ENDS
    reached: bytes      # int32: its reachable steps (before a limit, a refusal or the floor)
    states: bytes       # int64: its chain's states (solved)
    solved: bytes       # uint8: 1 where solved
    outcomes: bytes     # float64, len(OUTCOMES) per group in that order: the probabilities
    by_outcome: bytes   # float64, likewise: profit cents summed per outcome
    spins: bytes        # float64: mean spins
    staked: bytes       # float64: mean staked cents
    paid: bytes         # float64: mean paid cents
    risk: bytes         # float64: P(final profit <= -risk_cents)
    estimate: bytes     # float64: about how many states its chain holds (0: unknown)
    bet_steps: bytes    # int64: the steps some session bets at, from step 0 (solved)
    bets_repeat: bytes  # uint8: 1 where the last of them repeats (a flat tail)
    errors: dict[int, str]  # why each group not solved was not (a cap): sample it

class _Field(TypedDict):
    """solve_field()'s result (a plain dict at run time)."""
    units: int          # the units kept: up to the largest with which a candidate can bet
    never: int          # candidates (of those kept) that cannot bet at the start
    group: bytes        # per candidate kept, native int32: its group or -1 (never bets)
    groups: _FieldGroups
    size: int           # the groups
    estimated: float    # the groups' estimates, each at most max_states, summed
    too_large: bool     # more groups than max_field_rows, or estimated > max_field_states:
                        # nothing was solved
    interrupted: bool   # Ctrl-C ended the work: before the groups were made, none; else
                        # the groups not solved have neither figures nor an error

def solve_field(settings: dict[str, Any], options: Sequence[int],
                factors: Sequence[Sequence[float]], zeros: Sequence[float],
                units: Sequence[float], risk_cents: int, max_states: int,
                threads: int, *, max_field_states: Optional[int] = None,
                max_field_rows: Optional[int] = None, key_bits: int = 128,
                max_work: Optional[int] = None) -> _Field: ...
