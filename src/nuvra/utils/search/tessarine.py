"""Initial architecture distribution of a search space for a latency budget.

Before a search under a hard latency bound, the architecture parameters are
set so that the operation distribution they encode already meets the bound:
of all probability matrices (one row per search block, one column per
operation) whose expected latency is within the budget, one whose smallest
probability is largest.
"""

from typing import Any, Optional

import numpy as np
import torch

from nuvra.core.utils import check_search_space_is_with_even_blocks
from nuvra.latency import (
    check_latency_is_achievable,
    check_latency_value,
    extract_latency_container,
    min_latency,
    stored_latency_dtype,
)
from nuvra.models import SearchSpaceModel
from nuvra.utils.common import cast_to_numpy

__all__ = [
    "create_search_space_initial_probability_distribution_with_maximal_min_probability",
    "invert_softmax",
    "apply_probability_distribution",
    "init_search_space_distribution",
]

_SEARCH_SPACE_TYPE_MESSAGE = "Expected search space to be an instance of SearchSpaceModel"


def _search_space_model(search_space: Any) -> SearchSpaceModel:
    # One compiled by torch.compile counts as the one it compiles.
    search_space = getattr(search_space, "_orig_mod", search_space)
    if not isinstance(search_space, SearchSpaceModel):
        raise TypeError(_SEARCH_SPACE_TYPE_MESSAGE)
    return search_space


def _latency_table(operations_latencies: Any) -> np.ndarray:
    # Rows of any kind the container takes (lists, tuples, arrays, tensors of
    # any floating dtype), as one float64 matrix.
    rows = [[float(latency) for latency in block_latencies] for block_latencies in operations_latencies]
    if not rows:
        raise ValueError("Latency table has no search block to give a probability distribution")
    counts = [len(row) for row in rows]
    if len(set(counts)) > 1:
        raise ValueError(f"Latency table blocks must have the same number of operations, got: {counts}")
    return np.array(rows, dtype=np.float64)


def create_search_space_initial_probability_distribution_with_maximal_min_probability(
    latency_container: Any, max_latency_value: float
) -> np.ndarray:
    """Creates initial probability distribution for search space such that the
    mean latency of the search space is at most ``max_latency_value``.

    When the uniform distribution meets the budget it is returned. Otherwise
    every block gives its fastest operation (the first one on ties) the
    probability ``p_min`` and the others an equal share of the rest, with
    ``p_min`` chosen so that the expected latency equals the budget.

    Args:
        latency_container: The search space's latency table; every block
            holds the same number of operations.
        max_latency_value: Maximal value for mean search space latency,
            constant latency included.

    Returns:
        The probability matrix, float64 of shape ``(n_blocks, n_operations)``;
        every row sums to 1.

    Raises:
        As the latency validators: the budget is not a valid latency value or
        is below the latency of the fastest architecture.
        ValueError: No block, or blocks of different lengths.

    >>> from nuvra.latency import SearchSpaceLatencyContainer
    >>> table = SearchSpaceLatencyContainer("mmac", 1.0, [[1.0, 2.0, 3.0], [2.0, 2.0, 5.0]])
    >>> create_search_space_initial_probability_distribution_with_maximal_min_probability(table, 5.0).round(4)
    array([[0.6667, 0.1667, 0.1667],
           [0.6667, 0.1667, 0.1667]])
    """
    check_latency_value(max_latency_value)
    check_latency_is_achievable(latency_container, max_latency_value)
    constant_latency = latency_container.constant_latency
    latency_table = _latency_table(latency_container.operations_latencies)
    block_budget = max_latency_value - constant_latency
    n_ops = latency_table.shape[1]
    mean_latency = latency_table.mean(axis=1).sum()
    if mean_latency <= block_budget or n_ops == 1:
        return np.ones_like(latency_table) / n_ops
    min_arch_latency = latency_table.min(axis=1).sum()
    other_latency = (latency_table.sum() - min_arch_latency) / (n_ops - 1)
    # At most 1: a budget that rounds just below the fastest architecture
    # (which the validator admitted) gives that architecture alone.
    p_min = min((other_latency - block_budget) / (other_latency - min_arch_latency), 1.0)
    p_other = (1.0 - p_min) / (n_ops - 1)
    probabilities = np.full_like(latency_table, p_other)
    probabilities[np.arange(latency_table.shape[0]), latency_table.argmin(axis=1)] = p_min
    return probabilities


