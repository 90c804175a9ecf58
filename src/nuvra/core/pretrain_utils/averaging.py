"""Averaging for fair pretraining: outer gradients over the sampled
architectures, tensors over processes, and the accumulators that keep
batch-norm running statistics fair to every architecture of a step.

In one pretrain step every sampled architecture adds its gradients to the
parameters it uses. The parameters outside every search block (the outer
parameters) take part in all of them, so their gradients end the step as a
sum; :func:`average_outer_gradients` turns that sum into a mean.
"""

from functools import wraps
from typing import TYPE_CHECKING, Any, Callable, Iterable, List, Tuple

import torch
import torch.distributed as dist

from nuvra.distributed import get_world_size, sync_model_gradients
from nuvra.utils.arguments import check_count

if TYPE_CHECKING:
    from nuvra.core import SearchSpace

__all__ = ["BatchNormAccumulator", "average_outer_gradients", "barrier_average_gradients", "barrier_average_tensor"]


def _divide_outer_gradients(model: "SearchSpace", divisor: int) -> None:
    # A divisor that is no count of architectures would turn the gradients
    # into infinities or flip their signs.
    check_count("divisor", divisor)
    outer_parameters, _ = model.per_scope_parameters
    for parameter in outer_parameters:
        if parameter.grad is None:
            continue
        parameter.grad = parameter.grad.div_(divisor)


@torch.no_grad()
def average_outer_gradients(model: "SearchSpace", divisor: int) -> None:
    """Denominate all gradients of all non-SearchBlock parameters.

    Divides, in place, the gradient of every parameter outside the search
    blocks by ``divisor``; parameters without a gradient and the parameters
    of the search blocks are left alone. Nothing crosses processes.

    Args:
        model: The search space.
        divisor: The number of sampled models in the pretrain procedure at a
            single step.

    Raises:
        TypeError: ``divisor`` is not exactly an int.
        ValueError: ``divisor`` is below 1, or ``per_scope_parameters`` is
            not a pair (before any gradient changes).

    >>> from nuvra.core import NasBlock, SearchSpace
    >>> class Space(SearchSpace):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.stem = torch.nn.Linear(1, 1, bias=False)
    ...         self.block = NasBlock([torch.nn.Identity(), torch.nn.Identity()])
    >>> space = Space()
    >>> space.stem.weight.grad = torch.tensor([[6.0]])
    >>> average_outer_gradients(space, 3)
    >>> space.stem.weight.grad
    tensor([[2.]])
    """
    _divide_outer_gradients(model, divisor)


def barrier_average_gradients(model: "SearchSpace", divisor: int) -> None:
    """Denominate all gradients of all non-SearchBlock parameters.

    As :func:`average_outer_gradients`, and then, with several processes,
    every gradient of the model becomes its mean over the processes (one
    all-reduce per parameter with a gradient, in ``model.parameters()``
    order; the same parameters must have gradients on every process).

    Args:
        model: The search space.
        divisor: The number of sampled models in the pretrain procedure at a
            single step.

    Raises:
        TypeError: ``divisor`` is not exactly an int.
        ValueError: ``divisor`` is below 1, or ``per_scope_parameters`` is
            not a pair (before any gradient changes).
    """
    with torch.no_grad():
        _divide_outer_gradients(model, divisor)
    sync_model_gradients(model)


def barrier_average_tensor(tensor: torch.Tensor, sampling_count: int = 1) -> None:
    """Average tensor among all GPUs.

    In place: with several processes the tensor becomes the sum over the
    processes; it is then divided by the number of processes times
    ``sampling_count``. With one process and a count of 1 nothing happens.

    Args:
        tensor: The tensor, of one shape and dtype on every process.
        sampling_count: The number of repetitions of the tensor (how many
            values the tensor already holds the sum of).

    Raises:
        TypeError: ``sampling_count`` is not exactly an int.
        ValueError: ``sampling_count`` is below 1 (before anything is done).

    >>> t = torch.tensor([4.0, 8.0])
    >>> barrier_average_tensor(t, 4)
    >>> t
    tensor([1., 2.])
    """
    check_count("sampling_count", sampling_count)
    world_size = get_world_size()
    if world_size != 1:
        dist.all_reduce(tensor, op=dist.ReduceOp.SUM)
    averaging_divider = world_size * sampling_count
    if averaging_divider != 1:
        tensor.div_(float(averaging_divider))


