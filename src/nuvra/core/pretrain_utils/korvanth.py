"""Batch-norm update strategies of fair pretraining.

One pretrain step runs several sampled architectures through the same model,
one after another. A batch norm outside every search block (an outer batch
norm) sees all of these runs, and with the ordinary running update the
architectures run last would weigh most in its statistics. A strategy is told
when a step starts, right before and right after each architecture's forward
and backward pass, and when the step ends, and keeps the statistics fair.

Calling protocol: ``init(search_space)`` once; per step
``pretrain_step_start(training=True)``, then per architecture
``pre_model_step(indices)``, the forward and backward pass,
``post_model_step(indices)``; then ``pretrain_step_end()``. A caller that
abandons a step (an architecture's pass raised) calls
``pretrain_step_abort()`` instead of ``pretrain_step_end()``, which brings the
strategy back to its idle state and puts the running statistics of the search
space back to where the step began: a failed or refused step leaves the
statistics as they were, whichever the strategy.
"""

from abc import ABCMeta, abstractmethod
from typing import List, Optional

from nuvra.core import NasBlock, SearchSpace
from nuvra.core.pretrain_utils import BatchNormAccumulator
from nuvra.utils.common import RunningStatistics

__all__ = [
    "BatchNormUpdateStrategy",
    "BatchNormNoStrategy",
    "FairBatchNormStrategyByRunningStats",
    "FairBatchNormStrategyByMomentum",
]

_fast_strategy_usage_error = (
    "Incorrect BatchNormFastFairStrategy usage\n"
    "After start_step(), you should call step() exactly n times before calling end_step(), \n"
    "where n is equal to len(block) for every NasBlock in the search space."
)


class BatchNormUpdateStrategy(metaclass=ABCMeta):
    """The hooks through which the pretrain optimiser lets a strategy act on
    the batch norms of a search space (see the module documentation for the
    calling protocol).

    ``indices`` of the hooks is the sampled architecture: per search block the
    list of operation indices it runs, or None when the sampling does not
    matter for the call.
    """

    def __init__(self) -> None:
        """Creates new BatchNormUpdateStrategy."""
        self.search_space = None
        # The statistics a training step began with, while it runs.
        self._step_statistics = None

    def _check_init(self) -> None:
        if self.search_space is None:
            raise RuntimeError("BatchNormStrategy is not initialized")

    def init(self, search_space: SearchSpace) -> None:
        """Initialises the strategy.

        Args:
            search_space: The search space to extract batch norms from.
        """
        self.search_space = search_space

    @abstractmethod
    def pretrain_step_start(self, training: bool = True) -> None:
        """Called right before the search-space step.

        Args:
            training: Whether the batch norms are in training mode.
        """

    @abstractmethod
    def pre_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Called right before an architecture's forward and backward pass.

        Args:
            indices: The sampled architecture, or None.
        """

    @abstractmethod
    def post_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Called right after an architecture's forward and backward pass.

        Args:
            indices: The sampled architecture, or None.
        """

    @abstractmethod
    def pretrain_step_end(self) -> None:
        """Called after all architecture samplings of the step."""

    def _keep_step_statistics(self) -> None:
        # The forward passes of a step move the statistics of every batch norm
        # they reach; an abandoned step puts them back from this copy.
        self._step_statistics = RunningStatistics(self.search_space)

    def _drop_step_statistics(self) -> None:
        self._step_statistics = None

    def pretrain_step_abort(self) -> None:
        """Called instead of :meth:`pretrain_step_end` when a step is
        abandoned; brings the strategy back to its idle state so the next
        step can start, and puts the running statistics back to where the
        training step began."""
        statistics, self._step_statistics = self._step_statistics, None
        if statistics is not None:
            statistics.restore()


