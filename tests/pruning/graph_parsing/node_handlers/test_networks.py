"""Small networks through the element-wise and linear-algebra handlers parse into
the groups of channels that are pruned together.

Each case of the table names the prunable groups it must give, once the groups
that reach the model output are set aside as pruning does. A group is written
as the set of parameter dimensions ("name:dim") whose channels it holds.
"""

import copy
import warnings

import pytest
import torch
import torch.nn.functional as F
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.pruning.prune import prune_model
from nuvra.tensor_trace.tracing import is_parameter_node, tensor_trace_model

_DROPOUT_WARNING = "For proper pruning of model with dropout, dropout should be in eval mode"


class _Parsed:
    """A traced and parsed model, with the output groups set aside as pruning does."""

    def __init__(self, model, *inputs):
        nodes, output_nodes, _ = tensor_trace_model(model=model, args=tuple(inputs))
        parsed = PruneGraphParser().find_prunable_groups(nodes)
        outputs = set(output_nodes)
        self.output_nodes = output_nodes
        self.prunable = [g for g in parsed.prunable_groups if not (set(g.nodes) & outputs)]
        self.labels_by_node = parsed.channel_labels_by_nodes

    def group_of_label(self, label):
        """The prunable group of a label; a dependent label is pruned with its parents."""
        candidates = {label} | set(label.parent_labels)
        return next((g for g in self.prunable if candidates & set(g.labels)), None)

    def members(self, group):
        """The parameter dimensions ("name:dim") all of whose labels the group holds."""
        found = set()
        for node in group.nodes:
            if not is_parameter_node(node):
                continue
            for dim, entry in enumerate(self.labels_by_node[node]):
                if entry and all(self.group_of_label(label) is group for label in entry):
                    found.update(f"{link}:{dim}" for link in node.links_to_tensor_in_model)
        return frozenset(found)

    def output_is_unprunable(self):
        return all(
            self.group_of_label(label) is None
            for node in self.output_nodes
            for entry in self.labels_by_node[node]
            if entry is not None
            for label in entry
        )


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


class _Join(nn.Module):
    """Two convolutions joined by ``join(module, x)`` before a head convolution."""

    def __init__(self, join):
        super().__init__()
        self.conv_a = nn.Conv2d(3, 8, 1)
        self.conv_b = nn.Conv2d(3, 8, 3, padding=1)
        self.head = nn.Conv2d(8, 2, 1)
        self.register_buffer("mask", torch.rand(1, 1, 6, 6) > 0.5)
        self.join = join

    def forward(self, x):
        return self.head(self.join(self, x))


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


class _Chain(nn.Module):
    def __init__(self):
        super().__init__()
        self.w1 = nn.Parameter(torch.randn(6, 12))
        self.w2 = nn.Parameter(torch.randn(12, 5))

    def forward(self, x):
        return x @ self.w1 @ self.w2


class _Tokens(nn.Module):
    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(50, 16)
        self.norm = nn.LayerNorm(16)
        self.proj = nn.Parameter(torch.randn(16, 6))
        self.out = nn.Linear(6, 3)

    def forward(self, idx):
        return self.out(torch.matmul(self.norm(self.embedding(idx)), self.proj))


class _Detached(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv0 = nn.Conv2d(3, 6, 1)
        self.conv1 = nn.Conv2d(6, 8, 1)
        self.conv2 = nn.Conv2d(8, 8, 1)
        self.conv3 = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        return self.conv3(self.conv2(self.conv1(self.conv0(x))).detach())


class _Glu(nn.Module):
    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 16, 3, padding=1)
        self.second = nn.Conv2d(8, 4, 1)

    def forward(self, x):
        return self.second(F.glu(self.first(x), dim=1))


class _NumberBase(nn.Module):
    def forward(self, x):
        return torch.pow(2, x)


def _conv(name):
    return {f"{name}.weight:0", f"{name}.bias:0"}


_IMAGE = (2, 3, 6, 6)
_BN_GROUP = _conv("conv1") | {"bn.weight:0", "bn.bias:0", "bn.running_mean:0", "bn.running_var:0", "conv2.weight:1"}
_BOTH_BRANCHES = _conv("conv_a") | _conv("conv_b") | {"head.weight:1"}
_MLP_GROUPS = [_conv("conv") | {"hidden.weight:1"}, _conv("hidden") | {"fc.weight:1"}]

