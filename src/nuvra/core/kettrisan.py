"""The search block: the choice point of architecture search."""

from typing import Any, List, Optional, Sequence, Tuple, Union

import numpy as np
import torch
from torch import nn
from torch.optim import Optimizer

from nuvra.core._block_runs import BlockRun, start_block_run
from nuvra.core.dallowend import NasModule
from nuvra.core.gates import nas_gate_outputs, nas_gate_single_path, run_forward_operations
from nuvra.core.gerravine import NasForwardBackwardPolicy, SimpleSamplePolicy
from nuvra.core.samplers import BlockOperationSampler
from nuvra.core.vintrasse import SearchOperationWithConstantLatency
from nuvra.utils.common import eager_under_compile

__all__ = ["NasBlock"]


def kettrisan_running_stats_update(
    operations: Sequence[nn.Module], forward_map: Sequence[int], backward_map: Sequence[int], *gate_input: Any
) -> Any:
    """Refreshes the batch-norm running statistics of the sampled operations.

    Every operation of ``backward_map`` runs on the inputs, in order (batch
    norms in training mode update their statistics); the forward operation
    records autograd history, the others run without gradients. The forward
    operation runs once more at the end only if it is not in ``backward_map``.

    Args:
        operations: The candidate operations.
        forward_map: The one forward index.
        backward_map: The backward indices.
        *gate_input: Positional inputs of the operations.

    Returns:
        The output of the forward operation, unweighted.

    Raises:
        ValueError: ``forward_map`` does not hold exactly one index.
        RuntimeError: ``backward_map`` is None.
    """
    if len(forward_map) != 1:
        raise ValueError("The length of the forward_map should be equal to 1")
    if backward_map is None:
        raise RuntimeError("Backward indices should be initialized when search block is in batch-norm update mode.")
    forward_idx = forward_map[0]
    output, has_output = None, False
    for idx in backward_map:
        if idx == forward_idx:
            output, has_output = operations[idx](*gate_input), True
        else:
            with torch.no_grad():
                operations[idx](*gate_input)
    if not has_output:
        output = operations[forward_idx](*gate_input)
    return output


def _latency_vector(values: Sequence[Any], like: torch.Tensor) -> torch.Tensor:
    # Latencies in the dtype and on the device of the probabilities they meet
    # in a dot product (a float64 block with float32 latencies, say).
    return torch.stack(
        [
            value.to(dtype=like.dtype, device=like.device).reshape(())
            if isinstance(value, torch.Tensor)
            else torch.tensor(value, dtype=like.dtype, device=like.device)
            for value in values
        ]
    )


