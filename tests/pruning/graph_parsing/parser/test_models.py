"""Whole small networks parsed into groups: convolutions, batch norms, a residual
add, a depthwise block and a linear head."""

import gc
import weakref

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.tensor_trace.tracing import is_parameter_node, tensor_trace_model


class ResidualNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 3, padding=1)
        self.bn0 = nn.BatchNorm2d(8)
        self.conv1 = nn.Conv2d(8, 16, 1)
        self.bn1 = nn.BatchNorm2d(16)
        self.conv2 = nn.Conv2d(16, 8, 1)
        self.bn2 = nn.BatchNorm2d(8)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.pw = nn.Conv2d(8, 12, 1)
        self.fc = nn.Linear(12, 5)

    def forward(self, x):
        x = F.relu(self.bn0(self.stem(x)))
        y = self.bn2(self.conv2(F.relu(self.bn1(self.conv1(x)))))
        x = F.relu(x + y)
        x = self.pw(self.dw(x))
        return self.fc(torch.flatten(F.adaptive_avg_pool2d(x, 1), 1))


@pytest.fixture(scope="module")
def parsed():
    model = ResidualNet().eval()
    with torch.no_grad():
        nodes, outputs, _ = tensor_trace_model(model=model, args=(torch.randn(2, 3, 6, 6),))
        result = PruneGraphParser().find_prunable_groups(nodes)
    params = {node.links_to_tensor_in_model[0]: node for node in nodes if is_parameter_node(node)}
    return result, params, outputs


def _group(result, labels):
    for prunable, groups in ((True, result.prunable_groups), (False, result.unprunable_groups)):
        for group in groups:
            if labels[0] in group.labels:
                assert set(labels) <= set(group.labels)
                return prunable, group
    raise AssertionError("no group")


def _param_names(group, params):
    return {name for name, node in params.items() if node in group.nodes}


@pytest.mark.parametrize(
    "param, dim, prunable, n_labels, members",
    [
        # stem output = bn0 = residual branch output = depthwise = pointwise input
        (
            "stem.weight", 0, True, 8,
            {"stem.weight", "stem.bias", "bn0.weight", "bn0.bias", "bn0.running_mean", "bn0.running_var",
             "conv1.weight", "conv2.weight", "conv2.bias", "bn2.weight", "bn2.bias", "bn2.running_mean",
             "bn2.running_var", "dw.weight", "dw.bias", "pw.weight"},
        ),
        # conv1 output, its batch norm and conv2's input channels
        (
            "conv1.weight", 0, True, 16,
            {"conv1.weight", "conv1.bias", "bn1.weight", "bn1.bias", "bn1.running_mean", "bn1.running_var",
             "conv2.weight"},
        ),
        ("pw.weight", 0, True, 12, {"pw.weight", "pw.bias", "fc.weight"}),
        ("stem.weight", 1, False, 3, {"stem.weight"}),  # input channels meet the model input
    ],
    ids=["residual-and-depthwise", "conv-bn-relu-conv", "linear-head-input", "input-channels"],
)
def test_groups(parsed, param, dim, prunable, n_labels, members):
    result, params, _ = parsed
    labels = result.channel_labels_by_nodes[params[param]][dim]
    is_prunable, group = _group(result, labels)
    assert (is_prunable, group.n_labels, _param_names(group, params)) == (prunable, n_labels, members)


def test_model_output_channels_form_the_group_of_the_output_node(parsed):
    # The pruning-information builder freezes the groups that hold an output node.
    result, params, outputs = parsed
    (output,) = outputs
    _, group = _group(result, result.channel_labels_by_nodes[params["fc.weight"]][0])
    assert output in group.nodes and _param_names(group, params) == {"fc.weight", "fc.bias"}
    assert all(output not in g.nodes for g in result.prunable_groups if g is not group)


def test_the_pruning_information_keeps_the_model_output_channels():
    from nuvra.pruning.wessorin import get_wessorin

    model = ResidualNet().eval()
    with torch.no_grad():
        info = get_wessorin(model, (torch.randn(2, 3, 6, 6),), {})
    params = {node.links_to_tensor_in_model[0]: node for node in info.graph if is_parameter_node(node)}
    by_param = {}
    for prunable, groups in ((True, info.prunable_groups), (False, info.unprunable_groups)):
        for group in groups:
            for name in _param_names(group, params):
                by_param.setdefault(name, set()).add((prunable, group.n_labels))
    assert by_param["fc.weight"] >= {(False, 5)} and by_param["fc.bias"] == {(False, 5)}
    assert (True, 16) in by_param["conv1.weight"] and (True, 16) in by_param["bn1.running_var"]


def test_every_label_is_in_exactly_one_group(parsed):
    result, _, _ = parsed
    labels = [label for g in result.prunable_groups + result.unprunable_groups for label in g.labels]
    assert len(labels) == len(set(labels))
    assert all(label.is_prunable for g in result.prunable_groups for label in g.labels)
    assert not any(label.is_prunable for g in result.unprunable_groups for label in g.labels)


# Prunable group sizes of torchvision models: residual stages share one group,
# inner convolutions have their own, the classifier's outputs come last.
ZOO = {
    "resnet18": [64, 64, 64, 128, 128, 128, 256, 256, 256, 512, 512, 512, 1000],
    "mobilenet_v3_small": [16, 8, 16, 72, 24, 88, 96, 24, 40, 240, 64, 240, 64, 120, 32, 48, 144, 40, 288, 72, 96,
                           576, 144, 576, 144, 576, 1024, 1000],
}


