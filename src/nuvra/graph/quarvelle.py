"""The intermediate representation of a traced model and sub-graph matching.

``ModelIntermediateRepresentation`` traces a model into a graph module,
cleans it (functional calls become module calls, identity and assertion
nodes go, results nobody uses are dropped) and mirrors its graph as a
``networkx.DiGraph``. ``find_pattern`` finds the occurrences of a match
pattern in that mirror.
"""

import operator
from typing import Any, Dict, Iterator, List, Optional, Type, Union

import networkx as nx
import torch
import torch.fx
import torch.nn as nn
from networkx.algorithms.isomorphism import DiGraphMatcher

from nuvra.graph.common import remove_node, set_training_of_new_modules
from nuvra.graph.garrowind.assertion import AssertTransformPattern
from nuvra.graph.garrowind.functional.functional import ConvertibleFunctionTransformPattern
from nuvra.graph.garrowind.identity import IdentityTransformPattern
from nuvra.graph.hallowick import symbolic_trace
from nuvra.graph.rindleford import SubgraphMatchPattern
from nuvra.graph.thimbrook import Rule
from nuvra.utils.common import get_submodule

_FUNCTIONAL_CONTAINER = "from_functional_modules"
_INPLACE_OPERATORS = frozenset(
    [
        operator.iadd,
        operator.isub,
        operator.imul,
        operator.imatmul,
        operator.itruediv,
        operator.ifloordiv,
        operator.imod,
        operator.ipow,
        operator.iand,
        operator.ior,
        operator.ixor,
        operator.ilshift,
        operator.irshift,
    ]
)


class ModelIntermediateRepresentation:
    """A traced, cleaned model with a networkx mirror of its graph.

    Args:
        model: The model to trace; it gains no node and no child, and its
            modules keep their training flags.
        leaf_modules: Module classes and/or instances kept whole.
        concrete_args: Forward parameters bound to constants while tracing.
        soft_tracing: Keep submodules whose tracing fails whole.

    Raises:
        TypeError: ``leaf_modules`` is not a list or ``concrete_args`` not a
            dict (None passes for both).

    >>> ir = ModelIntermediateRepresentation(torch.nn.Sequential(torch.nn.Identity(), torch.nn.ReLU()))
    >>> list(ir.graph.nodes)
    ['input_1', '_1', 'output']
    """

    def __init__(
        self,
        model: torch.nn.Module,
        leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
        concrete_args: Optional[Dict[str, Any]] = None,
        soft_tracing=True,
    ):
        self._model = symbolic_trace(
            root=model, leaf_modules=leaf_modules, concrete_args=concrete_args, soft_tracing=soft_tracing
        )
        self._networkx_graph = self._build_graph()
        self.convert_functions_to_modules()
        set_training_of_new_modules(self._model, model, model.training)
        self.remove_identity_nodes()
        self.remove_assert_nodes()
        self.remove_unused_nodes()

    @property
    def graph_module(self) -> torch.fx.GraphModule:
        """The traced graph module, edited in place by clean-ups and patterns."""
        return self._model

    @property
    def graph(self) -> nx.DiGraph:
        """The mirror of the graph as of the last ``recompile``."""
        return self._networkx_graph

    def recompile(self) -> None:
        """Regenerate the graph module's code and rebuild the mirror."""
        self._model.recompile()
        self._networkx_graph = self._build_graph()

    def _apply_everywhere(self, transform) -> None:
        for mapping in find_pattern(self, transform.pattern):
            transform(self._model, mapping)
        self.recompile()

    def convert_functions_to_modules(self) -> None:
        """Replace every convertible functional call by an equal module call."""
        try:
            present = hasattr(self._model, _FUNCTIONAL_CONTAINER)
        except Exception:
            present = False
        if not present:
            self._model.add_module(_FUNCTIONAL_CONTAINER, nn.Module())
        self._apply_everywhere(ConvertibleFunctionTransformPattern())

    def remove_identity_nodes(self) -> None:
        """Remove every call of a ``torch.nn.Identity`` module."""
        self._apply_everywhere(IdentityTransformPattern())

    def remove_assert_nodes(self) -> None:
        """Remove every assertion node."""
        self._apply_everywhere(AssertTransformPattern())

    def remove_unused_nodes(self) -> None:
        """Remove the nodes whose results nobody uses, until none is left.

        Placeholders (the signature), the output, impure nodes and in-place
        operations stay.
        """
        while self._remove_unused_nodes_pass():
            pass
        self.recompile()

    def _remove_unused_nodes_pass(self) -> int:
        removed = 0
        for node in list(self._model.graph.nodes):
            if not node.users and not _must_stay(self._model, node):
                remove_node(self._model, node)
                removed += 1
        return removed

    def _accepted_nodes(self, signature, rule: Rule) -> frozenset:
        """The names of the mirror's nodes that ``rule`` accepts, kept per
        kind of rule (``signature``) until the mirror is rebuilt."""
        accepted = self._accepted.get(signature)
        if accepted is None:
            root = self._model
            graph = self._networkx_graph
            accepted = frozenset(name for name, node in graph.nodes(data="torch_node") if rule(root, node))
            self._accepted[signature] = accepted
        return accepted

    def _count_accepted_edges(self, source_signature, target_signature, source: frozenset, target: frozenset) -> int:
        """The number of mirror edges from a node of ``source`` to one of ``target``."""
        key = (source_signature, target_signature)
        count = self._accepted_edges.get(key)
        if count is None:
            graph = self._networkx_graph
            count = sum(1 for name in source for successor in graph.successors(name) if successor in target)
            self._accepted_edges[key] = count
        return count

    def _build_graph(self) -> nx.DiGraph:
        self._accepted = {}
        self._accepted_edges = {}
        graph = nx.DiGraph()
        edges = []
        for node in self._model.graph.nodes:
            graph.add_node(node.name, torch_node=node)
            for source in node.all_input_nodes:
                edges.append((source.name, node.name))
        graph.add_edges_from(edges)
        return graph