class BatchNormNoStrategy(BatchNormUpdateStrategy):
    """BatchNormUpdateStrategy which does nothing with batch norms.

    The architectures of a step update the statistics in turn, as ordinary
    forward passes do; only an abandoned step has its statistics put back
    (:meth:`pretrain_step_abort`).
    """

    def pretrain_step_start(self, training: bool = True) -> None:
        """Dummy stub (a training step keeps a copy of the statistics for
        :meth:`pretrain_step_abort`)."""
        self._check_init()
        if training:
            self._keep_step_statistics()

    def pre_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Dummy stub."""
        self._check_init()

    def post_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Dummy stub."""
        self._check_init()

    def pretrain_step_end(self) -> None:
        """Dummy stub."""
        self._check_init()
        self._drop_step_statistics()


class FairBatchNormStrategyByRunningStats(BatchNormUpdateStrategy):
    """Applies the mean update value to the running statistics.

    Every architecture of a step starts from the statistics the step began
    with; at the end of the step each running mean and variance is the mean
    of the values the architectures that used it produced (and, with several
    processes, the mean over the processes). Covers every batch norm that
    tracks running statistics, inside and outside the search blocks, for
    blocks of any lengths and batch norms of any momentum (None included).

    Slow: many copy-add operations per architecture, about 10% longer epochs
    on a typical setup.

    >>> from nuvra.core import NasBlock, SearchSpace
    >>> import torch
    >>> class Space(SearchSpace):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.bn = torch.nn.BatchNorm1d(1, momentum=1.0)
    ...         self.block = NasBlock([torch.nn.Identity(), torch.nn.Identity()])
    >>> space = Space()
    >>> strategy = FairBatchNormStrategyByRunningStats()
    >>> strategy.init(space)
    >>> strategy.pretrain_step_start()
    >>> for value, indices in ((2.0, [[0]]), (4.0, [[1]])):
    ...     strategy.pre_model_step(indices)
    ...     _ = space.bn(torch.full((2, 1), value))
    ...     strategy.post_model_step(indices)
    >>> strategy.pretrain_step_end()
    >>> space.bn.running_mean
    tensor([3.])
    """

    def __init__(self) -> None:
        super().__init__()
        self.bn_accumulator = None

    def pretrain_step_start(self, training: bool = True) -> None:
        """Starts collecting the statistics of a training step (a fresh
        accumulator; one left from an abandoned step is dropped unapplied).

        Args:
            training: Whether the batch norms are in training mode; no
                statistics are collected otherwise.

        Raises:
            RuntimeError: The strategy is not initialised.
        """
        self._check_init()
        self.bn_accumulator = BatchNormAccumulator(self.search_space) if training else None

    def pre_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Nothing to do before an architecture runs.

        Raises:
            RuntimeError: The strategy is not initialised.
        """
        self._check_init()

    def post_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Collects the statistics the architecture just run has produced.

        Args:
            indices: The architecture that ran.

        Raises:
            RuntimeError: The strategy is not initialised.
        """
        self._check_init()
        if self.bn_accumulator is not None:
            self.bn_accumulator.accumulate(indices)

    def pretrain_step_end(self) -> None:
        """Writes the mean statistics of the step and drops the accumulator.

        Raises:
            RuntimeError: The strategy is not initialised.
        """
        self._check_init()
        if self.bn_accumulator is not None:
            accumulator, self.bn_accumulator = self.bn_accumulator, None
            accumulator.apply()

    def pretrain_step_abort(self) -> None:
        """Puts the statistics back to where the abandoned step began and
        drops the accumulator."""
        if self.bn_accumulator is not None:
            accumulator, self.bn_accumulator = self.bn_accumulator, None
            accumulator.restore()


