"""Match patterns of YOLOv5 and YOLOv6 blocks.

YOLOv6: chains of RepVGG blocks, BottleRep units and their chains, the BepC3
block and the ER block (a RepVGG block in front of a BepC3 block). YOLOv5:
chains of bottlenecks, with or without skip connections, and the C3 block
over a bottleneck chain fused into one ``BottleNecksSequence``.

The labels are the contract with the transform patterns, which look the
matched modules up by them. A RepVGG block named B (a prefix and the block
index) has the labels B + "_conv_1", "_conv_1_bn", "_conv_2", "_conv_2_bn",
"_add_1", "_activation" and, with its identity branch, "_bn_1" and "_add_2".
"""

from typing import List, Optional, Tuple

from nuvra.graph.rindleford import MergedMatchPattern, SubgraphMatchPattern
from nuvra.graph.thimbrook import (
    AnyActivationRule,
    AnyRule,
    BatchNormNdModuleRule,
    Conv2dGroups1ModuleRule,
    Conv2dKernelGroups1ModuleRule,
    Rule,
    TargetOpNameRule,
    YOLOBottleneckModuleRule,
    as_anchor_node_rule,
    as_input_node_rule,
    as_output_node_rule,
    as_regular_node_rule,
)

__all__ = [
    "YoloNBottlenecksMatchPattern",
    "YoloC3BlockMatchPattern",
    "YoloV6RepVGGBlockMatchPattern",
    "YoloV6BottleRepBlockMatchPattern",
    "YoloV6BottleRepVGGBlockMatchPattern",
    "YoloV6BepC3VggBlockMatchPattern",
    "ERBlockWithBEPC3BlockMatchPattern",
]

_Node = Tuple[str, Rule]
_Edge = Tuple[str, str]


class YoloV6RepVGGBlockMatchPattern(SubgraphMatchPattern):
    """YoloV6 RepVGG block pattern.

    A chain of RepVGG blocks: a 3x3 and a 1x1 convolution branch, each with
    its batch norm, summed, plus an identity batch-norm branch from the second
    block on (and in the first when ``first_bn``), then an activation that
    feeds the next block. Block 0's inputs are the pattern's inputs, the last
    activation its output.

    Args:
        n_repeats: Number of repvgg blocks.
        first_bn: Whether to use skip-batchnorm for first rep_vgg block or not.
        prefix: Prefix for names of nodes.

    Attributes:
        n_repeats: The block count.

    >>> pattern = YoloV6RepVGGBlockMatchPattern(3)
    >>> len(pattern.graph.nodes), len(pattern.graph.edges)
    (22, 25)
    >>> [label for label, _ in pattern.get_input_nodes()], [label for label, _ in pattern.get_output_nodes()]
    (['0_conv_1', '0_conv_2'], ['2_activation'])
    """

    def __init__(self, n_repeats: int, first_bn=False, prefix: str = ""):
        self.n_repeats = n_repeats
        nodes: List[_Node] = []
        edges: List[_Edge] = []
        previous_output = None
        for i in range(n_repeats):
            add_bn = first_bn or i > 0
            (block_nodes, in_nodes, out_node), block_edges = self._create_block(add_bn, f"{prefix}{i}")
            nodes.extend(block_nodes)
            edges.extend(block_edges)
            if previous_output is None:
                for _, rule in in_nodes:
                    as_input_node_rule(rule, inplace=True)
            else:
                edges.extend((previous_output, label) for label, _ in in_nodes)
            previous_output = out_node[0]
            if i == n_repeats - 1:
                as_output_node_rule(out_node[1], inplace=True)
        super().__init__(nodes, edges)

    @staticmethod
    def _create_block(add_bn, prefix: str):
        """Nodes and edges of one block named ``prefix``.

        Args:
            add_bn: Build the identity batch-norm branch.
            prefix: The block name (prefix and index).

        Returns:
            ``((nodes, in_nodes, out_node), edges)``: the block's pairs, its
            input pairs (the two convolutions, then the identity batch norm),
            its output pair (the activation) and its edges.
        """
        in_nodes = [
            (f"{prefix}_conv_1", Conv2dKernelGroups1ModuleRule(kernel_size=3)),
            (f"{prefix}_conv_2", Conv2dKernelGroups1ModuleRule(kernel_size=1)),
        ]
        out_node = (f"{prefix}_activation", AnyActivationRule())
        nodes = in_nodes + [
            (f"{prefix}_conv_1_bn", BatchNormNdModuleRule()),
            (f"{prefix}_conv_2_bn", BatchNormNdModuleRule()),
            (f"{prefix}_add_1", TargetOpNameRule("add")),
            out_node,
        ]
        if add_bn:
            identity = (f"{prefix}_bn_1", BatchNormNdModuleRule())
            in_nodes.append(identity)
            nodes.extend([identity, (f"{prefix}_add_2", TargetOpNameRule("add"))])
            edges = [
                (f"{prefix}_add_1", f"{prefix}_add_2"),
                (f"{prefix}_bn_1", f"{prefix}_add_2"),
                (f"{prefix}_add_2", f"{prefix}_activation"),
            ]
        else:
            edges = [(f"{prefix}_add_1", f"{prefix}_activation")]
        edges.extend(
            [
                (f"{prefix}_conv_1", f"{prefix}_conv_1_bn"),
                (f"{prefix}_conv_2", f"{prefix}_conv_2_bn"),
                (f"{prefix}_conv_2_bn", f"{prefix}_add_1"),
                (f"{prefix}_conv_1_bn", f"{prefix}_add_1"),
            ]
        )
        return (nodes, in_nodes, out_node), edges


