"""The pruning information of a model and the builder that makes it.

:class:`ModelPruningInfo` holds what structured channel pruning knows about one
model: the traced graph, the label groups pruned together (split into prunable
and unprunable), every node's channel labels, the gates that calibration
multiplies into the model's tensors and where they apply, the parent/child
links of labels and the pruners of traced integers. :func:`get_wessorin`
traces one call of a model, parses it into label groups, makes the groups that
reach the model's output unprunable, places gates with the strategy held in
``GATE_PLACEMENT_STRATEGY`` and returns a new record.

A calibrated record keeps its importances (the gradients of its gates) in
``copy.deepcopy`` copies, pickles and ``torch.save`` files; once this module is
imported, ``torch.load(..., weights_only=True)`` reads such a file.  The
traced calls' arguments go with it: torch's own values (dtypes, devices,
layouts, memory formats, sizes), slices, ``...`` and NumPy numbers load
weights-only as they are; the user's own classes and functions that a call
takes are pickled by reference, so a weights-only load reads them once they
are allowed (``torch.serialization.add_safe_globals``).  A record whose calls
take something that cannot be pickled at all (a lambda, a local function) is
refused with an error naming the call.
"""

import itertools
import logging
import pickle
from typing import Any, Callable, Dict, List, Set, Tuple, Type, Union

import torch

from nuvra.pruning.gate import ChannelGate, GroupSharedGate
from nuvra.pruning.gates.gate_placement.base import GroupGatePlacementStrategy, NodeGatePlacement
from nuvra.pruning.gates.gate_placement.lintharrow import VardekGroupGatePlacementStrategy
from nuvra.pruning.gates.quessel import GateApplyInfo, NodeGateApplyInfo, get_gate_apply_info
from nuvra.pruning.gates.utils import get_labels_by_gate_placement
from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.pruning.graph_parsing.tornquist import TensorLabels
from nuvra.pruning.labels import Label, LabelGroup
from nuvra.pruning.labels.linked_copies import LabelLinks, copy_with_unlinked_labels, deepcopy_with_labels, link_labels
from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.pruning.nimbrell import BaseIntPruner, ChannelCountIntPruner
from nuvra.tensor_trace.pickling import first_unpicklable_value, memory_format_by_name, numpy_scalar
from nuvra.tensor_trace.tracing import (
    Node,
    OpNode,
    ParameterNode,
    PlaceholderNode,
    TraceTensor,
    is_parameter_node,
    tensor_trace_model,
)
from nuvra.tensor_trace.wollevan import TraceableInt
from nuvra.utils.ambleforth import collect_instances
from nuvra.utils.module_snapshots import ModelBuffers

__all__ = ["ModuleTypes", "ModelPruningInfo", "create_gate_container", "get_wessorin"]

ModuleTypes = Union[Type[torch.nn.Module], Tuple[Type[torch.nn.Module], ...], List[Type[torch.nn.Module]]]

_LOGGER = logging.getLogger(__name__)

GATE_PLACEMENT_STRATEGY = VardekGroupGatePlacementStrategy


def set_gate_placement_strategy(strategy: GroupGatePlacementStrategy) -> None:
    """Sets the gate placement strategy class that later builds instantiate.

    Args:
        strategy: Anything that, called with the keyword ``node_users``, gives
            a strategy object, such as a strategy class.
    """
    global GATE_PLACEMENT_STRATEGY
    GATE_PLACEMENT_STRATEGY = strategy


def _group_nodes(group: LabelGroup) -> set:
    return group.nodes


def _group_labels(group: LabelGroup) -> list:
    return group.labels


def pruning_group_to_str(group_name: str, group: LabelGroup) -> str:
    # The group's labels, then its nodes, each parameter node with its links.
    nodes = _group_nodes(group)
    labels = _group_labels(group)
    parts = ["Group(name=", group_name, ", labels=", str(pretty_str_labels(labels)), ")\n", "Nodes:\n"]
    for node in nodes:
        parts.append("  " + node.unique_name + "\n")
        if is_parameter_node(node):
            for link in node.links_to_tensor_in_model:
                parts.append("    " + link + "\n")
    return "".join(parts)[:-1]


def _offset_with_spaces(message: str, spaces: int = 2) -> str:
    offset = " " * spaces if spaces > 0 else ""
    return "\n".join(offset + line if line else line for line in message.split("\n"))


def _groups_to_str(groups: List[LabelGroup]) -> str:
    text = ""
    for i, group in enumerate(groups):
        text += _offset_with_spaces(pruning_group_to_str(group_name="#" + str(i), group=group), spaces=2) + "\n"
    return text[:-1]


