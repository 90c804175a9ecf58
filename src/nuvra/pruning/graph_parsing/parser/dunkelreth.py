"""The prune graph parser: a traced graph in, label groups out.

The parser walks the traced node list in trace order. Before each operation
node it gives the node's leaf inputs their first labels and neutralises inputs
that carry no channels; then it hands the node to the handler registered for
its operation, which records the node's output labels in the parser state and
ties or freezes labels as the operation requires. Afterwards labels carried by
the same nodes become one label group, prunable or not.
"""

import collections
import gc
import logging
import typing
from typing import Dict, List, NamedTuple, Optional, Set, Tuple

import cython

from nuvra.pruning.graph_parsing.node_handlers import get_node_handler
from nuvra.pruning.graph_parsing.node_handlers.base import default_node_handler
from nuvra.pruning.graph_parsing.tornquist import PruneGraphParserState, TensorLabels
from nuvra.pruning.graph_parsing.utils import pretty_str_labels
from nuvra.pruning.labels import Label, LabelGroup
from nuvra.pruning.nimbrell import BaseIntPruner
from nuvra.tensor_trace import is_operation_node
from nuvra.tensor_trace.tracing import LeafNode, Node, OpNode

if cython.compiled:
    # The C-level layout of Label and its kinds, read from its fields.
    from cython.cimports.nuvra.pruning.labels.label import Label as _CLabel
    from cython.cimports.nuvra.pruning.labels.label import label_is_dependent
else:
    from nuvra.pruning.labels.label import Label as _CLabel
    from nuvra.pruning.labels.label import label_is_dependent

__all__ = ["PruneGraphParserOutput", "PruneGraphParser"]

_LOGGER = logging.getLogger(__name__)
# The most labels the state makes room for before a walk.
_MAX_RESERVED = cython.declare(cython.Py_ssize_t, 1 << 24)


class PruneGraphParserOutput(NamedTuple):
    """What one parse hands over.

    Attributes:
        prunable_groups: Groups whose labels may be pruned.
        unprunable_groups: Groups whose labels may not be pruned.
        node_users: Every consumed node mapped to the nodes that take it, one
            entry per occurrence among their inputs.
        channel_labels_by_nodes: Every node's output labels per dimension.
        child_labels_by_parents: Every label that has children, mapped to its
            own child set.
        int_pruners: Integer pruners by the traced integer's model path.
    """

    prunable_groups: List[LabelGroup]
    unprunable_groups: List[LabelGroup]
    node_users: Dict[Node, List[OpNode]]
    channel_labels_by_nodes: Dict[Node, TensorLabels]
    child_labels_by_parents: Dict[int, Set[int]]
    int_pruners: Dict[str, BaseIntPruner]


def _find_users_for_each_node(nodes: List[Node], inputs_of: Optional[dict] = None) -> Dict[Node, List[OpNode]]:
    # ``inputs_of``: the inputs of operation nodes, as collected by the walk.
    node_users = {}
    for node in nodes:
        input_nodes = inputs_of.get(node) if inputs_of is not None else None
        if input_nodes is None:
            input_nodes = node.collect_all_input_nodes()
        for input_node in input_nodes:
            users = node_users.get(input_node)
            if users is None:
                node_users[input_node] = [node]
            else:
                users.append(node)
    return node_users


def _unique_name(node: Node):
    return node.unique_name


def _get_label_groups(pruning_state: PruneGraphParserState) -> Tuple[List[LabelGroup], List[LabelGroup]]:
    # Keys are node sets by identity, so nodes that share a unique name (such
    # as two virtual nodes) never merge or split groups.
    # Neighbouring labels (the channels of one layer) mostly share one node
    # set, so the key of the previous label is tried first.
    if isinstance(pruning_state, PruneGraphParserState):
        # The native form groups its labels itself.
        groups = pruning_state._label_groups()
        if groups is not None:
            return groups
        entries = pruning_state._group_candidates()
    else:
        entries = pruning_state.nodes_by_channel_labels.items()
    prunable = {}
    unprunable = {}
    last_nodes = last_key = None
    last_lists = [None, None]
    for label, label_nodes in entries:
        if label_is_dependent(label):
            continue
        is_prunable = cython.cast(_CLabel, label)._flag
        if label_nodes is last_nodes or (last_nodes is not None and label_nodes == last_nodes):
            key = last_key
        else:
            key = label_nodes if type(label_nodes) is frozenset else frozenset(label_nodes)
            last_nodes, last_key = label_nodes, key
            last_lists = [None, None]  # the label lists of this key: unprunable, prunable
        kind = 1 if is_prunable else 0
        labels = last_lists[kind]
        if labels is None:
            target = prunable if kind else unprunable
            labels = target.get(key)
            if labels is None:
                labels = target[key] = []
            last_lists[kind] = labels
        labels.append(label)
    return _to_groups(prunable), _to_groups(unprunable)