class NasBlock(NasModule):
    """A choice point: candidate operations with one architecture weight each.

    The block weights α give the operation probabilities softmax(α). Before a
    pass, :meth:`sample` chooses the forward operations (they run) and, in
    architecture mode, the backward operations (their weights receive
    architecture gradients); :meth:`forward` combines the forward operations
    through :func:`~nuvra.core.gates.nas_gate`. After an architecture
    optimiser step, :meth:`rescale` keeps the probability mass of the
    operations that were not sampled.

    Args:
        operations: The candidate operations, modules called with the
            block's positional inputs.
        initial_block_parameters: Initial weights, one per operation, shape
            ``(len(operations),)``; copied. None gives zeros of torch's default
            floating dtype.
        policy: The sampling policy; None gives ``PROXYLESS_EFFICIENT`` (one
            forward operation, and two backward ones in architecture mode).
        rescale: Whether :meth:`rescale` acts.
        name: A custom name; None keeps "NasBlock".

    Raises:
        TypeError: ``name`` is neither a string nor None.
        ValueError: No policy and fewer than two operations.

    >>> block = NasBlock([torch.nn.Identity(), torch.nn.ReLU(), torch.nn.Tanh()])
    >>> block.sample(forward_indices=[1])(torch.tensor([-1.0, 2.0]))
    tensor([0., 2.])
    >>> block.enable_arch_mode()
    >>> len(block.sample().backward_indices)
    2
    """

    def __init__(
        self,
        operations: Sequence[nn.Module],
        initial_block_parameters: Optional[torch.Tensor] = None,
        policy: Optional[NasForwardBackwardPolicy] = None,
        rescale: bool = True,
        name: Optional[str] = None,
    ):
        super().__init__(name)
        if policy is None:
            policy = NasForwardBackwardPolicy.create_from_policy_enum(
                len(operations), SimpleSamplePolicy.PROXYLESS_EFFICIENT
            )
        self._operations = nn.ModuleList(operations)
        self._sampler = BlockOperationSampler(policy)
        self._rescale = rescale
        self._normal_forward = False
        self._bn_running_stats_update_mode = False
        self._block_parameters = nn.Parameter(torch.zeros(len(self._operations)))
        self._block_parameters.requires_grad_(True)
        if initial_block_parameters is not None:
            self._block_parameters.data = initial_block_parameters.detach().clone()
        self._saved_block_parameters = None

    def __len__(self) -> int:
        return len(self._operations)

    def sample(
        self, forward_indices: Optional[Sequence[int]] = None, backward_indices: Optional[Sequence[int]] = None
    ) -> "NasBlock":
        """Chooses the operations of the next pass and takes a snapshot of the weights.

        Outside architecture mode only forward indices are chosen; in
        architecture mode forward and backward ones. Given indices are used
        instead of drawn ones (see
        :class:`~nuvra.core.samplers.BlockOperationSampler`).

        Args:
            forward_indices: Operation positions to run forward.
            backward_indices: Operation positions whose weights get gradients
                (architecture mode only).

        Returns:
            The block itself.

        Raises:
            TypeError: Given indices that are not integers.
            ValueError: Backward indices outside architecture mode, an empty
                index list or an index out of range; the block keeps its
                previous sample.
        """
        self._sampler.sample(
            self._block_parameters, self.calculate_architecture_gradients, forward_indices, backward_indices
        )
        self._saved_block_parameters = self._block_parameters.detach().clone()
        return self

    @property
    def forward_indices(self) -> Optional[np.ndarray]:
        """The current forward indices (int64 array), or None."""
        return self._sampler.forward_indices

    @property
    def backward_indices(self) -> Optional[np.ndarray]:
        """The current backward indices (int64 array), or None."""
        return self._sampler.backward_indices

    def reset_forward_indices(self) -> None:
        """Drops the forward indices; the backward indices, weights and snapshot stay."""
        self._sampler.reset_forward_indices()

    def set_block_parameters(self, block_parameters: torch.Tensor) -> None:
        """Copies values into the block weights in place (no gradient recorded).

        Args:
            block_parameters: Values broadcastable to shape ``(len(self),)``.
        """
        with torch.no_grad():
            self._block_parameters.copy_(block_parameters.detach())

    def _module_architecture_parameters(self) -> List[nn.Parameter]:
        return [self._block_parameters]

    @property
    def operations(self) -> nn.ModuleList:
        """The candidate operations (the block's own module list)."""
        return self._operations

    @property
    def operation_names(self) -> List[str]:
        """The names of the operations, in order."""
        return [operation.name for operation in self.operations]

    def probabilities(self, indices: Optional[Union[torch.Tensor, np.ndarray]] = None) -> torch.Tensor:
        """Operation probabilities, over all operations or renormalised over some.

        Args:
            indices: Operation positions (tensor or NumPy array), or None for all.

        Returns:
            softmax of the weights (at ``indices``), shape ``(len(indices),)``
            or ``(len(self),)``, differentiable with respect to them.

        Raises:
            TypeError: ``indices`` is neither a tensor, an array nor None.
        """
        alpha = self._block_parameters
        if isinstance(indices, np.ndarray):
            indices = torch.from_numpy(indices)
        if isinstance(indices, torch.Tensor):
            indices = indices.to(device=alpha.device, copy=True)
        elif indices is not None:
            raise TypeError(f"Invalid indices type: {type(indices)}.\nExpected one of (torch.Tensor, numpy.ndarray)")
        values = alpha if indices is None else alpha[indices]
        return torch.softmax(values, dim=0)

    @property
    def latency_expectation(self) -> torch.Tensor:
        """Expected latency under the probabilities of all operations (0-dim tensor)."""
        probabilities = self.probabilities()
        latencies = _latency_vector([operation.latency_expectation for operation in self._operations], probabilities)
        return torch.dot(probabilities, latencies)

    @property
    def forward_latency_expectation(self) -> torch.Tensor:
        """Expected latency over the operations of the current forward sample (0-dim tensor)."""
        indices = self._required_indices(self.forward_indices, "Forward")
        probabilities = self.probabilities(indices)
        latencies = _latency_vector(
            [self._operations[int(idx)].forward_latency_expectation for idx in indices], probabilities
        )
        return torch.dot(probabilities, latencies)

    @property
    def loss_latency_expectation(self) -> torch.Tensor:
        """Expected latency over the operations of the current backward sample, for the latency loss."""
        indices = self._required_indices(self.backward_indices, "Backward")
        probabilities = self.probabilities(indices)
        latencies = _latency_vector([self._operations[int(idx)].latency_expectation for idx in indices], probabilities)
        return torch.dot(probabilities, latencies)

    @property
    def forward_latency(self) -> torch.Tensor:
        """Summed latency of the operations of the current forward sample."""
        indices = self._required_indices(self.forward_indices, "Forward")
        return sum((self._operations[int(idx)].forward_latency for idx in indices), 0)

    @staticmethod
    def _required_indices(indices: Optional[np.ndarray], kind: str) -> np.ndarray:
        if indices is None or len(indices) == 0:
            raise RuntimeError(f"{kind} indices should be initialized before search block latency is computed.")
        return indices

    @property
    def normal_forward(self) -> bool:
        """Whether the forward pass runs the single forward operation as a plain module."""
        return self._normal_forward

    @normal_forward.setter
    def normal_forward(self, do_normal_forward: bool) -> None:
        self._normal_forward = do_normal_forward

    @property
    def rescale_parameter(self) -> bool:
        """Whether :meth:`rescale` acts."""
        return self._rescale

    @rescale_parameter.setter
    def rescale_parameter(self, rescale: bool) -> None:
        self._rescale = rescale

    @property
    def bn_update_mode(self) -> bool:
        """Whether the forward pass refreshes the batch-norm statistics of the sampled operations."""
        return self._bn_running_stats_update_mode

    @bn_update_mode.setter
    def bn_update_mode(self, mode: bool) -> None:
        self._bn_running_stats_update_mode = mode

    def rescale(self) -> None:
        """Corrects the sampled weights after an architecture optimiser step.

        The weights at the backward indices S are shifted by one constant so
        that ``sum_{i in S} exp(α_i)`` equals its value at sampling: the
        operations outside S keep the probabilities they had when sampled,
        and those in S keep the ratios the step gave them. Does nothing when
        :attr:`rescale_parameter` is false or every operation is in S.

        Raises:
            RuntimeError: No backward indices (the block was not sampled in
                architecture mode).
        """
        if not self._rescale:
            return
        backward_indices = self.backward_indices
        if backward_indices is None or len(backward_indices) == 0:
            raise RuntimeError("Backward indices should be initialized before search block rescale.")
        # A given index list may repeat an index: each operation counts once.
        _, first = np.unique(backward_indices, return_index=True)
        sampled = backward_indices[np.sort(first)]
        alpha = self._block_parameters
        if len(sampled) == alpha.shape[0]:
            return
        with torch.no_grad():
            index = torch.from_numpy(sampled).to(alpha.device)
            saved = self._saved_block_parameters[index]
            result = alpha.detach().clone()
            current = result[index]
            delta = current - current[0]
            # Log-sum-exp on both sides, so large weights stay finite.
            shift = torch.logsumexp(saved, dim=0) - torch.logsumexp(delta, dim=0)
            result[index] = shift + delta
            alpha.data = result

    @eager_under_compile
    def forward(self, *inputs: Any, **keyword_inputs: Any) -> Any:
        """Runs the sampled operations on the positional inputs.

        Inputs are passed positionally, unchanged and in order, to every
        operation that runs; keyword arguments are not accepted, so a wrapping
        container calls the block positionally.

        - ``normal_forward``: the single forward operation, as a plain module.
        - ``bn_update_mode``: every sampled operation runs (batch-norm
          statistics refresh); the forward operation's output is returned.
        - otherwise: :func:`~nuvra.core.gates.nas_gate` over the forward
          operations, the forward weights detached and the backward weights
          attached, so only the backward operations' weights get gradients.
          Without backward indices and with one forward operation (a
          weight-training pass) the gate adds nothing, and the operation's
          output is returned as it is (a new tensor when it is one of the
          inputs).

        The block returns what its operations return. With one forward
        operation, whose weight is exactly 1, an integer tensor keeps its
        dtype and a tuple, dict, namedtuple or list is handed on as it is;
        in architecture mode the backward weights then get their gradients
        through the floating tensors in it. Several forward operations are
        summed with their weights, which needs tensors.

        Raises:
            TypeError: Keyword arguments (a choice point called with
                ``mask=...``, say).
            ValueError: Normal-forward mode with more than one forward index;
                several forward operations whose outputs are not tensors of
                shapes that broadcast together.
            RuntimeError: No forward indices; no backward indices in
                architecture mode.
        """
        if keyword_inputs:
            raise TypeError(
                f"A search block takes positional inputs only, got the keyword arguments {list(keyword_inputs)}: "
                "call the choice point with them as positional arguments"
            )
        run = start_block_run(self, inputs)
        output = self._forward(run, inputs)
        if run is not None:
            run.done()
        return output

    def _forward(self, run: Optional[BlockRun], inputs: Tuple[Any, ...]) -> Any:
        if self.normal_forward:
            forward_indices = self.forward_indices
            if forward_indices is None:
                raise RuntimeError("Forward indices should be initialized before search block forward method.")
            if len(forward_indices) != 1:
                raise ValueError("Normal forward mode is available only when there is only one forward index.")
            return _ran(run, forward_indices, self._operations[int(forward_indices[0])](*inputs))
        forward_indices = self.forward_indices
        if forward_indices is None:
            raise RuntimeError("Forward indices should be initialized before search block forward method.")
        backward_indices = self.backward_indices
        if self.calculate_architecture_gradients and backward_indices is None:
            raise RuntimeError("Backward indices should be initialized when search block is in architecture training mode.")
        operations = list(self._operations)
        if self._bn_running_stats_update_mode:
            output = kettrisan_running_stats_update(operations, forward_indices, backward_indices, *inputs)
            return _ran(run, forward_indices, output)
        operation_outputs = run_forward_operations(operations, forward_indices, *inputs)
        if len(forward_indices) == 1:
            _ran(run, forward_indices, operation_outputs[forward_indices[0]])
        if run is not None:
            run.combining()
        if backward_indices is None and len(forward_indices) == 1:
            # Weight-training pass over one operation: its weight is exactly 1
            # and no block weight gets a gradient, so the gate adds nothing
            # and the weights are not computed.
            output = operation_outputs[forward_indices[0]]
            return nas_gate_single_path(operations, self._block_parameters, forward_indices, output, *inputs)
        forward_weights = self._sampler.forward_weights.detach()
        backward_weights = self._sampler.backward_weights
        return nas_gate_outputs(
            operations, forward_weights, forward_indices, backward_weights, backward_indices, operation_outputs, *inputs
        )

    def get_op_by_index(self, index: int) -> nn.Module:
        """The operation at position ``index`` (negative positions count from the end).

        Raises:
            TypeError: ``index`` is not exactly an int.
            IndexError: No operation at that position.
        """
        return self._operations[index]

    def extend(self, modules: list, optimizer: Optional[Optimizer] = None) -> None:
        """Appends candidate operations; their weights start at 0.

        The weight parameter stays the same object (optimiser parameter
        groups keep seeing it) with a longer value, and a gradient it holds
        is extended with zeros; the current indices stay valid and a new
        snapshot is taken. It may come at any time, also while the graph of
        an earlier pass is still alive: the next pass trains every weight. The block gets its own copy of
        its policy with the new operation count, so a policy shared with
        other blocks is left as it was.

        Args:
            modules: The new operations.
            optimizer: An optimiser that holds the block weights, or a
                search optimiser wrapping one (its ``optimizer``). Its
                per-entry state of the weights (moments, momentum buffers) is
                extended with zeros, so its next step works on the longer
                vector. An optimiser that already stepped on the weights and
                is not given here no longer matches them: build a new one.

        Raises:
            TypeError: ``modules`` is not a list, or holds a non-module, or
                ``optimizer`` is no optimiser, or the block's operations all
                carry a constant latency (the blocks of a search space) and
                a new one does not; the block is left unchanged.
        """
        optimizer = _weights_optimizer(optimizer)
        new_operations = nn.ModuleList(modules)
        _check_like_the_operations(self._operations, new_operations)
        alpha = self._block_parameters
        old_count = len(self._operations)
        self._operations.extend(new_operations)
        new_count = len(self._operations)
        weights = torch.zeros(new_count, dtype=alpha.dtype, device=alpha.device)
        weights[:old_count] = alpha.detach()[:old_count]
        old_shape = alpha.shape
        _resize_parameter(alpha, weights)
        if optimizer is not None:
            _extend_optimizer_state(optimizer, alpha, old_shape)
        self._sampler.resize(new_count)
        self._saved_block_parameters = alpha.detach().clone()


