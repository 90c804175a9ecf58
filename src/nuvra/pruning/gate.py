"""Gate modules that measure channel importance during pruning calibration.

A :class:`GroupSharedGate` holds one multiplier per label of a prunable label
group.  A :class:`ChannelGate` sits at one tensor location of the traced graph
and multiplies the tensor, dimension by dimension, by the multipliers of every
group gate attached to it.  All multipliers start at 1.0, so gating leaves the
values unchanged while back-propagation leaves each label's importance in the
group gate's ``weight.grad``.
"""

from typing import Any, Callable, List, Optional, Tuple, Union

import torch
from torch import nn

from nuvra.pruning.graph_parsing.tornquist import TensorLabels
from nuvra.pruning.labels import Label
from nuvra.utils.common import eager_under_compile
from nuvra.utils.containers import rebuild_container

__all__ = ["GroupSharedGate", "ChannelGate"]

IndexMapping = Tuple[int, int]
DimensionIndexMapping = Optional[List[IndexMapping]]
GroupMapping = Union[Tuple[torch.Tensor, torch.Tensor], Tuple[Tuple[int, ...], Tuple[int, ...]]]
DimensionGroupMapping = Optional[GroupMapping]
TensorGroupMappings = List[DimensionGroupMapping]

# The state entry of a group gate's copies and pickles that holds its weight's gradient.
_WEIGHT_GRAD = "_weight_grad"


class GroupSharedGate(nn.Module):
    """Learnable multipliers of one prunable label group.

    Copies (``copy.deepcopy``) and pickles (``torch.save`` too) of a gate
    keep its weight's gradient, the importances calibration gathered.

    Args:
        labels: the group's labels; position j names the label whose multiplier
            is ``weight[j]``.  Stored by reference.

    Raises:
        TypeError: ``labels`` is not exactly a ``list``.

    >>> gate = GroupSharedGate(labels=[])
    >>> gate.weight.shape
    torch.Size([0])
    """

    def __init__(self, labels: list) -> None:
        super().__init__()
        self._labels = labels
        self.weight = nn.Parameter(torch.ones(len(self), dtype=torch.float32))

    @property
    def labels(self) -> List[Label]:
        """The group's label list."""
        return self._labels

    def __len__(self) -> int:
        return len(self._labels)

    def __getstate__(self) -> dict:
        # Calibration leaves the labels' importances in the weight's gradient,
        # which copies and pickles of a parameter drop: the gate carries it.
        state = super().__getstate__()
        weight = self._parameters.get("weight")
        state[_WEIGHT_GRAD] = None if weight is None else weight.grad
        return state

    def __setstate__(self, state: dict) -> None:
        state = dict(state)
        grad = state.pop(_WEIGHT_GRAD, None)
        super().__setstate__(state)
        if grad is not None:
            self.weight.grad = grad

    @eager_under_compile
    def forward(self, tensor: torch.Tensor, group_kivvermane: TensorGroupMappings) -> torch.Tensor:
        """Multiplies ``tensor`` by the group's weights along every mapped dimension.

        Args:
            tensor: the gated tensor, any shape; along a mapped dimension its
                size equals the length of that dimension's label list.
            group_kivvermane: one entry per dimension: None (no label of the
                group there) or a pair (sources, destinations) of int64 index
                tensors mapping ``weight`` positions to positions along the
                dimension.

        Returns:
            A tensor of the same shape and dtype (the input object itself when no
            dimension is mapped).
        """
        input_shape = tensor.shape
        n_dims = len(input_shape)
        dtype = tensor.dtype
        device = tensor.device
        dim_multiply_tensors = []
        for i, dim_mapping in enumerate(group_kivvermane):
            if dim_mapping is None:
                dim_multiply_tensors.append(None)
                continue
            src_indices, dst_indices = dim_mapping
            sliced_gates = torch.gather(self.weight, dim=0, index=src_indices.to(device=device))
            dim_multiplier = torch.ones(input_shape[i], dtype=dtype, device=device)
            # The multiplier takes the input's dtype so that gating keeps the
            # tensor's dtype (mixed precision and autocast).
            dim_multiplier[dst_indices.to(device=device)] = sliced_gates.to(dtype=dtype)
            dim_multiply_tensors.append(dim_multiplier[(slice(None),) + (None,) * (n_dims - i - 1)])
        for multiplier in dim_multiply_tensors:
            if multiplier is not None:
                tensor = torch.mul(tensor, multiplier)
        return tensor


def _move_index_tensor(index: torch.Tensor, fn: Callable[[torch.Tensor], torch.Tensor]) -> torch.Tensor:
    # Only the device of a conversion applies to indices: a cast of every
    # tensor (``Module.type``) or a re-allocation (``Module.to_empty``) must
    # keep them int64 and keep their values.
    return index.to(device=fn(index).device)


