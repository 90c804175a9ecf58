"""Match patterns of the quantization rewrite.

Chains of a convolution or linear layer with an optional batch norm and an
optional activation, Conv2d-SiLU chains, single flatten and adaptive pooling
calls, additions fed by a quantized layer and matrix products of two
computed tensors. Transform patterns read the matched nodes by the labels
"conv", "linear", "bn", "activation", "silu", "flatten", "pool", "add" and
"matmul".

A batch-norm node matches only a batch norm that keeps running statistics
(after a linear layer, also one over its output features), since only those
can be folded into the layer before it.
"""

from typing import Optional

import torch.fx
import torch.nn as nn

from nuvra.graph.rindleford import SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.thimbrook import (
    BatchNormNdModuleRule,
    Conv2dModuleRule,
    FunctionTargetOpNameRule,
    LinearModuleRule,
    ModuleSubclassRule,
    NotRule,
    Rule,
    TargetOpNameRule,
    TensorRule,
    as_anchor_node_rule,
    as_input_output_node_rule,
    as_output_node_rule,
)
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.utils.common import get_submodule


def _has_running_statistics(module: nn.Module) -> bool:
    return getattr(module, "running_mean", None) is not None and getattr(module, "running_var", None) is not None


class _FoldableBatchNormRule(ModuleSubclassRule):
    """``ModuleSubclassRule`` for batch norms that keep running statistics."""

    def _check_target_module(self, module: nn.Module) -> bool:
        return super()._check_target_module(module) and _has_running_statistics(module)


