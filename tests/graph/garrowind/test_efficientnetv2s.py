import pytest
import torch
import torch.nn as nn
import torch.nn.functional as F

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.garrowind import efficientnetv2s
from nuvra.graph.garrowind.efficientnetv2s import (
    SE,
    EfficientNetV2SInvertedResidualSCTransformPattern,
    EfficientNetV2SInvertedResidualTransformPattern,
)
from nuvra.graph.quollixane import TransformationParameters
from nuvra.models.operations import SkipConnection
from tests.graph.garrowind.toys import dropped_channels, randomise_batch_norms, silence


class SEBlock(nn.Module):
    """An inverted-residual block with squeeze-and-excitation whose depthwise
    activation, SE activation and gate are function calls.

    Args:
        channels: Input and output channels.
        hidden: Expanded width.
        rd: SE width.
        residual: Add the input to the output.
        mean: How the SE branch squeezes: "pool", "method" or "function".
        extra_user: "dws" gives the depthwise activation a third user, "out"
            gives the block output a second one.
        multiplier: Outputs per group of the depthwise convolution.
    """

    def __init__(self, channels=8, hidden=16, rd=4, residual=True, mean="method", extra_user=None, multiplier=1):
        super().__init__()
        outputs = hidden * multiplier
        self.expand = nn.Conv2d(channels, hidden, 1, bias=False)
        self.expand_bn = nn.BatchNorm2d(hidden)
        self.act = nn.SiLU()
        self.dw = nn.Conv2d(hidden, outputs, 3, padding=1, groups=hidden, bias=False)
        self.dw_bn = nn.BatchNorm2d(outputs)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.reduce = nn.Conv2d(outputs, rd, 1)
        self.restore = nn.Conv2d(rd, outputs, 1)
        self.project = nn.Conv2d(outputs, channels, 1, bias=False)
        self.project_bn = nn.BatchNorm2d(channels)
        self.residual, self.mean, self.extra_user = residual, mean, extra_user

    def forward(self, x):
        y = F.silu(self.dw_bn(self.dw(self.act(self.expand_bn(self.expand(x))))))
        if self.mean == "pool":
            s = self.pool(y)
        elif self.mean == "function":
            s = F.adaptive_avg_pool2d(y, 1)
        else:
            s = y.mean((2, 3), keepdim=True)
        s = F.hardsigmoid(self.restore(F.silu(self.reduce(s))))
        projected = self.project_bn(self.project(y * s))
        out = x + projected if self.residual else projected
        if self.extra_user == "dws":
            out = out + y.sum()
        elif self.extra_user == "out":
            out = out * projected.sigmoid()
        return out


def _patterns(*widths):
    descriptors = tuple(TransformationParameters(width_mult=w) for w in widths)
    return (
        EfficientNetV2SInvertedResidualSCTransformPattern(search_variant_descriptors=descriptors),
        EfficientNetV2SInvertedResidualTransformPattern(search_variant_descriptors=descriptors),
    )


def _model(*blocks):
    model = nn.Sequential(*blocks)
    randomise_batch_norms(model)
    return model.eval()


@pytest.mark.parametrize(
    "in_channels, ratio, expected",
    [(72, 4 / 96, 3), (60, 4 / 96, 2), (48, 4 / 96, 2), (10, 0.25, 2), (14, 0.25, 4), (6, 0.25, 2), (2, 0.25, 1)],
    ids=["72", "60-tie-to-even", "48", "10", "14", "6", "at-least-one"],
)
def test_se_width(in_channels, ratio, expected):
    reduce = nn.Conv2d(96 if ratio < 0.25 else 16, 4, 1)
    assert efficientnetv2s._se_width(reduce, in_channels) == expected


def test_full_width_variants_equal_the_blocks_and_keep_functional_activations():
    torch.manual_seed(0)
    model = _model(SEBlock(residual=True), SEBlock(residual=False))
    result = wrentham(model, _patterns(1.0, 0.5, 0.125))
    with_skip, plain = result.transformed_modules.children()
    assert isinstance(with_skip.search_variants[0], SkipConnection)
    x = torch.randn(2, 8, 5, 7)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)
    ses = [variant[6] for variant in plain.search_variants[:3]]
    assert all(isinstance(se, SE) for se in ses)
    assert [se._conv_reduce.out_channels for se in ses] == [4, 2, 1]
    assert all(isinstance(se._gate, nn.Hardsigmoid) and isinstance(se._a, nn.SiLU) for se in ses)
    full = ses[0]
    source = model[1]
    assert torch.equal(full._conv_reduce.weight, source.reduce.weight) and torch.equal(full._conv_expand.bias, source.restore.bias)


def test_narrow_variant_is_exact_when_the_dropped_channels_carry_nothing():
    torch.manual_seed(0)
    model = _model(SEBlock(residual=True))
    block = model[0]
    dropped = dropped_channels(block.dw_bn, 0.5)
    silence(block.expand_bn, dropped)
    silence(block.dw_bn, dropped)
    with torch.no_grad():
        block.restore.weight[:, [0, 3]] = 0
    result = wrentham(model, _patterns(0.5))
    (variant,) = result.transformed_modules.children()
    assert variant.operation[6]._conv_reduce.out_channels == 2
    x = torch.randn(2, 8, 5, 7)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)


def test_the_se_branch_reads_the_depthwise_outputs_a_channel_multiplier_keeps():
    torch.manual_seed(0)
    model = _model(SEBlock(multiplier=2))
    source = model[0]
    result = wrentham(model, _patterns(1.0, 0.5))
    (container,) = result.transformed_modules.children()
    half = container.search_variants[1].operation
    assert half[3].groups == 8 and half[3].out_channels == half[6]._conv_expand.out_channels == 16
    # Each kept depthwise output, found by its statistics, meets its own SE weights.
    kept = [int((source.dw_bn.running_mean == mean).nonzero()) for mean in half[4].running_mean]
    groups = [output // 2 for output in kept[::2]]
    assert kept == [2 * group + k for group in groups for k in range(2)]
    assert torch.equal(half[6]._conv_expand.bias, source.restore.bias[kept])
    x = torch.randn(2, 8, 5, 7)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize(
    "block, transformed",
    [
        (SEBlock(mean="pool"), ["SkipConnection"]),
        (SEBlock(mean="function", residual=False), ["Sequential"]),
        (SEBlock(extra_user="dws"), []),
        (SEBlock(extra_user="out"), ["Sequential"]),
    ],
    ids=["pooling-module", "pooling-function", "depthwise-output-used-elsewhere", "block-output-used-elsewhere"],
)
def test_which_blocks_match(block, transformed):
    result = wrentham(_model(block), _patterns(1.0), error_if_patterns_not_found=False)
    modules = result.transformed_modules.children() if hasattr(result, "transformed_modules") else ()
    assert [type(module).__name__ for module in modules] == transformed