def check_accumulator(fn: Callable[..., None]) -> Callable[..., Any]:
    """Check accumulator on validity.

    Decorates a method of an accumulator: the call goes through only while
    the object's ``is_valid`` is true, and returns None.

    Args:
        fn: The method; its result is dropped.

    Returns:
        The wrapper, carrying the name and documentation of ``fn``.

    Raises:
        RuntimeError: From the wrapper, "Trying to work with accumulator which
            was applied already" when ``is_valid`` is false (``fn`` does not
            run).
    """

    def deco(*args, **kwargs) -> None:
        if not args[0].is_valid:
            raise RuntimeError("Trying to work with accumulator which was applied already")
        fn(*args, **kwargs)

    return wraps(fn)(deco)


class _Accumulator:
    """Follows one statistics buffer through a step: a snapshot taken at
    construction, the sum and count of the values collected after each
    architecture, and the mean written back by :meth:`apply`.

    Args:
        tensor: The buffer itself (``running_mean`` or ``running_var``); it
            is changed in place.
    """

    def __init__(self, tensor: torch.Tensor) -> None:
        self._is_valid = True
        self.tensor = tensor
        self.start_value = tensor.clone()
        self.accumulator = torch.zeros_like(tensor)
        self.n = 0

    @property
    def is_valid(self) -> bool:
        """False once :meth:`apply` has run."""
        return self._is_valid

    @check_accumulator
    def accumulate(self) -> None:
        """Adds the buffer's current value to the sum and puts the snapshot back."""
        self.accumulator.add_(self.tensor)
        self.n += 1
        self._set_tensor_to_init_val()

    @check_accumulator
    def apply(self) -> None:
        """Writes the mean of the collected values into the buffer (the buffer
        keeps its value when nothing was collected), averages it over the
        processes, and retires the accumulator."""
        if self.n > 0:
            self.tensor.copy_(self.accumulator / self.n)
        self.barrier_average()
        self.reset()
        self._is_valid = False

    @check_accumulator
    def reset(self) -> None:
        """Zeroes the sum and the count; the buffer and the snapshot stay."""
        self.accumulator = torch.zeros_like(self.tensor)
        self.n = 0

    def _set_tensor_to_init_val(self) -> None:
        self.tensor.copy_(self.start_value)

    @check_accumulator
    def barrier_average(self) -> None:
        """Averages the buffer over the processes."""
        barrier_average_tensor(self.tensor)


_Pair = Tuple[_Accumulator, _Accumulator]


def _bn_props(batch_norms: Iterable[torch.nn.Module]) -> List[_Pair]:
    return [
        (_Accumulator(bn.running_mean), _Accumulator(bn.running_var))
        for bn in batch_norms
        if bn.track_running_stats
    ]


def _flattened(per_block: List[List[list]]) -> list:
    # Block after block, operation after operation.
    return [item for block in per_block for operation in block for item in operation]


class _BatchCount:
    """Follows the count of batches seen of a batch norm whose momentum is
    None through a step.

    Such a batch norm keeps cumulative averages: each update weighs the new
    batch by one over that count. Every architecture of a step starts from
    the count the step began with, so each gets the same weight, and the
    step's mean statistics count as one batch.

    The count of a batch norm with a momentum only counts passes; it is
    followed just to be put back (:meth:`restore`) when a step is abandoned.

    Args:
        tensor: The ``num_batches_tracked`` buffer itself; changed in place.
    """

    def __init__(self, tensor: torch.Tensor) -> None:
        self.tensor = tensor
        self.start_value = tensor.clone()
        self.collected = False

    def accumulate(self) -> None:
        """Puts the count of the step's start back after an architecture ran."""
        self.collected = True
        self.restore()

    def apply(self) -> None:
        """Counts the step as one batch when an architecture used the batch norm."""
        if self.collected:
            self.tensor.copy_(self.start_value + 1)

    def restore(self) -> None:
        """Puts the count of the step's start back."""
        self.tensor.copy_(self.start_value)


