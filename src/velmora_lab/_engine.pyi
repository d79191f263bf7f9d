"""The lab's C++ session engine; use velmora_lab.simulate/sweep/session."""
from typing import Any, Callable, Optional, Sequence, TypedDict, Union

MAX_CHIPS: int
MAX_STATES: int
MAX_BOLD_STATES: int
MAX_WORK: int
MAX_PATHS: int
MAX_LADDER: int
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
ERRORS: tuple[str, ...]
STOP_KEYS: tuple[str, ...]
SETTINGS: tuple[str, ...]

def check_progression(factors: Sequence[float], base_unit: float) -> None: ...
def steps(settings: dict[str, Any], count: int) -> list[tuple[float, float, float, bool]]: ...
def ladder(settings: dict[str, Any], count: int) -> list[tuple[int, int, int, int, int, int, int]]: ...
def prepare(settings: dict[str, Any]) -> Optional[Any]: ...
def session(settings: Any, table_seed: int,
            state: Union[Sequence[int], Callable[[int], int]], exact_doubles: bool) -> dict[str, Any]: ...
def run(settings: Any, sessions: int, seed: int, exact: bool, threads: int, paths: int,
        arrays: Optional[dict[str, Any]], progress: Optional[Callable[[int], object]],
        state: Union[None, Sequence[int], tuple[Callable[[], Sequence[int]], Callable[[Sequence[int]], object]]],
        exact_doubles: bool) -> dict[str, Any]: ...
def run_within(settings: Any, sessions: int, seed: int, exact: bool, threads: int, paths: int,
               arrays: Optional[dict[str, Any]], progress: Optional[Callable[[int], object]],
               state: Union[None, Sequence[int], tuple[Callable[[], Sequence[int]], Callable[[Sequence[int]], object]]],
               exact_doubles: bool, max_passes: int) -> dict[str, Any]: ...
def sweep(cells: Sequence[dict[str, Any]], sessions: int, seed: int, threads: int,
          progress: Optional[Callable[[int], object]]) -> dict[str, Any]: ...

class _Solution(TypedDict):
    """solve()'s result (a plain dict at run time). Money in cents; every mean is
    per session."""
    outcomes: dict[str, float]           # every name in OUTCOMES: its probability
    profit: list[tuple[int, float]]      # (final profit, probability), ascending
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

class _Field(TypedDict):
    """solve_field()'s result (a plain dict at run time)."""
    units: int          # the units kept: up to the largest with which a candidate can bet
    never: int          # candidates (of those kept) that cannot bet at the start
    group: bytes        # per candidate kept, native int32: its group or -1 (never bets)
    # per group: (first candidate, candidates, end, states, error or None, outcome
    # probabilities or None, profit cents summed per outcome or None, mean spins,
    # mean staked cents, mean paid cents, P(final profit <= -risk_cents))
    groups: list[tuple[Any, ...]]
    interrupted: bool   # Ctrl-C ended the solves: the groups not solved have neither

def solve_field(settings: dict[str, Any], options: Sequence[int],
                factors: Sequence[Sequence[float]], zeros: Sequence[float],
                units: Sequence[float], risk_cents: int, max_states: int,
                threads: int) -> _Field: ...
