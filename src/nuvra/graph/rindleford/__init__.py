"""Match patterns: the sub-graphs that transform patterns look for.

``SubgraphMatchPattern`` and ``MergedMatchPattern`` are the bases, built from
``(label, rule)`` pairs and label edges; ``connect_nodes_sequentially``
chains nodes; the clean-up patterns find assertions, identity modules,
convertible functional calls and a split-up SiLU; the block patterns find
YOLO, MobileNet, ResNet and EfficientNetV2-S blocks.
"""

from nuvra.graph.rindleford.base import MergedMatchPattern, SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.rindleford.common import (
    AssertMatchPattern,
    ConvertibleFunctionMatchPattern,
    DisassembledSiluMatchPattern,
    IdentityMatchPattern,
)
from nuvra.graph.rindleford.yolo import (
    ERBlockWithBEPC3BlockMatchPattern,
    YoloC3BlockMatchPattern,
    YoloNBottlenecksMatchPattern,
    YoloV6BepC3VggBlockMatchPattern,
    YoloV6BottleRepBlockMatchPattern,
    YoloV6BottleRepVGGBlockMatchPattern,
    YoloV6RepVGGBlockMatchPattern,
)
from nuvra.graph.rindleford.mobilenet import MobileNetBlockMatchPattern, MobileNetBlockSCMatchPattern
from nuvra.graph.rindleford.resnet import (
    ResNetBlockDownsampleSCMatchPattern,
    ResNetBlockMatchPattern,
    ResNetBlockSCMatchPattern,
    ResNetBottleneckDownsampleSCMatchPattern,
    ResNetBottleneckMatchPattern,
    ResNetBottleneckSCMatchPattern,
)
from nuvra.graph.rindleford.efficientnet import (
    EfficientNetV2SInvertedResidualMatchPattern,
    EfficientNetV2SInvertedResidualSCMatchPattern,
)

__all__ = [
    "SubgraphMatchPattern",
    "MergedMatchPattern",
    "connect_nodes_sequentially",
    "AssertMatchPattern",
    "IdentityMatchPattern",
    "ConvertibleFunctionMatchPattern",
    "DisassembledSiluMatchPattern",
    # YOLO blocks
    "YoloNBottlenecksMatchPattern",
    "YoloC3BlockMatchPattern",
    "YoloV6RepVGGBlockMatchPattern",
    "YoloV6BottleRepBlockMatchPattern",
    "YoloV6BottleRepVGGBlockMatchPattern",
    "YoloV6BepC3VggBlockMatchPattern",
    "ERBlockWithBEPC3BlockMatchPattern",
    # MobileNet, ResNet and EfficientNetV2-S blocks
    "MobileNetBlockMatchPattern",
    "MobileNetBlockSCMatchPattern",
    "ResNetBlockMatchPattern",
    "ResNetBlockSCMatchPattern",
    "ResNetBlockDownsampleSCMatchPattern",
    "ResNetBottleneckMatchPattern",
    "ResNetBottleneckSCMatchPattern",
    "ResNetBottleneckDownsampleSCMatchPattern",
    "EfficientNetV2SInvertedResidualMatchPattern",
    "EfficientNetV2SInvertedResidualSCMatchPattern",
]

# squeeze-and-excitation blocks
from nuvra.graph.rindleford.se_block import SEBlockMatchPattern  # noqa: E402

__all__ += ["SEBlockMatchPattern"]