class ModelPruningInfo:
    """Container with model pruning-related information."""

    def __init__(
        self,
        graph: List[Node],
        prunable_groups: List[LabelGroup],
        unprunable_groups: List[LabelGroup],
        channel_labels_by_nodes: Dict[Node, TensorLabels],
        node_users: Dict[Node, List[OpNode]],
        gate_container: torch.nn.ModuleDict,
        gate_names_by_locations: Dict[NodeGatePlacement, str],
        prunable_group_gate_names: List[List[str]],
        gate_apply_info: GateApplyInfo,
        child_labels_by_parents: Dict[Label, Set[Label]],
        int_pruners: Dict[str, BaseIntPruner],
    ):
        self.graph = graph
        self.prunable_groups = prunable_groups
        self.unprunable_groups = unprunable_groups
        self.channel_labels_by_nodes = channel_labels_by_nodes
        self.node_users = node_users
        self.gate_container = gate_container
        self.gate_names_by_locations = gate_names_by_locations
        self.prunable_group_gate_names = prunable_group_gate_names
        self.gate_apply_info = gate_apply_info
        self.child_labels_by_parents = child_labels_by_parents
        self.int_pruners = int_pruners

    def summary(self, level: int = 0) -> str:
        """Returns string representation of useful information from pruning parser.

        Args:
            level: Degree of detail. Should be from 0 to 2 inclusive. Default value is 0.

        Returns:
            String with information about pruning.
        """
        n_channels = sum(len(group.labels) for group in self.prunable_groups)
        if level <= 0:
            return "ModelPruningInfo(n_prunable_channels=" + str(n_channels) + ")"
        header = (
            "ModelPruningInfo(n_prunable_channels="
            + str(n_channels)
            + ", n_nodes="
            + str(len(self.graph))
            + ", n_gates="
            + str(len(self.prunable_groups))
            + ")"
        )
        if level <= 1:
            return header
        return (
            header
            + "\nPrunable groups:\n"
            + _groups_to_str(self.prunable_groups)
            + "\nUnprunable groups:\n"
            + _groups_to_str(self.unprunable_groups)
        )

    def __str__(self) -> str:
        return self.summary(1)

    def __repr__(self) -> str:
        return self.summary(0)

    @property
    def n_prunable_groups(self) -> int:
        """Number of prunable channel groups."""
        return int(sum(len(gate.channel_group_gates) for gate in self.gate_container.values()))

    def get_parameter_nodes(self) -> List[ParameterNode]:
        return [node for node in self.graph if isinstance(node, ParameterNode)]

    def get_placeholder_nodes(self) -> List[PlaceholderNode]:
        return [node for node in self.graph if isinstance(node, PlaceholderNode)]

    def get_operation_nodes(self) -> List[OpNode]:
        return [node for node in self.graph if isinstance(node, OpNode)]

    # Deep copies and pickles copy the labels that link to each other (the
    # groups made at reshapes) without nesting once per link; a shallow copy
    # shares every field.

    def __copy__(self) -> "ModelPruningInfo":
        copied = type(self).__new__(type(self))
        copied.__dict__.update(self.__dict__)
        return copied

    def __deepcopy__(self, memo: dict) -> "ModelPruningInfo":
        copied = type(self).__new__(type(self))
        memo[id(self)] = copied
        copied.__dict__.update(deepcopy_with_labels(self.__dict__, _record_labels(self), memo))
        return copied

    def __reduce_ex__(self, protocol):
        _check_call_arguments_pickle(self.graph, protocol)
        fields, links = copy_with_unlinked_labels(self.__dict__, _record_labels(self))
        return _rebuilt_record, (type(self), fields, links)


# What traced calls take that pickles for sure (nodes pickle on their own).
_PICKLABLE_ARGUMENTS = (
    Node,
    TraceableInt,
    torch.Tensor,
    int,
    float,
    complex,
    str,
    bytes,
    type(None),
    type(...),
    slice,
    torch.dtype,
    torch.device,
    torch.layout,
    torch.memory_format,
    torch.qscheme,
)


def _check_call_arguments_pickle(graph: List[Node], protocol: int) -> None:
    """Names the traced call whose arguments a pickle of the record would fail on.

    Raises:
        pickle.PicklingError: a call took a value that cannot be pickled.
    """
    for node in graph:
        if not isinstance(node, OpNode):
            continue
        unpicklable = first_unpicklable_value((node.args, node.kwargs), protocol, _PICKLABLE_ARGUMENTS)
        if unpicklable is not None:
            value, error = unpicklable
            raise pickle.PicklingError(
                f'The pruning record cannot be pickled: the traced call "{node.unique_name}" '
                f"({node.operation_name}) takes {value!r}, which cannot be pickled ({error}); "
                "give the call a value defined at module level"
            ) from error


def _record_labels(record: ModelPruningInfo):
    # Every node's labels (the groups' labels among them) and the parents.
    for tensor_labels in record.channel_labels_by_nodes.values():
        for dim_labels in tensor_labels or ():
            if dim_labels is not None:
                yield from dim_labels
    for group in itertools.chain(record.prunable_groups, record.unprunable_groups):
        yield from group.labels
    yield from record.child_labels_by_parents