# (model, input, training mode, expected prunable groups)
CASES = [
    pytest.param(_ConvBnReluConv, torch.randn(2, 3, 12, 12), False, [_BN_GROUP], id="conv-functional-bn-relu-conv"),
    pytest.param(
        lambda: _Join(lambda m, x: torch.relu(m.conv_a(x) + m.conv_b(x))), torch.randn(_IMAGE), False, [_BOTH_BRANCHES],
        id="relu-of-residual-sum",
    ),
    pytest.param(
        lambda: _Join(lambda m, x: m.conv_a(x) + 1.0), torch.randn(_IMAGE), False, [_conv("conv_a") | {"head.weight:1"}],
        id="adding-a-number-merges-nothing",
    ),
    pytest.param(_Chain, torch.randn(4, 6), False, [{"w1:1", "w2:0"}], id="matrix-chain"),
    pytest.param(
        _Tokens, torch.randint(0, 50, (2, 7)), False,
        [{"embedding.weight:1", "norm.weight:0", "norm.bias:0", "proj:0"}, {"proj:1", "out.weight:1"}],
        id="embedding-layer-norm-matmul",
    ),
    pytest.param(
        _Detached, torch.randn(_IMAGE), False, [_conv("conv0") | {"conv1.weight:1"}],
        id="detach-freezes-its-producer-only",
    ),
    pytest.param(_MlpHead, torch.randn(_IMAGE), False, _MLP_GROUPS, id="dropout-eval"),
    pytest.param(_MlpHead, torch.randn(_IMAGE), True, _MLP_GROUPS, id="dropout-training-warns"),
    pytest.param(_Glu, torch.randn(_IMAGE), False, [_conv("first") | {"second.weight:1"}], id="glu-halves"),
    pytest.param(
        lambda: _Join(lambda m, x: torch.pow(m.conv_a(x).abs(), torch.sigmoid(m.conv_b(x)))), torch.randn(_IMAGE), False,
        [_BOTH_BRANCHES], id="pow-tensor-exponent",
    ),
    pytest.param(
        lambda: _Join(lambda m, x: torch.where(m.mask, m.conv_a(x), other=m.conv_b(x))), torch.randn(_IMAGE), False,
        [_BOTH_BRANCHES], id="where-keyword-other",
    ),
]


@pytest.mark.parametrize("build, x, training, expected", CASES)
def test_network_parses_into_groups(build, x, training, expected):
    model = build().train(training)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        parsed = _Parsed(model, x)
    dropout_warnings = [str(w.message) for w in caught if w.category is UserWarning and "dropout" in str(w.message)]
    assert dropout_warnings == ([_DROPOUT_WARNING] if training else [])
    assert sorted(map(sorted, map(parsed.members, parsed.prunable))) == sorted(map(sorted, expected))
    assert parsed.output_is_unprunable()


def test_number_base_of_pow_raises():
    with pytest.raises(PruningEngineRuntimeException) as info:
        _Parsed(_NumberBase(), torch.randn(2, 4))
    assert str(info.value).startswith("Elementwise node handler with non-tensor input: ")
    assert str(info.value).endswith("OpNode'>")


def test_pruned_glu_keeps_both_halves_of_each_channel():
    model = _Glu().eval()
    x = torch.randn(_IMAGE)
    wessorin = calibrate_model_for_pruning(
        model, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda sample: 2
    )
    (group,) = wessorin.prunable_groups
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=group.labels[:3])
    # Which rows of the first convolution survive: they must come in pairs (i, i + 8).
    kept = [
        next(i for i, row in enumerate(model.first.weight) if torch.equal(row, pruned_row))
        for pruned_row in pruned.first.weight
    ]
    assert len(kept) == 10 and [i + 8 for i in kept[:5]] == kept[5:]
    # Pruning must equal cutting the removed gated channels out of the second convolution.
    reference = copy.deepcopy(model)
    removed = sorted(set(range(8)) - set(kept[:5]))
    with torch.no_grad():
        reference.second.weight[:, removed] = 0
        assert torch.allclose(pruned(x), reference(x), atol=1e-6)