def _to_groups(labels_by_nodes: dict) -> List[LabelGroup]:
    return [
        LabelGroup(nodes=sorted(nodes, key=_unique_name), labels=labels) for nodes, labels in labels_by_nodes.items()
    ]


def _format_node(position: int, node: OpNode) -> str:
    kwargs = node.kwargs
    return (
        "Processing node #"
        + str(position)
        + " (\n  unique_name="
        + str(node.unique_name)
        + ",\n  operation="
        + str(node.operation_name)
        + ",\n  n_args="
        + str(len(node.args))
        + ",\n  n_kwargs="
        + str(len(kwargs))
        + ",\n  kwarg_keys="
        + str(tuple(kwargs.keys()))
        + ",\n  result_shape="
        + str(node.result_shape)
        + "\n)"
    )


def _as_list(value) -> list:
    return value


@cython.cfunc
def _expected_labels(nodes: list, max_labels: object) -> cython.Py_ssize_t:
    # About as many labels as a parse of ``nodes`` makes at most: one per
    # position of every followed dimension of every node; no more than
    # _MAX_RESERVED (a hint for the state's arrays, not a bound).
    total: cython.Py_ssize_t = 0
    upper: cython.Py_ssize_t = min(max_labels, _MAX_RESERVED)
    size: cython.Py_ssize_t
    for node in nodes:
        shape = node.result_shape
        if shape is None:
            continue
        for entry in shape:
            if type(entry) is not int:
                continue
            try:
                size = entry
            except OverflowError:
                continue
            if 2 <= size <= upper:
                total += size
                if total >= _MAX_RESERVED:
                    return _MAX_RESERVED
    return total


