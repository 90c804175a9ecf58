import pytest
import torch
import torch.nn as nn

from nuvra.autogeneration.wrentham import PatternsNotFoundError, wrentham
from nuvra.graph.common import graph_node_as_activation, graph_node_module
from nuvra.graph.garrowind.base import SimpleSubgraphTransformPattern
from nuvra.graph.garrowind.silu import AssembleSiluTransformPattern
from nuvra.graph.rindleford import SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.thimbrook import AnyActivationRule, Conv2dModuleRule, as_input_output_node_rule


class _ThreeSilus(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 3, 1)
        self.bn = nn.BatchNorm2d(3)

    def forward(self, x):
        x = x * torch.sigmoid(x)
        x = self.conv(x)
        x = torch.nn.functional.sigmoid(x) * x
        x = self.bn(x)
        return x.sigmoid() * x


class _ConvAct(SimpleSubgraphTransformPattern):
    """Fuses convolution and activation into one sequential module."""

    def __init__(self, buffer_name=None):
        nodes = [("conv", Conv2dModuleRule()), ("act", AnyActivationRule())]
        self._pattern = SubgraphMatchPattern(nodes, connect_nodes_sequentially(nodes, mark_in_out=True))
        self._buffer_name = buffer_name

    @property
    def pattern(self):
        return self._pattern

    def _create_replacement_module(self, root_module, pattern_mapping):
        conv = graph_node_module(root_module, pattern_mapping["conv"])
        fused = nn.Sequential(conv, graph_node_as_activation(root_module, pattern_mapping["act"]))
        if self._buffer_name:
            fused.register_buffer(self._buffer_name, torch.ones(1))
        return fused


class _WithBuffer(_ConvAct):
    """Also reads a buffer of its module through an attribute node."""

    def __call__(self, root_module, pattern_mapping, modules_target="transformed_modules", **kwargs):
        container = root_module.get_submodule(modules_target)
        before = set(dict(container.named_children()))
        consumed = super().__call__(root_module, pattern_mapping, modules_target)
        (name,) = set(dict(container.named_children())) - before
        graph = root_module.graph
        (new_node,) = [node for node in graph.nodes if node.target == f"{modules_target}.{name}"]
        with graph.inserting_after(new_node):
            scale = graph.get_attr(f"{modules_target}.{name}.scale")
        with graph.inserting_after(scale):
            product = graph.call_function(torch.mul, (new_node, scale))
        for user in list(new_node.users):
            if user is not scale and user is not product:
                user.replace_input_with(new_node, product)
        return consumed


def _model():
    torch.manual_seed(0)
    return _ThreeSilus().eval()


def test_three_silus_become_modules_zero_one_two():
    model = _model()
    result = wrentham(model, (AssembleSiluTransformPattern(),))
    assert [(name, type(m)) for name, m in result.transformed_modules.named_children()] == [
        ("0", nn.SiLU),
        ("1", nn.SiLU),
        ("2", nn.SiLU),
    ]
    assert not any(node.op in ("call_function", "call_method") for node in result.graph.nodes)
    x = torch.randn(2, 3, 4, 4)
    torch.testing.assert_close(result(x), model(x))
    assert not result.training and not any(m.training for m in result.modules())


def test_no_patterns_and_wrong_types():
    with pytest.raises(PatternsNotFoundError) as info:
        wrentham(_model(), ())
    assert str(info.value) == ""
    result = wrentham(_model(), (), error_if_patterns_not_found=False)
    assert not hasattr(result, "transformed_modules")
    with pytest.raises(TypeError) as info:
        wrentham(_model(), [AssembleSiluTransformPattern()])
    assert str(info.value) == "Argument 'garrowind' has incorrect type (expected tuple, got list)"
    with pytest.raises(TypeError, match=r"^wrentham\(\) takes at least 2 positional arguments \(1 given\)$"):
        wrentham(_model())


