"""Latency measurement and search-space latency tables.

Model cost calculators (``nuvra.latency.brannoch``) and the hook-based
latency estimator (``nuvra.latency.latency_estimator``) measure models;
search-space latency tables are kept in ``SearchSpaceLatencyContainer``
(``nuvra.latency.roldharrow``), measured by the calculators of
``nuvra.latency.brindlemoor`` (``initialize_latency``) and summarised by the
statistics of ``nuvra.latency.ebbenvale``. The budget validators of
latency-aware search live here. Names load on first access.
"""

import math
import numbers
from typing import Any

from nuvra.utils.lazy_exports import lazy_exports

_TABLES = ["SearchSpaceLatencyContainer", "apply_latency_container", "extract_latency_container"]
_CALCULATORS = [
    "SearchSpaceLatencyCalculator",
    "SearchSpaceCommonCalculator",
    "SearchSpaceMacThopCalculator",
    "SearchSpaceMacPthflopsCalculator",
    "SearchSpaceMacFvcoreCalculator",
    "SearchSpacePytorchLatencyCalculator",
    "SearchSpacePytorchCpuLatencyCalculator",
    "SearchSpacePytorchCudaLatencyCalculator",
    "create_brannoch",
    "initialize_latency",
    "reset_latency",
    "available_calculators",
]
_STATISTICS = [
    "min_latency",
    "max_latency",
    "mean_latency",
    "median_latency",
    "current_latency",
    "best_arch_latency",
    "sample_latencies",
]

_EXPORTS = {
    **{name: "nuvra.latency.roldharrow" for name in _TABLES},
    **{name: "nuvra.latency.brindlemoor" for name in _CALCULATORS},
    **{name: "nuvra.latency.ebbenvale" for name in _STATISTICS},
}

__all__ = list(_EXPORTS) + [
    "check_latency_value",
    "check_latency_is_achievable",
    "latency_budget_allowance",
    "fits_latency_budget",
    "budget_below_fastest_message",
]

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)

# Latencies reach a budget by different roads: summed in other orders, and
# stored by a search space in its latency tensors' dtype (float32 unless the
# space was converted) and read back. A latency counts as within a budget up
# to this fraction of the budget above it: more than float32 rounding of a
# table (2**-24 relative), far below anything a measurement resolves. Every
# check and solver of a budget compares through ``fits_latency_budget`` or
# ``latency_budget_allowance``, so a budget admitted by one is admitted by all.
_BUDGET_RELATIVE_TOLERANCE = 1e-7


def latency_budget_allowance(max_latency_value: float) -> float:
    """The largest latency that a budget admits.

    Args:
        max_latency_value: The budget (any real number; ``inf`` admits
            everything).

    Returns:
        The budget plus its rounding allowance, a relative 1e-7 of it.

    >>> latency_budget_allowance(10.0)
    10.000001
    """
    budget = float(max_latency_value)
    if math.isinf(budget):
        return budget
    return budget + _BUDGET_RELATIVE_TOLERANCE * abs(budget)


def fits_latency_budget(latency: float, max_latency_value: float) -> bool:
    """Whether a latency is within a budget (equal to it counts as within).

    Args:
        latency: The latency of an architecture, constant latency included.
        max_latency_value: The budget.

    Returns:
        ``latency <= latency_budget_allowance(max_latency_value)``; False when
        either is NaN.

    >>> fits_latency_budget(0.1 + 0.2, 0.3), fits_latency_budget(0.31, 0.3)
    (True, False)
    """
    return float(latency) <= latency_budget_allowance(max_latency_value)


def budget_below_fastest_message(max_latency_value: float, fastest: float) -> str:
    """The message for a budget that even the fastest architecture exceeds.

    >>> budget_below_fastest_message(3.5, 4.0)
    'Latency budget 3.5 is below the latency of the fastest architecture of the search space (4.0)'
    """
    return (
        f"Latency budget {max_latency_value!r} is below the latency of the fastest architecture "
        f"of the search space ({fastest!r})"
    )


def check_latency_value(max_latency_value: Any) -> None:
    """Checks that a latency budget is a positive, finite real number.

    Args:
        max_latency_value: The budget, in the unit of the latency table.

    Raises:
        TypeError: The budget is no real number (a ``bool`` neither).
        ValueError: The budget is not finite or not above zero.

    >>> check_latency_value(5.0)
    >>> check_latency_value(0.0)
    Traceback (most recent call last):
    ...
    ValueError: Latency value must be a positive finite number, got 0.0
    """
    if isinstance(max_latency_value, bool) or not isinstance(max_latency_value, numbers.Real):
        raise TypeError(f"Latency value must be a real number, got {type(max_latency_value).__name__}")
    if not math.isfinite(max_latency_value) or max_latency_value <= 0:
        raise ValueError(f"Latency value must be a positive finite number, got {max_latency_value!r}")


def check_latency_is_achievable(latency_container: Any, max_latency_value: float) -> None:
    """Checks that some architecture of a latency table meets a budget.

    The fastest architecture takes the fastest operation of every block; its
    latency is the constant latency plus the sum of the block minima.

    Args:
        latency_container: A ``SearchSpaceLatencyContainer``.
        max_latency_value: The budget, in the unit of the table.

    Raises:
        ValueError: The budget is below the latency of the fastest
            architecture, or a block has no operation.

    >>> from nuvra.latency import SearchSpaceLatencyContainer
    >>> table = SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0], [2.0, 5.0]])
    >>> check_latency_is_achievable(table, 4.0)
    >>> check_latency_is_achievable(table, 3.5)
    Traceback (most recent call last):
    ...
    ValueError: Latency budget 3.5 is below the latency of the fastest architecture of the search space (4.0)
    """
    block_minima = []
    for position, block_latencies in enumerate(latency_container.operations_latencies):
        if len(block_latencies) == 0:
            raise ValueError(f"Search block #{position} has no operation latency")
        block_minima.append(float(min(block_latencies)))
    fastest = math.fsum([float(latency_container.constant_latency), *block_minima])
    if not fits_latency_budget(fastest, max_latency_value):
        raise ValueError(budget_below_fastest_message(max_latency_value, fastest))
