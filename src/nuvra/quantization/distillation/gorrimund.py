"""Graph queries that pick the nodes whose outputs a quantization-distillation
loss compares: quantized-layer nodes, marker nodes, the last quantized nodes
before the output, and the nodes producing named ONNX tensors."""

from collections import deque
from typing import List

import torch
import torch.fx

from nuvra.quantization.distillation.modules import QuantDistillationModule
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.utils.common import get_submodule


def _calls_module_of(traced_model: torch.fx.GraphModule, node: torch.fx.Node, module_class: type) -> bool:
    if node.op != "call_module":
        return False
    return isinstance(get_submodule(traced_model, node.target), module_class)


def is_quant_node(traced_model: torch.fx.GraphModule, node: torch.fx.Node) -> bool:
    """Whether ``node`` calls a quantized layer of ``traced_model``.

    Args:
        traced_model: The graph module that holds the node.
        node: A node of its graph.

    Returns:
        True for a ``call_module`` node whose module is a ``QuantizedLayer``.
    """
    return _calls_module_of(traced_model, node, QuantizedLayer)


def is_distillation_node(traced_model: torch.fx.GraphModule, node: torch.fx.Node) -> bool:
    """Whether ``node`` calls a ``QuantDistillationModule`` of ``traced_model``.

    Args:
        traced_model: The graph module that holds the node.
        node: A node of its graph.

    Returns:
        True for a ``call_module`` node whose module is a marker.
    """
    return _calls_module_of(traced_model, node, QuantDistillationModule)


def find_all_quant_nodes(traced_model: torch.fx.GraphModule) -> List[torch.fx.Node]:
    """Every quantized-layer node, in graph order.

    Args:
        traced_model: The graph module to search.

    Returns:
        A new list of nodes.
    """
    return [node for node in traced_model.graph.nodes if is_quant_node(traced_model, node)]


def find_distillation_nodes(traced_model: torch.fx.GraphModule) -> List[torch.fx.Node]:
    """Every marker node, in graph order.

    Args:
        traced_model: The graph module to search.

    Returns:
        A new list of nodes.
    """
    return [node for node in traced_model.graph.nodes if is_distillation_node(traced_model, node)]


def find_last_quant_nodes(traced_model: torch.fx.GraphModule, output_node: torch.fx.Node) -> List[torch.fx.Node]:
    """The quantized nodes from which the output is reached through regular
    nodes only, found breadth first from ``output_node`` backwards.

    Args:
        traced_model: The graph module to search.
        output_node: The graph's output node.

    Returns:
        A new list of nodes, in the order the walk found them.

    >>> from nuvra.graph.hallowick import symbolic_trace
    >>> from nuvra.quantization.qnn.add import QuantizedAdd
    >>> class Net(torch.nn.Module):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.add = QuantizedAdd()
    ...     def forward(self, x):
    ...         return self.add(x, x).relu()
    >>> traced = symbolic_trace(Net())
    >>> [node.name for node in find_last_quant_nodes(traced, list(traced.graph.nodes)[-1])]
    ['add']
    """
    node_queue = deque([output_node])
    last_quant_nodes = []
    visited = set()
    while node_queue:
        node = node_queue.popleft()
        if is_quant_node(traced_model, node):
            last_quant_nodes.append(node)
            continue
        for in_node in node.all_input_nodes:
            if in_node in visited:
                continue
            node_queue.append(in_node)
            visited.add(in_node)
    return last_quant_nodes


def find_user_defined_nodes(
    traced_model: torch.fx.GraphModule, onnx_tensors_to_match: List[str], raise_on_number_mismatch: bool = True
) -> List[torch.fx.Node]:
    """The nodes whose modules (converted from ONNX) produce one of the named
    ONNX tensors, in graph order.

    A module's ONNX tensor names are those of ``module.onnx_mapping.outputs``;
    modules without that attribute never match.

    Args:
        traced_model: The graph module to search.
        onnx_tensors_to_match: The ONNX tensor names; repeats count once.
        raise_on_number_mismatch: Refuse a result whose length differs from
            the number of distinct names.

    Returns:
        A new list of nodes.

    Raises:
        TypeError: ``onnx_tensors_to_match`` is not a list.
        RuntimeError: The counts differ and ``raise_on_number_mismatch`` is true.
    """
    requested = set(onnx_tensors_to_match)
    result = []
    for node in traced_model.graph.nodes:
        if node.op != "call_module":
            continue
        module = get_submodule(traced_model, node.target)
        try:
            onnx_mapping = module.onnx_mapping
        except Exception:
            continue
        module_outputs = set(onnx_mapping.outputs)
        if module_outputs & requested:
            result.append(node)
    if len(result) != len(requested) and raise_on_number_mismatch:
        raise RuntimeError(
            "The number of found nodes is not equal to the number of requested onnx tensors: "
            f"{len(result)} != {len(requested)}"
        )
    return result