def _check_like_the_operations(operations: nn.ModuleList, new_operations: nn.ModuleList) -> None:
    # The latency tables and the extraction of a search space read every
    # operation of its blocks through its constant-latency wrapper.
    if not operations or not all(isinstance(operation, SearchOperationWithConstantLatency) for operation in operations):
        return
    for position, operation in enumerate(new_operations):
        if not isinstance(operation, SearchOperationWithConstantLatency):
            raise TypeError(
                f"The operations of this search block are SearchOperationWithConstantLatency wrappers, as in every "
                f"search space, and new operation {position} is a {type(operation).__name__}: extend it with "
                "SearchOperationWithConstantLatency(module, latency=-1.0)"
            )


def _ran(run: Optional[BlockRun], forward_indices: np.ndarray, output: Any) -> Any:
    # Notes the one forward operation's output in a followed pass; gives it back.
    if run is not None:
        run.ran(forward_indices[0], output)
    return output


def _is_optimizer(candidate: Any) -> bool:
    # A PyTorch optimiser, or an object with its interface.
    return isinstance(candidate, Optimizer) or (
        hasattr(candidate, "param_groups") and isinstance(getattr(candidate, "state", None), dict)
    )


def _weights_optimizer(optimizer: Any) -> Optional[Optimizer]:
    # The optimiser whose state follows the weights: the one given, or the
    # one a search optimiser wraps. Checked before the block changes.
    if optimizer is None or _is_optimizer(optimizer):
        return optimizer
    wrapped = getattr(optimizer, "optimizer", None)
    if _is_optimizer(wrapped):
        return wrapped
    raise TypeError(
        f"optimizer must be an optimiser holding the block weights, or a search optimiser wrapping one, "
        f"got {type(optimizer).__name__}"
    )


