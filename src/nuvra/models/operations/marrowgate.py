"""The search container that replaces the candidate list of a choice point."""

import logging
from typing import List

import torch.nn as nn

from nuvra.core import NasBlock
from nuvra.core import NasForwardBackwardPolicy
from nuvra.core import SearchOperationWithConstantLatency
from nuvra.models.operations.fanthorpe import GLOBAL_ACTIVATION_FUNCTION_REGISTRY
from nuvra.utils.batch_norm import share_affine_for_last_batchnorms
from nuvra.utils.common import eager_under_compile

__all__ = ["SearchableOperationsContainer"]

_LOGGER = logging.getLogger(__name__)


class SearchableOperationsContainer(nn.Module):
    def __init__(self, operations: List[nn.Module], **extra_options) -> None:
        """Wraps the candidates of a choice point into one search block.

        Every candidate is wrapped with a constant latency of -1.0 and put,
        in order, into a ``NasBlock`` that runs one candidate forward in
        normal mode and, by default, one forward and two backward in
        architecture mode.

        Args:
            operations: The candidate modules (exactly a list, at least two).
            **extra_options: ``arch_fw`` (default 1) and ``arch_bw``
                (default 2), the candidates run forward and given gradients
                in architecture mode; ``activation`` (default None), the name
                of a registered activation kept in ``activation``.

        Raises:
            TypeError: ``operations`` is not a list.
            ValueError: An unknown option, fewer than two candidates, or
                counts outside the policy's ranges.

        >>> container = SearchableOperationsContainer([nn.Identity(), nn.ReLU()])
        >>> len(container.base_search_block)
        2
        """
        super().__init__()
        arch_fw = extra_options.pop("arch_fw", 1)
        arch_bw = extra_options.pop("arch_bw", 2)
        activation = extra_options.pop("activation", None)
        if extra_options:
            raise ValueError(f"Got unknown options {extra_options}")
        wrappers = [SearchOperationWithConstantLatency(op, latency=-1.0) for op in operations]
        policy = NasForwardBackwardPolicy(
            operations_count=len(wrappers), train_fw=1, arch_fw=arch_fw, arch_bw=arch_bw
        )
        self.base_search_block = NasBlock(wrappers, policy=policy)
        self.activation = None
        if activation is not None:
            self.activation = GLOBAL_ACTIVATION_FUNCTION_REGISTRY[activation]()

    @eager_under_compile
    def forward(self, *args, **kwargs):
        return self.base_search_block(*args, **kwargs)

    def get_op_by_index(self, index: int) -> nn.Module:
        """Returns the candidate at ``index``, unwrapped: the very module that
        was passed in.

        Raises:
            TypeError: ``index`` is not exactly an int.
            IndexError: ``index`` is out of range.
        """
        return self.base_search_block.get_op_by_index(index).operation_instance

    def share_affine_for_last_batchnorms(self, *search_block_args, **search_block_kwargs) -> None:
        """Lets the candidates' last batch norms share one weight and bias,
        probing the candidates on the block's inputs."""
        return share_affine_for_last_batchnorms(
            list(self.base_search_block.operations), *search_block_args, **search_block_kwargs
        )
