"""Match-pattern bases: a pattern is a small directed graph whose nodes carry
node rules, built from (label, rule) pairs and (producer, consumer) label
pairs."""

from typing import Dict, List, Optional, Sequence, Tuple

import networkx as nx

from nuvra.graph.thimbrook import (
    AnyRule,
    Rule,
    TargetOpNameRule,
    as_anchor_node_rule,
    as_input_node_rule,
    as_output_node_rule,
)

__all__ = [
    "PatternNode",
    "PatternEdge",
    "SubgraphMatchPattern",
    "MergedMatchPattern",
    "connect_nodes_sequentially",
    "residual_sum_nodes",
]

PatternNode = Tuple[str, Rule]
PatternEdge = Tuple[str, str]


def connect_nodes_sequentially(nodes: Sequence[PatternNode], mark_in_out: bool = True) -> List[PatternEdge]:
    """Return the edges that chain pattern nodes in list order.

    Args:
        nodes: ``(label, rule)`` pairs.
        mark_in_out: Mark the first node's rule as an input and the last
            node's rule as an output, in place.

    Returns:
        A new list of ``(label, next label)`` pairs; empty for one node.

    >>> from nuvra.graph.thimbrook import AnyRule
    >>> nodes = [("a", AnyRule()), ("b", AnyRule())]
    >>> connect_nodes_sequentially(nodes, mark_in_out=True), nodes[0][1].ignore_pred, nodes[1][1].ignore_succ
    ([('a', 'b')], True, True)
    """
    if mark_in_out and nodes:
        as_input_node_rule(nodes[0][1])
        as_output_node_rule(nodes[-1][1])
    return [(nodes[i][0], nodes[i + 1][0]) for i in range(len(nodes) - 1)]


# Operation names of a residual sum: ``x + y`` and ``x += y``.
_SUM_NAMES = ("add", "iadd")


def residual_sum_nodes(first: str, last: str) -> Tuple[List[PatternNode], List[PatternEdge]]:
    """Nodes and edges that close a block from ``first`` to ``last`` with a
    residual sum: an anchor "in" feeding ``first`` and the sum "add" (``x + y``
    or ``x += y``) of ``last`` and "in", the pattern's output.

    Returns:
        ``(nodes, edges)``: new lists; the rules are new objects.

    >>> residual_sum_nodes("conv", "bn")[1]
    [('in', 'add'), ('in', 'conv'), ('bn', 'add')]
    """
    nodes = [("in", as_anchor_node_rule(AnyRule())), ("add", as_output_node_rule(TargetOpNameRule(_SUM_NAMES)))]
    return nodes, [("in", "add"), ("in", first), (last, "add")]



class SubgraphMatchPattern:
    """A match pattern: a directed graph of labelled rules.

    The pattern keeps the very rule objects it is given: changing a rule's
    flags changes the pattern. A label given twice names one node, which
    keeps the rule given last.

    Args:
        nodes: ``(label, rule)`` pairs, in matching order.
        edges: ``(producer label, consumer label)`` pairs, or None for none.
    """

    def __init__(self, nodes: Sequence[PatternNode], edges: Optional[Sequence[PatternEdge]] = None):
        self.nodes: List[PatternNode] = []
        self.edges: List[PatternEdge] = []
        # Label to rule, in first-insertion order with the rule given last;
        # the graph is built from it when first read, so patterns that only
        # serve as parts of larger ones never build one.
        self._rules: Dict[str, Rule] = {}
        self._built_graph: Optional[nx.DiGraph] = None
        self._update(nodes=nodes, edges=edges)

    def _update(self, nodes: Sequence[PatternNode] = (), edges: Optional[Sequence[PatternEdge]] = None) -> None:
        """Add nodes and edges, keeping what the pattern holds."""
        nodes = list(nodes)
        edges = list(edges or ())
        rules = dict(self._rules)
        rules.update(nodes)
        missing = [label for edge in edges for label in edge if label not in rules]
        if missing:
            raise ValueError(f"Pattern edges name unknown labels: {missing}")
        self._rules = rules
        self.nodes.extend(nodes)
        self.edges.extend(edges)
        if self._built_graph is not None:
            for label, rule in nodes:
                self._built_graph.add_node(label, rule=rule)
            self._built_graph.add_edges_from(edges)

    @property
    def _graph(self) -> nx.DiGraph:
        if self._built_graph is None:
            graph = nx.DiGraph()
            graph.add_nodes_from((label, {"rule": rule}) for label, rule in self._rules.items())
            graph.add_edges_from(self.edges)
            self._built_graph = graph
        return self._built_graph

    @property
    def graph(self) -> nx.DiGraph:
        """The pattern graph: nodes are labels with the attribute "rule"."""
        return self._graph

    def _flagged_nodes(self, flag: str) -> List[PatternNode]:
        return [(label, rule) for label, rule in self._rules.items() if getattr(rule, flag)]

    def get_input_nodes(self) -> List[PatternNode]:
        """The ``(label, rule)`` pairs whose rules are marked input, in node order."""
        return self._flagged_nodes("ignore_pred")

    def get_output_nodes(self) -> List[PatternNode]:
        """The ``(label, rule)`` pairs whose rules are marked output, in node order."""
        return self._flagged_nodes("ignore_succ")


class MergedMatchPattern(SubgraphMatchPattern):
    """Patterns chained one into the next.

    The output nodes of each pattern feed every input node of the next one
    (a label both give names one node, which then needs no edge); the joined
    nodes stop being outputs and inputs, so the merge's inputs are those of
    the first pattern and its outputs those of the last.

    Args:
        *patterns: The patterns in chain order, at least one.

    Raises:
        ValueError: No pattern is given.
    """

    def __init__(self, *patterns: SubgraphMatchPattern):
        if not patterns:
            raise ValueError("MergedMatchPattern needs at least one pattern")
        nodes: List[PatternNode] = []
        edges: List[PatternEdge] = []
        joins: List[PatternEdge] = []
        for previous, following in zip(patterns, patterns[1:]):
            outputs = previous.get_output_nodes()
            inputs = following.get_input_nodes()
            for out_label, out_rule in outputs:
                out_rule.ignore_succ = False
                joins.extend((out_label, in_label) for in_label, _ in inputs if in_label != out_label)
            for _, in_rule in inputs:
                in_rule.ignore_pred = False
        for pattern in patterns:
            nodes.extend(pattern.nodes)
            edges.extend(pattern.edges)
        super().__init__(nodes, edges + joins)