def invert_softmax(p: Any, axis: Optional[int] = None) -> np.ndarray:
    """Invert softmax function.

    The logits are ``log(p)`` minus their mean along ``axis``, the one vector
    with that softmax whose entries sum to zero. Probabilities of 0 (and any
    below the smallest normal float32) are raised to that smallest value
    first, so every logit is finite.

    Args:
        p: Array of probabilities (an array-like or a tensor).
        axis: The axis along which softmax is taken; None for the whole array.

    Returns:
        Inverted softmax result (such that softmax(invert_softmax(p)) == p).

    Raises:
        TypeError: ``axis`` is neither an int nor None.

    >>> invert_softmax(np.array([0.5, 0.25, 0.25])).round(4)
    array([ 0.4621, -0.231 , -0.231 ])
    """
    # Tensors of every floating dtype (bfloat16 too), device and gradient
    # requirement are taken like arrays.
    p = cast_to_numpy(p)
    if not np.issubdtype(p.dtype, np.floating):
        p = p.astype(np.float64)
    smallest = max(float(np.finfo(p.dtype).tiny), float(np.finfo(np.float32).tiny))
    log_p = np.log(np.maximum(p, smallest))
    return log_p - np.mean(log_p, axis=axis, keepdims=True)


def _check_is_valid_probability_matrix(p: Any) -> None:
    if not isinstance(p, np.ndarray):
        raise TypeError("Expected probabilities to be numpy.ndarray")
    if p.ndim != 2 or p.shape[0] == 0 or p.shape[1] == 0:
        raise ValueError("Probabilities should be a 2-D array with at least one row and column")
    if p.min() < 0 or p.max() > 1:
        raise ValueError("Probability values should be in range [0, 1]")
    if not np.all(np.isclose(p.sum(axis=1), 1.0, rtol=0.0, atol=1e-05)):
        raise ValueError("Probability values within each row should add up to 1")


def apply_probability_distribution(search_space: SearchSpaceModel, probabilities: np.ndarray) -> None:
    """Applies operation probability distribution to search space.

    Every block's architecture parameter receives the zero-mean logits of its
    row (see :func:`invert_softmax`), in its own dtype and on its own device.
    All checks run before the first parameter is written.

    Args:
        search_space: The search space; every block holds the same number of
            operations.
        probabilities: Valid probability matrix of shape
            ``(n_blocks, n_operations)``: values in [0, 1], rows summing to 1
            within 1e-5.

    Raises:
        TypeError: ``search_space`` is not a ``SearchSpaceModel`` (nor one
            compiled by ``torch.compile``), or ``probabilities`` is not a
            NumPy array.
        ValueError: Blocks of different lengths, an invalid matrix, or a matrix
            whose shape differs from the search space's.

    >>> apply_probability_distribution(search_space, np.full((3, 2), 0.5))  # doctest: +SKIP
    """
    search_space = _search_space_model(search_space)
    check_search_space_is_with_even_blocks(search_space)
    _check_is_valid_probability_matrix(probabilities)
    parameters = list(search_space.architecture_parameters())
    if len(parameters) != probabilities.shape[0]:
        raise ValueError(
            "Number of blocks in the search space is not equal to the number of probability vectors in the"
            f"probability array ({len(parameters)} != {probabilities.shape[0]})"
        )
    for block_index, (alpha, row) in enumerate(zip(parameters, probabilities)):
        if len(row) != alpha.shape[0]:
            raise ValueError(
                f"Probability vector size mismatch for block #{block_index} "
                f"(expected length {alpha.shape[0]}, but got {len(row)})"
            )
    for alpha, row in zip(parameters, probabilities):
        alpha.data = torch.from_numpy(invert_softmax(row)).to(alpha)


def init_search_space_distribution(search_space: SearchSpaceModel, max_latency_value: float) -> None:
    """Initializes search space probability distribution to stabilize lagrangian search procedure.

    Args:
        search_space: The search space, with a latency table applied and the
            same number of operations in every block.
        max_latency_value: Upper bound for mean search space latency.

    Raises:
        TypeError: ``search_space`` is not a ``SearchSpaceModel`` (nor one
            compiled by ``torch.compile``), or ``max_latency_value`` is not a
            real number.
        RuntimeError: The search space has no latency table.
        ValueError: Blocks of different lengths, or a budget the validators
            refuse (invalid, or below the fastest architecture's latency).

    >>> init_search_space_distribution(search_space, 12.0)  # doctest: +SKIP
    """
    search_space = _search_space_model(search_space)
    if search_space.latency_type is None:
        raise RuntimeError("Expected search space with the initialized latency")
    check_search_space_is_with_even_blocks(search_space)
    check_latency_value(max_latency_value)
    latency_container = extract_latency_container(search_space)
    check_latency_is_achievable(latency_container, max_latency_value, stored_latency_dtype(search_space))
    # A budget that only the rounding of the space's latencies (float16,
    # bfloat16) puts below the fastest architecture stands for that
    # architecture's latency.
    budget = max(max_latency_value, min_latency(latency_container))
    initial_probability = create_search_space_initial_probability_distribution_with_maximal_min_probability(
        latency_container, budget
    )
    apply_probability_distribution(search_space, initial_probability)
