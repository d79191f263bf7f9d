"""The lab's C++ session engine; use velmora_lab.simulate/sweep/session."""
from typing import Any, Callable, Optional, Sequence, Union

MAX_CHIPS: int
MAX_PATHS: int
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
