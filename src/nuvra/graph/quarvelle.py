"""The intermediate representation of a traced model and sub-graph matching.

``ModelIntermediateRepresentation`` traces a model into a graph module,
cleans it (functional calls become module calls, identity and assertion
nodes go, results nobody uses are dropped) and mirrors its graph as a
``networkx.DiGraph``. ``find_pattern`` finds the occurrences of a match
pattern in that mirror.
"""

from typing import Any, Dict, Iterator, List, Optional, Set, Tuple, Type, Union

import networkx as nx
import torch
import torch.fx
import torch.nn as nn
import torch.nn.functional as F
from networkx.algorithms.isomorphism import DiGraphMatcher

from nuvra.graph.common import remove_node, set_training_of_new_modules, writes_in_place
from nuvra.graph.garrowind.assertion import AssertTransformPattern
from nuvra.graph.garrowind.functional.functional import ConvertibleFunctionTransformPattern
from nuvra.graph.garrowind.identity import IdentityTransformPattern
from nuvra.graph.hallowick import symbolic_trace
from nuvra.graph.mode_following import follow_modes, unfollow
from nuvra.graph.rindleford import SubgraphMatchPattern
from nuvra.graph.thimbrook import Rule
from nuvra.utils.common import get_submodule
from nuvra.utils.tirravo import get_argument

_FUNCTIONAL_CONTAINER = "from_functional_modules"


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
        Exception: The model cannot be traced symbolically: an error of the
            type the trace raised (a ``TypeError``, a
            ``torch.fx.proxy.TraceError``...), naming the model's class and
            the module whose trace failed, with the trace's error as its
            cause; the model is left as it was.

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
        self._model = _traced(model, leaf_modules, concrete_args, soft_tracing)
        # Functional batch norms that follow the mode are converted into
        # batch norm modules that follow it.
        unfollow(self._model, (F.batch_norm,))
        self._networkx_graph = self._build_graph()
        self.convert_functions_to_modules()
        # Those not converted follow it as calls again.
        if follow_modes(self._model):
            self.recompile()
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
        changed = False
        for mapping in find_pattern(self, transform.pattern):
            transform(self._model, mapping)
            changed = True
        # An unchanged graph keeps its code and its mirror.
        if changed:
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

        Placeholders (the signature), the output, impure nodes, in-place
        operations and calls that may update the model's buffers (a module
        holding buffers, a functional batch norm updating its statistics)
        stay. The walk goes against graph order, so a node whose
        last user goes is visited after it: one walk removes whole dead
        chains.
        """
        removed = False
        for node in reversed(list(self._model.graph.nodes)):
            if not node.users and not _must_stay(self._model, node):
                remove_node(self._model, node)
                removed = True
        if removed:
            self.recompile()

    def _build_graph(self) -> nx.DiGraph:
        graph = nx.DiGraph()
        edges = []
        for node in self._model.graph.nodes:
            graph.add_node(node.name, torch_node=node)
            for source in node.all_input_nodes:
                edges.append((source.name, node.name))
        graph.add_edges_from(edges)
        return graph


def _traced(
    model: torch.nn.Module,
    leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]],
    concrete_args: Optional[Dict[str, Any]],
    soft_tracing: Any,
) -> torch.fx.GraphModule:
    try:
        return symbolic_trace(
            root=model, leaf_modules=leaf_modules, concrete_args=concrete_args, soft_tracing=soft_tracing
        )
    except Exception as error:
        refusal = _untraceable(model, error)
        if refusal is None:
            raise
        raise refusal from error


# What a user can hand over instead of a model that does not trace.
_UNTRACEABLE_ADVICE = (
    "To go on, hand over the part of the model that traces (a submodule, such as the feed-forward block of a "
    "transformer layer), or a wrapper module whose forward takes tensors only and calls the model with them; "
    "where the call takes concrete_args, bind there the arguments that steer the forward (flags, None defaults)"
)


def _untraceable(model: torch.nn.Module, error: Exception) -> Optional[Exception]:
    """The error that says which module of ``model`` could not be traced,
    of the trace's error's own type (so callers catch what they caught
    before), or None for a type that takes no message."""
    name, module = _failing_module(model, error)
    where = "its own forward" if not name else f'its module "{name}" ({type(module).__name__})'
    message = (
        f"The model ({type(model).__name__}) cannot be traced symbolically: tracing {where} failed with "
        f"{type(error).__name__}: {error}. {_UNTRACEABLE_ADVICE}"
    )
    try:
        return type(error)(message)
    except Exception:
        return None


def _failing_module(model: torch.nn.Module, error: Exception) -> Tuple[str, Optional[torch.nn.Module]]:
    """``(qualified name, module)`` of the innermost module of ``model``
    whose code was running when ``error`` was raised, ``("", model)`` for
    the model's own: found among the frames the error passed through."""
    names = {id(module): name for name, module in model.named_modules(remove_duplicate=False)}
    found: Tuple[str, Optional[torch.nn.Module]] = ("", model)
    traceback = error.__traceback__
    while traceback is not None:
        owner = traceback.tb_frame.f_locals.get("self")
        if isinstance(owner, nn.Module) and id(owner) in names:
            found = (names[id(owner)], owner)
        traceback = traceback.tb_next
    return found


