"""Shared helpers of the gate tests: hand-made graphs and a minimal gate record builder."""

import itertools
from types import SimpleNamespace

import torch

from nuvra.pruning.crannock import (
    InsertGateParamTensor,
    InsertGateTensor,
    gate_insertion_context,
    prepare_args_for_prune_calibration,
)
from nuvra.pruning.gate import ChannelGate, GroupSharedGate
from nuvra.pruning.gates.gate_placement.lintharrow import VardekGroupGatePlacementStrategy
from nuvra.pruning.gates.quessel import get_gate_apply_info
from nuvra.pruning.gates.utils import get_labels_by_gate_placement
from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.tensor_trace.tracing import (
    OpNode,
    PlaceholderNode,
    cast_named_parameters,
    cast_named_tensors,
    tensor_trace_model,
)

_ids = itertools.count()


def leaf(name="x"):
    return PlaceholderNode(unique_name=f"{name}_{next(_ids)}", result_shape=(1, 4))


def op(fn, *args, **kwargs):
    return OpNode(unique_name=f"op_{next(_ids)}", result_shape=(1, 4), operation=fn, args=args, kwargs=kwargs)


def node_users(nodes):
    """Each node mapped to the operation nodes that take it, as the parser builds it."""
    users = {}
    for node in nodes:
        for input_node in node.collect_all_input_nodes():
            users.setdefault(input_node, []).append(node)
    return users


def trace_and_parse(model, *inputs):
    graph, output_nodes, _ = tensor_trace_model(model=model, args=tuple(inputs))
    return graph, output_nodes, PruneGraphParser().find_prunable_groups(graph)


def group_with(groups, node):
    (group,) = [g for g in groups if node in g.nodes]
    return group


def build_gate_record(model, inputs, strategy_class=VardekGroupGatePlacementStrategy):
    """Traces and parses ``model`` and builds its gates and gate table.

    Groups that touch a model output are left out, as the pruning-information
    builder does. Returns a record with the fields the replay reads plus the
    prunable groups, their gates and the parser output.
    """
    with torch.no_grad():
        graph, output_nodes, parsed = trace_and_parse(model, *inputs)
    outputs = set(output_nodes)
    groups = [g for g in parsed.prunable_groups if not (g.nodes & outputs)]
    strategy = strategy_class(node_users=parsed.node_users)
    gates, names_by_location, group_gates, group_gate_names = {}, {}, [], []
    for group in groups:
        group_gate = GroupSharedGate(labels=group.labels)
        names = []
        for placement in strategy.get_group_gate_placement(group):
            if placement not in names_by_location:
                name = f"channel_gate_{len(gates)}"
                gates[name] = ChannelGate(labels=get_labels_by_gate_placement(placement, parsed.channel_labels_by_nodes))
                names_by_location[placement] = name
                names.append(name)
            gates[names_by_location[placement]].add_channel_group(group_gate)
        group_gates.append(group_gate)
        group_gate_names.append(names)
    return SimpleNamespace(
        graph=graph,
        gate_container=torch.nn.ModuleDict(gates),
        gate_names_by_locations=names_by_location,
        gate_apply_info=get_gate_apply_info(graph, names_by_location),
        prunable_groups=groups,
        group_gates=group_gates,
        prunable_group_gate_names=group_gate_names,
        parsed=parsed,
    )


def run_with_gates(model, record, *inputs):
    """One calibration-style call: frozen parameters, re-typed tensors, gates replayed."""
    args, kwargs = prepare_args_for_prune_calibration(tuple(inputs))
    with cast_named_parameters(model, to_type=InsertGateParamTensor):
        with cast_named_tensors(model, to_type=InsertGateTensor):
            with gate_insertion_context(record):
                return model(*args, **kwargs)


def freeze(model):
    for parameter in model.parameters():
        parameter.requires_grad_(False)
    return model
