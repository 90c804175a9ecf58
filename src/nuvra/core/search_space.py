"""The base class of search spaces: whole-space operations over the search blocks.

A search space is a module tree that holds ``NasBlock`` search blocks. Every
member here walks the blocks in one order, that of ``nn.Module.modules()``
(pre-order), so blocks, architecture parameters, probabilities, batch norms
and latency tables line up entry by entry.
"""

from typing import Any, Iterable, List, Optional, Sequence, Tuple, Union

import numpy as np
import torch
import torch.nn as nn

from nuvra.core.dallowend import NasModule
from nuvra.core.kettrisan import NasBlock
from nuvra.utils.batch_norm import is_bn
from nuvra.utils.common import iterate_by_submodules, operation_indices

__all__ = ["BlockArchitecture", "SearchSpace", "check_probabilities_are_numbers"]

# One block's entry of an architecture: an operation index, or several.
BlockArchitecture = Union[int, List[int]]


def check_probabilities_are_numbers(probabilities: Sequence[torch.Tensor]) -> None:
    """Refuses operation probabilities, one tensor per search block, that
    hold NaN or an infinity: architecture parameters that a search drove to
    NaN or infinity make no architecture the most probable one.

    Raises:
        ValueError: "Search block #<position> has operation probabilities
            that are not numbers (<values>): ...".

    >>> check_probabilities_are_numbers([torch.tensor([0.5, 0.5]), torch.tensor([float("nan")])])
    Traceback (most recent call last):
    ...
    ValueError: Search block #1 has operation probabilities that are not numbers ([nan]): its architecture parameters hold NaN or an infinity, and no architecture is the most probable
    """
    for position, block_probabilities in enumerate(probabilities):
        values = block_probabilities.detach().double().cpu()
        if not bool(torch.isfinite(values).all()):
            raise ValueError(
                f"Search block #{position} has operation probabilities that are not numbers "
                f"({values.tolist()!r}): its architecture parameters hold NaN or an infinity, and no "
                "architecture is the most probable"
            )


def _as_int_entry(indices: Optional[np.ndarray]) -> BlockArchitecture:
    if indices is None:
        return []
    values = [int(value) for value in indices]
    return values[0] if len(values) == 1 else values


