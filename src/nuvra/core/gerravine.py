"""Sampling policy of a search block.

Utilities to create a policy that tells how many candidate operations the
block's sampler picks in each working mode.
"""

import copy
from enum import Enum
from typing import Tuple

__all__ = ["SimpleSamplePolicy", "NasForwardBackwardPolicy"]


class SimpleSamplePolicy(Enum):
    """Ready-made sampling policies.

    Use :meth:`NasForwardBackwardPolicy.create_from_policy_enum` to obtain the
    policy itself. For a block of n operations the counts (train_fw, arch_fw,
    arch_bw) are:

    - ``DARTS``: the whole block runs in every forward pass and all weights
      are updated: (n, n, n).
    - ``FORWARD_PROXYLESS_BACKWARD_DARTS``: one operation while model
      parameters are trained, the DARTS rule while architecture parameters
      are trained: (1, n, n).
    - ``PROXYLESS_BINARY``: one operation while model parameters are trained,
      two while architecture parameters are trained: (1, 2, 2).
    - ``PROXYLESS_EFFICIENT``: one operation while model parameters are
      trained; in architecture training two are sampled, one computes the
      block output and the weights of both are updated as if the output were
      their weighted sum: (1, 1, 2).
    - ``PROXYLESS_EFFICIENT_FULL_UPDATES``: as ``PROXYLESS_EFFICIENT``, with
      gradients for the weights of all operations: (1, 1, n).
    """

    DARTS = 0
    FORWARD_PROXYLESS_BACKWARD_DARTS = 1
    PROXYLESS_BINARY = 2
    PROXYLESS_EFFICIENT = 3
    PROXYLESS_EFFICIENT_FULL_UPDATES = 4


class NasForwardBackwardPolicy:
    """Container of three integers that specify the sampling policy.

    Args:
        operations_count: Number of candidate operations of the block, at
            least 2.
        train_fw: Operations sampled for the forward pass while model
            parameters are trained, in [1, operations_count].
        arch_fw: Operations sampled for the forward pass in architecture mode,
            in [1, operations_count].
        arch_bw: Operations whose architecture weights get gradients in
            architecture mode, in [2, operations_count]; those not run forward
            are computed in the backward pass.

    Raises:
        ValueError: A count out of its range.

    >>> NasForwardBackwardPolicy(4, 1, 1, 2).policy
    (1, 1, 2)
    """

    _operations_count: int
    _train_fw: int
    _arch_fw: int
    _arch_bw: int

    def __init__(self, operations_count: int, train_fw: int, arch_fw: int, arch_bw: int):
        if operations_count < 2:
            raise ValueError(
                f"Number of operations should be at least 2 to make choice during NAS, got: {operations_count}"
            )
        self._operations_count = operations_count
        self._train_fw = None
        self._arch_fw = None
        self._arch_bw = None
        self._init_from_policy_values(train_fw, arch_fw, arch_bw)

    @property
    def operations_count(self) -> int:
        """Number of candidate operations of the block that uses the policy."""
        return self._operations_count

    @property
    def policy(self) -> Tuple[int, int, int]:
        """The counts ``(train_fw, arch_fw, arch_bw)``."""
        return self._train_fw, self._arch_fw, self._arch_bw

    def with_operations_count(self, operations_count: int) -> "NasForwardBackwardPolicy":
        """A copy of the policy for a block of ``operations_count`` operations.

        The three sample counts are kept and nothing is validated again: a
        block that grows keeps sampling as many operations as before.

        >>> NasForwardBackwardPolicy(2, 1, 1, 2).with_operations_count(5).operations_count
        5
        """
        policy = copy.copy(self)
        policy._operations_count = operations_count
        return policy

    def _init_from_policy_values(self, train_fw: int, arch_fw: int, arch_bw: int) -> None:
        for forward_paths in (train_fw, arch_fw):
            if forward_paths < 1 or forward_paths > self.operations_count:
                raise ValueError(
                    f"Number of forward paths in block should be in range of [1, operations_count], got: {forward_paths}"
                )
        if arch_bw < 2 or arch_bw > self.operations_count:
            raise ValueError(f"Number of backward paths in block should be in range of [2, operations_count], got: {arch_bw}")
        self._train_fw = train_fw
        self._arch_fw = arch_fw
        self._arch_bw = arch_bw

    @classmethod
    def create_from_policy_enum(cls, operations_count: int, policy_enum: SimpleSamplePolicy):
        """Creates a policy from a :class:`SimpleSamplePolicy` member.

        Args:
            operations_count: Number of candidate operations of the block.
            policy_enum: The ready-made policy.

        Returns:
            A new policy of the class it is called on.

        Raises:
            TypeError: ``policy_enum`` is not a :class:`SimpleSamplePolicy`.
            ValueError: Fewer than two operations.

        >>> NasForwardBackwardPolicy.create_from_policy_enum(5, SimpleSamplePolicy.DARTS).policy
        (5, 5, 5)
        """
        if not isinstance(policy_enum, SimpleSamplePolicy):
            raise TypeError(f"Unknown policy_enum: expected one from SamplePolicy, got: {type(policy_enum)}")
        n = operations_count
        if policy_enum == SimpleSamplePolicy.DARTS:
            counts = (n, n, n)
        elif policy_enum == SimpleSamplePolicy.FORWARD_PROXYLESS_BACKWARD_DARTS:
            counts = (1, n, n)
        elif policy_enum == SimpleSamplePolicy.PROXYLESS_BINARY:
            counts = (1, 2, 2)
        elif policy_enum == SimpleSamplePolicy.PROXYLESS_EFFICIENT:
            counts = (1, 1, 2)
        else:
            counts = (1, 1, n)
        return cls(operations_count, *counts)
