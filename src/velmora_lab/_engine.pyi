"""The lab's C++ session engine; use velmora_lab.simulate/sweep/session."""
from typing import Any, Callable, Optional, Sequence

MAX_CHIPS: int
MAX_PATHS: int

def check_progression(factors: Sequence[float], base_unit: float, /) -> None: ...
def session(args: tuple[Any, ...], table_seed: int, state: Sequence[int],
            exact_doubles: bool = ..., /) -> dict[str, Any]: ...
def run(args: tuple[Any, ...], sessions: int, seed: int, exact: bool, threads: int, paths: int,
        arrays: Optional[dict[str, Any]], progress: Optional[Callable[[int], object]],
        state: Optional[Sequence[int]], exact_doubles: bool = ..., /) -> dict[str, Any]: ...