def _rebuilt_record(cls: type, fields: dict, links: LabelLinks) -> ModelPruningInfo:
    """The record a pickle holds: its fields, whose labels are then linked."""
    if not (isinstance(cls, type) and issubclass(cls, ModelPruningInfo)):
        raise TypeError(f"Expected a ModelPruningInfo class, got {cls!r}")
    link_labels(links)
    record = cls.__new__(cls)
    record.__dict__.update(fields)
    return record


# Every type a pickled record refers to besides tensors and plain containers
# (the arguments of traced calls hold slices and ``...``, and rebuild calls of
# memory formats and NumPy numbers). Allowed to
# ``torch.load(..., weights_only=True)``, so a saved record loads without
# trusting the file with arbitrary code.
_RECORD_TYPES = [
    ModelPruningInfo,
    _rebuilt_record,
    OpNode,
    ParameterNode,
    PlaceholderNode,
    TraceableInt,
    Label,
    LabelGroup,
    NodeGatePlacement,
    NodeGateApplyInfo,
    ChannelGate,
    GroupSharedGate,
    ChannelCountIntPruner,
    torch.nn.ModuleDict,
    torch.nn.ModuleList,
    slice,
    (Ellipsis, "builtins.Ellipsis"),
    memory_format_by_name,
    numpy_scalar,
]
torch.serialization.add_safe_globals(_RECORD_TYPES)


def create_gate_container(
    gate_placement_strategy: GroupGatePlacementStrategy,
    channel_labels_by_nodes: Dict[Node, TensorLabels],
    prunable_groups: List[LabelGroup],
) -> Tuple[torch.nn.ModuleDict, Dict[NodeGatePlacement, str], List[List[str]]]:
    """Creates the channel gates of the prunable groups and the gate tables.

    Each group gets one shared gate, attached to the channel gate of every
    location the strategy returns for it. A location's channel gate is created
    by the first group placed there and named "channel_gate_<n>", counting
    across groups.

    Args:
        gate_placement_strategy: The strategy asked for each group's locations.
        channel_labels_by_nodes: The labels of every node's output.
        prunable_groups: The groups to gate.

    Returns:
        The gates by name, the gate name of each location and, per group, the
        names of the channel gates created for it.
    """
    n_gates = 0
    gates = {}
    prunable_group_gate_names = [[] for _ in prunable_groups]
    gate_names_by_locations = {}
    for group_names, group in zip(prunable_group_gate_names, prunable_groups):
        group_gate = GroupSharedGate(labels=group.labels)
        for location in gate_placement_strategy.get_group_gate_placement(group):
            name = gate_names_by_locations.get(location)
            if name is None:
                name = "channel_gate_" + str(n_gates)
                labels = get_labels_by_gate_placement(location, channel_labels_by_nodes)
                gates[name] = ChannelGate(labels=labels)
                gate_names_by_locations[location] = name
                group_names.append(name)
                n_gates += 1
            gates[name].add_channel_group(group_gate)
    return torch.nn.ModuleDict(gates), gate_names_by_locations, prunable_group_gate_names


def _make_groups_containing_output_unprunable(
    prunable_groups: List[LabelGroup], unprunable_groups: List[LabelGroup], graph_output_nodes: List[Node]
) -> None:
    outputs = set(graph_output_nodes)
    indices = [i for i, group in enumerate(prunable_groups) if not group.nodes.isdisjoint(outputs)]
    for k, index in enumerate(indices):
        group = prunable_groups.pop(index - k)
        _LOGGER.debug(
            "Marking prunable group #"
            + str(index)
            + " with labels "
            + str(pretty_str_labels(group.labels))
            + " as non-prunable because it is in network's output."
        )
        unprunable_groups.append(group)


def _make_ungated_groups_unprunable(
    prunable_groups: List[LabelGroup],
    unprunable_groups: List[LabelGroup],
    prunable_group_gate_names: List[List[str]],
    gate_container: torch.nn.ModuleDict,
) -> None:
    # A group whose shared gate sits at no location gets no importance from
    # calibration, so no selector could weigh its channels.
    gated = {id(group_gate.labels) for gate in gate_container.values() for group_gate in gate.channel_group_gates}
    indices = [i for i, group in enumerate(prunable_groups) if id(group.labels) not in gated]
    for k, index in enumerate(indices):
        group = prunable_groups.pop(index - k)
        del prunable_group_gate_names[index - k]
        _LOGGER.debug(
            "Marking prunable group #"
            + str(index)
            + " with labels "
            + str(pretty_str_labels(group.labels))
            + " as non-prunable because no gate was placed for it."
        )
        unprunable_groups.append(group)