class PruneGraphParser:
    def __init__(self, max_prunable_labels: int = 4096):
        """Creates a parser with an empty state.

        Args:
            max_prunable_labels: The largest size of a leaf node's dimension
                that still gets labels.

        >>> parser = PruneGraphParser()
        >>> output = parser.find_prunable_groups([])
        >>> output.prunable_groups, output.node_users
        ([], {})
        """
        self._state = PruneGraphParserState()
        self._max_prunable_labels = max_prunable_labels

    def _init_leaf_nodes(self, node: Node) -> List[LeafNode]:
        input_leaf_nodes = _as_list(node.collect_leaf_input_nodes())
        self._init_leaves(input_leaf_nodes)
        return input_leaf_nodes

    def _init_leaves(self, leaf_nodes: list) -> None:
        state = self._state
        for leaf_node in leaf_nodes:
            state.init_leaf_node(leaf_node, self._max_prunable_labels)

    def _mark_empty_inputs_as_non_prunable(self, node: Node) -> None:
        self._neutralise_empty_inputs(_as_list(node.collect_all_input_nodes()))

    def _neutralise_empty_inputs(self, input_nodes: list) -> None:
        state = self._state
        for input_node in input_nodes:
            input_shape = input_node.result_shape
            if input_shape is None:
                continue
            if 0 not in input_shape and state.n_label_dims(input_node) != 0:
                continue
            self._neutralise(input_node, len(input_shape))

    def _neutralise(self, input_node: Node, n_dims: int) -> None:
        state = self._state
        state.mark_node_outputs_as_non_prunable(input_node)
        # The node's labels are replaced (not changed) by unfollowed
        # dimensions, and its positions dropped.
        state._empty_node(input_node, n_dims)

    def _parse_graph(self, nodes: List[Node]) -> None:
        self._walk(nodes)

    def _walk(self, nodes: list) -> dict:
        # The graph walk; returns the inputs of every operation node, as
        # collected once per node.
        debug = _LOGGER.isEnabledFor(logging.DEBUG)
        operation_nodes = [node for node in nodes if is_operation_node(node)]
        positions = {}
        for position, node in enumerate(nodes):
            positions.setdefault(node, position)
        used_nodes = []
        state = self._state
        state.reserve_labels(_expected_labels(nodes, self._max_prunable_labels))
        max_labels = self._max_prunable_labels
        # Bound once: the loop calls them for every node and input.
        init_leaf_node = state.init_leaf_node
        n_label_dims = state.n_label_dims
        is_node_added = state.is_node_added
        inputs_of = {}
        for node in operation_nodes:
            # A node's inputs are collected once; its leaf inputs are those
            # of them, in the same order.
            input_nodes = _as_list(node.collect_all_input_nodes())
            inputs_of[node] = input_nodes
            for input_node in input_nodes:
                kind = type(input_node)
                if kind is not OpNode and LeafNode in kind.__mro__:
                    init_leaf_node(input_node, max_labels)
                    used_nodes.append(input_node)
            # Inputs that carry no channels are neutralised; one of unknown
            # shape sends the node to the default handler.
            shapeless = False
            for input_node in input_nodes:
                input_shape = input_node.result_shape
                if input_shape is None:
                    shapeless = True
                    continue
                if 0 not in input_shape and n_label_dims(input_node) != 0:
                    continue
                self._neutralise(input_node, len(input_shape))
            input_positions = []
            for input_node in input_nodes:
                position = positions.get(input_node)
                if position is None:
                    raise ValueError(
                        f"An input of an operation node is not in the node list: {input_node.unique_name} "
                        f"of {node.unique_name}"
                    )
                input_positions.append(position)
            if debug:
                _LOGGER.debug(_format_node(positions[node], node))
                _LOGGER.debug("Node inputs: " + str(tuple("#" + str(position) for position in input_positions)))
            handler = get_node_handler(node, default_handler=default_node_handler)
            if shapeless:
                if debug:
                    _LOGGER.debug("Handler was set to default_node_handler due to some input shapes are None")
                handler = default_node_handler
            if debug:
                _LOGGER.debug('Node handler: "' + handler.__name__ + '"')
            handler(state, node)
            if debug:
                output_labels = state.get_labels(node)
                labels = [None if labels is None else pretty_str_labels(labels) for labels in output_labels]
                _LOGGER.debug("Node output labels: " + str(labels))
            elif not is_node_added(node):
                # The handler broke its contract (what reading its labels for
                # the log line would find).
                raise KeyError(node)
            used_nodes.append(node)
        unused_nodes = set(nodes) - set(used_nodes)
        if unused_nodes:
            # Each unused node loses its first occurrence; the rest keep order.
            kept = []
            for node in nodes:
                if node in unused_nodes:
                    unused_nodes.discard(node)
                    continue
                kept.append(node)
            nodes[:] = kept
        return inputs_of

    def find_prunable_groups(self, nodes: List[Node]) -> PruneGraphParserOutput:
        """Parses a traced graph into label groups.

        Nodes that no operation uses are removed from ``nodes``. Afterwards
        the parser holds a new, empty state and can parse another graph. The
        cyclic garbage collector is paused while the parse runs and switched
        back on afterwards (if it was on), also when the parse fails.

        Args:
            nodes: The traced graph in trace order, exactly a ``list``.

        Returns:
            The groups, node users, per-node labels, parent/child links and
            integer pruners of the parse.

        Raises:
            PruningEngineRuntimeException: A handler or the state met a call
                it cannot label.
        """
        # A parse creates hundreds of thousands of small containers (labels and
        # their link sets) that stay alive; the cyclic collector would scan
        # them over and over, while hardly any of it is garbage before the end.
        gc_was_enabled = gc.isenabled()
        gc.disable()
        try:
            return self._find_prunable_groups(nodes)
        finally:
            if gc_was_enabled:
                gc.enable()

    def _find_prunable_groups(self, nodes: list) -> PruneGraphParserOutput:
        inputs_of = self._walk(nodes)
        state = self._state
        child_labels_by_parents = {}
        for label in state._labels_with_children():
            child_labels_by_parents[label] = label.child_labels
        for parent, children in child_labels_by_parents.items():
            if any(not child.is_prunable for child in children):
                parent.is_prunable = False
        prunable_groups, unprunable_groups = _get_label_groups(pruning_state=state)
        node_users = _find_users_for_each_node(nodes, inputs_of)
        channel_labels_by_nodes = state._output_labels_by_nodes()
        int_pruners = state.int_pruners
        self._state = PruneGraphParserState()
        return PruneGraphParserOutput(
            prunable_groups=prunable_groups,
            unprunable_groups=unprunable_groups,
            node_users=node_users,
            channel_labels_by_nodes=channel_labels_by_nodes,
            child_labels_by_parents=child_labels_by_parents,
            int_pruners=int_pruners,
        )