def _resize_parameter(parameter: nn.Parameter, value: torch.Tensor) -> None:
    # The parameter stays the same object with a value of another shape. Its
    # gradient accumulator records the old shape and outlives the assignment
    # while a graph that used the parameter is alive (a loss a training loop
    # still holds), so the next backward would fail. PyTorch drops the
    # accumulator when a new value of another dtype is assigned: passing
    # through one makes the next graph build a fresh accumulator. A gradient
    # already held is extended with zeros, as the optimiser state is.
    gradient = parameter.grad
    passing_dtype = torch.float32 if value.dtype == torch.float64 else torch.float64
    parameter.data = value.to(passing_dtype)
    parameter.data = value
    if gradient is not None and gradient.shape != value.shape:
        extended = torch.zeros_like(value, dtype=gradient.dtype)
        extended[: gradient.shape[0]] = gradient
        parameter.grad = extended


def _extend_optimizer_state(optimizer: Optimizer, parameter: nn.Parameter, old_shape: torch.Size) -> None:
    state = optimizer.state.get(parameter)
    if not state:
        return
    for key, value in state.items():
        if isinstance(value, torch.Tensor) and value.shape == old_shape:
            extended = torch.zeros_like(parameter, dtype=value.dtype)
            extended[: old_shape[0]] = value
            state[key] = extended