class _Fused(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv_a = nn.Conv2d(3, 3, 1)
        self.conv_b = nn.Conv2d(3, 3, 1)

    def forward(self, x):
        return torch.relu(self.conv_b(torch.sigmoid(self.conv_a(x)) * x))


class _ActOnly(SimpleSubgraphTransformPattern):
    """Puts every activation into a module of its own."""

    _PATTERN = SubgraphMatchPattern([("act", as_input_output_node_rule(AnyActivationRule()))])

    @property
    def pattern(self):
        return self._PATTERN

    def _create_replacement_module(self, root_module, pattern_mapping):
        return graph_node_as_activation(root_module, pattern_mapping["act"])


def test_priority_overlaps_and_caller_objects():
    model = _Fused().train()
    model.conv_b.eval()
    leaves = [nn.ReLU]
    result = wrentham(
        model, (_ConvAct(), _ActOnly()), leaf_modules=leaves, keep_debug_names=True
    )
    # conv_b -> relu is taken first, so the later match of the relu alone is skipped.
    names = sorted(name for name, _ in result.transformed_modules.named_children())
    assert names == ["from_functional_modules_sigmoid", "relu"]
    assert isinstance(result.transformed_modules.relu[0], nn.Conv2d)
    assert leaves == [nn.ReLU]
    assert model.training and not model.conv_b.training
    assert result.training and result.transformed_modules.training
    x = torch.randn(1, 3, 4, 4)
    torch.testing.assert_close(result(x), model(x))


def test_excluded_instances_survive():
    model = _Fused().eval()
    result = wrentham(model, (_ConvAct(),), excluded_modules=[model.conv_b], keep_debug_names=True)
    assert [name for name, _ in result.transformed_modules.named_children()] == ["from_functional_modules_sigmoid"]
    assert result.conv_b is model.conv_b
    assert [node.target for node in result.graph.nodes if node.op == "call_module"][-1] == "conv_b"


def test_renaming_follows_string_order_and_retargets_attribute_nodes():
    class Many(nn.Module):
        def __init__(self):
            super().__init__()
            self.convs = nn.ModuleList(nn.Conv2d(2, 2, 1) for _ in range(11))

        def forward(self, x):
            for conv in self.convs:
                x = torch.relu(conv(x))
            return x

    model = Many().eval()
    debug = wrentham(model, (_WithBuffer("scale"),), keep_debug_names=True)
    debug_names = sorted(name for name, _ in debug.transformed_modules.named_children())
    assert debug_names[:3] == ["relu", "relu_1", "relu_10"]
    result = wrentham(model, (_WithBuffer("scale"),))
    assert sorted((name for name, _ in result.transformed_modules.named_children()), key=int) == [str(i) for i in range(11)]
    targets = [node.target for node in result.graph.nodes if node.op in ("call_module", "get_attr")]
    assert targets[:4] == ["transformed_modules.0", "transformed_modules.0.scale", "transformed_modules.1", "transformed_modules.1.scale"]
    # relu_10 sorts third: the last convolution's module is "2".
    assert result.transformed_modules.get_submodule("2.0") is model.convs[10]
    x = torch.randn(1, 2, 3, 3)
    torch.testing.assert_close(result(x), model(x))


class _ActPair(SimpleSubgraphTransformPattern):
    """Fuses two consecutive activations."""

    def __init__(self):
        nodes = [("first", AnyActivationRule()), ("second", AnyActivationRule())]
        self._pattern = SubgraphMatchPattern(nodes, connect_nodes_sequentially(nodes, mark_in_out=True))

    @property
    def pattern(self):
        return self._pattern

    def _create_replacement_module(self, root_module, pattern_mapping):
        return nn.Sequential(*(graph_node_module(root_module, pattern_mapping[label]) for label in ("first", "second")))


def test_overlapping_matches_are_claimed_in_graph_order():
    model = nn.Sequential(nn.ReLU(), nn.Tanh(), nn.Sigmoid(), nn.Hardswish())
    result = wrentham(model, (_ActPair(),))
    fused = [[type(module).__name__ for module in pair] for pair in result.transformed_modules.children()]
    assert fused == [["ReLU", "Tanh"], ["Sigmoid", "Hardswish"]]
