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
