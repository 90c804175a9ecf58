"""Statistical and visualizing tools for SearchSpaceLatencyContainer.

Every statistic takes a latency container or a search space (whose table is
extracted first; one compiled by ``torch.compile`` counts as the one it
compiles): the latency of the fastest, the slowest and the
block-by-block average architecture, of a given or the best architecture,
and of architectures drawn at random with their median.

An architecture is a list with one entry per search block: an operation
index, or an iterable of indices whose latencies add. Indices and draw
counts are integers of any kind (Python or NumPy integers, integer arrays
and tensors).
"""

from functools import reduce, singledispatch
from operator import add
from random import choice
from statistics import median
from typing import List, Optional, Tuple, Union

import cython

from nuvra.core.utils import check_search_space
from nuvra.latency.roldharrow import SearchSpaceLatencyContainer, apply_latency_container, extract_latency_container
from nuvra.models import SearchSpaceModel
from nuvra.utils.common import integer_index, operation_indices

__all__ = [
    "min_latency",
    "max_latency",
    "mean_latency",
    "median_latency",
    "current_latency",
    "best_arch_latency",
    "sample_latencies",
]


def _draw_count(n) -> int:
    # Integers of every kind count draws; a flag or a float is refused with
    # the message of an int argument.
    return integer_index(n, "n")


@cython.annotation_typing(False)
def _mean(values) -> float:
    # Blocks are any sized sequences of latencies (lists, tuples, arrays,
    # tensors); their entries are added as floats, in double precision.
    return reduce(add, map(float, values), 0) / len(values)


def _fold_blocks(container: SearchSpaceLatencyContainer, block_value) -> float:
    # Block values are added as floats, as current_latency adds them: a table
    # of tensors or of float32 NumPy scalars gives a float summed in double
    # precision, not a tensor or a float32 scalar.
    return reduce(
        lambda total, block_latencies: total + float(block_value(block_latencies)),
        container.operations_latencies,
        container.constant_latency,
    )


def _compiled_search_space(arg) -> SearchSpaceModel:
    # What a statistic of an argument of no registered class reads: the
    # search space that torch.compile compiled, as every other function
    # taking a search space does. Anything else has no variant.
    compiled = getattr(arg, "_orig_mod", None)
    if isinstance(compiled, SearchSpaceModel):
        return compiled
    raise NotImplementedError


# --- bounds and mean --------------------------------------------------------------------


@singledispatch
def min_latency(arg) -> float:
    """Sum of minimum latencies over all containers supplemented by constant part."""
    return min_latency(_compiled_search_space(arg))


@min_latency.register
def min_latency_container(container: SearchSpaceLatencyContainer) -> float:
    return _fold_blocks(container, min)


@min_latency.register
def get_min_latency_search_space(search_space: SearchSpaceModel) -> float:
    return min_latency(extract_latency_container(search_space))


@singledispatch
def max_latency(arg) -> float:
    """Sum of maximum latencies over all containers supplemented by constant part."""
    return max_latency(_compiled_search_space(arg))


@max_latency.register
def get_max_latency_container(container: SearchSpaceLatencyContainer) -> float:
    return _fold_blocks(container, max)


@max_latency.register
def max_latency_search_space(search_space: SearchSpaceModel) -> float:
    return max_latency(extract_latency_container(search_space))


@singledispatch
def mean_latency(arg) -> float:
    """Sum of mean latencies over all containers supplemented by constant part."""
    return mean_latency(_compiled_search_space(arg))


@mean_latency.register
def mean_latency_container(container: SearchSpaceLatencyContainer) -> float:
    return _fold_blocks(container, _mean)


@mean_latency.register
def mean_latency_search_space(search_space: SearchSpaceModel) -> float:
    return mean_latency(extract_latency_container(search_space))


# --- median (of sampled latencies) ------------------------------------------------------------


@singledispatch
@cython.annotation_typing(False)
def median_latency(arg, n: int = 100) -> float:
    """Median latency of ``n`` architectures drawn uniformly, one operation
    per block (see :func:`sample_latencies`)."""
    _draw_count(n)
    return median_latency(_compiled_search_space(arg), n)


@median_latency.register
@cython.annotation_typing(False)
def median_latency_container(container: SearchSpaceLatencyContainer, n: int = 100) -> float:
    """Median latency of ``n`` architectures drawn uniformly from a table.

    Args:
        container: The latency table.
        n: The number of draws.

    Returns:
        The median of the sampled latencies.

    Raises:
        statistics.StatisticsError: ``n`` is zero or less.
    """
    return median(sample_latencies(container, _draw_count(n)))


@median_latency.register
@cython.annotation_typing(False)
def median_latency_search_space(search_space: SearchSpaceModel, n: int = 100) -> float:
    """Median latency of ``n`` architectures drawn uniformly from the table
    of a search space."""
    n = _draw_count(n)
    return median_latency(extract_latency_container(search_space), n)


# --- current and best architecture -------------------------------------------------------------


@singledispatch
def current_latency(arg, arch: Optional[List[Union[List[int], int]]] = None) -> float:
    """Returns current latency of :class:`.SearchSpaceModel` or :class:`.SearchSpaceLatencyContainer`.

    >>> table = SearchSpaceLatencyContainer("cpu", 2.0, [[1.0, 3.0], [5.0]])
    >>> current_latency(table, [1, 0]), current_latency(table, [[0, 1], 0])
    (10.0, 11.0)
    """
    return current_latency(_compiled_search_space(arg), arch)


