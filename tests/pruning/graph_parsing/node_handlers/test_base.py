"""The default handler on traced models: convolutions, linear layers, unknown calls."""

import pytest
import torch
from torch import nn

from nuvra.pruning.graph_parsing.node_handlers.base import default_node_handler
from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.tensor_trace.tracing import OpNode, PlaceholderNode, is_operation_node, is_parameter_node, tensor_trace_model


class CumsumBetween(nn.Module):
    """conv -> an operation no handler knows -> conv."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 4, 1)
        self.second = nn.Conv2d(4, 2, 1)

    def forward(self, x):
        return self.second(torch.cumsum(self.first(x), dim=1))


def _parse(model, shape):
    nodes, _, _ = tensor_trace_model(model=model, args=(torch.randn(shape),))
    output = PruneGraphParser().find_prunable_groups(nodes)
    ops = [node for node in nodes if is_operation_node(node)]
    names = {node: f"op{i}" for i, node in enumerate(ops)}
    for node in nodes:
        if is_parameter_node(node):
            names[node] = node.links_to_tensor_in_model[0]
        names.setdefault(node, "input")
    return output, ops, names


def _group_of(output, label):
    for prunable, groups in ((True, output.prunable_groups), (False, output.unprunable_groups)):
        for group in groups:
            if label in group.labels:
                return prunable, group
    raise AssertionError(f"label {label} is in no group")


# (model, input shape, op index, output dim, prunable, number of labels, names of the group's nodes)
CASES = [
    pytest.param(
        nn.Sequential(nn.Conv2d(3, 8, 3), nn.Conv2d(8, 4, 1)),
        (2, 3, 8, 8), 0, 1, True, 8, {"0.weight", "0.bias", "op0", "1.weight"},
        id="conv-conv",
    ),
    pytest.param(
        nn.Sequential(nn.Conv2d(3, 8, 3), nn.Conv2d(8, 4, 1)),
        (3, 8, 8), 0, 0, True, 8, {"0.weight", "0.bias", "op0", "1.weight"},
        id="conv-conv-unbatched",
    ),
    pytest.param(
        nn.Sequential(nn.Conv2d(3, 8, 3, bias=False), nn.Conv2d(8, 4, 1)),
        (1, 3, 8, 8), 1, 1, True, 4, {"1.weight", "1.bias", "op1"},
        id="last-conv-channels",
    ),
    pytest.param(
        nn.Sequential(nn.Conv2d(3, 4, 1), nn.Conv2d(4, 4, 3, padding=1, groups=4), nn.Conv2d(4, 6, 1)),
        (1, 3, 5, 5), 0, 1, True, 4, {"0.weight", "0.bias", "op0", "1.weight", "1.bias", "op1", "2.weight"},
        id="depthwise",
    ),
    pytest.param(
        nn.Sequential(nn.Conv2d(3, 4, 1), nn.Conv2d(4, 8, 3, groups=2), nn.Conv2d(8, 6, 1)),
        (1, 3, 5, 5), 0, 1, False, 4, {"0.weight", "0.bias", "op0"},
        id="grouped-freezes",
    ),
    pytest.param(
        nn.Sequential(nn.ConvTranspose2d(3, 6, 2), nn.Conv2d(6, 2, 1)),
        (1, 3, 4, 4), 0, 1, True, 6, {"0.weight", "0.bias", "op0", "1.weight"},
        id="transposed",
    ),
    pytest.param(
        nn.Sequential(nn.Conv1d(3, 5, 3), nn.Conv1d(5, 2, 1)),
        (2, 3, 9), 0, 1, True, 5, {"0.weight", "0.bias", "op0", "1.weight"},
        id="conv1d",
    ),
    pytest.param(
        nn.Sequential(nn.Linear(5, 7), nn.Linear(7, 2)),
        (4, 5), 0, 1, True, 7, {"0.weight", "0.bias", "op0", "1.weight"},
        id="linear-head",
    ),
    pytest.param(
        nn.Sequential(nn.Linear(5, 7, bias=False), nn.Linear(7, 2)),
        # batch and token labels travel together through both layers: one group
        (2, 6, 5), 0, 1, False, 2 + 6, {"input", "op0", "op1"},
        id="linear-keeps-token-dim",
    ),
    pytest.param(CumsumBetween(), (1, 3, 4, 4), 0, 1, False, 4, {"first.weight", "first.bias", "op0"}, id="unknown-op"),
]


@pytest.mark.parametrize("model, shape, op_index, dim, prunable, n_labels, node_names", CASES)
def test_groups(model, shape, op_index, dim, prunable, n_labels, node_names):
    output, ops, names = _parse(model, shape)
    labels = output.channel_labels_by_nodes[ops[op_index]][dim]
    is_prunable, group = _group_of(output, labels[0])
    assert (is_prunable, group.n_labels, {names[n] for n in group.nodes}) == (prunable, n_labels, node_names)
    assert set(labels) <= set(group.labels)


def test_conv_freezes_inputs_and_kernel_positions():
    output, ops, names = _parse(nn.Sequential(nn.Conv2d(3, 8, 3), nn.Conv2d(8, 4, 1)), (2, 3, 8, 8))
    by_name = {name: node for node, name in names.items()}
    weight = output.channel_labels_by_nodes[by_name["0.weight"]]
    assert not any(label.is_prunable for dim in weight[2:] for label in dim)
    is_prunable, group = _group_of(output, weight[1][0])  # input channels meet the model input
    assert not is_prunable and {names[n] for n in group.nodes} == {"input", "0.weight"}
    # Batch labels pass through; spatial output dimensions are not followed.
    x_labels = output.channel_labels_by_nodes[by_name["input"]]
    assert output.channel_labels_by_nodes[ops[0]][0] is x_labels[0]
    assert output.channel_labels_by_nodes[ops[0]][2:] == [None, None]


def test_unknown_output_gets_fresh_frozen_labels():
    output, ops, _ = _parse(CumsumBetween(), (1, 3, 4, 4))
    cumsum_labels = output.channel_labels_by_nodes[ops[1]]
    first_labels = output.channel_labels_by_nodes[ops[0]]
    assert cumsum_labels[0] is None and len(cumsum_labels[1]) == 4
    assert not set(cumsum_labels[1]) & set(first_labels[1])
    assert not any(label.is_prunable for dim in cumsum_labels if dim for label in dim)


def test_shapeless_inputs():
    state = PruneGraphParserState()
    weight = PlaceholderNode(unique_name="w", result_shape=None)
    x = PlaceholderNode(unique_name="x", result_shape=torch.Size([2, 3]))
    state.add_node_output_info(weight, [])
    state.add_node_output_info(x, [state.generate_new_labels(2, True), state.generate_new_labels(3, True)])
    node = OpNode(
        unique_name="linear", result_shape=(2, 4), operation=torch.nn.functional.linear, args=(x, weight), kwargs={}
    )
    default_node_handler(state, node)
    labels = state.get_labels(node)
    assert [len(dim) for dim in labels] == [2, 4]
    assert not any(label.is_prunable for dim in state.get_labels(x) + labels for label in dim)


@pytest.mark.parametrize(
    "operation, extra_args, frozen",
    [
        (torch.Tensor.size, (1,), False),
        (torch.Tensor.dim, (), False),
        (torch.Tensor.numel, (), False),
        (torch.Tensor.tolist, (), True),
        (torch.Tensor.numpy, (), True),
        (torch.Tensor.__setitem__, ((slice(None), slice(0, 2)), 0.0), True),
    ],
    ids=["size", "dim", "numel", "tolist", "numpy", "setitem"],
)
def test_call_without_tensor_result(operation, extra_args, frozen):
    # Metadata reads leave the input's channels alone; calls that hand values
    # to Python or write into the tensor freeze them.
    state = PruneGraphParserState()
    x = PlaceholderNode(unique_name="x", result_shape=torch.Size([2, 3]))
    labels = [state.generate_new_labels(2, True), state.generate_new_labels(3, True)]
    state.add_node_output_info(x, labels)
    node = OpNode(unique_name="call", result_shape=None, operation=operation, args=(x, *extra_args), kwargs={})
    default_node_handler(state, node)
    assert state.get_labels(node) == []
    assert [label.is_prunable for dim in labels for label in dim] == [not frozen] * 5


class SetitemBetween(nn.Module):
    """Channels of one convolution written into a slice of another's output."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 8, 1)
        self.second = nn.Conv2d(3, 2, 1)
        self.last = nn.Conv2d(8, 4, 1)

    def forward(self, x):
        y = self.first(x)
        y[:, :2] = self.second(x)
        return self.last(y)


def test_in_place_item_assignment_freezes_both_sides():
    output, ops, names = _parse(SetitemBetween(), (1, 3, 4, 4))
    prunable = [{names[n] for n in group.nodes} for group in output.prunable_groups]
    assert prunable == [{"last.weight", "last.bias", "op3"}]
