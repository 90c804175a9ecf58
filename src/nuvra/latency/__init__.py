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
from typing import Any, Optional

import torch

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
    "stored_latency_dtype",
]

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)

# Latencies reach a budget by different roads: summed in other orders, and
# stored by a search space in its latency tensors' dtype (float32 unless the
# space was converted) and read back. A latency counts as within a budget up
# to this fraction of the budget above it: more than float32 rounding of a
# table (2**-24 relative), far below anything a measurement resolves. Where
# the latencies compared are those of a search space that holds them in a
# less precise dtype (float16, bfloat16), the allowance grows to their
# rounding, half a unit in the last place of that dtype. Every check and
# solver of a budget compares through ``fits_latency_budget`` or
# ``latency_budget_allowance``, so a budget admitted by one is admitted by all.
_BUDGET_RELATIVE_TOLERANCE = 1e-7


def stored_latency_dtype(search_space: Any) -> Optional[torch.dtype]:
    """The least precise floating dtype in which a search space's operations
    hold their latencies.

    Args:
        search_space: A search space (its ``search_blocks`` are read).

    Returns:
        The dtype with the coarsest rounding among the operations' latency
        tensors (float16 after ``half()``, bfloat16, ...), or None when no
        operation holds its latency in a floating tensor.

    >>> from nuvra.models import SearchSpaceModel, SearchVariantsContainer
    >>> space = SearchSpaceModel(torch.nn.Sequential(SearchVariantsContainer([torch.nn.ReLU(), torch.nn.Tanh()])))
    >>> stored_latency_dtype(space), stored_latency_dtype(space.to(torch.bfloat16))
    (torch.float32, torch.bfloat16)
    """
    from nuvra.core.utils import stored_latency

    coarsest = None
    for block in search_space.search_blocks:
        for operation in block.operations:
            stored = stored_latency(operation)
            if stored is not None and (coarsest is None or torch.finfo(stored.dtype).eps > torch.finfo(coarsest).eps):
                coarsest = stored.dtype
    return coarsest


def latency_budget_allowance(max_latency_value: float, latency_dtype: Optional[torch.dtype] = None) -> float:
    """The largest latency that a budget admits.

    Args:
        max_latency_value: The budget (any real number; ``inf`` admits
            everything).
        latency_dtype: The dtype in which the latencies compared with the
            budget were stored (see :func:`stored_latency_dtype`); None for
            float32 or more precise values.

    Returns:
        The budget plus its rounding allowance: a relative 1e-7 of it, or
        half a unit in the last place of ``latency_dtype`` when that is more
        (2**-11 for float16, 2**-8 for bfloat16).

    >>> latency_budget_allowance(10.0), latency_budget_allowance(10.0, torch.bfloat16)
    (10.000001, 10.0390625)
    """
    budget = float(max_latency_value)
    if math.isinf(budget):
        return budget
    tolerance = _BUDGET_RELATIVE_TOLERANCE
    if latency_dtype is not None and latency_dtype.is_floating_point:
        tolerance = max(tolerance, torch.finfo(latency_dtype).eps / 2.0)
    return budget + tolerance * abs(budget)


def fits_latency_budget(
    latency: float, max_latency_value: float, latency_dtype: Optional[torch.dtype] = None
) -> bool:
    """Whether a latency is within a budget (equal to it counts as within).

    Args:
        latency: The latency of an architecture, constant latency included.
        max_latency_value: The budget.
        latency_dtype: As for :func:`latency_budget_allowance`.

    Returns:
        ``latency <= latency_budget_allowance(max_latency_value,
        latency_dtype)``; False when either is NaN.

    >>> fits_latency_budget(0.1 + 0.2, 0.3), fits_latency_budget(0.31, 0.3)
    (True, False)
    """
    return float(latency) <= latency_budget_allowance(max_latency_value, latency_dtype)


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


def _latency_table(latency_container: Any, latency_dtype: Optional[torch.dtype]) -> tuple:
    # The table and the dtype whose rounding a budget allows for: a search
    # space gives its own table and the dtype it keeps it in.
    from nuvra.core.utils import is_search_space
    from nuvra.latency.roldharrow import extract_latency_container
    from nuvra.utils.common import printed_type_name

    if is_search_space(latency_container):
        dtype = stored_latency_dtype(latency_container) if latency_dtype is None else latency_dtype
        return extract_latency_container(latency_container), dtype
    if not hasattr(latency_container, "operations_latencies"):
        raise TypeError(
            "latency_container must be a SearchSpaceLatencyContainer or a search space, got "
            f"{printed_type_name(latency_container)}"
        )
    return latency_container, latency_dtype


def check_latency_is_achievable(
    latency_container: Any, max_latency_value: float, latency_dtype: Optional[torch.dtype] = None
) -> None:
    """Checks that some architecture of a latency table meets a budget.

    The fastest architecture takes the fastest operation of every block; its
    latency is the constant latency plus the sum of the block minima.

    Args:
        latency_container: A ``SearchSpaceLatencyContainer``, or a search
            space, whose table is read (as the latency statistics read it)
            with the rounding of the dtype it holds it in allowed.
        max_latency_value: The budget, in the unit of the table.
        latency_dtype: The dtype in which a search space held the table's
            latencies, when it was read from one (see
            :func:`stored_latency_dtype`); their rounding to it is allowed.

    Raises:
        ValueError: The budget is below the latency of the fastest
            architecture, or a block has no operation.
        TypeError: ``latency_container`` is neither a table nor a search
            space.

    >>> from nuvra.latency import SearchSpaceLatencyContainer
    >>> table = SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0], [2.0, 5.0]])
    >>> check_latency_is_achievable(table, 4.0)
    >>> check_latency_is_achievable(table, 3.5)
    Traceback (most recent call last):
    ...
    ValueError: Latency budget 3.5 is below the latency of the fastest architecture of the search space (4.0)
    """
    latency_container, latency_dtype = _latency_table(latency_container, latency_dtype)
    block_minima = []
    for position, block_latencies in enumerate(latency_container.operations_latencies):
        if len(block_latencies) == 0:
            raise ValueError(f"Search block #{position} has no operation latency")
        block_minima.append(float(min(block_latencies)))
    fastest = math.fsum([float(latency_container.constant_latency), *block_minima])
    if not fits_latency_budget(fastest, max_latency_value, latency_dtype):
        raise ValueError(budget_below_fastest_message(max_latency_value, fastest))
