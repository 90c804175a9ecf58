"""Transform patterns that turn linear-like matrix products into linear layers.

A product ``torch.matmul(x, W)`` (or ``x @ W``) of a computed tensor ``x`` of
shape ``(*, in)`` with a two-dimensional tensor ``W`` of shape ``(in, out)``
held by the model is what ``torch.nn.Linear(in, out)`` with weight ``W^T``
computes; with a bias tensor of the model added to it (shape ``(out,)`` or
``(1,)``), what a linear layer with a bias computes. The patterns replace such
products by new linear layers, so that the layer patterns of later passes
(quantization, for one) can take them.
"""

from typing import Dict, Optional

import torch
import torch.fx
import torch.nn as nn

from nuvra.graph.garrowind.base import SimpleSubgraphTransformPattern
from nuvra.graph.rindleford import SubgraphMatchPattern
from nuvra.graph.thimbrook import Rule, TensorRule, as_input_node_rule, as_output_node_rule
from nuvra.utils.common import getattr_complex

__all__ = ["LinearLikeMatmulTransformPattern", "LinearLikeMatmulWithBiasTransformPattern"]


def _model_tensor(root_module: torch.fx.GraphModule, node) -> Optional[torch.Tensor]:
    if not isinstance(node, torch.fx.Node) or node.op != "get_attr":
        return None
    value = getattr_complex(root_module, node.target)
    return value if isinstance(value, torch.Tensor) else None


def _linear_weight(root_module: torch.fx.GraphModule, matmul: torch.fx.Node) -> Optional[torch.Tensor]:
    """The ``(in, out)`` tensor of a linear-like product, or None."""
    if matmul.op != "call_function" or getattr(matmul.target, "__name__", None) != "matmul":
        return None
    if len(matmul.args) != 2 or matmul.kwargs:
        return None
    source, weight = matmul.args
    if not isinstance(source, torch.fx.Node) or _model_tensor(root_module, source) is not None:
        return None
    weight = _model_tensor(root_module, weight)
    if weight is None or weight.dim() != 2 or not weight.is_floating_point():
        return None
    return weight


class _LinearLikeMatmulRule(Rule):
    """A matrix product of a computed tensor with a 2-d tensor of the model."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        return _linear_weight(root_module, graph_node) is not None


class _BiasAddRule(Rule):
    """The addition of a model tensor of shape ``(out,)`` or ``(1,)`` to a
    linear-like product."""

    def __call__(self, root_module: torch.fx.GraphModule, graph_node: torch.fx.Node) -> bool:
        return _bias_of_add(root_module, graph_node) is not None


def _bias_of_add(root_module: torch.fx.GraphModule, add: torch.fx.Node) -> Optional[torch.Tensor]:
    if add.op not in ("call_function", "call_method") or getattr(add.target, "__name__", add.target) != "add":
        return None
    if len(add.args) != 2 or add.kwargs:
        return None
    for product, bias in (add.args, reversed(add.args)):
        if not isinstance(product, torch.fx.Node):
            continue
        weight = _linear_weight(root_module, product)
        bias_tensor = _model_tensor(root_module, bias)
        if weight is None or bias_tensor is None or bias_tensor.dim() != 1:
            continue
        if bias_tensor.shape[0] in (1, weight.shape[1]) and bias_tensor.dtype == weight.dtype:
            return bias_tensor
    return None


def _new_linear(weight: torch.Tensor, bias: Optional[torch.Tensor]) -> nn.Linear:
    in_features, out_features = weight.shape
    linear = nn.Linear(
        in_features, out_features, bias=bias is not None, device=weight.device, dtype=weight.dtype
    )
    with torch.no_grad():
        linear.weight.copy_(weight.t())
        if bias is not None:
            linear.bias.copy_(bias.expand(out_features))
    # A buffer or a frozen parameter stays untrained.
    linear.weight.requires_grad_(weight.requires_grad)
    if bias is not None:
        linear.bias.requires_grad_(bias.requires_grad)
    return linear


class LinearLikeMatmulTransformPattern(SimpleSubgraphTransformPattern):
    """Replaces ``torch.matmul(x, W)`` with a 2-d model tensor ``W`` of shape
    ``(in, out)`` by a new ``torch.nn.Linear(in, out)`` holding ``W^T``.

    Labels: "weight" (the attribute read, used by nothing else) and "matmul".

    >>> import torch
    >>> from nuvra.autogeneration.wrentham import wrentham
    >>> class Head(torch.nn.Module):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.weight = torch.nn.Parameter(torch.randn(4, 3))
    ...     def forward(self, x):
    ...         return torch.matmul(x, self.weight)
    >>> wrentham(Head(), (LinearLikeMatmulTransformPattern(),)).transformed_modules.get_submodule("0")
    Linear(in_features=4, out_features=3, bias=False)
    """

    def __init__(self):
        nodes = [
            ("weight", TensorRule(num_dims=2)),
            ("matmul", as_input_node_rule(as_output_node_rule(_LinearLikeMatmulRule()))),
        ]
        self._pattern = SubgraphMatchPattern(nodes, [("weight", "matmul")])

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The product this pattern replaces."""
        return self._pattern

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new linear layer computing the matched product."""
        return _new_linear(_linear_weight(root_module, pattern_mapping["matmul"]), None)


class LinearLikeMatmulWithBiasTransformPattern(SimpleSubgraphTransformPattern):
    """Replaces ``torch.matmul(x, W) + b``, with model tensors ``W`` of shape
    ``(in, out)`` and ``b`` of shape ``(out,)`` or ``(1,)``, by a new
    ``torch.nn.Linear(in, out)`` holding ``W^T`` and ``b``.

    Labels: "weight", "matmul", "bias" and "add".
    """

    def __init__(self):
        nodes = [
            ("weight", TensorRule(num_dims=2)),
            ("matmul", as_input_node_rule(_LinearLikeMatmulRule())),
            ("bias", TensorRule(num_dims=1)),
            ("add", as_output_node_rule(_BiasAddRule())),
        ]
        edges = [("weight", "matmul"), ("matmul", "add"), ("bias", "add")]
        self._pattern = SubgraphMatchPattern(nodes, edges)

    @property
    def pattern(self) -> SubgraphMatchPattern:
        """The product and addition this pattern replaces."""
        return self._pattern

    def _create_replacement_module(
        self, root_module: torch.fx.GraphModule, pattern_mapping: Dict[str, torch.fx.Node]
    ) -> nn.Module:
        """A new linear layer with bias computing the matched sum."""
        weight = _linear_weight(root_module, pattern_mapping["matmul"])
        return _new_linear(weight, _bias_of_add(root_module, pattern_mapping["add"]))