class _FoldableLinearBatchNormRule(_FoldableBatchNormRule):
    """A foldable ``BatchNorm1d`` over the output features of the linear
    layer feeding it: one after a linear layer on ``(N, L, C)`` inputs
    normalises the L positions instead, which no folded weight can do."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        if not super().__call__(root_module, graph_node) or not graph_node.args:
            return False
        source = graph_node.args[0]
        if not isinstance(source, torch.fx.Node) or source.op != "call_module":
            return False
        features = getattr(get_submodule(root_module, source.target), "out_features", None)
        return features == get_submodule(root_module, graph_node.target).num_features


class _FoldableBatchNormNdRule(BatchNormNdModuleRule):
    """``BatchNormNdModuleRule`` for batch norms that keep running statistics."""

    def _check_target_module(self, module: nn.Module) -> bool:
        return super()._check_target_module(module) and _has_running_statistics(module)


class ConvNdBatchNormNdActivationMatchPattern(SubgraphMatchPattern):
    """General form: convolution (or transposed convolution) of N dimensions,
    then an optional N-dimensional batch norm, then an optional activation.

    Labels: "conv", and "bn" and "activation" where present.

    Args:
        regular: Whether convolution regular or transposed.
        dimension: Convolution dimension.
        bn: Whether to add batch norm rule or not.
        activation_rule: Activation node rule.

    Raises:
        TypeError: ``dimension`` is not exactly an ``int``.
        KeyError: ``dimension`` is not 1, 2 or 3.

    >>> from nuvra.graph.thimbrook import ReluRelu6ActivationRule
    >>> pattern = ConvNdBatchNormNdActivationMatchPattern(
    ...     regular=True, dimension=2, bn=True, activation_rule=ReluRelu6ActivationRule()
    ... )
    >>> pattern.edges
    [('conv', 'bn'), ('bn', 'activation')]
    """

    _CONV_MAPPING = {
        "regular": {1: nn.Conv1d, 2: nn.Conv2d, 3: nn.Conv3d},
        "transpose": {1: nn.ConvTranspose1d, 2: nn.ConvTranspose2d, 3: nn.ConvTranspose3d},
    }
    _BN_MAPPING = {1: nn.BatchNorm1d, 2: nn.BatchNorm2d, 3: nn.BatchNorm3d}

    def __init__(self, regular: bool, dimension: int, bn: bool, activation_rule: Optional[Rule]):
        key = "regular" if regular else "transpose"
        conv_type = self._CONV_MAPPING[key][dimension]
        nodes = [("conv", ModuleSubclassRule(conv_type, strict=False))]
        if bn:
            nodes.append(("bn", _FoldableBatchNormRule(self._BN_MAPPING[dimension], strict=False)))
        if activation_rule is not None:
            nodes.append(("activation", activation_rule))
        edges = connect_nodes_sequentially(nodes, mark_in_out=True)
        super().__init__(nodes=nodes, edges=edges)


class Conv2dNormSiLUMatchPattern(SubgraphMatchPattern):
    """Match pattern for Conv2dNormSiLU.

    Exported to ONNX, SiLU is the input times its sigmoid rather than one
    activation node, so its layer places fake quantizers differently from a
    convolution with another activation. Labels: "conv", "bn", "silu".
    """

    def __init__(self):
        nodes = [
            ("conv", Conv2dModuleRule()),
            ("bn", _FoldableBatchNormNdRule()),
            ("silu", TargetOpNameRule("silu")),
        ]
        super().__init__(nodes=nodes, edges=connect_nodes_sequentially(nodes, mark_in_out=True))


class Conv2dSiLUMatchPattern(SubgraphMatchPattern):
    """Match pattern for Conv2dSiLU.

    Labels: "conv", "silu".
    """

    def __init__(self):
        nodes = [("conv", Conv2dModuleRule()), ("silu", TargetOpNameRule("silu"))]
        super().__init__(nodes=nodes, edges=connect_nodes_sequentially(nodes, mark_in_out=True))


class LinearActivationMatchPattern(SubgraphMatchPattern):
    """General form of Linear+[activation] match pattern.

    Labels: "linear", and "bn" (a one-dimensional batch norm) and
    "activation" where present.

    Args:
        bn: Whether to add batch norm rule or not.
        activation_rule: Activation node rule.
    """

    def __init__(self, bn: bool, activation_rule: Optional[Rule]):
        nodes = [("linear", LinearModuleRule())]
        if bn:
            nodes.append(("bn", _FoldableLinearBatchNormRule(nn.BatchNorm1d, strict=False)))
        if activation_rule is not None:
            nodes.append(("activation", activation_rule))
        super().__init__(nodes=nodes, edges=connect_nodes_sequentially(nodes, mark_in_out=True))


class AdaptiveAvgPool2dMatchPattern(SubgraphMatchPattern):
    """Match pattern for AdaptiveAvgPool2d operation."""

    def __init__(self):
        super().__init__(
            nodes=[("pool", as_input_output_node_rule(ModuleSubclassRule(nn.AdaptiveAvgPool2d)))], edges=None
        )


class FlattenMatchPattern(SubgraphMatchPattern):
    """Match pattern for Flatten operation."""

    def __init__(self):
        super().__init__(nodes=[("flatten", as_input_output_node_rule(ModuleSubclassRule(nn.Flatten)))])


class QuantizableAddMatchPattern(SubgraphMatchPattern):
    """Pattern which matches add operations with quantized tensor.

    The quantized layer feeding the add is an anchor: only "add" is reported.
    """

    def __init__(self):
        nodes = [
            ("q_module", as_anchor_node_rule(ModuleSubclassRule(QuantizedLayer))),
            ("add", as_input_output_node_rule(TargetOpNameRule("add"))),
        ]
        edges = connect_nodes_sequentially(nodes, mark_in_out=False)
        super().__init__(nodes, edges)


class QuantizableMatmulMatchPattern(SubgraphMatchPattern):
    """Pattern which matches matmul operations with two dynamic inputs.

    Both operands are anchors that must not read a tensor of the model; only
    "matmul" is reported.
    """

    def __init__(self):
        is_not_parameter_rule = as_anchor_node_rule(NotRule(TensorRule()))
        super().__init__(
            nodes=[
                ("input_0", is_not_parameter_rule),
                ("input_1", is_not_parameter_rule),
                ("matmul", as_output_node_rule(FunctionTargetOpNameRule("matmul"))),
            ],
            edges=[("input_0", "matmul"), ("input_1", "matmul")],
        )
