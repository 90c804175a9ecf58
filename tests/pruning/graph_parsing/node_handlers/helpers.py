"""Shared helpers of the node-handler tests."""

import itertools

import torch

from nuvra.pruning.graph_parsing.parser.dunkelreth import PruneGraphParser
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState
from nuvra.tensor_trace.tracing import OpNode, ParameterNode, PlaceholderNode, is_operation_node, tensor_trace_model


class GraphBuilder:
    """Builds hand-made nodes on one parser state, so a handler can be called alone."""

    def __init__(self):
        self.state = PruneGraphParserState()
        self._ids = itertools.count()

    def leaf(self, shape, prunable=True, labels=None, parameter=False):
        """A recorded source node; every dimension above size 1 gets fresh labels unless given."""
        name = f"leaf_{next(self._ids)}"
        if parameter:
            node = ParameterNode(unique_name=name, result_shape=torch.Size(shape), links_to_tensor_in_model=[name])
        else:
            node = PlaceholderNode(unique_name=name, result_shape=torch.Size(shape))
        if labels is None:
            labels = [
                self.state.generate_new_labels(n_labels=size, is_prunable=prunable) if size > 1 else None
                for size in shape
            ]
        self.state.add_node_output_info(node, labels)
        return node

    def op(self, operation, args, result_shape, kwargs=None):
        return OpNode(
            unique_name=f"op_{next(self._ids)}",
            result_shape=None if result_shape is None else tuple(result_shape),
            operation=operation,
            args=tuple(args),
            kwargs={} if kwargs is None else dict(kwargs),
        )

    def labels(self, node):
        return self.state.get_labels(node)


def prunable(labels):
    return [label.is_prunable for label in labels]


def parse_model(model, *inputs):
    """Traces and parses ``model``; returns the parser output and the op nodes by operation name."""
    nodes, _, _ = tensor_trace_model(model=model, args=tuple(inputs))
    output = PruneGraphParser().find_prunable_groups(nodes)
    by_name = {}
    for node in nodes:
        if is_operation_node(node):
            by_name.setdefault(node.operation_name, []).append(node)
    return output, by_name
