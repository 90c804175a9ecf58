"""Match patterns of ResNet blocks (two 3x3 convolutions) and bottlenecks
(1x1, 3x3, 1x1), each plain, with a skip connection, or with a down-sampling
skip connection.

Labels: "conv_0", "conv_0_bn", "conv_0_a", "conv_1", "conv_1_bn" and, in a
bottleneck, "conv_1_a", "conv_2", "conv_2_bn"; the skip forms add "add", the
sum with the block input (the anchor "in", left out of matches), and the
down-sampling form the shortcut "downsample_conv", "downsample_bn".
"""

from typing import List, Tuple

from nuvra.graph.rindleford.base import SubgraphMatchPattern, connect_nodes_sequentially, residual_sum_nodes
from nuvra.graph.thimbrook import (
    AnyActivationRule,
    BatchNormNdModuleRule,
    Conv2dKernelGroups1ModuleRule,
    Rule,
)

__all__ = [
    "ResNetBlockMatchPattern",
    "ResNetBlockSCMatchPattern",
    "ResNetBlockDownsampleSCMatchPattern",
    "ResNetBottleneckMatchPattern",
    "ResNetBottleneckSCMatchPattern",
    "ResNetBottleneckDownsampleSCMatchPattern",
]


def _main_path(kernel_sizes: Tuple[int, ...]) -> List[Tuple[str, Rule]]:
    nodes: List[Tuple[str, Rule]] = []
    for index, kernel_size in enumerate(kernel_sizes):
        if nodes:
            nodes.append((f"conv_{index - 1}_a", AnyActivationRule()))
        nodes.append((f"conv_{index}", Conv2dKernelGroups1ModuleRule(kernel_size=kernel_size)))
        nodes.append((f"conv_{index}_bn", BatchNormNdModuleRule()))
    return nodes


class _ResNetMatchPattern(SubgraphMatchPattern):
    """The main path of the block; with ``skip``, the residual sum, and with
    ``downsample``, a 1x1 convolution and batch norm on the shortcut."""

    _KERNEL_SIZES: Tuple[int, ...]

    def __init__(self, skip: bool = False, downsample: bool = False):
        nodes = _main_path(self._KERNEL_SIZES)
        edges = connect_nodes_sequentially(nodes, mark_in_out=not skip)
        if skip:
            last = nodes[-1][0]
            sum_nodes, sum_edges = residual_sum_nodes("conv_0", last)
            if downsample:
                sum_edges.remove(("in", "add"))
                sum_nodes += [
                    ("downsample_conv", Conv2dKernelGroups1ModuleRule(kernel_size=1)),
                    ("downsample_bn", BatchNormNdModuleRule()),
                ]
                sum_edges += [("in", "downsample_conv"), ("downsample_conv", "downsample_bn"), ("downsample_bn", "add")]
            nodes, edges = nodes + sum_nodes, edges + sum_edges
        super().__init__(nodes, edges)


class ResNetBlockMatchPattern(_ResNetMatchPattern):
    """Two 3x3 convolutions with batch norms and an activation between them."""

    _KERNEL_SIZES = (3, 3)


class ResNetBlockSCMatchPattern(ResNetBlockMatchPattern):
    """A ResNet block whose input is added to its output."""

    def __init__(self):
        super().__init__(skip=True)


class ResNetBlockDownsampleSCMatchPattern(ResNetBlockMatchPattern):
    """A ResNet block whose input, through a 1x1 convolution and batch norm,
    is added to its output.

    >>> pattern = ResNetBlockDownsampleSCMatchPattern()
    >>> sorted(pattern.graph.predecessors("add"))
    ['conv_1_bn', 'downsample_bn']
    """

    def __init__(self):
        super().__init__(skip=True, downsample=True)


class ResNetBottleneckMatchPattern(_ResNetMatchPattern):
    """A 1x1, a 3x3 and a 1x1 convolution with batch norms and activations between them."""

    _KERNEL_SIZES = (1, 3, 1)


class ResNetBottleneckSCMatchPattern(ResNetBottleneckMatchPattern):
    """A ResNet bottleneck whose input is added to its output."""

    def __init__(self):
        super().__init__(skip=True)


class ResNetBottleneckDownsampleSCMatchPattern(ResNetBottleneckMatchPattern):
    """A ResNet bottleneck whose input, through a 1x1 convolution and batch
    norm, is added to its output."""

    def __init__(self):
        super().__init__(skip=True, downsample=True)