def _must_stay(root: torch.fx.GraphModule, node: torch.fx.Node) -> bool:
    return (
        node.op in ("placeholder", "output")
        or node.is_impure()
        or writes_in_place(root, node)
        or _may_update_buffers(root, node)
    )


def _may_update_buffers(root: torch.fx.GraphModule, node: torch.fx.Node) -> bool:
    """Whether a call may write into the model's buffers, so that it counts
    also when its result is unused: a module holding buffers (a batch norm
    in training mode updates its statistics), or a functional batch norm
    that updates the statistics it is given."""
    if node.op == "call_module":
        return next(get_submodule(root, node.target).buffers(), None) is not None
    if node.op == "call_function" and node.target is F.batch_norm:
        args, kwargs = node.args, node.kwargs
        training = get_argument(arg_pos=5, arg_key="training", args=args, kwargs=kwargs, default_value=False)
        running_mean = get_argument(arg_pos=1, arg_key="running_mean", args=args, kwargs=kwargs)
        return training is not False and running_mean is not None
    return False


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


class _CandidateMatcher(DiGraphMatcher):
    """VF2 over precomputed candidates: a model node may stand for a pattern
    label only when it is among the label's candidates, tested before the
    costlier structural checks."""

    def __init__(self, model_graph: nx.DiGraph, pattern_graph: nx.DiGraph, candidates: Dict[str, Set[str]]):
        super().__init__(model_graph, pattern_graph)
        self._candidates = candidates

    def syntactic_feasibility(self, G1_node, G2_node) -> bool:
        if G1_node not in self._candidates[G2_node]:
            return False
        return super().syntactic_feasibility(G1_node, G2_node)


def _reachable(model_graph: nx.DiGraph, names: Set[str], forward: bool) -> Set[str]:
    neighbours = model_graph.successors if forward else model_graph.predecessors
    return {neighbour for name in names for neighbour in neighbours(name)}


def _candidates(model_graph: nx.DiGraph, pattern_graph: nx.DiGraph, accepts) -> Optional[Dict[str, Set[str]]]:
    """The model nodes that may stand for each pattern label in some match,
    or None when a label has none.

    Rules are asked first for an ordinary label over the whole graph, then for
    each label next to one already done only over the neighbours of its
    candidates; the sets are then narrowed until every candidate has a
    candidate neighbour along each pattern edge."""
    rules = {label: data["rule"] for label, data in pattern_graph.nodes(data=True)}
    pending = sorted(pattern_graph.nodes, key=lambda label: rules[label].is_anchor)
    candidates: Dict[str, Set[str]] = {}
    while pending:
        # Before any label is done no label has a done neighbour.
        label = pending[0]
        if candidates:
            label = next(
                (label for label in pending if any(other in candidates for other in nx.all_neighbors(pattern_graph, label))),
                label,
            )
        pending.remove(label)
        pool = None
        for source in pattern_graph.predecessors(label):
            if source in candidates:
                reached = _reachable(model_graph, candidates[source], forward=True)
                pool = reached if pool is None else pool & reached
        for target in pattern_graph.successors(label):
            if target in candidates:
                reached = _reachable(model_graph, candidates[target], forward=False)
                pool = reached if pool is None else pool & reached
        rule = rules[label]
        found = {name for name in (model_graph.nodes if pool is None else pool) if accepts(name, rule)}
        if not found:
            return None
        candidates[label] = found
    changed = True
    while changed:
        changed = False
        for source, target in pattern_graph.edges:
            sources = candidates[source] & _reachable(model_graph, candidates[target], forward=False)
            targets = candidates[target] & _reachable(model_graph, sources, forward=True)
            if not sources or not targets:
                return None
            if len(sources) != len(candidates[source]) or len(targets) != len(candidates[target]):
                candidates[source], candidates[target] = sources, targets
                changed = True
    return candidates


def _find_pattern(model, pattern, excluded_modules):
    excluded = [] if excluded_modules is None else excluded_modules
    root = model.graph_module
    pattern_graph = pattern.graph
    mirror = model.graph

    def accepts(name: str, rule: Rule) -> bool:
        node = mirror.nodes[name]["torch_node"]
        if not rule.is_anchor and node.op == "call_module" and excluded:
            module = get_submodule(root, node.target)
            if type(module) in excluded or module in excluded:
                return False
        return bool(rule(root, node))

    if len(pattern_graph) == 0:
        candidates, searched = {}, mirror
    else:
        candidates = _candidates(mirror, pattern_graph, accepts)
        if candidates is None:
            return
        searched = mirror.subgraph(set().union(*candidates.values())).copy()
    matcher = _CandidateMatcher(searched, pattern_graph, candidates)
    for isomorphism in matcher.subgraph_isomorphisms_iter():
        mapping = {name: label for name, label in isomorphism.items() if not _rule(pattern_graph, label).is_anchor}
        if not is_mapping_consistent(model=model, pattern=pattern, mapping=mapping):
            continue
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
