import pytest
import torch
import torch.nn as nn

from nuvra.graph.garrowind.functional.ostrevel import BatchNormNd
from nuvra.graph.quarvelle import ModelIntermediateRepresentation, find_pattern
from nuvra.graph.thimbrook import AnyRule, ReluRelu6ActivationRule
from nuvra.quantization.graph.rindleford import (
    AdaptiveAvgPool2dMatchPattern,
    Conv2dNormSiLUMatchPattern,
    Conv2dSiLUMatchPattern,
    ConvNdBatchNormNdActivationMatchPattern,
    FlattenMatchPattern,
    LinearActivationMatchPattern,
    QuantizableAddMatchPattern,
    QuantizableMatmulMatchPattern,
)
from nuvra.quantization.qnn.conv import QuantizedConvNd
from nuvra.quantization.utils.common import QuantizationType


def _matches(model, pattern):
    """Each match as label -> module path (module calls) or node name, in a
    fixed order; the test's own module subclasses stay whole."""
    representation = ModelIntermediateRepresentation(model, leaf_modules=[_Conv2d, _Flatten, BatchNormNd])
    matches = [
        {label: node.target if node.op == "call_module" else node.name for label, node in mapping.items()}
        for mapping in find_pattern(representation, pattern)
    ]
    return sorted(matches, key=lambda match: sorted(match.items()))


def _conv(regular=True, dimension=2, bn=False, activation_rule=None):
    return ConvNdBatchNormNdActivationMatchPattern(
        regular=regular, dimension=dimension, bn=bn, activation_rule=activation_rule
    )


class _Conv2d(nn.Conv2d):
    pass


class _Flatten(nn.Flatten):
    pass


class _FalsyRule(AnyRule):
    def __bool__(self):
        return False


class _Branching(nn.Module):
    """A convolution whose output also feeds a second operation."""

    def __init__(self):
        super().__init__()
        self.conv, self.bn, self.relu = nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU()

    def forward(self, x):
        y = self.conv(x)
        return self.relu(self.bn(y)) + y


_RELU = ReluRelu6ActivationRule()


@pytest.mark.parametrize(
    "model, pattern, expected",
    [
        (
            nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU()),
            _conv(bn=True, activation_rule=_RELU),
            [{"conv": "0", "bn": "1", "activation": "2"}],
        ),
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU()), _conv(bn=True), [{"conv": "0", "bn": "1"}]),
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU6()), _conv(activation_rule=_RELU), [{"conv": "0", "activation": "1"}]),
        (_Branching(), _conv(bn=True, activation_rule=_RELU), []),
        (_Branching(), _conv(), [{"conv": "conv"}]),
        (nn.Sequential(nn.ConvTranspose2d(3, 4, 3), _Conv2d(4, 4, 1)), _conv(regular=False), [{"conv": "0"}]),
        (nn.Sequential(nn.ConvTranspose2d(3, 4, 3), _Conv2d(4, 4, 1)), _conv(), [{"conv": "1"}]),
        (nn.Sequential(nn.Conv3d(3, 4, 3), nn.BatchNorm3d(4)), _conv(dimension=3, bn=True), [{"conv": "0", "bn": "1"}]),
        (nn.Sequential(nn.Conv3d(3, 4, 3), nn.BatchNorm2d(4)), _conv(dimension=3, bn=True), []),
        (nn.Sequential(nn.Conv3d(3, 4, 3), BatchNormNd(4)), _conv(dimension=3, bn=True), []),
        (nn.Sequential(nn.Conv1d(3, 4, 3), nn.BatchNorm1d(4)), _conv(dimension=1, bn=True), [{"conv": "0", "bn": "1"}]),
        (
            nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4, track_running_stats=False), nn.ReLU()),
            _conv(bn=True, activation_rule=_RELU),
            [],
        ),
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.Identity(), nn.Sigmoid()), _conv(activation_rule=_FalsyRule()), [{"conv": "0", "activation": "2"}]),
        (
            nn.Sequential(nn.Linear(3, 4), nn.BatchNorm1d(4), nn.ReLU()),
            LinearActivationMatchPattern(bn=True, activation_rule=_RELU),
            [{"linear": "0", "bn": "1", "activation": "2"}],
        ),
        (nn.Sequential(nn.Linear(3, 4), nn.BatchNorm2d(4)), LinearActivationMatchPattern(bn=True, activation_rule=None), []),
        (nn.Sequential(nn.Linear(3, 4), nn.ReLU()), LinearActivationMatchPattern(bn=False, activation_rule=None), [{"linear": "0"}]),
        (
            nn.Sequential(nn.Conv2d(3, 4, 3), BatchNormNd(4), nn.SiLU()),
            Conv2dNormSiLUMatchPattern(),
            [{"conv": "0", "bn": "1", "silu": "2"}],
        ),
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.SiLU()), Conv2dSiLUMatchPattern(), []),
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.SiLU()), Conv2dSiLUMatchPattern(), [{"conv": "0", "silu": "1"}]),
        (nn.Sequential(nn.Conv2d(3, 4, 3), nn.Sigmoid()), Conv2dSiLUMatchPattern(), []),
    ],
    ids=[
        "conv-bn-act",
        "conv-bn-then-act-outside",
        "conv-act",
        "conv-output-used-twice",
        "single-conv-whatever-neighbours",
        "transposed-only",
        "regular-takes-subclass-not-transposed",
        "bn3d",
        "bn2d-after-conv3d",
        "generic-batch-norm-after-conv3d",
        "conv1d-bn1d",
        "bn-without-running-statistics",
        "falsy-activation-rule",
        "linear-bn-act",
        "linear-bn2d",
        "linear-alone",
        "conv-norm-silu-any-batch-norm",
        "conv-silu-not-over-bn",
        "conv-silu",
        "conv-silu-not-sigmoid",
    ],
)
def test_chain_patterns(model, pattern, expected):
    assert _matches(model, pattern) == expected