def _must_stay(root: torch.fx.GraphModule, node: torch.fx.Node) -> bool:
    if node.op in ("placeholder", "output") or node.is_impure():
        return True
    if node.kwargs.get("inplace") is True:
        return True
    if node.op == "call_method":
        return _is_inplace_name(node.target)
    if node.op == "call_function":
        return node.target in _INPLACE_OPERATORS or _is_inplace_name(getattr(node.target, "__name__", ""))
    if node.op == "call_module":
        return getattr(get_submodule(root, node.target), "inplace", False) is True
    return False


def _is_inplace_name(name: str) -> bool:
    return name.endswith("_") and not name.startswith("__")


_FLAG_ATTRIBUTES = frozenset(["_ignore_pred", "_ignore_succ", "_is_anchor"])


def _rule_signature(rule: Rule):
    """The rule's class and settings (its flags left out), or None when a
    setting cannot be hashed."""
    try:
        settings = tuple(sorted((key, value) for key, value in vars(rule).items() if key not in _FLAG_ATTRIBUTES))
        signature = (type(rule), settings)
        hash(signature)
    except TypeError:
        return None
    return signature


def _accepted_by_rule(model: "ModelIntermediateRepresentation", pattern_graph: nx.DiGraph) -> Dict[int, frozenset]:
    """For every pattern rule whose settings can be compared, the names of the
    model nodes it accepts, by the rule's ``id``."""
    accepted = {}
    for _, rule in pattern_graph.nodes(data="rule"):
        signature = _rule_signature(rule)
        if signature is not None:
            accepted[id(rule)] = model._accepted_nodes(signature, rule)
    return accepted


