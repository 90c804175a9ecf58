"""Match pattern of a squeeze-and-excitation block: a global mean of the block
input, a reducing and an expanding 2-d convolution with an activation between
them, a gating activation and the product of the block input with the gate.

The mean is matched only where a module can stand for it: a pooling module,
or a mean over the two spatial dimensions that keeps them (``x.mean((2, 3),
keepdim=True)``), which :func:`se_block_mean_module` turns into
``torch.nn.AdaptiveAvgPool2d(1)``.
"""

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.common import graph_node_module
from nuvra.graph.rindleford.base import SubgraphMatchPattern
from nuvra.graph.thimbrook import (
    AnyActivationRule,
    AnyRule,
    Conv2dModuleRule,
    MeanRule,
    Rule,
    TargetOpNameRule,
    as_anchor_node_rule,
    as_output_node_rule,
)
from nuvra.utils.tirravo import get_argument

__all__ = ["SEBlockMatchPattern", "se_block_mean_module"]

# Spatial dimensions of an (N, C, H, W) tensor, counted from the end.
_SPATIAL_DIMENSIONS = frozenset((-2, -1))
_GATE_NAMES = ("sigmoid", "hardsigmoid")


def _is_spatial_mean_call(node: torch.fx.Node) -> bool:
    """Whether a call is a mean over the last two dimensions of an
    ``(N, C, H, W)`` tensor that keeps them."""
    if node.op == "call_method":
        if node.target != "mean":
            return False
    elif node.op != "call_function" or node.target is not torch.mean:
        return False
    if set(node.kwargs) - {"dim", "keepdim", "dtype"} or len(node.args) > 3:
        return False
    dims = get_argument(arg_pos=1, arg_key="dim", args=node.args, kwargs=node.kwargs)
    keepdim = get_argument(arg_pos=2, arg_key="keepdim", args=node.args, kwargs=node.kwargs, default_value=False)
    if keepdim is not True or node.kwargs.get("dtype") is not None:
        return False
    if not isinstance(dims, (tuple, list)) or not all(type(dim) is int for dim in dims):
        return False
    normalised = [dim - 4 if dim >= 0 else dim for dim in dims]
    return len(normalised) == 2 and set(normalised) == _SPATIAL_DIMENSIONS


class _SqueezeMeanRule(Rule):
    """A pooling module that ``MeanRule`` accepts, or a spatial mean call
    that keeps the dimensions."""

    def __init__(self):
        super().__init__()
        self._module_rule = MeanRule()

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        if graph_node.op == "call_module":
            return self._module_rule(root_module, graph_node)
        return _is_spatial_mean_call(graph_node)


def se_block_mean_module(root_module: torch.fx.GraphModule, node: torch.fx.Node) -> nn.Module:
    """The module computing the mean of a squeeze-and-excitation match.

    Args:
        root_module: The graph module holding the node.
        node: The node matched as "mean".

    Returns:
        The called pooling module itself, or a new
        ``torch.nn.AdaptiveAvgPool2d(1)`` for a spatial mean call.

    Raises:
        ValueError: The node is neither a module call nor a spatial mean
            call that keeps the dimensions.

    >>> traced = torch.fx.symbolic_trace(lambda x: x.mean((2, 3), keepdim=True))
    >>> se_block_mean_module(traced, list(traced.graph.nodes)[1])
    AdaptiveAvgPool2d(output_size=1)
    """
    if node.op == "call_module":
        return graph_node_module(root_module, node)
    if not _is_spatial_mean_call(node):
        raise ValueError(f"Node {node.name} is no spatial mean that a module can compute")
    return nn.AdaptiveAvgPool2d(1)


class SEBlockMatchPattern(SubgraphMatchPattern):
    """Match pattern of a squeeze-and-excitation block.

    Labels: "mean" (global pooling of the block input), "conv_reduce" and
    "conv_expand" (``torch.nn.Conv2d`` calls), "act" (any activation between
    them), "gate" (a sigmoid or hard sigmoid) and "mul" (the product of the
    block input with the gate, the block's output). The block input is an
    anchor, so it is not reported; it must feed both the mean and the product.

    >>> sorted(label for label, _ in SEBlockMatchPattern().nodes)
    ['act', 'conv_expand', 'conv_reduce', 'gate', 'input', 'mean', 'mul']
    """

    def __init__(self):
        nodes = [
            ("input", as_anchor_node_rule(AnyRule())),
            ("mean", _SqueezeMeanRule()),
            ("conv_reduce", Conv2dModuleRule()),
            ("act", AnyActivationRule()),
            ("conv_expand", Conv2dModuleRule()),
            ("gate", TargetOpNameRule(_GATE_NAMES)),
            ("mul", as_output_node_rule(TargetOpNameRule("mul"))),
        ]
        edges = [
            ("input", "mean"),
            ("mean", "conv_reduce"),
            ("conv_reduce", "act"),
            ("act", "conv_expand"),
            ("conv_expand", "gate"),
            ("gate", "mul"),
            ("input", "mul"),
        ]
        super().__init__(nodes, edges)