class YoloV6BottleRepBlockMatchPattern(SubgraphMatchPattern):
    """YoloV6 BottleRep block pattern.

    Two one-block RepVGG patterns in sequence and, when ``input_node`` is
    given, a shortcut: an addition of the unit's input node and the second
    block's output, labelled ``prefix + "add"``. The sub-patterns are not
    copied: their rules become the unit's (the second block's output rule is
    made regular when the shortcut is built), so a sub-pattern serves one
    unit only. The unit holds a regular copy of ``input_node``'s rule.

    Args:
        conv_1: conv_1 module of this block.
        conv_2: conv_2 module of this block.
        input_node: Input node's name and rule for the shortcut, or None (an
            empty tuple also builds no shortcut).
        prefix: Prefix of the shortcut's label.

    Raises:
        ValueError: The two sub-patterns do not merge into one output node.
    """

    def __init__(self, conv_1, conv_2, input_node: Optional[tuple] = None, prefix: str = ""):
        merged = MergedMatchPattern(conv_1, conv_2)
        nodes = list(merged.nodes)
        edges = list(merged.edges)
        if input_node:
            (output,) = merged.get_output_nodes()
            output_label, output_rule = output
            as_regular_node_rule(output_rule, inplace=True)
            add_label = prefix + "add"
            nodes.append((add_label, as_output_node_rule(TargetOpNameRule("add"))))
            nodes.append((input_node[0], as_regular_node_rule(input_node[1], inplace=False)))
            edges.append((input_node[0], add_label))
            edges.append((output_label, add_label))
        super().__init__(nodes, edges)


class YoloV6BottleRepVGGBlockMatchPattern(MergedMatchPattern):
    """YoloV6 BottleRepVGG block pattern.

    A first BottleRep unit (prefix ``prefix + "conv_1_bottlerep_"``, with a
    shortcut from ``input_node`` when one is given) and ``n_repeats`` further
    units (prefixes ``prefix + "block_<k>_bottlerep_"``), each with a shortcut
    from the output of the unit before it.

    Args:
        n_repeats: Number of repvgg blocks.
        prefix: Prefix for node's names.
        input_node: Input node's name and rule for skip connection.

    Attributes:
        n_repeats: The count of units after the first.
    """

    def __init__(self, n_repeats: int, prefix: str = "", input_node: Optional[tuple] = None):
        self.n_repeats = n_repeats
        units = [_bottle_rep_unit(prefix + "conv_1_bottlerep_", input_node)]
        for k in range(n_repeats):
            units.append(_bottle_rep_unit(f"{prefix}block_{k}_bottlerep_", units[-1].get_output_nodes()[0]))
        super().__init__(*units)


def _bottle_rep_unit(unit_prefix: str, input_node: Optional[tuple]) -> YoloV6BottleRepBlockMatchPattern:
    conv_1 = YoloV6RepVGGBlockMatchPattern(1, first_bn=True, prefix=unit_prefix + "cv1_")
    conv_2 = YoloV6RepVGGBlockMatchPattern(1, first_bn=True, prefix=unit_prefix + "cv2_")
    return YoloV6BottleRepBlockMatchPattern(conv_1=conv_1, conv_2=conv_2, input_node=input_node, prefix=unit_prefix)


