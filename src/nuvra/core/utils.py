"""Checks over the search blocks of a search space."""

from typing import Any

__all__ = ["check_search_space_is_with_even_blocks"]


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