class ChannelGate(nn.Module):
    """Applies every attached group gate at one tensor location.

    Args:
        labels: the ``TensorLabels`` of the gated tensor (one entry per
            dimension, None for a dimension without labels).  Stored by
            reference.

    The index tensors of the group mappings are not buffers (they are not part
    of the state dictionary) but follow the module's device moves.

    >>> gate = ChannelGate(labels=[None, None])
    >>> x = torch.ones(2, 3)
    >>> gate(x) is x
    True
    """

    def __init__(self, labels: TensorLabels) -> None:
        super().__init__()
        self._labels = labels
        self._group_gates = nn.ModuleList()
        self._group_mappings = []
        # (dimension, expected size) of every dimension some attached group maps.
        self._mapped_dim_sizes = []

    @property
    def labels(self) -> TensorLabels:
        """The labels of the gated tensor."""
        return self._labels

    @property
    def channel_group_gates(self) -> nn.ModuleList:
        """The attached group gates, in attachment order."""
        return self._group_gates

    def _get_group_mapping(self, shared_gate_labels: list) -> TensorGroupMappings:
        """Maps a group's label list onto this gate's labels.

        Args:
            shared_gate_labels: the labels of a group gate.

        Returns:
            One entry per dimension of this gate's labels: None, or a pair of
            int64 tensors (positions in ``shared_gate_labels``, positions along
            the dimension), destinations ascending.

        Raises:
            TypeError: ``shared_gate_labels`` is not exactly a ``list``.
        """
        gate_label_positions = {label: position for position, label in enumerate(shared_gate_labels)}
        n_dims = len(self._labels)
        index_mapping = [None] * n_dims
        for dim in range(n_dims):
            dim_labels = self._labels[dim]
            if dim_labels is None:
                continue
            pairs = [
                (gate_label_positions[label], dst_idx)
                for dst_idx, label in enumerate(dim_labels)
                if label in gate_label_positions
            ]
            if pairs:
                index_mapping[dim] = pairs
        torch_index_mapping = [None] * n_dims
        for dim in range(n_dims):
            pairs = index_mapping[dim]
            if pairs is None:
                continue
            sources = tuple(pair[0] for pair in pairs)
            destinations = tuple(pair[1] for pair in pairs)
            torch_index_mapping[dim] = (
                torch.tensor(sources, dtype=torch.int64),
                torch.tensor(destinations, dtype=torch.int64),
            )
        return torch_index_mapping

    def add_channel_group(self, group_gate: GroupSharedGate) -> None:
        """Attaches a group gate; its mapping is computed once, now.

        Args:
            group_gate: the gate of a group that has a gate placed here.
        """
        self._group_gates.append(group_gate)
        mapping = self._get_group_mapping(group_gate.labels)
        self._group_mappings.append(mapping)
        for dim, dim_mapping in enumerate(mapping):
            if dim_mapping is not None:
                entry = (dim, len(self._labels[dim]))
                if entry not in self._mapped_dim_sizes:
                    self._mapped_dim_sizes.append(entry)

    def _apply(self, fn: Callable[[torch.Tensor], torch.Tensor], recurse: bool = True) -> "ChannelGate":
        module = super()._apply(fn, recurse)
        self._group_mappings = [
            [
                None if dim_mapping is None else tuple(_move_index_tensor(t, fn) for t in dim_mapping)
                for dim_mapping in mapping
            ]
            for mapping in self._group_mappings
        ]
        return module

    def _check_shape(self, shape: torch.Size) -> None:
        for dim, size in self._mapped_dim_sizes:
            if dim < len(shape) and shape[dim] != size:
                raise RuntimeError(
                    f"Gated tensor of shape {tuple(shape)} does not match its traced counterpart: "
                    f"dimension {dim} should have size {size}. Run pruning calibration on inputs "
                    f"that take the same path through the model as the traced call"
                )

    @eager_under_compile
    def forward(self, x: Any) -> Any:
        """Gates ``x`` (or the first element of a tuple or list).

        Args:
            x: the tensor at this location, or a tuple/list whose element 0 is.

        Returns:
            The gated tensor (``x`` itself without attached gates); for a tuple
            or list, a new container of the same type holding the gated element
            followed by the others.

        Raises:
            RuntimeError: a dimension that carries gated labels has another size
                than when the graph was traced.
        """
        container = None
        if isinstance(x, (tuple, list)):
            container = x
            x = x[0]
        if self._mapped_dim_sizes:
            self._check_shape(x.shape)
        for group_gate, group_mapping in zip(self._group_gates, self._group_mappings):
            x = group_gate(x, group_mapping)
        if container is not None:
            x = rebuild_container(container, [x] + list(container[1:]))
        return x
