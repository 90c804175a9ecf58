"""Match patterns of the MobileNetV2 inverted bottleneck, with and without
its skip connection.

Labels: "conv_0", "conv_0_bn", "conv_0_a" (1x1 expansion), "dws", "dws_bn",
"dws_a" (depthwise convolution), "conv_1", "conv_1_bn" (1x1 projection); the
skip-connection form adds "add", the sum with the block input (the anchor
"in", left out of matches).
"""

from typing import List, Tuple

from nuvra.graph.rindleford.base import SubgraphMatchPattern, connect_nodes_sequentially, residual_sum_nodes
from nuvra.graph.thimbrook import (
    AnyActivationRule,
    BatchNormNdModuleRule,
    Conv2dKernelGroups1ModuleRule,
    DwsModuleRule,
    Rule,
)

__all__ = ["MobileNetBlockMatchPattern", "MobileNetBlockSCMatchPattern"]


def _inverted_bottleneck_nodes() -> List[Tuple[str, Rule]]:
    return [
        ("conv_0", Conv2dKernelGroups1ModuleRule(kernel_size=1)),
        ("conv_0_bn", BatchNormNdModuleRule()),
        ("conv_0_a", AnyActivationRule()),
        ("dws", DwsModuleRule()),
        ("dws_bn", BatchNormNdModuleRule()),
        ("dws_a", AnyActivationRule()),
        ("conv_1", Conv2dKernelGroups1ModuleRule(kernel_size=1)),
        ("conv_1_bn", BatchNormNdModuleRule()),
    ]


class MobileNetBlockMatchPattern(SubgraphMatchPattern):
    """A MobileNetV2 inverted bottleneck without skip connection: 1x1
    expansion, depthwise convolution and 1x1 projection, each with its batch
    norm, the first two with an activation.

    >>> pattern = MobileNetBlockMatchPattern()
    >>> len(pattern.graph.nodes), [label for label, _ in pattern.get_output_nodes()]
    (8, ['conv_1_bn'])
    """

    def __init__(self):
        nodes = _inverted_bottleneck_nodes()
        super().__init__(nodes, connect_nodes_sequentially(nodes, mark_in_out=True))


class MobileNetBlockSCMatchPattern(SubgraphMatchPattern):
    """A MobileNetV2 inverted bottleneck whose input is added to its output
    ("add")."""

    def __init__(self):
        nodes = _inverted_bottleneck_nodes()
        edges = connect_nodes_sequentially(nodes, mark_in_out=False)
        sum_nodes, sum_edges = residual_sum_nodes("conv_0", "conv_1_bn")
        super().__init__(nodes + sum_nodes, edges + sum_edges)
