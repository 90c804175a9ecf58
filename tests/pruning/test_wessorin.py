"""The pruning information record, its texts, and the builder with its gate tables."""

import collections
import io
import copy
import logging
import pickle

import numpy as np
import pytest
import torch
from torch import nn

from nuvra.pruning import wessorin as wessorin_module
from nuvra.pruning.gate import ChannelGate, GroupSharedGate
from nuvra.pruning.gates.gate_placement.base import NodeGatePlacement
from nuvra.pruning.gates.gate_placement.lintharrow import VardekGroupGatePlacementStrategy
from nuvra.pruning.labels import Label, LabelGroup
from nuvra.pruning.wessorin import (
    ModelPruningInfo,
    _find_all_module_tensors,
    _groups_to_str,
    _make_groups_containing_output_unprunable,
    _offset_with_spaces,
    create_gate_container,
    get_wessorin,
    pruning_group_to_str,
    set_gate_placement_strategy,
)
from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import UniformPruningLabelSelector
from nuvra.pruning.prune import prune_model
from nuvra.tensor_trace.tracing import Node, OpNode, ParameterNode, PlaceholderNode
from nuvra.utils.ambleforth import collect_instances
from tests.utils.checkpoints import saved_and_loaded


def _op(name, shape=(2, 4)):
    return OpNode(unique_name=name, result_shape=shape, operation=torch.relu, args=(), kwargs={})


def _record(prunable=(), unprunable=(), graph=None, gate_container=None, **fields):
    values = dict(
        graph=list(graph or []),
        prunable_groups=list(prunable),
        unprunable_groups=list(unprunable),
        channel_labels_by_nodes={},
        node_users={},
        gate_container=gate_container if gate_container is not None else nn.ModuleDict(),
        gate_names_by_locations={},
        prunable_group_gate_names=[[] for _ in prunable],
        gate_apply_info=[],
        child_labels_by_parents={},
        int_pruners={},
    )
    values.update(fields)
    return ModelPruningInfo(**values)


@pytest.fixture
def two_groups():
    weight = ParameterNode(unique_name="parameter_node_1", result_shape=(3,), links_to_tensor_in_model=["a.weight", "b.weight"])
    relu = _op("operation_node_relu_2")
    prunable = LabelGroup(nodes=[weight], labels=[Label(0), Label(1), Label(2)])
    unprunable = LabelGroup(nodes=[relu], labels=[Label(7)])
    return _record([prunable], [unprunable], graph=[weight, relu, PlaceholderNode(unique_name="p", result_shape=(1,))])


LEVEL_2 = (
    "ModelPruningInfo(n_prunable_channels=3, n_nodes=3, n_gates=1)\n"
    "Prunable groups:\n"
    "  Group(name=#0, labels=[0-2])\n"
    "  Nodes:\n"
    "    parameter_node_1\n"
    "      a.weight\n"
    "      b.weight\n"
    "Unprunable groups:\n"
    "  Group(name=#0, labels=[7])\n"
    "  Nodes:\n"
    "    operation_node_relu_2"
)


@pytest.mark.parametrize(
    "level, text",
    [
        (0, "ModelPruningInfo(n_prunable_channels=3)"),
        (-4, "ModelPruningInfo(n_prunable_channels=3)"),
        (1, "ModelPruningInfo(n_prunable_channels=3, n_nodes=3, n_gates=1)"),
        (2, LEVEL_2),
        (9, LEVEL_2),
    ],
)
def test_summary_levels(two_groups, level, text):
    assert two_groups.summary(level) == text


def test_string_forms_and_empty_record(two_groups):
    assert repr(two_groups) == two_groups.summary() == two_groups.summary(0)
    assert str(two_groups) == two_groups.summary(1)
    assert _record().summary(2) == (
        "ModelPruningInfo(n_prunable_channels=0, n_nodes=0, n_gates=0)\nPrunable groups:\n\nUnprunable groups:\n"
    )


def test_node_queries_split_the_graph_by_kind(two_groups):
    parameters, placeholders, operations = (
        two_groups.get_parameter_nodes(),
        two_groups.get_placeholder_nodes(),
        two_groups.get_operation_nodes(),
    )
    assert [n.unique_name for n in parameters + placeholders + operations] == ["parameter_node_1", "p", "operation_node_relu_2"]
    assert _record().get_operation_nodes() == []


