"""Output replacer for traced graph modules: an extra output node."""

import warnings
from typing import List

from torch.fx import Graph, GraphModule, Node

from nuvra.distillation.mapping._mallowrath.mallowrath import OutputReplacer


class GraphModuleOutputReplacer(OutputReplacer):
    """Output replacer for GraphModules.

    ``replace()`` inserts a new output node returning the values of ``outputs``
    before the graph's first output node and recompiles, so calling the graph
    module returns a list of those values; ``revert()`` erases the node again.
    The graph module is edited in place. A replacer serves one replacement.
    A graph module holding a graph per mode (``train_graph`` and
    ``eval_graph``, as torchvision's feature extractors do) returns the
    values in either mode: the other graph gets an output node of its nodes
    of the same names.

    Args:
        graph_module: The traced model.
        outputs: The nodes whose values are returned, in this order.

    Raises:
        ValueError: ``outputs`` is empty.

    >>> import torch
    >>> graph_module = torch.fx.symbolic_trace(torch.nn.Sequential(torch.nn.Tanh(), torch.nn.ReLU()))
    >>> tanh = next(node for node in graph_module.graph.nodes if node.name == "_0")
    >>> replacer = GraphModuleOutputReplacer(graph_module, [tanh])
    >>> replacer.replace()(-torch.ones(2))
    [tensor([-0.7616, -0.7616])]
    >>> replacer.revert()(-torch.ones(2))
    tensor([0., 0.])
    """

    def __init__(self, graph_module: GraphModule, outputs: List[Node]):
        self._graph_module = graph_module
        self._outputs = outputs
        if not self._outputs:
            raise ValueError("Nothing to replace")
        self._output_node = None
        self._replacer_node = None
        self._other_replacer_nodes: List[Node] = []
        self._reverted = False

    def replace(self) -> GraphModule:
        """Make the graph module return the values of the output nodes; return it.

        Raises:
            RuntimeError: The replacer was applied before, or the graph has no
                output node.
            ValueError: A node to return is not in the graph (it belongs to
                another graph or was erased), or has no value where the new
                output node goes (an output node, or a node after the first
                one), or the graph of the other mode has no node of its name;
                the graph is not changed.
        """
        if self._output_node or self._replacer_node:
            raise RuntimeError("Output replacer can be applied only once")
        graph = self._graph_module.graph
        output_nodes = self._output_nodes(self._graph_module)
        self._verify_output_nodes(output_nodes)
        self._verify_returnable(output_nodes[0])
        others = [(other, self._counterparts(other)) for other in self._graphs_of_other_modes()]
        self._output_node = output_nodes[0]
        with graph.inserting_before(self._output_node):
            self._replacer_node = graph.output(self._outputs)
        for other, outputs in others:
            with other.inserting_before(next(node for node in other.nodes if node.op == "output")):
                self._other_replacer_nodes.append(other.output(outputs))
        self._graph_module.recompile()
        return self._graph_module

    def _graphs_of_other_modes(self) -> List[Graph]:
        graphs = [getattr(self._graph_module, name, None) for name in ("train_graph", "eval_graph")]
        current = self._graph_module.graph
        return [graph for graph in graphs if isinstance(graph, Graph) and graph is not current]

    def _counterparts(self, other: Graph) -> List[Node]:
        """The nodes of ``other`` with the names of the nodes to return, each
        with a value before its first output node."""
        nodes = list(other.nodes)
        first_output = next((index for index, node in enumerate(nodes) if node.op == "output"), None)
        if first_output is None:
            raise RuntimeError(f"No output nodes are found in a graph of {type(self._graph_module).__name__}")
        by_name = {node.name: node for node in nodes[:first_output]}
        mode = "evaluation" if other is getattr(self._graph_module, "eval_graph", None) else "training"
        found = []
        for node in self._outputs:
            if not isinstance(node, Node):
                found.append(node)
            elif node.name in by_name:
                found.append(by_name[node.name])
            else:
                raise ValueError(
                    f"Node '{node.name}' has no counterpart in the {mode}-mode graph of this graph module "
                    f"(it holds a graph per mode), so it cannot be returned in both modes"
                )
        return found

    def revert(self) -> GraphModule:
        """Erase the inserted output node and recompile; return the graph module.

        Raises:
            RuntimeError: The replacer is not applied, or already reverted.
        """
        if self._output_node and self._replacer_node and not self._reverted:
            self._replacer_node.graph.erase_node(self._replacer_node)
            for node in self._other_replacer_nodes:
                node.graph.erase_node(node)
            self._reverted = True
            self._graph_module.recompile()
            return self._graph_module
        raise RuntimeError("Nothing to revert")

    @staticmethod
    def _output_nodes(graph_module: GraphModule) -> List[Node]:
        return [node for node in graph_module.graph.nodes if node.op == "output"]

    def _verify_returnable(self, first_output: Node) -> None:
        # The generated code computes the nodes before the first output node
        # and returns there: any other node would compile to a name that is
        # unbound, or to whatever local of this graph shares its name.
        graph_nodes = list(self._graph_module.graph.nodes)
        computed = set(graph_nodes[: graph_nodes.index(first_output)])
        members = set(graph_nodes)
        for node in self._outputs:
            if not isinstance(node, Node) or node in computed:
                continue
            if node not in members:
                raise ValueError(f"Node '{node.name}' is not a node of this graph module's graph")
            raise ValueError(f"Node '{node.name}' has no value before the graph's output node, so it cannot be returned")

    def _verify_output_nodes(self, output_nodes: List[Node]) -> None:
        if not output_nodes:
            raise RuntimeError(f"No output nodes are found for {self._graph_module}")
        if len(output_nodes) > 1:
            warnings.warn(f"More than one ({len(output_nodes)}) output nodes found, the first one will be used")
