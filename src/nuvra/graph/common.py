"""Helpers over torch.fx graphs: operation names of nodes."""

from typing import Optional

import torch
import torch.fx

from nuvra.utils.common import get_submodule

__all__ = [
    "graph_node_operation_name",
]


def graph_node_operation_name(root_module: torch.nn.Module, graph_node: torch.fx.Node) -> Optional[str]:
    """Return the operation name of a graph node.

    - ``call_function``: the ``__name__`` of the called function (``"conv2d"``
      for ``torch.nn.functional.conv2d``, ``"add"`` for ``operator.add``);
    - ``call_method``: the method name (``"mean"``);
    - ``call_module``: the class name of the called submodule in lower case
      (``"relu6"`` for ``torch.nn.ReLU6``);
    - any other node: None.

    Args:
        root_module: The module whose graph holds the node.
        graph_node: The node.

    Returns:
        The name, or None.

    >>> traced = torch.fx.symbolic_trace(torch.nn.Sequential(torch.nn.ReLU6()))
    >>> [graph_node_operation_name(traced, node) for node in traced.graph.nodes]
    [None, 'relu6', None]
    """
    op = graph_node.op
    if op == "call_function":
        name = getattr(graph_node.target, "__name__", None)
        return name if isinstance(name, str) else None
    if op == "call_method":
        return graph_node.target
    if op == "call_module":
        return type(get_submodule(root_module, graph_node.target)).__name__.lower()
    return None