def test_n_prunable_groups_counts_every_attachment():
    labels = [Label(0), Label(1)]
    group_gate = GroupSharedGate(labels=labels)
    gates = nn.ModuleDict({name: ChannelGate(labels=[None, labels]) for name in ("channel_gate_0", "channel_gate_1")})
    for gate in gates.values():
        gate.add_channel_group(group_gate)
    assert _record([LabelGroup(nodes=[], labels=labels)], gate_container=gates).n_prunable_groups == 2
    assert _record().n_prunable_groups == 0


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: ModelPruningInfo(**{**vars(_record()), "graph": (1,)}), "Argument 'graph' has incorrect type (expected list, got tuple)"),
        (lambda: _record(node_users=collections.OrderedDict()), "Argument 'node_users' has incorrect type (expected dict, got collections.OrderedDict)"),
        (lambda: _record().summary(True), "Argument 'level' has incorrect type (expected int, got bool)"),
        (lambda: _record().summary(1.0), "Argument 'level' has incorrect type (expected int, got float)"),
        (lambda: _groups_to_str(()), "Argument 'groups' has incorrect type (expected list, got tuple)"),
    ],
    ids=["graph-tuple", "node-users-ordered-dict", "level-bool", "level-float", "groups-tuple"],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_any_gate_container_and_apply_info_are_taken():
    record = _record(gate_container="anything", gate_apply_info=None)
    assert record.gate_container == "anything" and record.gate_apply_info is None


def _chained_record(n_parents):
    """Parents 0, 2, 4, ... each linked to the children beside it: one chain
    of ``2 * n_parents + 1`` labels, which a copy walks link by link."""
    parents = [Label(2 * i, True) for i in range(n_parents + 1)]
    children = [Label(2 * i + 1, True) for i in range(n_parents)]
    for child, left, right in zip(children, parents, parents[1:]):
        for parent in (left, right):
            parent.child_labels.add(child)
            child.parent_labels.add(parent)
    node = ParameterNode(unique_name="parameter_node_1", result_shape=(len(children),), links_to_tensor_in_model=["w"])
    group = LabelGroup(nodes=[node], labels=list(children))
    gate = ChannelGate(labels=[group.labels])
    gate.add_channel_group(GroupSharedGate(labels=group.labels))
    gate.channel_group_gates[0].weight.grad = torch.arange(float(len(children)))
    return _record(
        [group],
        graph=[node],
        gate_container=nn.ModuleDict({"channel_gate_0": gate}),
        channel_labels_by_nodes={node: [group.labels]},
        child_labels_by_parents={parent: parent.child_labels for parent in parents},
    )


def _links(label):
    return sorted(map(int, label.parent_labels)), sorted(map(int, label.child_labels))


@pytest.mark.parametrize(
    "copy_record",
    [copy.deepcopy, lambda record: pickle.loads(pickle.dumps(record)), saved_and_loaded],
    ids=["deepcopy", "pickle", "torch-save-weights-only"],
)
def test_copies_keep_long_label_chains_sharing_and_gradients(copy_record):
    record = _chained_record(1500)
    copied = copy_record(record)
    assert type(copied) is ModelPruningInfo and str(copied) == str(record)
    group, copied_group = record.prunable_groups[0], copied.prunable_groups[0]
    (node, labels), (copied_node, copied_labels) = [next(iter(r.channel_labels_by_nodes.items())) for r in (record, copied)]
    assert copied_node is copied.graph[0] and copied_labels[0] is copied_group.labels
    assert [_links(label) for label in copied_group.labels] == [_links(label) for label in group.labels]
    assert not {id(label) for label in copied_group.labels} & {id(label) for label in group.labels}
    for parent, children in copied.child_labels_by_parents.items():
        assert children is parent.child_labels  # the parent's own set, as in the record
    (copied_gate,) = copied.gate_container["channel_gate_0"].channel_group_gates
    assert copied_gate.labels is copied_group.labels
    torch.testing.assert_close(copied_gate.weight.grad, torch.arange(1500.0))


def test_a_shallow_copy_shares_the_fields(two_groups):
    copied = copy.copy(two_groups)
    assert copied is not two_groups and all(copied.__dict__[k] is v for k, v in two_groups.__dict__.items())