class YoloV6BepC3VggBlockMatchPattern(SubgraphMatchPattern):
    """YoloV6 BepC3 block pattern.

    Two 1x1 convolution branches ("bep_conv_1", "bep_conv_2") read the block
    input, each with its batch norm and activation; the first feeds a chain of
    ``n_repeats`` + 1 BottleRep units (labels beginning "m_"), whose output is
    concatenated ("bep_cat") with the second branch and goes through
    "bep_conv_3", its batch norm and activation, the block output.

    Args:
        n_repeats: Number of repvgg blocks.

    Attributes:
        n_repeats: The count of BottleRep units after the first.
    """

    def __init__(self, n_repeats: int):
        self.n_repeats = n_repeats
        skip = ("bep_conv_1_a", AnyActivationRule())
        nodes = [
            ("bep_conv_1", as_input_node_rule(Conv2dKernelGroups1ModuleRule(kernel_size=1))),
            ("bep_conv_1_bn", BatchNormNdModuleRule()),
            skip,
            ("bep_conv_2", as_input_node_rule(Conv2dKernelGroups1ModuleRule(kernel_size=1))),
            ("bep_conv_2_bn", BatchNormNdModuleRule()),
            ("bep_conv_2_a", AnyActivationRule()),
            ("bep_cat", AnyRule()),
            ("bep_conv_3", Conv2dGroups1ModuleRule()),
            ("bep_conv_3_bn", BatchNormNdModuleRule()),
            ("bep_conv_3_a", as_output_node_rule(AnyActivationRule())),
        ]
        edges = [
            ("bep_conv_1", "bep_conv_1_bn"),
            ("bep_conv_1_bn", "bep_conv_1_a"),
            ("bep_conv_2", "bep_conv_2_bn"),
            ("bep_conv_2_bn", "bep_conv_2_a"),
            ("bep_conv_2_a", "bep_cat"),
            ("bep_cat", "bep_conv_3"),
            ("bep_conv_3", "bep_conv_3_bn"),
            ("bep_conv_3_bn", "bep_conv_3_a"),
        ]
        m = YoloV6BottleRepVGGBlockMatchPattern(n_repeats, prefix="m_", input_node=skip)
        nodes.extend(m.nodes)
        edges.extend(m.edges)
        m_inputs = m.get_input_nodes()
        m_outs = m.get_output_nodes()
        new_connections = [("bep_conv_1_a", label) for label, _ in m_inputs]
        new_connections.append((m_outs[0][0], "bep_cat"))
        edges.extend(new_connections)
        for _, rule in m_inputs:
            as_regular_node_rule(rule, inplace=True)
        as_regular_node_rule(m_outs[0][1], inplace=True)
        super().__init__(nodes, edges)


class ERBlockWithBEPC3BlockMatchPattern(MergedMatchPattern):
    """YoloV6 ERBlockWithBEPBlock block pattern.

    A RepVGG block without identity branch (labels beginning
    "input_rep_vgg_0_") whose output feeds a BepC3 block.

    Args:
        n_repeats: Number of repvgg blocks in BepC3 block.

    >>> pattern = ERBlockWithBEPC3BlockMatchPattern(1)
    >>> [label for label, _ in pattern.get_input_nodes()], [label for label, _ in pattern.get_output_nodes()]
    (['input_rep_vgg_0_conv_1', 'input_rep_vgg_0_conv_2'], ['bep_conv_3_a'])
    """

    def __init__(self, n_repeats: int):
        input_rep_vgg = YoloV6RepVGGBlockMatchPattern(1, prefix="input_rep_vgg_")
        bep_c3 = YoloV6BepC3VggBlockMatchPattern(n_repeats)
        super().__init__(input_rep_vgg, bep_c3)


