"""The gate application table and the functions that apply named gates.

The table holds one entry per operation node of the traced graph, in graph
order, so the replay of the i-th operation reads entry i without any search.
An entry maps tensor positions to gate names, separately for the operation's
inputs and for its outputs.  Tensor positions count the tensors of a call in
the order of a depth-first walk: all positional arguments first, then the
keyword arguments; for a result, the result itself when it is a tensor, else
the tensors inside it in order.
"""

from typing import Any, Dict, List, Tuple

import torch

from nuvra.pruning.gates.gate_placement.base import NodeGatePlacement
from nuvra.tensor_trace.tracing import Node, OpNode
from nuvra.utils.ambleforth import apply_to_containers_recursively

__all__ = [
    "GateNamesByPositions",
    "NodeGateApplyInfo",
    "GateApplyInfo",
    "quessels_to_node_inputs",
    "quessels_to_node_outputs",
    "get_gate_apply_info",
]

GateNamesByPositions = Dict[int, str]


class NodeGateApplyInfo:
    """Gate names of one operation node, by tensor position.

    Args:
        input_gates: gates applied to the operation's input tensors before it runs.
        output_gates: gates applied to its output tensors after it runs.
    """

    def __init__(self, input_gates: GateNamesByPositions, output_gates: GateNamesByPositions) -> None:
        self.input_gates = input_gates
        self.output_gates = output_gates


GateApplyInfo = List[NodeGateApplyInfo]


def _quessels_to_object(
    gate_container: torch.nn.ModuleDict,
    gate_names_by_positions: GateNamesByPositions,
    obj: Any,
) -> Any:
    if not gate_names_by_positions:
        return obj
    index = 0

    def gate_apply_fn(_obj: Any) -> Any:
        nonlocal index
        if not isinstance(_obj, torch.Tensor):
            return _obj
        if index in gate_names_by_positions:
            _obj = gate_container[gate_names_by_positions[index]](_obj)
        index += 1
        return _obj

    return apply_to_containers_recursively(obj, fn=gate_apply_fn, apply_to_self=True)


def quessels_to_node_inputs(
    gate_container: torch.nn.ModuleDict,
    gate_names_by_positions: GateNamesByPositions,
    args: tuple,
    kwargs: dict,
) -> Tuple[Tuple[Any, ...], Dict[str, Any]]:
    """Passes the gated input tensors of one call through their gates.

    Args:
        gate_container: gate name to ``ChannelGate``.
        gate_names_by_positions: input tensor position to gate name.
        args: the call's positional arguments.
        kwargs: the call's keyword arguments.

    Returns:
        The pair (args, kwargs) to run the operation with.  With an empty map
        it holds the caller's own objects; otherwise every container is new and
        each gated tensor is replaced by its gate's output.

    Raises:
        TypeError: ``args`` is not a tuple or ``kwargs`` not a dict.
        KeyError: a gate name missing from ``gate_container``.

    >>> quessels_to_node_inputs(torch.nn.ModuleDict(), {}, (1,), {})
    ((1,), {})
    """
    return _quessels_to_object(
        gate_container=gate_container,
        gate_names_by_positions=gate_names_by_positions,
        obj=(args, kwargs),
    )


def quessels_to_node_outputs(
    gate_container: torch.nn.ModuleDict,
    gate_names_by_positions: GateNamesByPositions,
    outputs: Any,
) -> Any:
    """Passes the gated output tensors of one call through their gates.

    Args:
        gate_container: gate name to ``ChannelGate``.
        gate_names_by_positions: output tensor position to gate name (a single
            tensor result is position 0).
        outputs: the operation's result.

    Returns:
        ``outputs`` itself with an empty map, else the rebuilt result.

    Raises:
        KeyError: a gate name missing from ``gate_container``.
    """
    return _quessels_to_object(
        gate_container=gate_container,
        gate_names_by_positions=gate_names_by_positions,
        obj=outputs,
    )


def get_gate_apply_info(
    graph: List[Node],
    gate_names_by_locations: Dict[NodeGatePlacement, str],
) -> GateApplyInfo:
    """Builds the gate application table of a traced graph.

    Args:
        graph: the traced nodes in graph order.
        gate_names_by_locations: each gate placement mapped to its gate name.

    Returns:
        A new list with one :class:`NodeGateApplyInfo` per operation node of
        ``graph``, in graph order.  Positions within one map keep the order in
        which their placements were met.

    Raises:
        TypeError: ``graph`` is not a list or ``gate_names_by_locations`` not a dict.
        KeyError: a placement whose node is not an operation node of ``graph``.

    >>> get_gate_apply_info([], {})
    []
    """
    entries = {}
    for node in graph:
        if isinstance(node, OpNode):
            entries[node] = NodeGateApplyInfo(input_gates={}, output_gates={})
    for placement, gate_name in gate_names_by_locations.items():
        entry = entries[placement.node]
        gates = entry.input_gates if placement.is_input else entry.output_gates
        gates[placement.position] = gate_name
    return list(entries.values())
