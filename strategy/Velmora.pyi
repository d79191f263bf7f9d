"""The Velmora strategy: a live run through the host's operations, a
simulator, a probability estimate and a base-unit search."""

import json as json
import os as os
import random as random
import time as time
from collections.abc import Mapping, Sequence
from datetime import datetime as datetime
from types import ModuleType
from typing import Any, Literal

from _typeshed import StrOrBytesPath

# The host's modules (no stubs of their own).
Rotavex: ModuleType
Live_Graph: ModuleType

# The instruction-set level the analysis's hot loop runs on.
__isa__: Literal["baseline", "avx2", "avx512"]

def read_data_from_file(file_path: StrOrBytesPath, /) -> Any: ...
def process_velmora_data(data: Mapping[str, Any], /) -> tuple[str, list[float], float | None]: ...
def Velmora_Strategy(
    casino: str,
    table: str,
    currency: str,
    base_unit: float,
    initial_balance: float,
    goal: float,
    max_loss: float,
    number: Sequence[Any] | Literal[0],
    to_addr: str,
    version: Any,
    liveStats: object,
) -> None: ...
def Velmora_Simulator(
    base_unit: float, initial_balance: float, goal: float, max_loss: float
) -> Literal["yes", "no"] | None: ...
def Velmora_Percentage(base_unit: float, initial_balance: float, goal: float, max_loss: float) -> float: ...
def Velmora_Optimal_Base_Unit(
    casino: str, table: str, currency: str, initial_balance: float, goal: float, max_loss: float
) -> tuple[Any, float]: ...