def test_group_text_checks_its_fields():
    group = LabelGroup(nodes=[], labels=[Label(1)])
    assert pruning_group_to_str("g", group) == "Group(name=g, labels=[1])\nNodes:"
    group.nodes = []
    with pytest.raises(TypeError, match="Expected set, got list"):
        pruning_group_to_str("g", group)


@pytest.mark.parametrize(
    "message, spaces, expected",
    [
        ("a\n\nb", 2, "  a\n\n  b"),
        ("", 2, ""),
        ("a\n", 2, "  a\n"),
        ("a\nb", 0, "a\nb"),
        ("a", -3, "a"),
        ("a", 4, "    a"),
    ],
)
def test_offset_with_spaces(message, spaces, expected):
    assert _offset_with_spaces(message, spaces) == expected


class _FixedStrategy:
    """Returns preset locations for each group, in group order."""

    def __init__(self, locations_by_group):
        self._locations = list(locations_by_group)
        self.asked = 0

    def get_group_gate_placement(self, group):
        self.asked += 1
        return self._locations.pop(0)


def test_gate_numbering_runs_across_groups_and_shared_locations_are_gated_once():
    labels = [Label(i) for i in range(4)]
    nodes = [_op(f"operation_node_relu_{i}") for i in range(3)]
    channel_labels = {node: [None, labels] for node in nodes}
    first, second, third = (NodeGatePlacement(node=node, is_input=False, position=0) for node in nodes)
    groups = [LabelGroup(nodes=[], labels=labels[:2]), LabelGroup(nodes=[], labels=labels[2:])]
    # Lists keep the order in which the locations are handed out.
    strategy = _FixedStrategy([[first, second], [third, second]])

    gates, names_by_location, names_by_group = create_gate_container(strategy, channel_labels, groups)

    assert list(gates) == ["channel_gate_0", "channel_gate_1", "channel_gate_2"]
    assert names_by_location == {first: "channel_gate_0", second: "channel_gate_1", third: "channel_gate_2"}
    assert names_by_group == [["channel_gate_0", "channel_gate_1"], ["channel_gate_2"]]
    shared = gates["channel_gate_1"].channel_group_gates
    assert [gate.labels for gate in shared] == [groups[0].labels, groups[1].labels]


def test_no_prunable_group_asks_no_strategy():
    strategy = _FixedStrategy([])
    gates, names_by_location, names_by_group = create_gate_container(strategy, {}, [])
    assert (len(gates), names_by_location, names_by_group, strategy.asked) == (0, {}, [], 0)


def test_groups_reaching_the_output_move_in_order(caplog):
    outputs = [_op("out_a"), _op("out_b")]
    groups = [LabelGroup(nodes=[_op(f"n{i}")], labels=[Label(i)]) for i in range(6)]
    for index, output in zip((1, 2, 4), outputs + outputs[:1]):
        groups[index].nodes.add(output)
    prunable = list(groups)
    frozen = LabelGroup(nodes=[], labels=[Label(99)])
    unprunable = [frozen]
    with caplog.at_level(logging.DEBUG, logger="nuvra.pruning.wessorin"):
        _make_groups_containing_output_unprunable(prunable_groups=prunable, unprunable_groups=unprunable, graph_output_nodes=outputs)
    assert prunable == [groups[0], groups[3], groups[5]]
    assert unprunable == [frozen, groups[1], groups[2], groups[4]]
    assert [r.getMessage() for r in caplog.records] == [
        f"Marking prunable group #{i} with labels [{i}] as non-prunable because it is in network's output."
        for i in (1, 2, 4)
    ]


class _Chain(nn.Module):
    def __init__(self):
        super().__init__()
        self.scale = torch.ones(1)
        self.conv = nn.Conv2d(3, 6, 3)
        self.bn = nn.BatchNorm2d(6)
        self.head = nn.Conv2d(6, 2, 1)

    def forward(self, x):
        return self.head(torch.relu(self.bn(self.conv(x)))) * self.scale


def test_builder_gates_the_prunable_groups():
    model = _Chain().eval()
    record = get_wessorin(model, (torch.randn(1, 3, 8, 8),), {})
    (group,) = record.prunable_groups
    assert len(group.labels) == 6
    assert record.unprunable_groups and all(record.prunable_group_gate_names)
    names = [name for names in record.prunable_group_gate_names for name in names]
    assert sorted(names) == sorted(record.gate_container) == sorted(record.gate_names_by_locations.values())
    assert all(isinstance(gate, ChannelGate) for gate in record.gate_container.values())
    assert len(record.gate_apply_info) == len(record.get_operation_nodes())