def test_chain_pattern_arguments():
    with pytest.raises(TypeError, match=r"^Argument 'dimension' has incorrect type \(expected int, got bool\)$"):
        _conv(dimension=True)
    with pytest.raises(KeyError) as info:
        _conv(dimension=4, bn=True)
    assert info.value.args == (4,)
    pattern = ConvNdBatchNormNdActivationMatchPattern(True, 2, False, None)
    assert [label for label, _ in pattern.nodes] == ["conv"] and pattern.edges == []


class _Heads(nn.Module):
    """Flatten (two users, and a subclass) and several poolings."""

    def __init__(self):
        super().__init__()
        self.flatten, self.sub_flatten = nn.Flatten(), _Flatten()
        self.pool, self.pool1d, self.pool3d, self.avg = (
            nn.AdaptiveAvgPool2d(1),
            nn.AdaptiveAvgPool1d(1),
            nn.AdaptiveAvgPool3d(1),
            nn.AvgPool2d(2),
        )

    def forward(self, x, y, z):
        flat = self.flatten(self.pool(x))
        return flat + flat.sum(), self.sub_flatten(self.avg(x)), self.pool1d(y), self.pool3d(z)


@pytest.mark.parametrize(
    "pattern, expected",
    [
        (FlattenMatchPattern(), [{"flatten": "flatten"}, {"flatten": "sub_flatten"}]),
        (AdaptiveAvgPool2dMatchPattern(), [{"pool": "pool"}]),
    ],
    ids=["flatten", "pool"],
)
def test_single_node_patterns(pattern, expected):
    assert _matches(_Heads(), pattern) == expected


def _quantized_conv():
    return QuantizedConvNd.from_float(
        float_conv=nn.Conv2d(4, 4, 1), float_batch_norm=None, float_activation=None, quantization_type=QuantizationType()
    )


class _Adds(nn.Module):
    def __init__(self):
        super().__init__()
        self.q1, self.q2, self.plain1, self.plain2 = _quantized_conv(), _quantized_conv(), nn.Conv2d(4, 4, 1), nn.Conv2d(4, 4, 1)

    def forward(self, x):
        a, b = self.q1(x), self.q2(x)
        one_quantized = a + x
        both_quantized = torch.add(a, b)
        plain = self.plain1(x) + self.plain2(x)
        through_reshape = b.reshape(b.shape) + x
        return one_quantized, both_quantized, plain, through_reshape


def test_add_pattern_needs_a_quantized_operand_directly():
    assert _matches(_Adds(), QuantizableAddMatchPattern()) == [{"add": "add"}, {"add": "add_1"}, {"add": "add_1"}]


class _Matmuls(nn.Module):
    def __init__(self):
        super().__init__()
        self.weight = nn.Parameter(torch.ones(4, 4))

    def forward(self, x, y):
        a, b = x.relu(), y.sigmoid()
        return (
            torch.matmul(a, b),
            x @ y,
            torch.matmul(a, self.weight),
            torch.matmul(b, b),
            a.matmul(b),
            torch.matmul(a, a.transpose(-1, -2)),
        )


def test_matmul_pattern_needs_two_distinct_computed_operands():
    assert _matches(_Matmuls(), QuantizableMatmulMatchPattern()) == [{"matmul": "matmul"}] * 2 + [{"matmul": "matmul_1"}] * 2
    first, second = QuantizableMatmulMatchPattern(), QuantizableMatmulMatchPattern()
    rule = first.graph.nodes["input_0"]["rule"]
    assert rule is first.graph.nodes["input_1"]["rule"] and rule is not second.graph.nodes["input_0"]["rule"]
