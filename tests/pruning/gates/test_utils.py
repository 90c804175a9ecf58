import pytest
import torch
from torch import nn

from nuvra.pruning.gate import ChannelGate, GroupSharedGate
from nuvra.pruning.gates.gate_placement.base import NodeGatePlacement
from nuvra.pruning.gates.quessel import quessels_to_node_inputs
from nuvra.pruning.gates.utils import get_input_node_by_position, get_labels_by_gate_placement
from nuvra.pruning.graph_parsing.utils import is_meaningful_node_for_pruning
from nuvra.pruning.labels import Label
from nuvra.tensor_trace.tracing import is_operation_node, tensor_trace_model
from tests.pruning.gates.helpers import leaf, op


@pytest.fixture
def call():
    """A node recorded as cat((x, [a, b]), t=c) with the tensors of the same call."""
    x, a, b, c = (leaf(name) for name in "xabc")
    node = op(torch.cat, x, [a, b], t=c)
    tensors = {n: torch.full((1,), float(i + 1)) for i, n in enumerate((x, a, b, c))}
    return node, (x, a, b, c), tensors


def test_input_numbering_matches_gate_application_walk(call):
    node, inputs, tensors = call
    label = Label(0, is_prunable=True)
    gate = ChannelGate(labels=[[label]])
    group_gate = GroupSharedGate(labels=[label])
    with torch.no_grad():
        group_gate.weight.fill_(2.0)
    gate.add_channel_group(group_gate)
    container = torch.nn.ModuleDict({"g": gate})
    x, a, b, c = inputs
    args, kwargs = (tensors[x], [tensors[a], tensors[b]]), {"t": tensors[c]}
    for position in range(4):
        new_args, new_kwargs = quessels_to_node_inputs(container, {position: "g"}, args, kwargs)
        flat = [new_args[0], *new_args[1], new_kwargs["t"]]
        gated = [i for i, t in enumerate(flat) if t.item() != [1.0, 2.0, 3.0, 4.0][i]]
        assert gated == [position]
        assert get_input_node_by_position(node, position) is inputs[position]


def test_labels_by_placement(call):
    node, (x, a, b, c), _ = call
    labels = {x: ["x"], a: ["a"], b: ["b"], c: ["c"], node: ["out"]}
    assert get_labels_by_gate_placement(NodeGatePlacement(node=node, is_input=True, position=3), labels) is labels[c]
    assert get_labels_by_gate_placement(NodeGatePlacement(node=node, is_input=False, position=0), labels) is labels[node]
    with pytest.raises(IndexError, match="no input at position 4"):
        get_labels_by_gate_placement(NodeGatePlacement(node=node, is_input=True, position=4), labels)
    with pytest.raises(NotImplementedError):
        get_labels_by_gate_placement(NodeGatePlacement(node=node, is_input=False, position=1), labels)


def test_placements_are_values_on_node_identity(call):
    node, (x, *_), _ = call
    same = NodeGatePlacement(node=node, is_input=True, position=0)
    assert same == NodeGatePlacement(node=node, is_input=True, position=0)
    assert len({same, NodeGatePlacement(node=node, is_input=True, position=0)}) == 1
    assert same != NodeGatePlacement(node=node, is_input=False, position=0)
    assert same != NodeGatePlacement(node=x, is_input=True, position=0)
    with pytest.raises(AttributeError):
        same.position = 1
    with pytest.raises(TypeError):
        NodeGatePlacement(node=node, is_input=True, position=True)


class _ReadAfterRelu(nn.Module):
    def __init__(self, read):
        super().__init__()
        self.read = read

    def forward(self, x):
        y = x.relu()
        return y, self.read(y)


@pytest.mark.parametrize(
    "read, meaningful",
    [
        pytest.param(lambda y: y.size(1), False, id="size"),
        pytest.param(lambda y: y.shape, False, id="shape-attribute"),
        pytest.param(lambda y: y.dtype, False, id="dtype-attribute"),
        pytest.param(lambda y: y.numel(), False, id="numel"),
        pytest.param(lambda y: y.type(), False, id="type-query"),
        pytest.param(lambda y: y.T, True, id="transpose-attribute"),
        pytest.param(lambda y: y.mT, True, id="matrix-transpose-attribute"),
        pytest.param(lambda y: y.type(torch.float64), True, id="type-cast"),
        pytest.param(lambda y: y.sum(), True, id="zero-dim-sum"),
        pytest.param(lambda y: y.max(dim=1), True, id="tuple-result"),
    ],
)
def test_meaningful_nodes(read, meaningful):
    graph, _, _ = tensor_trace_model(model=_ReadAfterRelu(read), args=(torch.randn(2, 3),))
    *_, node = [n for n in graph if is_operation_node(n)]
    assert node.operation_name != "relu"
    assert is_meaningful_node_for_pruning(node) == meaningful