def _may_match(model: "ModelIntermediateRepresentation", pattern_graph: nx.DiGraph, accepted: Dict[int, frozenset]) -> bool:
    """A quick necessary condition for an occurrence: the model has as many
    nodes as the pattern and, for every kind of rule (and every pair of kinds
    joined by edges), at least as many accepted nodes (and edges) as the
    pattern has."""
    if len(pattern_graph) > len(model.graph):
        return False
    signatures = {label: _rule_signature(rule) for label, rule in pattern_graph.nodes(data="rule")}
    rules = dict(pattern_graph.nodes(data="rule"))
    needed_nodes: Dict[Any, list] = {}
    for label, signature in signatures.items():
        if signature is not None:
            needed_nodes.setdefault(signature, [accepted[id(rules[label])], 0])[1] += 1
    if any(len(nodes) < count for nodes, count in needed_nodes.values()):
        return False
    needed_edges: Dict[Any, int] = {}
    for source, target in pattern_graph.edges:
        key = (signatures[source], signatures[target])
        if None not in key:
            needed_edges[key] = needed_edges.get(key, 0) + 1
    return all(
        model._count_accepted_edges(*key, needed_nodes[key[0]][0], needed_nodes[key[1]][0]) >= count
        for key, count in needed_edges.items()
    )


def _rule(pattern_graph: nx.DiGraph, label: str) -> Rule:
    return pattern_graph.nodes[label]["rule"]


def find_pattern(
    model: ModelIntermediateRepresentation,
    pattern: SubgraphMatchPattern,
    excluded_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
) -> Iterator[Dict[str, torch.fx.Node]]:
    """Yield every consistent occurrence of a match pattern, lazily.

    A model node stands for a pattern node when the pattern node's rule
    accepts it and, unless the pattern node is an anchor, it calls no
    excluded module (an excluded class by exact type, or an excluded
    instance). Anchors are dropped from the matches, which must then pass
    :func:`is_mapping_consistent`.

    Args:
        model: The representation to search.
        pattern: The match pattern.
        excluded_modules: Module classes and/or instances that no ordinary
            pattern node may stand for.

    Yields:
        Pattern label to matched ``torch.fx.Node``, anchors left out.

    Raises:
        TypeError: ``excluded_modules`` is not a list (None passes).
    """
    return _find_pattern(model, pattern, excluded_modules)


def _find_pattern(model, pattern, excluded_modules):
    excluded = [] if excluded_modules is None else excluded_modules
    root = model.graph_module
    pattern_graph = pattern.graph

    accepted = _accepted_by_rule(model, pattern_graph)

    def node_match(model_attributes, pattern_attributes) -> bool:
        node = model_attributes["torch_node"]
        rule = pattern_attributes["rule"]
        if not rule.is_anchor and node.op == "call_module" and excluded:
            module = get_submodule(root, node.target)
            if type(module) in excluded or module in excluded:
                return False
        names = accepted.get(id(rule))
        if names is not None:
            return node.name in names
        return bool(rule(root, node))

    if not _may_match(model, pattern_graph, accepted):
        return
    matcher = DiGraphMatcher(model.graph, pattern_graph, node_match=node_match)
    for isomorphism in matcher.subgraph_isomorphisms_iter():
        mapping = {name: label for name, label in isomorphism.items() if not _rule(pattern_graph, label).is_anchor}
        if not is_mapping_consistent(model=model, pattern=pattern, mapping=mapping):
            continue
        mirror = model.graph
        yield {label: mirror.nodes[name]["torch_node"] for name, label in mapping.items()}


def is_mapping_consistent(
    model: ModelIntermediateRepresentation, pattern: SubgraphMatchPattern, mapping: Dict[str, str]
) -> bool:
    """Whether every matched model node has as many predecessors and
    successors as its pattern node, except where the pattern node's rule
    ignores them.

    Args:
        model: The representation.
        pattern: The match pattern.
        mapping: Model node name to pattern label, anchors left out.

    Returns:
        True when every pair is consistent (so for an empty mapping).
    """
    model_graph = model.graph
    pattern_graph = pattern.graph

    def rule(label: str) -> Rule:
        return _rule(pattern_graph, label)

    def is_single_mapping_consistent(name: str, label: str) -> bool:
        node_rule = rule(label)
        if not node_rule.ignore_pred and model_graph.in_degree(name) != pattern_graph.in_degree(label):
            return False
        if not node_rule.ignore_succ and model_graph.out_degree(name) != pattern_graph.out_degree(label):
            return False
        return True

    name: str
    label: str
    for name, label in mapping.items():
        if not is_single_mapping_consistent(name, label):
            return False
    return True