def _batch_counts(batch_norms: Iterable[torch.nn.Module], cumulative: bool = True) -> List[_BatchCount]:
    # The counts of the batch norms with (``cumulative``) or without a None
    # momentum. With a momentum the count weighs nothing, and it keeps
    # counting passes.
    return [
        _BatchCount(bn.num_batches_tracked)
        for bn in batch_norms
        if bn.track_running_stats and (bn.momentum is None) is cumulative and bn.num_batches_tracked is not None
    ]


class BatchNormAccumulator:
    """Class for moving mean and moving average accumulation and update across all sampled models.

    Built at the start of a pretrain step, it takes a snapshot of the
    running mean and variance of every batch norm of the search space that
    tracks running statistics. After each architecture, :meth:`accumulate`
    collects the statistics of the outer batch norms and of the operations
    that ran and restores their snapshots, so every architecture starts from
    the same statistics; :meth:`apply` writes the means (averaged over the
    processes when several run). An accumulator serves one step.

    A batch norm whose momentum is None keeps cumulative averages weighted by
    its count of batches seen; that count is followed too, so every
    architecture of a step is weighed alike and the step counts as one batch.

    Args:
        model: The search space; its ``per_scope_batch_norms`` is read once.

    Raises:
        ValueError: ``per_scope_batch_norms`` is not a pair.

    >>> from nuvra.core import NasBlock, SearchSpace
    >>> class Space(SearchSpace):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.bn = torch.nn.BatchNorm1d(1, momentum=1.0)
    ...         self.block = NasBlock([torch.nn.Identity(), torch.nn.Identity()])
    >>> space = Space()
    >>> accumulator = BatchNormAccumulator(space)
    >>> for value in (2.0, 4.0):
    ...     _ = space.bn(torch.full((2, 1), value))
    ...     accumulator.accumulate([[0]])
    >>> accumulator.apply()
    >>> space.bn.running_mean
    tensor([3.])
    """

    def __init__(self, model: "SearchSpace") -> None:
        outer_batch_norms, block_batch_norms = model.per_scope_batch_norms
        # Read more than once below: the statistics and the counts of batches seen.
        outer_batch_norms = list(outer_batch_norms)
        block_batch_norms = [[list(operation) for operation in block] for block in block_batch_norms]
        self.outer_bn_props = _bn_props(outer_batch_norms)
        self.block_bn_props = [[_bn_props(operation) for operation in block] for block in block_batch_norms]
        self.all_bn_props = self.outer_bn_props + _flattened(self.block_bn_props)
        self._outer_counts = _batch_counts(outer_batch_norms)
        self._block_counts = [[_batch_counts(operation) for operation in block] for block in block_batch_norms]
        self._all_counts = self._outer_counts + _flattened(self._block_counts)
        # The counts of batch norms with a momentum only count passes; an
        # abandoned step puts them back too, leaving every buffer as it was.
        self._pass_counts = _batch_counts(outer_batch_norms + _flattened(block_batch_norms), cumulative=False)

    def accumulate(self, indices: Iterable[Iterable[int]]) -> None:
        """Method to accumulate changes of running_mean and running_std.

        Collects the statistics of the outer batch norms and of the batch
        norms of the listed operations, then restores their snapshots.

        Args:
            indices: The indices of the sampled architectures: per search
                block in block order, the operation indices that ran.

        Raises:
            IndexError: An operation index is out of its block's range (nothing
                is collected).
            RuntimeError: The accumulator was applied already.
        """
        pairs = list(self.outer_bn_props)
        counts = list(self._outer_counts)
        for block, block_counts, block_indices in zip(self.block_bn_props, self._block_counts, indices):
            for index in block_indices:
                pairs.extend(block[index])
                counts.extend(block_counts[index])
        for mean, var in pairs:
            mean.accumulate()
            var.accumulate()
        for count in counts:
            count.accumulate()

    def apply(self) -> None:
        """Apply changes of running_mean and running_var for BN layers.

        Raises:
            RuntimeError: The accumulator was applied already.
        """
        for mean, var in self.all_bn_props:
            mean.apply()
            var.apply()
        for count in self._all_counts:
            count.apply()

    def restore(self) -> None:
        """Puts every followed buffer back to its snapshot, for a step that
        is abandoned; the accumulator stays as it is."""
        for mean, var in self.all_bn_props:
            mean._set_tensor_to_init_val()
            var._set_tensor_to_init_val()
        for count in self._all_counts + self._pass_counts:
            count.restore()
