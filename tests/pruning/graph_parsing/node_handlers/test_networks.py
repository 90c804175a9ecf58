"""Small networks through the element-wise and linear-algebra handlers parse into
the groups of channels that are pruned together."""

import warnings

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.tensor_trace.tracing import is_parameter_node, tensor_trace_model


class _Parsed:
    """A traced and parsed model, with the output groups set aside as pruning does."""

    def __init__(self, model, *inputs):
        nodes, output_nodes, _ = tensor_trace_model(model=model, args=tuple(inputs))
        self.nodes = nodes
        self.output_nodes = output_nodes
        parsed = PruneGraphParser().find_prunable_groups(nodes)
        outputs = set(output_nodes)
        self.prunable = [g for g in parsed.prunable_groups if not (set(g.nodes) & outputs)]
        self.labels_by_node = parsed.channel_labels_by_nodes
        self.params = {
            link: node for node in nodes if is_parameter_node(node) for link in node.links_to_tensor_in_model
        }

    def dim_labels(self, param, dim):
        return self.labels_by_node[self.params[param]][dim]

    def group_of(self, param, dim):
        """The prunable group holding the labels of ``param``'s dimension ``dim``, else None."""
        groups = {id(g): g for g in map(self.group_of_label, self.dim_labels(param, dim)) if g is not None}
        assert len(groups) <= 1, "one dimension's labels fall into several groups"
        return next(iter(groups.values()), None)

    def group_params(self, group):
        return {link for node in group.nodes if is_parameter_node(node) for link in node.links_to_tensor_in_model}

    def output_is_unprunable(self):
        return all(
            self.group_of_label(label) is None
            for node in self.output_nodes
            for entry in self.labels_by_node[node]
            if entry is not None
            for label in entry
        )

    def group_of_label(self, label):
        """The prunable group of a label; a dependent label is pruned with its parents."""
        candidates = {label} | set(label.parent_labels)
        return next((g for g in self.prunable if candidates & set(g.labels)), None)


class _ConvBnReluConv(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 8, 3)
        self.bn = nn.BatchNorm2d(8)
        self.conv2 = nn.Conv2d(8, 4, 3)

    def forward(self, x):
        bn = self.bn
        x = F.batch_norm(self.conv1(x), bn.running_mean, bn.running_var, bn.weight, bn.bias, False, 0.1, bn.eps)
        return self.conv2(F.relu(x))


def test_conv_functional_bn_relu_conv_gives_one_prunable_group():
    parsed = _Parsed(_ConvBnReluConv(), torch.randn(2, 3, 12, 12))
    group = parsed.group_of("conv1.weight", 0)
    assert group is not None and len(group.labels) == 8
    assert parsed.group_params(group) == {
        "conv1.weight", "conv1.bias", "bn.weight", "bn.bias", "bn.running_mean", "bn.running_var", "conv2.weight",
    }
    assert set(parsed.dim_labels("conv2.weight", 1)) == set(group.labels)
    assert len(parsed.prunable) == 1
    assert parsed.output_is_unprunable()


class _Residual(nn.Module):
    def __init__(self, constant=None):
        super().__init__()
        self.conv_a = nn.Conv2d(3, 8, 1)
        self.conv_b = nn.Conv2d(3, 8, 3, padding=1)
        self.head = nn.Conv2d(8, 2, 1)
        self.constant = constant

    def forward(self, x):
        if self.constant is not None:
            return self.head(F.relu(self.conv_a(x) + self.constant))
        return self.head(torch.relu(self.conv_a(x) + self.conv_b(x)))


def test_residual_join_ties_both_branches():
    parsed = _Parsed(_Residual(), torch.randn(2, 3, 8, 8))
    group = parsed.group_of("conv_a.weight", 0)
    assert group is parsed.group_of("conv_b.weight", 0)
    assert {"conv_a.weight", "conv_b.weight", "head.weight"} <= parsed.group_params(group)
    assert len(group.labels) == 8 and len(parsed.prunable) == 1
    assert parsed.output_is_unprunable()


def test_adding_a_number_merges_nothing():
    parsed = _Parsed(_Residual(constant=1.0), torch.randn(2, 3, 8, 8))
    group = parsed.group_of("conv_a.weight", 0)
    assert parsed.group_params(group) == {"conv_a.weight", "conv_a.bias", "head.weight"}
    assert len(group.labels) == 8


class _MlpHead(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 8, 3)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.hidden = nn.Linear(8, 16)
        self.dropout = nn.Dropout(0.2)
        self.fc = nn.Linear(16, 10)

    def forward(self, x):
        x = torch.flatten(self.pool(F.relu(self.conv(x))), 1)
        return self.fc(self.dropout(F.gelu(self.hidden(x))))


def test_dropout_passes_labels_and_warns_only_in_training():
    model = _MlpHead()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parsed = _Parsed(model.eval(), torch.randn(2, 3, 8, 8))
    assert not [w for w in caught if "dropout should be in eval mode" in str(w.message)]
    conv_group = parsed.group_of("conv.weight", 0)
    assert parsed.group_params(conv_group) == {"conv.weight", "conv.bias", "hidden.weight"}
    hidden_group = parsed.group_of("hidden.weight", 0)
    assert parsed.group_params(hidden_group) == {"hidden.weight", "hidden.bias", "fc.weight"}
    assert len(parsed.prunable) == 2
    assert parsed.group_of("fc.weight", 0) is None and parsed.output_is_unprunable()

    with pytest.warns(UserWarning, match="^For proper pruning of model with dropout, dropout should be in eval mode$"):
        _Parsed(model.train(), torch.randn(2, 3, 8, 8))


class _Chain(nn.Module):
    def __init__(self):
        super().__init__()
        self.w1 = nn.Parameter(torch.randn(6, 12))
        self.w2 = nn.Parameter(torch.randn(12, 5))

    def forward(self, x):
        return x @ self.w1 @ self.w2


def test_matrix_chain_ties_inner_dimensions():
    parsed = _Parsed(_Chain(), torch.randn(4, 6))
    group = parsed.group_of("w1", 1)
    assert set(parsed.dim_labels("w2", 0)) == set(group.labels) and len(group.labels) == 12
    assert parsed.group_of("w2", 1) is None and parsed.output_is_unprunable()


class _Tokens(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(50, 16)
        self.norm = nn.LayerNorm(16)
        self.proj = nn.Parameter(torch.randn(16, 6))
        self.out = nn.Linear(6, 3)

    def forward(self, idx):
        return self.out(torch.matmul(self.norm(self.embedding(idx)), self.proj))


def test_embedding_layer_norm_matmul_share_the_hidden_group():
    parsed = _Parsed(_Tokens(), torch.randint(0, 50, (2, 7)))
    group = parsed.group_of("embedding.weight", 1)
    assert len(group.labels) == 16
    assert parsed.group_params(group) == {"embedding.weight", "norm.weight", "norm.bias", "proj"}
    assert parsed.group_params(parsed.group_of("proj", 1)) == {"proj", "out.weight"}
    assert parsed.group_of("embedding.weight", 0) is None  # token rows are never pruned
    assert parsed.output_is_unprunable()


class _Detached(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Conv2d(3, 8, 1)
        self.conv2 = nn.Conv2d(8, 8, 1)
        self.conv3 = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        return self.conv3(self.conv2(self.conv1(x)).detach())


def test_detach_freezes_its_producer():
    parsed = _Parsed(_Detached(), torch.randn(2, 3, 4, 4))
    assert parsed.group_of("conv2.weight", 0) is None
    assert parsed.group_of("conv1.weight", 0) is None
    assert parsed.prunable == []