class YoloNBottlenecksMatchPattern(SubgraphMatchPattern):
    """Yolo Bottleneck blocks with skip connections pattern.

    ``n_repeats`` bottlenecks of two convolution units each (labels
    "b<n>_cv1_conv", "b<n>_cv1_conv_bn", "b<n>_cv1_conv_a" and the same for
    "cv2"), followed by an anchored concatenation ("cat"). In the skip form an
    addition "add_<n>" sums each bottleneck's input and output and feeds the
    next bottleneck; the chain's input is the anchor "in".

    Args:
        match_sc: Find bottlenecks with or without skip connections.
        n_repeats: Number of bottleneck blocks following each other.

    Raises:
        IndexError: ``n_repeats`` is below 1 without skip connections.
    """

    def __init__(self, match_sc, n_repeats: int = 1):
        self._match_sc = match_sc
        self._n_repeats = n_repeats
        nodes: List[_Node] = [("in", as_anchor_node_rule(AnyRule()))] if match_sc else []
        edges: List[_Edge] = []
        for n in range(n_repeats):
            labels = [f"b{n}_cv1_conv", f"b{n}_cv1_conv_bn", f"b{n}_cv1_conv_a"]
            labels += [f"b{n}_cv2_conv", f"b{n}_cv2_conv_bn", f"b{n}_cv2_conv_a"]
            rules = [Conv2dGroups1ModuleRule, BatchNormNdModuleRule, AnyActivationRule] * 2
            nodes.extend((label, rule()) for label, rule in zip(labels, rules))
            if not match_sc and n != 0:
                edges.append((f"b{n - 1}_cv2_conv_a", labels[0]))
            edges.extend(zip(labels, labels[1:]))
            if match_sc:
                nodes.append((f"add_{n}", TargetOpNameRule("add")))
                source = "in" if n == 0 else f"add_{n - 1}"
                edges.extend([(source, labels[0]), (labels[-1], f"add_{n}"), (source, f"add_{n}")])
        edges.append((nodes[-1][0], "cat"))
        nodes.append(("cat", as_anchor_node_rule(TargetOpNameRule("cat"))))
        if not match_sc:
            as_input_node_rule(nodes[0][1], inplace=True)
        super().__init__(nodes, edges)

    @property
    def n_repeats(self) -> int:
        """Number of Yolo Bottleneck blocks with skip connection to find pattern.

        Returns:
            int: The bottleneck count.
        """
        return self._n_repeats

    @property
    def match_sc(self):
        """Use skip connection or not.

        Returns:
            bool: The value given at construction, unchanged.
        """
        return self._match_sc


class YoloC3BlockMatchPattern(SubgraphMatchPattern):
    """Yolo C3 block pattern or Conv+C3.

    "conv_1" with its batch norm and activation feeds the fused bottleneck
    chain ("bottlenecks", one ``BottleNecksSequence``); "conv_2", its batch
    norm and activation run beside it on the same input; both are
    concatenated ("cat") and go through "conv_3", its batch norm and
    activation. The Conv+C3 form adds the convolution unit in front
    ("conv_0", "conv_0_bn", "conv_0_a").

    Args:
        match_zero_conv: Add pattern for conv before C3 block or not.
    """

    def __init__(self, match_zero_conv: bool):
        self._match_zero_conv = match_zero_conv
        nodes = [
            ("conv_1", as_input_node_rule(Conv2dGroups1ModuleRule())),
            ("conv_1_bn", BatchNormNdModuleRule()),
            ("conv_1_a", AnyActivationRule()),
            ("bottlenecks", YOLOBottleneckModuleRule()),
            ("conv_2", as_input_node_rule(Conv2dGroups1ModuleRule())),
            ("conv_2_bn", BatchNormNdModuleRule()),
            ("conv_2_a", AnyActivationRule()),
            ("cat", AnyRule()),
            ("conv_3", Conv2dGroups1ModuleRule()),
            ("conv_3_bn", BatchNormNdModuleRule()),
            ("conv_3_a", as_output_node_rule(AnyActivationRule())),
        ]
        edges = [
            ("conv_1", "conv_1_bn"),
            ("conv_1_bn", "conv_1_a"),
            ("conv_1_a", "bottlenecks"),
            ("conv_2", "conv_2_bn"),
            ("conv_2_bn", "conv_2_a"),
            ("conv_2_a", "cat"),
            ("bottlenecks", "cat"),
            ("cat", "conv_3"),
            ("conv_3", "conv_3_bn"),
            ("conv_3_bn", "conv_3_a"),
        ]
        if match_zero_conv:
            as_regular_node_rule(nodes[0][1], inplace=True)
            nodes.extend(
                [
                    ("conv_0", as_input_node_rule(Conv2dGroups1ModuleRule())),
                    ("conv_0_bn", BatchNormNdModuleRule()),
                    ("conv_0_a", AnyActivationRule()),
                ]
            )
            edges.extend(
                [("conv_0", "conv_0_bn"), ("conv_0_bn", "conv_0_a"), ("conv_0_a", "conv_1"), ("conv_0_a", "conv_2")]
            )
        super().__init__(nodes, edges)

    @property
    def match_zero_conv(self):
        """Add pattern for conv before C3 block or not.

        Returns:
            bool: The value given at construction, unchanged.
        """
        return self._match_zero_conv
