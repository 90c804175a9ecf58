import copy

import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from nuvra.graph import thimbrook as rules
from nuvra.graph.garrowind.functional.ostrevel import BatchNormNd
from nuvra.models.yolo.blocks import Bottleneck, BottleNecksSequence, ConvBNActivation


def _cba(c_in, c_out):
    return ConvBNActivation(nn.Conv2d(c_in, c_out, 1, bias=False), nn.BatchNorm2d(c_out), nn.SiLU())


class _MixedNet(nn.Module):
    """Depthwise conv - BN - ReLU6 - pool in module and functional forms."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 8, 1)
        self.dw = nn.Conv2d(8, 8, 3, padding=1, groups=8)
        self.bn = nn.BatchNorm2d(8)
        self.act = nn.ReLU6()
        self.k31 = nn.Conv2d(8, 8, (3, 1), padding=(1, 0))
        self.grouped = nn.Conv2d(8, 8, 3, padding=1, groups=2)
        self.bottle = BottleNecksSequence([Bottleneck(_cba(8, 4), _cba(4, 8), True)])
        self.plain = nn.Sequential(Bottleneck(_cba(8, 4), _cba(4, 8), True))
        self.w = nn.Parameter(torch.randn(8, 8, 1, 1))
        self.b = nn.Parameter(torch.randn(8))
        self.register_buffer("rm", torch.zeros(8))
        self.register_buffer("rv", torch.ones(8))
        self.scale = 2.0
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.fc = nn.Linear(8, 2)
        self.bn1d = nn.BatchNorm1d(2)

    def forward(self, x):
        x = self.act(self.bn(self.dw(self.stem(x))))
        x = self.grouped(self.k31(x))
        x = self.plain(self.bottle(x))
        x = F.conv2d(x, self.w, self.b)
        x = F.batch_norm(x, self.rm, self.rv, training=False)
        x = F.relu6(x)
        x = F.leaky_relu(x) * self.scale
        x = self.pool(x) + F.adaptive_avg_pool2d(x, 1) + x.mean((2, 3), keepdim=True)
        x = torch.flatten(x, 1)
        return self.bn1d(self.fc(x)).sigmoid()


def _trace(model, leaf=lambda module, name: False):
    class Tracer(torch.fx.Tracer):
        def is_leaf_module(self, module, name):
            return leaf(module, name) or super().is_leaf_module(module, name)

    tracer = Tracer()
    graph = tracer.trace(model)
    return torch.fx.GraphModule(tracer.root, graph)


@pytest.fixture(scope="module")
def traced():
    # The bottleneck chains stay whole, as the YOLO patterns trace them.
    return _trace(_MixedNet().eval(), lambda module, name: name in ("bottle", "plain"))


def _accepted(rule, traced):
    return {node.name for node in traced.graph.nodes if rule(traced, node)}


_ALL_CONVS = {"stem", "dw", "k31", "grouped"}


@pytest.mark.parametrize(
    "rule, expected",
    [
        (rules.AnyRule(), "all"),
        (rules.NotRule(rules.AnyRule()), set()),
        (rules.Conv2dModuleRule(), _ALL_CONVS),
        (rules.DwsModuleRule(), {"dw"}),
        (rules.Conv2dGroups1ModuleRule(), {"stem", "k31"}),
        (rules.Conv2dKernelGroups1ModuleRule(1), {"stem"}),
        (rules.Conv2dKernelGroups1ModuleRule((3, 1)), {"k31"}),
        (rules.Conv2dKernelGroups1ModuleRule([1, 3]), set()),
        (rules.Conv2dKernelGroups1ModuleRule(3), set()),
        (rules.BatchNormNdModuleRule(), {"bn", "bn1d"}),
        (rules.LinearModuleRule(), {"fc"}),
        (rules.YOLOBottleneckModuleRule(), {"bottle"}),
        (rules.ModuleSubclassRule(nn.Conv2d), _ALL_CONVS),
        (rules.ModuleSubclassRule((nn.Conv2d,)), _ALL_CONVS),
        (rules.ModuleSubclassRule((nn.ReLU6, nn.Linear), strict=True), {"act", "fc"}),
        (rules.ModuleSubclassRule(nn.Sequential, strict=True), {"plain"}),
        (rules.ModuleSubclassRule(nn.Module), _ALL_CONVS | {"bn", "act", "bottle", "plain", "pool", "fc", "bn1d"}),
        (rules.ModuleSubclassRule(()), set()),
        (rules.TensorRule(), {"w", "b", "rm", "rv"}),
        (rules.TensorRule(1), {"b", "rm", "rv"}),
        (rules.TensorRule(0), set()),
        (rules.TensorRule(num_dims=4), {"w"}),
        (rules.TargetOpNameRule("relu6"), {"act", "relu6"}),
        (rules.TargetOpNameRule(("relu",)), set()),
        (rules.FunctionTargetOpNameRule("relu6"), {"relu6"}),
        (rules.FunctionTargetOpNameRule("flatten"), {"flatten"}),
        (rules.ReluRelu6ActivationRule(), {"act", "relu6"}),
        (rules.AnyActivationRule(), {"act", "relu6", "leaky_relu", "sigmoid"}),
        (rules.ConvertibleFunctionRule(), {"conv2d", "batch_norm", "adaptive_avg_pool2d", "flatten", "sigmoid"}),
        (rules.MeanRule(), {"pool", "adaptive_avg_pool2d", "mean"}),
    ],
    ids=lambda value: type(value).__name__ if isinstance(value, rules.Rule) else None,
)
def test_rule_by_node(traced, rule, expected):
    names = {node.name for node in traced.graph.nodes}
    assert {"stem", "w", "conv2d", "sigmoid", "x", "output", "mul", "add"} <= names
    if expected == "all":
        expected = names
    assert _accepted(rule, traced) == expected


def test_rules_judge_the_model_as_it_stands(traced):
    model = copy.deepcopy(traced)
    rule = rules.DwsModuleRule()
    assert _accepted(rule, model) == {"dw"}
    model.dw = nn.Conv2d(8, 8, 3, padding=1, groups=4)
    assert _accepted(rule, model) == set()


def test_batch_norm_rule_takes_the_any_rank_batch_norm_but_not_the_common_base():
    class OnlyBase(torch.nn.modules.batchnorm._BatchNorm):
        pass

    class Holder(nn.Module):
        def __init__(self, norm):
            super().__init__()
            self.norm = norm

        def forward(self, x):
            return self.norm(x)

    rule = rules.BatchNormNdModuleRule()
    for norm, accepted in [(BatchNormNd(4), True), (nn.BatchNorm3d(4), True), (OnlyBase(4), False)]:
        traced = _trace(Holder(norm), lambda module, name: name == "norm")
        assert _accepted(rule, traced) == ({"norm"} if accepted else set())


def test_mean_rule_takes_onnx_global_pooling_and_refuses_other_pools():
    class OnnxGlobalAveragePoolWithKnownInputShape(nn.Module):
        def forward(self, x):
            return x.mean((2, 3), keepdim=True)

    class Net(nn.Module):
        def __init__(self):
            super().__init__()
            self.onnx = OnnxGlobalAveragePoolWithKnownInputShape()
            self.avg = nn.AvgPool2d(2)

        def forward(self, x):
            return torch.mean(self.avg(self.onnx(x))) + x.adaptive_avg_pool2d(1)

    traced = _trace(Net(), lambda module, name: name == "onnx")
    assert _accepted(rules.MeanRule(), traced) == {"onnx"}


_FLAGS = ("ignore_pred", "ignore_succ", "is_anchor")


@pytest.mark.parametrize(
    "helper, start, expected",
    [
        (rules.as_input_node_rule, (0, 0, 0), (True, 0, 0)),
        (rules.as_output_node_rule, (0, 0, 0), (0, True, 0)),
        (rules.as_input_output_node_rule, (0, 0, 1), (True, True, 1)),
        (rules.as_anchor_node_rule, (1, 0, 0), (1, 0, True)),
        (rules.as_regular_node_rule, (1, "yes", True), (False, False, False)),
    ],
    ids=lambda value: getattr(value, "__name__", None),
)
@pytest.mark.parametrize("inplace", [True, False, 0, ()], ids=["inplace", "copy", "zero", "empty"])
def test_flag_helpers(helper, start, expected, inplace):
    rule = rules.NotRule(rules.Conv2dKernelGroups1ModuleRule(3))
    for flag, value in zip(_FLAGS, start):
        setattr(rule, flag, value)
    result = helper(rule, inplace=inplace)
    assert tuple(getattr(result, flag) for flag in _FLAGS) == expected
    if inplace:
        assert result is rule
    else:
        assert result is not rule and type(result) is rules.NotRule
        assert tuple(getattr(rule, flag) for flag in _FLAGS) == start
        assert result._base_rule is not rule._base_rule
        assert result._base_rule._kernel_size == (3, 3)


def test_fresh_rules_are_unflagged_and_chained_helpers_share_the_rule():
    rule = rules.MeanRule()
    assert not rules.is_input_node_rule(rule) and not rules.is_output_node_rule(rule) and not rule.is_anchor
    same = rules.as_anchor_node_rule(rules.as_input_node_rule(rule))
    assert same is rule and (rule.ignore_pred, rule.ignore_succ, rule.is_anchor) == (True, False, True)
    rule.ignore_succ = 1
    assert rules.is_output_node_rule(rule) == 1
    assert rules.MeanRule(ignore_succ=True).ignore_succ is True


def test_not_rule_starts_unflagged_and_returns_bools(traced):
    base = rules.as_anchor_node_rule(rules.as_input_output_node_rule(rules.TensorRule()))
    negated = rules.NotRule(base)
    assert (negated.ignore_pred, negated.ignore_succ, negated.is_anchor) == (False, False, False)
    twice = rules.NotRule(negated)
    results = [twice(traced, node) for node in traced.graph.nodes]
    assert all(type(result) is bool for result in results)
    assert {node.name for node, hit in zip(traced.graph.nodes, results) if hit} == {"w", "b", "rm", "rv"}


def test_abstract_rules_cannot_be_made():
    with pytest.raises(TypeError):
        rules.Rule()
    with pytest.raises(TypeError):
        rules.ModuleRule()


@pytest.mark.parametrize(
    "kernel_size, message",
    [
        ((3, 3, 3), "Got 3 elements in kernel_size, but should be only 2 elements."),
        ((), "Got 0 elements in kernel_size, but should be only 2 elements."),
        (3.0, "Got unexpected kernel_size type <class 'float'>, \n" + " " * 16 + "but should be one of int or tuple of two ints."),
        ("3", "Got unexpected kernel_size type <class 'str'>, \n" + " " * 16 + "but should be one of int or tuple of two ints."),
    ],
    ids=["three", "empty", "float", "str"],
)
def test_kernel_size_errors(kernel_size, message):
    with pytest.raises(RuntimeError) as info:
        rules.Conv2dKernelGroups1ModuleRule(kernel_size)
    assert str(info.value) == message
