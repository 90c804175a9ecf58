"""Match patterns of the EfficientNetV2-S inverted-residual block, with and
without its skip connection.

Labels: the inverted-bottleneck labels "conv_0", "conv_0_bn", "conv_0_a",
"dws", "dws_bn", "dws_a", "conv_1", "conv_1_bn", the squeeze-and-excitation
labels "se_mean", "se_conv_reduce", "se_a", "se_conv_expand", "se_gate" and
"mul" (the depthwise activation's output times the gate), and in the
skip-connection form "add" (the sum with the anchored block input "in").
"""

from nuvra.graph.rindleford import SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.thimbrook import (
    AnyActivationRule,
    AnyRule,
    BatchNormNdModuleRule,
    Conv2dGroups1ModuleRule,
    DwsModuleRule,
    MeanRule,
    TargetOpNameRule,
    as_anchor_node_rule,
    as_output_node_rule,
    as_regular_node_rule,
)

__all__ = ["EfficientNetV2SInvertedResidualMatchPattern", "EfficientNetV2SInvertedResidualSCMatchPattern"]


class EfficientNetV2SInvertedResidualMatchPattern(SubgraphMatchPattern):
    """An EfficientNetV2-S inverted-residual block: expansion, depthwise
    convolution, squeeze-and-excitation branch and projection.

    >>> pattern = EfficientNetV2SInvertedResidualMatchPattern()
    >>> len(pattern.graph.nodes), len(pattern.graph.edges), sorted(pattern.graph.predecessors("mul"))
    (14, 14, ['dws_a', 'se_gate'])
    """

    def __init__(self):
        nodes = [
            ("conv_0", Conv2dGroups1ModuleRule()),
            ("conv_0_bn", BatchNormNdModuleRule()),
            ("conv_0_a", AnyActivationRule()),
            ("dws", DwsModuleRule()),
            ("dws_bn", BatchNormNdModuleRule()),
            ("dws_a", AnyActivationRule()),
            ("se_mean", MeanRule()),
            ("se_conv_reduce", Conv2dGroups1ModuleRule()),
            ("se_a", AnyActivationRule()),
            ("se_conv_expand", Conv2dGroups1ModuleRule()),
            ("se_gate", AnyActivationRule()),
            ("mul", TargetOpNameRule("mul")),
            ("conv_1", Conv2dGroups1ModuleRule()),
            ("conv_1_bn", BatchNormNdModuleRule()),
        ]
        edges = connect_nodes_sequentially(nodes, mark_in_out=True)
        edges.append(("dws_a", "mul"))
        super().__init__(nodes, edges)


class EfficientNetV2SInvertedResidualSCMatchPattern(EfficientNetV2SInvertedResidualMatchPattern):
    """An EfficientNetV2-S inverted-residual block whose input is added to its output."""

    def __init__(self):
        super().__init__()
        as_regular_node_rule(self._graph.nodes["conv_0"]["rule"])
        as_regular_node_rule(self._graph.nodes["conv_1_bn"]["rule"])
        self._update(
            nodes=[("in", as_anchor_node_rule(AnyRule())), ("add", as_output_node_rule(TargetOpNameRule("add")))],
            edges=[("in", "add"), ("in", "conv_0"), ("conv_1_bn", "add")],
        )