@current_latency.register
def current_latency_container(container: SearchSpaceLatencyContainer, arch: List[Union[List[int], int]]) -> float:
    """Latency of an architecture in a latency table.

    Args:
        container: The latency table.
        arch: Architecture i.e. indices of operations for each container:
            one entry per search block, an operation index (an integer of
            any kind; a negative one counts from the end) or an iterable,
            array or tensor of indices whose latencies add.

    Returns:
        The constant latency plus the latencies of the chosen operations.

    Raises:
        ValueError: ``arch`` has another number of entries than the table has
            blocks.
        TypeError: An entry holds something other than integers.
        OperationIndexError: An index is out of its block (an
            ``IndexError``).
    """
    operations_latencies = container.operations_latencies
    if len(arch) != len(operations_latencies):
        raise ValueError(
            f"Architecture must have one entry per search block: the table has {len(operations_latencies)} "
            f"blocks, the architecture {len(arch)} entries"
        )
    # Every entry is read before anything is added, as a list index reads it.
    chosen = [
        operation_indices(entry, "arch", len(block_latencies), position, list_indexing=True)
        for position, (block_latencies, entry) in enumerate(zip(operations_latencies, arch))
    ]
    latency = container.constant_latency
    for block_latencies, indices in zip(operations_latencies, chosen):
        total: float = latency
        for index in indices:
            # In double precision also for float32 scalars and tensors, which
            # would otherwise take the addition into their own dtype.
            total = total + float(block_latencies[index])
        latency = total
    return latency


@current_latency.register
def current_latency_search_space(
    search_space: SearchSpaceModel, arch: Optional[List[Union[List[int], int]]] = None
) -> float:
    """Latency of an architecture in the table of a search space.

    Args:
        search_space: The search space.
        arch: Architecture i.e. indices of operations for each container;
            when it is omitted, the current forward architecture of the
            search space is taken.

    Returns:
        The latency of the architecture.

    Raises:
        RuntimeError: ``arch`` is omitted and the search space has no
            architecture selected.
    """
    container = extract_latency_container(search_space)
    if arch is None:
        arch = _selected_architecture(search_space)
    return current_latency_container(container, arch)


def _selected_architecture(search_space: SearchSpaceModel) -> list:
    # The result check refuses anything but a list or None. A block without
    # forward indices would add nothing, and the constant latency alone is no
    # latency of any architecture.
    return search_space.selected_architecture_int


def best_arch_latency(search_space: SearchSpaceModel) -> float:
    """Latency of the best architecture found so far.

    Args:
        search_space: The search space; its best architecture is taken from
            it (its current forward architecture when it has none).

    Returns:
        The latency of the best architecture.

    Raises:
        TypeError: ``search_space`` is no search space (a latency table has
            no best architecture).
    """
    check_search_space(search_space, "search_space")
    return current_latency(search_space, search_space.best_architecture_int)


# --- sampled latencies ------------------------------------------------------------------


@singledispatch
@cython.annotation_typing(False)
def sample_latencies(arg, n: int = 100) -> List[float]:
    """Latencies of ``n`` architectures drawn uniformly: every block's
    operation is chosen with ``random.choice``, so seeding ``random`` makes
    a sample repeatable.

    >>> sample_latencies(SearchSpaceLatencyContainer("cpu", 1.0, [[2.0], [3.0]]), 3)
    [6.0, 6.0, 6.0]
    """
    _draw_count(n)
    return sample_latencies(_compiled_search_space(arg), n)


@sample_latencies.register
@cython.annotation_typing(False)
def sample_latencies_container(container: SearchSpaceLatencyContainer, n: int = 100) -> List[float]:
    """Latencies of ``n`` architectures drawn uniformly from a table.

    Args:
        container: The latency table.
        n: The number of draws; zero or less gives an empty list.

    Returns:
        The drawn latencies, in draw order.

    Raises:
        IndexError: A block has no operation.
    """
    return [_fold_blocks(container, choice) for _ in range(_draw_count(n))]


@sample_latencies.register
@cython.annotation_typing(False)
def sample_latencies_search_space(search_space: SearchSpaceModel, n: int = 100) -> List[float]:
    """Latencies of ``n`` architectures drawn uniformly from the table of a
    search space; its architecture and probabilities play no part."""
    n = _draw_count(n)
    return sample_latencies(extract_latency_container(search_space), n)


@cython.annotation_typing(False)
def sample_latencies_with_search_space_probabilities(
    search_space: SearchSpaceModel, container: Optional[SearchSpaceLatencyContainer] = None, n: int = 100
) -> List[float]:
    """Latencies of ``n`` architectures drawn by the search space's own
    operation probabilities.

    The search space's forward architecture and, when ``container`` is
    given, its latencies are changed for the call and put back afterwards,
    also when a draw fails.

    Args:
        search_space: The search space that draws the architectures.
        container: A table whose latencies are used instead of the search
            space's own.
        n: The number of draws.

    Returns:
        The latencies, in draw order.

    Raises:
        TypeError: ``search_space`` is no search space (a latency table
            draws nothing).
    """
    n = _draw_count(n)
    check_search_space(search_space, "search_space")
    search_space_arch = search_space.forward_architecture_int
    search_space_container = None
    try:
        if container:
            search_space_container = extract_latency_container(search_space)
            apply_latency_container(search_space, container)
        latencies = []
        for _ in range(n):
            search_space.sample()
            latencies.append(current_latency(search_space))
        return latencies
    finally:
        search_space.sample(forward_indices=search_space_arch)
        if search_space_container:
            apply_latency_container(search_space, search_space_container)
