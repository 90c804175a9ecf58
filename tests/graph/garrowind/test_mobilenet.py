import pytest
import torch
import torch.nn as nn
from torchvision.models.mobilenetv2 import InvertedResidual

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.garrowind.mobilenet import MobileNetBlockSCTransformPattern, MobileNetBlockTransformPattern
from nuvra.graph.quollixane import TransformationParameters
from nuvra.graph.rindleford import MobileNetBlockMatchPattern, MobileNetBlockSCMatchPattern
from nuvra.models.operations import SkipConnection
from tests.graph.garrowind.toys import dropped_channels, randomise_batch_norms, silence


def _patterns(*widths):
    descriptors = tuple(TransformationParameters(width_mult=w) for w in widths)
    return (
        MobileNetBlockSCTransformPattern(search_variant_descriptors=descriptors),
        MobileNetBlockTransformPattern(search_variant_descriptors=descriptors),
    )


def test_each_class_shares_one_match_pattern():
    first, second = _patterns(1.0)
    assert first.pattern is MobileNetBlockSCTransformPattern(None).pattern
    assert isinstance(first.pattern, MobileNetBlockSCMatchPattern) and isinstance(second.pattern, MobileNetBlockMatchPattern)


@pytest.mark.parametrize("width", [0.5, 1.5], ids=["narrower", "wider"])
def test_variant_is_exact_when_the_dropped_hidden_channels_carry_nothing(width):
    torch.manual_seed(0)
    model = nn.Sequential(InvertedResidual(8, 8, stride=1, expand_ratio=6), InvertedResidual(8, 16, stride=2, expand_ratio=6))
    randomise_batch_norms(model)
    for block in model:
        expansion_bn, depthwise_bn = block.conv[0][1], block.conv[1][1]
        dropped = dropped_channels(depthwise_bn, width)
        silence(expansion_bn, dropped)
        silence(depthwise_bn, dropped)
    model.eval()
    result = wrentham(model, _patterns(width))
    with_skip, plain = result.transformed_modules.children()
    assert isinstance(with_skip, SkipConnection) and isinstance(plain, nn.Sequential) and len(plain) == 8
    hidden = round(48 * width)
    assert plain[0].out_channels == plain[3].groups == plain[6].in_channels == hidden
    x = torch.randn(2, 8, 9, 9)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)


class _MultiplierBottleneck(nn.Module):
    """An inverted bottleneck 8 -> 16 -> 8 whose depthwise convolution gives
    two outputs per group (16 groups, 32 outputs)."""

    def __init__(self, residual):
        super().__init__()
        self.expand, self.expand_bn = nn.Conv2d(8, 16, 1, bias=False), nn.BatchNorm2d(16)
        self.dw, self.dw_bn = nn.Conv2d(16, 32, 3, padding=1, groups=16, bias=False), nn.BatchNorm2d(32)
        self.project, self.project_bn = nn.Conv2d(32, 8, 1, bias=False), nn.BatchNorm2d(8)
        self.residual = residual

    def forward(self, x):
        y = self.project_bn(self.project(torch.relu(self.dw_bn(self.dw(torch.relu(self.expand_bn(self.expand(x))))))))
        return x + y if self.residual else y


@pytest.mark.parametrize("residual", [True, False], ids=["with-skip", "plain"])
@pytest.mark.parametrize("width", [0.5, 1.5], ids=["narrower", "wider"])
def test_a_depthwise_channel_multiplier_is_kept_for_every_kept_group(width, residual):
    torch.manual_seed(0)
    block = _MultiplierBottleneck(residual)
    randomise_batch_norms(block)
    # The odd groups carry nothing and have the smallest variances, so a
    # narrower variant drops them, each with both of its outputs.
    dropped = list(range(1, 16, 2))
    dropped_outputs = [2 * group + k for group in dropped for k in range(2)]
    with torch.no_grad():
        block.dw_bn.running_var[dropped_outputs] = 0.01
    silence(block.expand_bn, dropped)
    silence(block.dw_bn, dropped_outputs)
    block.eval()
    result = wrentham(block, _patterns(width))
    (variant,) = result.transformed_modules.children()
    branch = variant.operation if residual else variant
    groups = round(16 * width)
    assert branch[0].out_channels == branch[3].in_channels == branch[3].groups == groups
    assert branch[3].out_channels == branch[4].num_features == branch[6].in_channels == 2 * groups
    x = torch.randn(2, 8, 5, 5)
    with torch.no_grad():
        torch.testing.assert_close(result(x), block(x), rtol=1e-5, atol=1e-5)
