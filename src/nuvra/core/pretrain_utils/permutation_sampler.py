"""Permutation sampling: architectures that together run every candidate
operation of every search block in one pass."""

import copy
import math
from typing import TYPE_CHECKING, Any, Dict, Iterator, List

import numpy as np

if TYPE_CHECKING:
    from nuvra.core import SearchSpace

__all__ = ["PermutationSampler"]


class PermutationSampler:
    """Yields, pass after pass, lists of architectures that cover every
    candidate operation of every search block.

    One pass has as many architectures as the largest search block has
    operations, n. A block of n operations takes part with a fresh random
    permutation of them, so each of its operations runs in exactly one
    architecture of the pass. A smaller block of m operations takes part with
    fresh permutations of its operations laid end to end and cut at n: each
    operation runs once or twice (at most ``ceil(n / m)`` times), the repeats
    falling on different operations from pass to pass.

    Every item is an int64 array of shape ``(number of blocks, 1)``: per
    block the one operation index the architecture runs. The search space's
    ``sample(forward_indices=...)`` takes it as it is or as its ``tolist()``.

    Samplers built with the same ``random_state`` over search spaces with the
    same block lengths yield the same sequence of passes, so processes that
    share the state run the same architectures.

    The block lengths are read once, when the sampler is built.

    Args:
        search_space: The search space.
        random_state: Seed of the sampler's random generator.

    Raises:
        ValueError: The search space has no search blocks.

    >>> import torch
    >>> from nuvra.core import NasBlock, SearchSpace
    >>> class Space(SearchSpace):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.first = NasBlock([torch.nn.Identity(), torch.nn.ReLU(), torch.nn.Tanh()])
    ...         self.second = NasBlock([torch.nn.Identity(), torch.nn.ReLU(), torch.nn.Tanh()])
    >>> sampler = PermutationSampler(Space(), random_state=0)
    >>> architectures = [item.tolist() for item in sampler]
    >>> len(architectures), sorted(arch[0][0] for arch in architectures)
    (3, [0, 1, 2])
    """

    def __init__(self, search_space: "SearchSpace", random_state: int = 0) -> None:
        self._block_lengths: List[int] = [len(block) for block in search_space.search_blocks]
        if not self._block_lengths:
            raise ValueError("Search space has no search blocks to sample")
        self._length = max(self._block_lengths)
        self._generator = np.random.default_rng(random_state)

    def __len__(self) -> int:
        return self._length

    def state_dict(self) -> Dict[str, Any]:
        """The state of the random generator: loaded into a sampler over the
        same block lengths, it goes on with the passes this one would draw
        next."""
        return {"generator": copy.deepcopy(self._generator.bit_generator.state)}

    def load_state_dict(self, state_dict: Dict[str, Any]) -> None:
        """Takes a state returned by :meth:`state_dict`; a state that is
        refused leaves the sampler as it was.

        Args:
            state_dict: The state.

        Raises:
            ValueError: The state is not one of this sampler's generator.
        """
        generator = np.random.Generator(type(self._generator.bit_generator)())
        try:
            generator.bit_generator.state = copy.deepcopy(state_dict["generator"])
        except (KeyError, TypeError, ValueError) as e:
            raise ValueError(f"Expected a sampler state as state_dict() returns it, got {state_dict!r}") from e
        self._generator = generator

    def _block_sequence(self, block_length: int) -> np.ndarray:
        repeats = math.ceil(self._length / block_length)
        permutations = [self._generator.permutation(block_length) for _ in range(repeats)]
        return np.concatenate(permutations)[: self._length]

    def __iter__(self) -> Iterator[np.ndarray]:
        # The whole pass is drawn at once: shape (architectures, blocks, 1).
        table = np.stack([self._block_sequence(length) for length in self._block_lengths], axis=1)
        table = table.astype(np.int64)[:, :, None]
        return iter(list(table))