class SearchSpace(NasModule):
    """A module tree of search blocks that is sampled, searched and measured as one.

    The search blocks are found among the sub-modules when first needed, so a
    subclass may put them in place after this constructor. The space owns no
    architecture parameter itself: ``architecture_parameters()`` yields one
    per search block, in block order.

    Architectures are lists with one entry per search block: the index of
    the operation that runs forward, or a list of indices when several do.
    """

    def __init__(self) -> None:
        super().__init__()

    def _module_architecture_parameters(self) -> List[nn.Parameter]:
        return []

    # --- blocks and scopes ------------------------------------------------

    @property
    def search_blocks(self) -> List[NasBlock]:
        """The search blocks, in module pre-order (a new list on every read)."""
        return list(iterate_by_submodules(self, NasBlock))

    @property
    def per_scope_parameters(self) -> Tuple[List[nn.Parameter], List[List[nn.Parameter]]]:
        """The pair (parameters outside every search block, per block the
        block's parameters); each parameter once."""
        blocks = self.search_blocks
        block_parameters = [list(block.parameters()) for block in blocks]
        inside = {id(parameter) for parameters in block_parameters for parameter in parameters}
        outer = [parameter for parameter in self.parameters() if id(parameter) not in inside]
        return outer, block_parameters

    @property
    def per_scope_batch_norms(self) -> Tuple[List[nn.Module], List[List[List[nn.Module]]]]:
        """The pair (batch norms outside every search block, per block and per
        candidate operation in index order the operation's batch norms)."""
        blocks = self.search_blocks
        block_batch_norms = [
            [[module for module in operation.modules() if is_bn(module)] for operation in block.operations]
            for block in blocks
        ]
        inside = {id(module) for block in blocks for module in block.modules()}
        outer = [module for module in self.modules() if is_bn(module) and id(module) not in inside]
        return outer, block_batch_norms

    # --- architectures ----------------------------------------------------

    def sample(self, forward_indices: Optional[Sequence[Any]] = None) -> None:
        """Selects the operations of the following forward passes.

        Args:
            forward_indices: One entry per search block: an operation index,
                a list of indices, or an empty list to leave the block without
                forward indices. None draws every block from its operation
                probabilities by its own sampling policy (in architecture mode
                the backward indices too).

        Raises:
            ValueError: The number of entries differs from the number of
                blocks.
            OperationIndexError: An index is out of a block's range (a
                ``ValueError`` too).
            TypeError: An entry holds something other than integers.
        """
        blocks = self.search_blocks
        if forward_indices is None:
            for block in blocks:
                block.sample()
            return
        entries = list(forward_indices)
        if len(entries) != len(blocks):
            raise ValueError(
                f"Architecture must have one entry per search block: expected {len(blocks)}, got {len(entries)}"
            )
        architecture = [
            operation_indices(entry, "forward_indices", len(block), position)
            for position, (block, entry) in enumerate(zip(blocks, entries))
        ]
        for block, indices in zip(blocks, architecture):
            if indices:
                block.sample(forward_indices=indices)
            else:
                block.reset_forward_indices()

    def sample_random_arch(self) -> None:
        """Draws a random architecture: every block samples by its own policy
        from its operation probabilities (in architecture mode with backward
        indices)."""
        for block in self.search_blocks:
            block.sample()

    def reset_forward_indices(self) -> None:
        """Leaves every search block without forward indices."""
        for block in self.search_blocks:
            block.reset_forward_indices()

    def has_valid_arch(self) -> bool:
        """Whether every search block has forward indices selected."""
        return all(block.forward_indices is not None for block in self.search_blocks)

    @property
    def forward_architecture(self) -> List[Optional[np.ndarray]]:
        """Per search block, its forward indices as sampled (None when unset)."""
        return [block.forward_indices for block in self.search_blocks]

    @property
    def forward_architecture_int(self) -> List[BlockArchitecture]:
        """The selected forward architecture in Python ints: per block the
        index, a list of indices when several run, or an empty list when the
        block has none. ``sample(forward_indices=...)`` takes it back."""
        return [_as_int_entry(block.forward_indices) for block in self.search_blocks]

    @property
    def selected_architecture_int(self) -> List[BlockArchitecture]:
        """The architecture selected for the forward pass, as
        ``forward_architecture_int`` reads it, once every search block has
        its forward indices.

        Raises:
            RuntimeError: A search block has no forward indices selected.
        """
        architecture = self.forward_architecture_int
        unselected = [position for position, entry in enumerate(architecture) if entry == []]
        if unselected:
            raise RuntimeError(
                f"No architecture is selected: search blocks {unselected} have no forward indices; "
                "select one with sample() first"
            )
        return architecture

    @property
    def best_architecture_int(self) -> List[int]:
        """The most probable operation of every search block (the first one on
        ties), as Python ints.

        Raises:
            ValueError: A block's probabilities hold NaN or an infinity (a
                search that diverged), as
                :func:`check_probabilities_are_numbers` says.
        """
        with torch.no_grad():
            probabilities = [block.probabilities() for block in self.search_blocks]
        check_probabilities_are_numbers(probabilities)
        return [int(torch.argmax(block_probabilities)) for block_probabilities in probabilities]

    @property
    def architecture_probabilities(self) -> List[torch.Tensor]:
        """Per search block, its operation probabilities: detached 1-D tensors
        on the CPU."""
        with torch.no_grad():
            return [block.probabilities().detach().cpu() for block in self.search_blocks]

    def rescale(self) -> None:
        """Rescales every search block after a step of the architecture optimiser."""
        for block in self.search_blocks:
            block.rescale()

    # --- latency ----------------------------------------------------------

    def _sum_over_blocks(self, values: Iterable[Any]) -> torch.Tensor:
        total = sum(values)
        return total if isinstance(total, torch.Tensor) else torch.tensor(float(total))

    @property
    def latency_expectation(self) -> torch.Tensor:
        """Expected latency of the search blocks under their probabilities."""
        return self._sum_over_blocks(block.latency_expectation for block in self.search_blocks)

    @property
    def forward_latency_expectation(self) -> torch.Tensor:
        """Expected latency over the operations sampled for the forward pass."""
        return self._sum_over_blocks(block.forward_latency_expectation for block in self.search_blocks)

    @property
    def loss_latency_expectation(self) -> torch.Tensor:
        """Expected latency over the backward samples, differentiable with
        respect to the architecture parameters (for a latency loss)."""
        return self._sum_over_blocks(block.loss_latency_expectation for block in self.search_blocks)

    @property
    def forward_latency(self) -> torch.Tensor:
        """Latency of the operations selected for the forward pass."""
        return self._sum_over_blocks(block.forward_latency for block in self.search_blocks)