def _find_all_module_tensors(model: torch.nn.Module) -> List[str]:
    names = []
    for module_name, module in model.named_modules():
        for attr_name in dir(module):
            if isinstance(getattr(module, attr_name), torch.Tensor):
                names.append(attr_name if module_name == "" else module_name + "." + attr_name)
    return names


def _recording_returned_nodes(entry_point: Callable, returned_nodes: List[Node]) -> Callable:
    """Wraps a traced call so that the nodes of every tensor it returns are kept.

    The tracer counts a node as an output only when no recorded operation
    consumes it, so a returned tensor that the model also uses further (the
    hidden states of a transformer next to its pooled output) would not be
    protected from pruning; the returned value's own shape must not change.
    """

    def call(*args, **kwargs):
        result = entry_point(*args, **kwargs)
        with torch._C.DisableTorchFunctionSubclass():
            for tensor in collect_instances(result, TraceTensor):
                returned_nodes.append(TraceTensor.get_node_by_tensor(tensor))
        return result

    return call


def get_wessorin(
    model: torch.nn.Module,
    args: Tuple[Any, ...],
    kwargs: Dict[str, Any],
    entry_point: Union[str, Callable] = "__call__",
    max_prunable_labels: int = 4096,
) -> ModelPruningInfo:
    """Traces one call of a model and builds its pruning information.

    Args:
        model: The module whose call is traced.
        args: The call's positional arguments.
        kwargs: The call's keyword arguments.
        entry_point: The name of the method to call on ``model``, or a callable.
        max_prunable_labels: Leaf tensor dimensions larger than this get no
            labels, so their channels are never pruned.

    Returns:
        A new record. Groups that reach a tensor the call returns (also one
        that the model consumes further), and groups for which the strategy
        places no gate, are unprunable. The traced call leaves the model's
        buffers as they were, also those its forward writes in any mode.

    Raises:
        TypeError: ``args`` is not a tuple, ``kwargs`` not a dict or
            ``max_prunable_labels`` not an int.
        RuntimeError: Another trace is running in this process.

    >>> model = torch.nn.Sequential(torch.nn.Linear(4, 6), torch.nn.ReLU(), torch.nn.Linear(6, 2))
    >>> get_wessorin(model, (torch.randn(3, 4),), {}).n_prunable_groups
    1
    """
    if isinstance(entry_point, str):
        entry_point = getattr(model, entry_point)
    returned_nodes = []
    # The trace is one call of the model beyond those its caller makes: a
    # forward that writes its buffers in any mode would count the traced
    # batch twice.
    buffers = ModelBuffers(model) if isinstance(model, torch.nn.Module) else None
    try:
        graph, graph_output_nodes, _ = tensor_trace_model(
            model=model, args=args, kwargs=kwargs, entry_point=_recording_returned_nodes(entry_point, returned_nodes)
        )
    finally:
        if buffers is not None:
            buffers.restore()
    graph_output_nodes = graph_output_nodes + [node for node in returned_nodes if node not in graph_output_nodes]
    parser = PruneGraphParser(max_prunable_labels)
    parsed = parser.find_prunable_groups(graph)
    prunable_groups = parsed.prunable_groups
    unprunable_groups = parsed.unprunable_groups
    node_users = parsed.node_users
    channel_labels_by_nodes = parsed.channel_labels_by_nodes
    child_labels_by_parents = parsed.child_labels_by_parents
    int_pruners = parsed.int_pruners
    _make_groups_containing_output_unprunable(
        prunable_groups=prunable_groups, unprunable_groups=unprunable_groups, graph_output_nodes=graph_output_nodes
    )
    gate_placement_strategy = GATE_PLACEMENT_STRATEGY(node_users=node_users)
    gate_container, gate_names_by_locations, prunable_group_gate_names = create_gate_container(
        gate_placement_strategy=gate_placement_strategy,
        channel_labels_by_nodes=channel_labels_by_nodes,
        prunable_groups=prunable_groups,
    )
    _make_ungated_groups_unprunable(
        prunable_groups=prunable_groups,
        unprunable_groups=unprunable_groups,
        prunable_group_gate_names=prunable_group_gate_names,
        gate_container=gate_container,
    )
    gate_apply_info = get_gate_apply_info(graph, gate_names_by_locations)
    return ModelPruningInfo(
        graph=graph,
        prunable_groups=prunable_groups,
        unprunable_groups=unprunable_groups,
        channel_labels_by_nodes=channel_labels_by_nodes,
        node_users=node_users,
        gate_container=gate_container,
        gate_names_by_locations=gate_names_by_locations,
        prunable_group_gate_names=prunable_group_gate_names,
        gate_apply_info=gate_apply_info,
        child_labels_by_parents=child_labels_by_parents,
        int_pruners=int_pruners,
    )