@pytest.mark.parametrize("name", sorted(ZOO))
def test_zoo_group_sizes(name):
    import torchvision

    model = getattr(torchvision.models, name)(weights=None).eval()
    with torch.no_grad():
        nodes, _, _ = tensor_trace_model(model=model, args=(torch.randn(1, 3, 64, 64),))
        result = PruneGraphParser().find_prunable_groups(nodes)
    assert [group.n_labels for group in result.prunable_groups] == ZOO[name]
    labels = [label for g in result.prunable_groups + result.unprunable_groups for label in g.labels]
    assert len(labels) == len(set(labels))


class MixedNet(nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(8, 8)
        self.norm = nn.LayerNorm(8)

    def forward(self, x):
        y = self.norm(self.fc(x))
        y = torch.cat([y[:, :2], y[:, 2:]], dim=1)
        y = y.view(2, 4, 2, 4).permute(0, 2, 1, 3).reshape(2, 4, 8)
        return y @ y.transpose(1, 2)


class DepthwiseSumNet(nn.Module):
    """Depthwise convolutions whose outputs are added, one of them used twice:
    the channels that one group count counts are united into another's."""

    def __init__(self):
        super().__init__()
        self.a = nn.Conv2d(3, 6, 1)
        self.b = nn.Conv2d(3, 6, 1)
        self.dw_a = nn.Conv2d(6, 6, 3, padding=1, groups=6)
        self.dw_b = nn.Conv2d(6, 6, 3, padding=1, groups=6)
        self.head = nn.Conv2d(6, 4, 1)

    def forward(self, x):
        return self.head(self.dw_a(self.dw_a(self.a(x))) + self.dw_b(self.b(x)))


def _parse_to_data(nodes, read_first):
    """Parses a copy of ``nodes``; the result and the final state as plain data.

    With ``read_first`` the state's index is read before the walk, so the
    whole parse runs on its dictionaries instead of its native index.
    """
    parser = PruneGraphParser()
    state = parser._state
    if read_first:
        state.nodes_by_channel_labels
    result = parser.find_prunable_groups(list(nodes))
    assert (state._native is None) == read_first
    order = {node: i for i, node in enumerate(result.channel_labels_by_nodes)}  # virtual nodes differ
    positions = state.channel_label_positions_in_nodes.values()

    def ids(labels):
        return None if labels is None else [(label.label, label.is_prunable) for label in labels]

    def groups(found):
        return [(sorted(order[node] for node in group.nodes), ids(group.labels)) for group in found]

    return (
        groups(result.prunable_groups),
        groups(result.unprunable_groups),
        result.node_users,
        [[ids(dim) for dim in labels] for labels in result.channel_labels_by_nodes.values()],
        {parent.label: sorted(c.label for c in kids) for parent, kids in result.child_labels_by_parents.items()},
        {name: dict(pruner._label_to_n_repeats) for name, pruner in result.int_pruners.items()},
        {label.label: sorted(order[node] for node in nodes) for label, nodes in state.nodes_by_channel_labels.items()},
        [{label.label: p for label, p in by_label.items()} for by_label in positions],
    )


@pytest.mark.parametrize(
    "build, shape",
    [
        (ResidualNet, (2, 3, 6, 6)),
        (MixedNet, (2, 4, 8)),
        (DepthwiseSumNet, (1, 3, 6, 6)),
        (lambda: __import__("torchvision").models.mobilenet_v3_small(weights=None), (1, 3, 64, 64)),
    ],
    # parent labels in mixed, integer pruners in the last two
    ids=["residual", "mixed", "depthwise_sum", "mobilenet_v3_small"],
)
def test_the_native_index_parses_like_the_dictionaries(build, shape):
    with torch.no_grad():
        nodes, _, _ = tensor_trace_model(model=build().eval(), args=(torch.randn(*shape),))
    assert _parse_to_data(nodes, read_first=False) == _parse_to_data(nodes, read_first=True)


def test_a_parse_after_a_larger_one_parses_like_the_dictionaries():
    # A new native index takes over the arrays of the last one dropped;
    # nothing of the earlier parse may show in the next.
    with torch.no_grad():
        large, _, _ = tensor_trace_model(model=ResidualNet().eval(), args=(torch.randn(4, 3, 24, 24),))
        small, _, _ = tensor_trace_model(model=MixedNet().eval(), args=(torch.randn(2, 4, 8),))
    _parse_to_data(large, read_first=False)
    assert _parse_to_data(small, read_first=False) == _parse_to_data(small, read_first=True)


def test_a_finished_parse_leaves_no_reference_cycle():
    # The state holds every index of a parse; were a handler to tie it into a
    # reference cycle, all of it would live on until the cycle collector ran.
    with torch.no_grad():
        nodes, _, _ = tensor_trace_model(model=MixedNet().eval(), args=(torch.randn(2, 4, 8),))
    parser = PruneGraphParser()
    state = weakref.ref(parser._state)
    was_enabled = gc.isenabled()
    gc.disable()
    try:
        parser.find_prunable_groups(nodes)
        assert state() is None
    finally:
        if was_enabled:
            gc.enable()
