"""Small models built from the YOLO blocks, and batch-norm helpers, shared by
the pattern and generator tests."""

import torch
import torch.nn as nn

from nuvra.models.yolo.blocks import C3, BepC3, Bottleneck, BottleRepVgg, ConvBNActivation, RepVGGBlock
from nuvra.utils.common import scale_channels_number
from nuvra.utils.weights_manipulation.kivvermane import get_mapping_from_bn


def cba(c_in, c_out, kernel, stride=1, act=None):
    conv = nn.Conv2d(c_in, c_out, kernel, stride, padding=kernel // 2, bias=False)
    return ConvBNActivation(conv, nn.BatchNorm2d(c_out), act)


def repvgg(c_in, c_out, stride=1):
    identity = nn.BatchNorm2d(c_in) if c_in == c_out and stride == 1 else None
    return RepVGGBlock(identity, cba(c_in, c_out, 3, stride), cba(c_in, c_out, 1, stride), nn.ReLU())


def bep_c3(channels, units):
    hidden = channels // 2
    m = nn.Sequential(*[BottleRepVgg(repvgg(hidden, hidden), repvgg(hidden, hidden)) for _ in range(units)])
    return BepC3(
        cba(channels, hidden, 1, act=nn.ReLU()),
        cba(channels, hidden, 1, act=nn.ReLU()),
        cba(2 * hidden, channels, 1, act=nn.ReLU()),
        m,
    )


def randomise_batch_norms(model):
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, nn.BatchNorm2d):
                module.running_mean.uniform_(-1, 1)
                module.running_var.uniform_(0.2, 3)
                module.weight.uniform_(0.5, 1.5)
                module.bias.uniform_(-0.5, 0.5)


def dropped_channels(bn, width):
    """The channels that narrowing ``bn``'s output to ``width`` drops."""
    kept = {source for source, _ in get_mapping_from_bn(bn, scale_channels_number(bn.num_features, width))}
    return [channel for channel in range(bn.num_features) if channel not in kept]


def silence(bn, channels):
    """Make ``bn`` output 0 on ``channels``."""
    with torch.no_grad():
        bn.weight[channels] = 0
        bn.bias[channels] = 0


def yolo_v6_toy():
    """Stem; ER block (RepVGG 16->32 at stride 2, BepC3 with two units); a
    chain of a RepVGG 32->64 at stride 2 and three RepVGG 64."""
    model = nn.Sequential(
        cba(3, 16, 3, 2, nn.ReLU()),
        nn.Sequential(repvgg(16, 32, 2), bep_c3(32, 2)),
        nn.Sequential(repvgg(32, 64, 2), *[repvgg(64, 64) for _ in range(3)]),
    )
    randomise_batch_norms(model)
    return model.eval()


def _silu_unit(c_in, c_out, kernel, stride=1):
    return cba(c_in, c_out, kernel, stride, nn.SiLU())


def c3(channels, n_bottlenecks, skip):
    hidden = channels // 2
    bottlenecks = nn.Sequential(
        *[Bottleneck(_silu_unit(hidden, hidden, 1), _silu_unit(hidden, hidden, 3), skip) for _ in range(n_bottlenecks)]
    )
    return C3(_silu_unit(channels, hidden, 1), _silu_unit(channels, hidden, 1), _silu_unit(2 * hidden, channels, 1), bottlenecks)


def yolo_v5_toy():
    """A stride-2 convolution unit, a C3 block with two bottlenecks with skip
    connections and a C3 block with one bottleneck without."""
    model = nn.Sequential(_silu_unit(3, 16, 3, 2), c3(16, 2, True), c3(16, 1, False))
    randomise_batch_norms(model)
    return model.eval()