class _FeaturesAndLogits(nn.Module):
    """Returns its features next to the logits computed from them."""

    def __init__(self):
        super().__init__()
        self.body = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 6))
        self.head = nn.Linear(6, 3)

    def forward(self, x):
        features = self.body(x)
        return {"features": features, "logits": self.head(features)}


def test_groups_of_returned_tensors_are_unprunable_also_when_consumed():
    record = get_wessorin(_FeaturesAndLogits().eval(), (torch.randn(2, 4),), {})
    assert [len(group.labels) for group in record.prunable_groups] == [8]
    links = {link for group in record.unprunable_groups for node in group.nodes if isinstance(node, ParameterNode)
             for link in node.links_to_tensor_in_model}
    assert {"body.2.bias", "head.bias"} <= links


def test_groups_without_a_gate_become_unprunable(monkeypatch):
    class NoGates(VardekGroupGatePlacementStrategy):
        def get_group_gate_placement(self, group):
            return set()

    monkeypatch.setattr(wessorin_module, "GATE_PLACEMENT_STRATEGY", wessorin_module.GATE_PLACEMENT_STRATEGY)
    set_gate_placement_strategy(NoGates)
    record = get_wessorin(_Chain().eval(), (torch.randn(1, 3, 8, 8),), {})
    assert record.prunable_groups == [] and record.prunable_group_gate_names == []
    assert any(len(group.labels) == 6 for group in record.unprunable_groups)
    assert len(record.gate_container) == 0


def test_set_strategy_is_used_by_later_builds(monkeypatch):
    calls = []

    def strategy(node_users):
        calls.append(node_users)
        return VardekGroupGatePlacementStrategy(node_users=node_users)

    monkeypatch.setattr(wessorin_module, "GATE_PLACEMENT_STRATEGY", wessorin_module.GATE_PLACEMENT_STRATEGY)
    set_gate_placement_strategy(strategy)
    record = get_wessorin(_Chain().eval(), (torch.randn(1, 3, 8, 8),), {})
    assert len(calls) == 1 and calls[0] is record.node_users


class _WritesItsBuffers(nn.Module):
    """A forward that writes its buffers whatever its mode: a functional batch
    norm in training mode (in place), a moving average assigned anew, and a
    batch norm in training mode."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.register_buffer("mean", torch.rand(4))
        self.register_buffer("var", torch.rand(4) + 0.5)
        self.register_buffer("average", torch.zeros(4), persistent=False)
        self.bn = nn.BatchNorm2d(4)
        self.head = nn.Conv2d(4, 2, 1)

    def forward(self, x, fail=False):
        x = nn.functional.batch_norm(self.conv(x), self.mean, self.var, None, None, True, 0.5)
        self.average = 0.5 * self.average + 0.5 * x.mean(dim=(0, 2, 3)).detach()
        x = self.bn(x)
        if fail:
            raise ArithmeticError("after the writes")
        return self.head(torch.relu(x))


@pytest.mark.parametrize("fail", [False, True], ids=["traced", "failed"])
def test_the_traced_call_leaves_every_buffer_as_it_was(fail):
    model = _WritesItsBuffers().train()
    buffers = {name: (buffer, type(buffer), buffer.clone()) for name, buffer in model.named_buffers()}
    if fail:
        with pytest.raises(ArithmeticError, match="after the writes"):
            get_wessorin(model, (torch.randn(2, 3, 4, 4),), {"fail": True})
    else:
        get_wessorin(model, (torch.randn(2, 3, 4, 4),), {})
    for name, buffer in model.named_buffers():
        original, kind, value = buffers.pop(name)
        assert buffer is original and type(buffer) is kind and torch.equal(buffer, value), name
    assert buffers == {}
    assert "average" in model._non_persistent_buffers_set


@pytest.mark.parametrize(
    "kwargs, name",
    [
        ({"args": [torch.ones(1)]}, "args"),
        ({"kwargs": None}, "kwargs"),
        ({"max_prunable_labels": True}, "max_prunable_labels"),
        ({"max_prunable_labels": np.int64(8)}, "max_prunable_labels"),
    ],
    ids=["args-list", "kwargs-none", "bound-bool", "bound-numpy"],
)
def test_builder_argument_types(kwargs, name):
    arguments = {"model": _Chain(), "args": (torch.randn(1, 3, 8, 8),), "kwargs": {}, **kwargs}
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        get_wessorin(**arguments)


def test_find_all_module_tensors_lists_own_tensors_first():
    model = nn.Module()
    model.scale = torch.ones(1)
    model.conv = nn.Conv2d(1, 1, 1)
    assert _find_all_module_tensors(model) == ["scale", "conv.bias", "conv.weight"]


class _CallArguments(nn.Module):
    """Traced calls take a memory format, a dtype, a device, a layout, sizes,
    slices, ``...``, a NumPy number and, when given, ``function``."""

    def __init__(self, function=None):
        super().__init__()
        self.first = nn.Conv2d(3, 8, 3, padding=1)
        self.second = nn.Conv2d(8, 4, 3, padding=1)
        self.function = function

    def forward(self, x):
        if self.function is not None:
            x = x + x.detach().clone().apply_(self.function)
        x = x * x.new_ones((), dtype=x.dtype, device=x.device, layout=torch.strided)
        y = self.first(x).contiguous(memory_format=torch.channels_last)
        y = nn.functional.interpolate(y * np.float32(0.5), size=y.shape[2:])[..., 0:8]
        return self.second(torch.relu(y))


def _identity(value):
    return value


def _calibrated(model):
    return calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda output, sample: output.sum())


def _described(value):
    """A call's argument, input nodes by name, every other value with its type."""
    if isinstance(value, Node):
        return value.unique_name
    if isinstance(value, (list, tuple)):
        return type(value), [_described(item) for item in value]
    if isinstance(value, dict):
        return {key: _described(item) for key, item in value.items()}
    return type(value), value


