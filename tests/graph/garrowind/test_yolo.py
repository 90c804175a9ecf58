import pytest
import torch

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.garrowind.yolo import YoloBottleNeckBlockFusePattern, YoloC3BlockTransformPattern
from nuvra.graph.quollixane import TransformationParameters
from nuvra.models.yolo.blocks import BottleNecksSequence
from tests.graph.garrowind.toys import dropped_channels, silence, yolo_v5_toy


def _fuse(model):
    patterns = tuple(YoloBottleNeckBlockFusePattern(match_sc=sc, num_bottlenecks=n) for n in (2, 1) for sc in (True, False))
    fused = wrentham(model, patterns)
    return fused, list(fused.transformed_modules.children())


def test_fusion_keeps_the_bottleneck_modules():
    model = yolo_v5_toy()
    fused, leaves = _fuse(model)
    assert [type(leaf).__name__ for leaf in leaves] == ["BottleNecksSequence"] * 2
    assert sorted(leaf.bottlenecks_count for leaf in leaves) == [1, 2]
    assert any(leaf.body[0].cv1.conv is model[1].bottle[0].cv1.conv for leaf in leaves)
    x = torch.randn(1, 3, 16, 16)
    torch.testing.assert_close(fused(x), model(x))


@pytest.mark.parametrize("width", [0.5, 1.0])
def test_c3_variants_are_exact_when_the_dropped_channels_carry_nothing(width):
    torch.manual_seed(0)
    model = yolo_v5_toy()
    stem, with_skip, without_skip = model
    silence(stem.bn, dropped_channels(stem.bn, width))
    for block in (with_skip, without_skip):
        stream = dropped_channels(block.cv1.bn, width)
        silence(block.cv1.bn, stream)
        silence(block.cv2.bn, dropped_channels(block.cv2.bn, width))
        for bottleneck in block.bottle:
            silence(bottleneck.cv1.bn, dropped_channels(bottleneck.cv1.bn, width))
            silence(bottleneck.cv2.bn, stream if bottleneck.add else dropped_channels(bottleneck.cv2.bn, width))
    fused, leaves = _fuse(model)
    descriptors = (TransformationParameters(width_mult=width),)
    patterns = tuple(YoloC3BlockTransformPattern(match_zero_conv=z, search_variant_descriptors=descriptors) for z in (True, False))
    result = wrentham(fused, patterns, leaf_modules=leaves)
    variants = [module for module in result.transformed_modules.children() if not isinstance(module, BottleNecksSequence)]
    assert sorted(type(v).__name__ for v in variants) == ["C3", "Sequential"]
    x = torch.randn(2, 3, 16, 16)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)
