import pytest
import torch

from nuvra.models.mobilenet import stems
from nuvra.models.mobilenet.stems import MobileNetBaseStem, MobileNetCifarStem
from nuvra.models.operations import ConvBN, SearchableMobileInvertedBottleneck


def test_default_stem():
    stem = MobileNetBaseStem()
    assert (stem.conv_stride, stem.mib_stride, stem.conv_kernel_size, stem.mib_kernel_size) == (2, 1, 3, 3)
    conv, bottleneck = stem.stem
    assert isinstance(conv, ConvBN) and isinstance(bottleneck, SearchableMobileInvertedBottleneck)
    assert (conv.conv.in_channels, conv.conv.out_channels, conv.conv.stride) == (3, 32, (2, 2))
    assert bottleneck.layers.project.conv.out_channels == 16 and "expand" not in bottleneck.layers._modules
    assert type(conv.act).__name__ == "ReLU6"
    assert stem(torch.randn(1, 3, 32, 32)).shape == (1, 16, 16, 16)
    assert stems.__all__ == ["MobileNetBaseStem", "MobileNetCifarStem"]


@pytest.mark.parametrize(
    "kwargs, outputs",
    [
        ({"width_multiplier": 0.5}, (16, 8)),
        ({"width_multiplier": 0.35}, (16, 8)),
        ({"width_multiplier": 2}, (64, 32)),
        ({"min_channels": 16}, (32, 16)),
        ({"output_channels": (24, 20), "min_channels": 16}, (32, 32)),
    ],
)
def test_channel_rounding(kwargs, outputs):
    stem = MobileNetBaseStem(**kwargs)
    assert (stem.conv_output, stem.mib_output) == outputs and type(stem.width_multiplier) is float


def test_cifar_stem_keeps_the_resolution():
    stem = MobileNetCifarStem(activation=None)
    assert type(stem) is MobileNetBaseStem and (stem.conv_stride, stem.mib_stride) == (1, 1)
    assert not hasattr(stem.stem[0], "act")
    assert stem(torch.randn(1, 3, 32, 32)).shape == (1, 16, 32, 32)
    assert MobileNetCifarStem(strides=(2, 2)).conv_stride == 2


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"strides": [2, 1]}, TypeError, "^Argument 'strides' has incorrect type \\(expected tuple, got list\\)$"),
        ({"in_channels": True}, TypeError, "'in_channels'.*expected int, got bool"),
        ({"in_channels": 3.0}, TypeError, "'in_channels'.*expected int, got float"),
        ({"strides": (2, 1, 1)}, ValueError, "^too many values to unpack \\(expected 2\\)$"),
        ({"output_channels": (32,)}, ValueError, "^need more than 1 value to unpack$"),
        ({"kernel_sizes": (4, 3)}, ValueError, "^kernel_size=4 cannot keep the spatial size with symmetric padding"),
        ({"kernel_sizes": (3, 2)}, ValueError, "^kernel_size=2 cannot keep the spatial size with symmetric padding"),
        ({"kernel_sizes": (3, 0)}, ValueError, "^kernel_size must be positive, got 0$"),
    ],
)
def test_argument_errors(kwargs, error, message):
    with pytest.raises(error, match=message):
        MobileNetBaseStem(**kwargs)


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        MobileNetBaseStem("relu6")