def _call_values(record):
    return [_described((node.args, node.kwargs)) for node in record.get_operation_nodes()]


@pytest.mark.parametrize(
    "copy_record",
    [copy.deepcopy, lambda record: pickle.loads(pickle.dumps(record)), saved_and_loaded],
    ids=["deepcopy", "pickle", "torch-save-weights-only"],
)
def test_copies_keep_what_the_traced_calls_took_and_select_alike(copy_record):
    torch.manual_seed(0)
    model = _CallArguments()
    record = _calibrated(model)
    copied = copy_record(record)
    assert _call_values(copied) == _call_values(record)
    arguments = [(node.args, node.kwargs) for node in record.get_operation_nodes()]
    held = {type(value) for value in collect_instances(arguments, object)}
    awkward = {torch.memory_format, torch.dtype, torch.device, torch.layout, torch.Size, slice, type(...), np.float32}
    assert held >= awkward
    selector = UniformPruningLabelSelector(0.5)
    selected = selector.select(model=model, wessorin=copied)
    assert selected and selected == selector.select(model=model, wessorin=record)
    pruned = prune_model(model=model, wessorin=copied, prune_labels=selected)
    assert pruned(torch.randn(1, 3, 8, 8)).shape == (1, 4, 8, 8)


def test_a_function_a_traced_call_takes_is_pickled_by_reference_and_a_lambda_is_refused_by_name():
    record = get_wessorin(_CallArguments(_identity), (torch.randn(1, 3, 8, 8),), {})
    buffer = io.BytesIO()
    torch.save(record, buffer)
    # A weights-only load runs only what it is allowed to.
    with pytest.raises(pickle.UnpicklingError, match="_identity"):
        torch.load(io.BytesIO(buffer.getvalue()), weights_only=True)
    with torch.serialization.safe_globals([_identity]):
        loaded = torch.load(io.BytesIO(buffer.getvalue()), weights_only=True)
    assert _call_values(loaded) == _call_values(record)

    record = get_wessorin(_CallArguments(lambda value: value), (torch.randn(1, 3, 8, 8),), {})
    (apply_node,) = [node for node in record.get_operation_nodes() if node.operation_name == "apply_"]
    refusal = f'the traced call "{apply_node.unique_name}" \\(apply_\\) takes <function'
    with pytest.raises(pickle.PicklingError, match=refusal):
        torch.save(record, io.BytesIO())
    assert _call_values(copy.deepcopy(record)) == _call_values(record)
