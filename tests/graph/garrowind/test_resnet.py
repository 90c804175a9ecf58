import torch
import torch.nn as nn
from torchvision.models.resnet import BasicBlock, Bottleneck

from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.garrowind import resnet
from nuvra.graph.quollixane import TransformationParameters
from nuvra.models.operations import SkipConnection
from tests.graph.garrowind.toys import dropped_channels, randomise_batch_norms, silence

_PATTERN_CLASSES = (
    resnet.ResNetBottleneckDownsampleSCTransformPattern,
    resnet.ResNetBottleneckSCTransformPattern,
    resnet.ResNetBottleneckTransformPattern,
    resnet.ResNetBlockDownsampleSCTransformPattern,
    resnet.ResNetBlockSCTransformPattern,
    resnet.ResNetBlockTransformPattern,
)


def _patterns(*widths):
    descriptors = tuple(TransformationParameters(width_mult=w) for w in widths)
    return tuple(pattern_class(search_variant_descriptors=descriptors) for pattern_class in _PATTERN_CLASSES)


def _model():
    downsample = nn.Sequential(nn.Conv2d(16, 32, 1, stride=2, bias=False), nn.BatchNorm2d(32))
    model = nn.Sequential(
        Bottleneck(16, 4),
        Bottleneck(16, 8, stride=2, downsample=downsample),
        BasicBlock(32, 32),
        nn.Sequential(nn.Conv2d(32, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(), nn.Conv2d(32, 8, 3), nn.BatchNorm2d(8)),
    )
    randomise_batch_norms(model)
    return model.eval()


def _in_graph_order(result):
    targets = [node.target for node in result.graph.nodes if node.op == "call_module"]
    return [result.get_submodule(target) for target in targets if target.startswith("transformed_modules.")]


def test_variants_skips_and_full_width():
    torch.manual_seed(0)
    model = _model()
    result = wrentham(model, _patterns(1.0, 0.5, 0.0))
    containers = _in_graph_order(result)
    assert [type(c.search_variants[1]).__name__ for c in containers] == ["SkipConnection"] * 3 + ["Sequential"]
    x = torch.randn(2, 16, 8, 8)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)
        skips = [c.search_variants[2] for c in containers]
        assert isinstance(skips[0], nn.Identity) and isinstance(skips[2], nn.Identity)
        torch.testing.assert_close(skips[1](model[0](x)), model[1].downsample(model[0](x)))
        assert skips[3](torch.randn(1, 32, 6, 6)).shape == (1, 8, 6, 6)
    assert containers[1].search_variants[1].shortcut is not None


def test_narrow_variants_are_exact_when_the_dropped_channels_carry_nothing():
    torch.manual_seed(0)
    model = _model()
    hidden = [model[0].bn1, model[0].bn2, model[1].bn1, model[1].bn2, model[2].bn1, model[3][1]]
    for bn in hidden:
        silence(bn, dropped_channels(bn, 0.5))
    result = wrentham(model, _patterns(0.5))
    variants = _in_graph_order(result)
    assert all(isinstance(v, SkipConnection) for v in variants[:3]) and variants[0].operation[0].out_channels == 2
    x = torch.randn(2, 16, 8, 8)
    with torch.no_grad():
        torch.testing.assert_close(result(x), model(x), rtol=1e-5, atol=1e-5)
