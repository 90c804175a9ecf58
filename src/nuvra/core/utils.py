"""Checks of search-space arguments and over the search blocks of a search space,
and what their operations hold."""

from typing import Any, Optional

import torch

from nuvra.core.search_space import SearchSpace
from nuvra.utils.arguments import printed_type_name

__all__ = ["is_search_space", "check_search_space", "check_search_space_is_with_even_blocks", "stored_latency"]


def is_search_space(value: Any) -> bool:
    """Whether ``value`` is a search space; one compiled by ``torch.compile``
    counts as the one it compiles.

    >>> is_search_space([[1.0, 2.0]])
    False
    """
    return isinstance(getattr(value, "_orig_mod", value), SearchSpace)


def check_search_space(value: Any, argument_name: str) -> None:
    """Refuses an argument that is no search space, before anything reads it.

    A latency table or a plain module handed where a search space belongs
    would otherwise fail at its first missing attribute, naming neither the
    argument nor what it takes. A search space compiled by ``torch.compile``
    counts as the one it compiles.

    Args:
        value: The argument.
        argument_name: Its name, for the message.

    Raises:
        TypeError: ``value`` is no ``SearchSpace`` (``SearchSpaceModel``
            derives from it).

    >>> check_search_space([[1.0, 2.0]], "search_space")
    Traceback (most recent call last):
    ...
    TypeError: search_space must be a search space (SearchSpaceModel), got list
    """
    if not is_search_space(value):
        raise TypeError(f"{argument_name} must be a search space (SearchSpaceModel), got {printed_type_name(value)}")


def check_search_space_is_with_even_blocks(search_space: Any) -> None:
    """Checks that every search block offers the same number of operations.

    Tables with one row per block and one column per operation (probability
    matrices, rectangular latency tables) need blocks of one length.

    Args:
        search_space: A search space (anything with ``search_blocks``).

    Raises:
        ValueError: Two blocks hold different numbers of candidate operations;
            the message lists the count of every block.

    >>> import torch.nn as nn
    >>> from nuvra.models import SearchSpaceModel, SearchVariantsContainer
    >>> model = nn.Sequential(SearchVariantsContainer([nn.ReLU(), nn.Tanh()]))
    >>> check_search_space_is_with_even_blocks(SearchSpaceModel(model))
    """
    counts = [len(block) for block in search_space.search_blocks]
    if len(set(counts)) > 1:
        raise ValueError(f"Search space blocks must have the same number of operations, got: {counts}")


def stored_latency(operation: Any) -> Optional[torch.Tensor]:
    """The floating tensor in which a search operation keeps its latency.

    A constant-latency operation keeps it in a buffer of its own dtype
    (float16 after ``half()``), which rounds it and bounds its range.

    Returns:
        The tensor, or None for an operation that keeps its latency in no
        floating tensor.

    >>> stored_latency(torch.nn.ReLU()) is None
    True
    """
    stored = getattr(operation, "constant_latency", None)
    if not isinstance(stored, torch.Tensor) or not stored.is_floating_point():
        return None
    return stored
