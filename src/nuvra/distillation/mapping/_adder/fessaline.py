"""Keys of graph modules: graph nodes or node names."""

from functools import singledispatch
from typing import Text

from torch.fx import GraphModule, Node


@singledispatch
def fessaline(target, root: GraphModule) -> Node:
    """Resolve a key of a graph module to a node of its graph.

    Args:
        target: A ``torch.fx.Node`` (returned as it is) or a node name.
        root: The graph module.

    Returns:
        The node.

    Raises:
        NotImplementedError: The key is neither a node nor a string.
        ValueError: No node, or more than one, has the name, or the node is
            an output node, which has no value to return.

    >>> import torch
    >>> graph_module = torch.fx.symbolic_trace(torch.nn.Sequential(torch.nn.ReLU()))
    >>> fessaline("_0", graph_module).op
    'call_module'
    """
    raise NotImplementedError


@fessaline.register
def _(node: Node, _: GraphModule) -> Node:
    return _value_node(node)


@fessaline.register
def _(name: Text, root: GraphModule) -> Node:
    nodes = [node for node in root.graph.nodes if node.name == name]
    if not nodes:
        raise ValueError(f"Cannot find node with name {name}")
    if len(nodes) > 1:
        raise ValueError(f"Cannot determine unique node with name: {name}")
    return _value_node(nodes[0])


def _value_node(node: Node) -> Node:
    # The generated code of a graph returns at its output node and never binds
    # a value to it, so a mapped output node could only fail at call time.
    if node.op == "output":
        raise ValueError(f"Cannot map node with name {node.name}: it is an output node, which has no value")
    return node