class FairBatchNormStrategyByMomentum(BatchNormUpdateStrategy):
    """Applies the mean update value to the running statistics.

    Before the k-th of the n architectures of a step, every outer batch norm
    gets the momentum m / (n - (n - (k + 1)) * m), where m is its momentum
    read by :meth:`init`; the ordinary batch-norm update then leaves, after
    all n architectures, (1 - m) * s + m * mean of the n batch statistics,
    whatever their order. Batch norms inside the candidate operations are not
    touched. Needs every search block to have the same number n of
    operations, and momentums that are not None.

    Very fast: the native batch-norm implementation does the work.

    >>> from nuvra.core import NasBlock, SearchSpace
    >>> import torch
    >>> class Space(SearchSpace):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.bn = torch.nn.BatchNorm1d(1, momentum=0.5)
    ...         self.block = NasBlock([torch.nn.Identity(), torch.nn.Identity()])
    >>> strategy = FairBatchNormStrategyByMomentum()
    >>> strategy.init(Space())
    >>> strategy.efficient_momentums
    [[0.3333333333333333], [0.25]]
    """

    def __init__(self) -> None:
        super().__init__()
        self.n = None
        self.iteration = None
        self.batch_norms = None
        self.original_momentums = None
        self.efficient_momentums = None

    def _set_batch_norm_momentums(self, momentums: list) -> None:
        for batch_norm, momentum in zip(self.batch_norms, momentums):
            batch_norm.momentum = momentum

    def init(self, search_space: SearchSpace) -> None:
        """Stores the search space and computes the per-architecture momentums.

        Args:
            search_space: The search space to extract batch norms from.

        Raises:
            ValueError: The search blocks differ in length (or there are none),
                or an outer batch norm has the momentum None.
        """
        super().init(search_space)
        blocks: List[NasBlock] = search_space.search_blocks
        block_lengths = [len(block) for block in blocks]
        if len(set(block_lengths)) != 1:
            raise ValueError(
                "Block length mismatch\nAll blocks must have the same amount of operations. Found: "
                + str(block_lengths)
            )
        batch_norms, _ = search_space.per_scope_batch_norms
        momentums = [batch_norm.momentum for batch_norm in batch_norms]
        if any(momentum is None for momentum in momentums):
            raise ValueError("None batch norm momentums are not supported for BatchNormFastFairStrategy")
        n = block_lengths[0]
        efficient_momentums = [[m / (n - (n - (k + 1)) * m) for m in momentums] for k in range(n)]
        self.n = n
        self.batch_norms = batch_norms
        self.original_momentums = momentums
        self.efficient_momentums = efficient_momentums

    def pretrain_step_start(self, training: bool = True) -> None:
        """Starts a step (training steps only).

        Args:
            training: Whether the batch norms are in training mode; momentums
                stay as they are otherwise.

        Raises:
            RuntimeError: The strategy is not initialised, or a step is under
                way.
        """
        self._check_init()
        if self.iteration is not None:
            raise RuntimeError(_fast_strategy_usage_error)
        self.iteration = 0 if training else None
        if training:
            self._keep_step_statistics()

    def pre_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Sets the momentums of the next architecture of the step.

        Raises:
            RuntimeError: The strategy is not initialised, or n architectures
                of this step have run already.
        """
        self._check_init()
        if self.iteration is None:
            return
        if self.iteration >= self.n:
            raise RuntimeError(_fast_strategy_usage_error)
        self._set_batch_norm_momentums(self.efficient_momentums[self.iteration])
        self.iteration += 1

    def post_model_step(self, indices: Optional[List[List[int]]] = None) -> None:
        """Nothing to do after an architecture runs.

        Raises:
            RuntimeError: The strategy is not initialised.
        """
        self._check_init()

    def pretrain_step_end(self) -> None:
        """Ends the step and writes the saved momentums back.

        Raises:
            RuntimeError: The strategy is not initialised, or fewer than n
                architectures of this step have run.
        """
        self._check_init()
        if self.iteration is None:
            return
        if self.iteration != self.n:
            raise RuntimeError(_fast_strategy_usage_error)
        self.iteration = None
        self._set_batch_norm_momentums(self.original_momentums)
        self._drop_step_statistics()

    def pretrain_step_abort(self) -> None:
        """Ends an abandoned step: the saved momentums are written back and
        the running statistics put back to where the step began."""
        if self.iteration is not None:
            self.iteration = None
            self._set_batch_norm_momentums(self.original_momentums)
        super().pretrain_step_abort()
