"""The traced graph that pthflops counts, made for one input.

pthflops traces a model with ``torch.fx`` and counts every ``add``, ``mul``
and ``matmul`` node as an operation on tensors. Size arithmetic in a forward
(``h // p * w // p`` in a vision transformer) becomes such nodes on plain
numbers, on which its counter fails, and ``scaled_dot_product_attention``
is a node it counts as nothing. ``graph_for_counting`` traces the model
once, runs it on the input, and hands back a graph module in which every
node that computed plain numbers is replaced by its value and every
scaled dot-product attention also runs its two products as ``matmul``
nodes; the module computes what the model computes on inputs of that shape.
"""

from typing import Any, Tuple

import torch
import torch.nn.functional as F
from torch import fx, nn

from nuvra.latency.attention_macs import attention_with_products

__all__ = ["graph_for_counting"]

_PLAIN = (int, float, bool, type(None))


class _KeepWhole(fx.Tracer):
    # Modules of the given classes stay single nodes, so that a counter
    # tracing this graph again still finds the work inside them under
    # their own module path.
    def __init__(self, whole_classes: Tuple[type, ...]):
        super().__init__()
        self._whole_classes = whole_classes

    def is_leaf_module(self, m: nn.Module, module_qualified_name: str) -> bool:
        return isinstance(m, self._whole_classes) or super().is_leaf_module(m, module_qualified_name)


class _PlainValues(fx.Interpreter):
    # Runs the graph and keeps the results that hold no tensor.
    def __init__(self, module: fx.GraphModule):
        super().__init__(module)
        self.values = {}

    def run_node(self, n: fx.Node) -> Any:
        result = super().run_node(n)
        if n.op in ("call_function", "call_method") and _is_plain(result):
            self.values[n] = result
        return result


def _is_plain(value: Any) -> bool:
    if isinstance(value, (tuple, list)):
        return all(_is_plain(item) for item in value)
    return isinstance(value, _PLAIN)


def graph_for_counting(model: nn.Module, example: torch.Tensor, whole_classes: Tuple[type, ...] = ()) -> fx.GraphModule:
    """The graph of ``model`` specialised to inputs shaped like ``example``.

    Args:
        model: The model, traced in its current mode.
        example: The one input of shape ``(N, ...)``; the model runs on it
            once.
        whole_classes: Module classes that stay single, untouched nodes.

    Returns:
        A graph module over the same submodules as ``model``.

    Raises:
        torch.fx.proxy.TraceError: The model cannot be traced symbolically.

    >>> gm = graph_for_counting(torch.nn.Flatten(), torch.zeros(2, 3, 4))
    >>> gm(torch.ones(2, 3, 4)).shape
    torch.Size([2, 12])
    """
    graph = _KeepWhole(tuple(whole_classes)).trace(model)
    module = fx.GraphModule(model, graph)
    recorder = _PlainValues(module)
    recorder.run(example)
    for node in reversed(graph.nodes):
        if node in recorder.values:
            node.replace_all_uses_with(recorder.values[node], propagate_meta=False)
            if not node.users and not node.is_impure():
                graph.erase_node(node)
        elif node.op == "call_function" and node.target is F.scaled_dot_product_attention:
            node.target = attention_with_products
    module.recompile()
    return module
