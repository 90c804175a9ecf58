"""The parser state: channel labels of every traced node output.

While the graph parser walks a trace, the state records, for every node, one
label list per output dimension (``None`` for a dimension that is not
followed); for every live label, the nodes whose outputs carry it and where;
the integer pruners of traced integers; and the counter of label identifiers.
Node handlers read input labels from it, create, merge and freeze labels, and
record each node's output labels once.

Label lists are shared by reference: the state stores the very list a handler
passes and hands the same object out again. Merging rewrites those lists in
place at the positions it recorded, so every holder of a list sees the label
that remains.

A parse creates hundreds of thousands of labels, most of which are united away
right after they were made. So that this stays cheap, the state keeps its
label index (which nodes carry a label, and where) in the compact form of
``label_index`` while only its own operations read it, and swaps it for the
dictionary form, whose containers its public attributes
``nodes_by_channel_labels``, ``channel_label_positions_in_nodes`` and
``_all_labels`` are, the first time anything reads or replaces them. Both
forms give the same results.
"""

import logging
import operator
from typing import Callable, Dict, List, Optional, Set, Tuple

import cython

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.tornquist.ossimark import breadth_first_find_merge_groups
from nuvra.pruning.labels import Label
from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.pruning.nimbrell import BaseIntPruner
from nuvra.tensor_trace.tracing import LeafNode, Node, OpNode, is_parameter_node

if cython.compiled:
    # The C-level layout of Label and its kinds, and the index's C interface.
    from cython.cimports.nuvra.pruning.graph_parsing.tornquist.label_index import (
        CompactLabelIndex,
        DictLabelIndex,
        LabelIndex,
    )
    from cython.cimports.nuvra.pruning.labels.label import Label as _CLabel
    from cython.cimports.nuvra.pruning.labels.label import label_is_source, label_is_standalone
else:
    from nuvra.pruning.graph_parsing.tornquist.label_index import CompactLabelIndex, DictLabelIndex, LabelIndex
    from nuvra.pruning.labels.label import Label as _CLabel
    from nuvra.pruning.labels.label import label_is_source, label_is_standalone

__all__ = ["DimensionLabels", "TensorLabels", "PruneGraphParserState"]

DimensionLabels = Optional[List[Label]]
TensorLabels = List[DimensionLabels]
LabelPosition = Tuple[int, int]
ChannelLabelPositions = Dict[Label, Set[LabelPosition]]

_LOGGER = logging.getLogger(__name__)


def _update_child_parent_relations(state: "PruneGraphParserState", base_label: Label, label_to_remove: Label) -> None:
    """Moves the parent and child links of ``label_to_remove`` onto ``base_label``.

    Parents that must become one are united as well (one level of recursion:
    parents have no parents). Links stay symmetric: a live parent lists
    exactly the live labels that list it as a parent.
    """
    if base_label.is_source and label_to_remove.is_source:
        base_children = base_label.child_labels
        for child in label_to_remove.child_labels:
            base_children.add(child)
            child_parents = child.parent_labels
            child_parents.discard(label_to_remove)
            child_parents.add(base_label)
        return
    if base_label.is_source and label_to_remove.is_dependent:
        for parent in sorted(label_to_remove.parent_labels, key=_label_id):
            _unite_two_labels(state=state, base_label=base_label, label_to_remove=parent)
        base_label.child_labels.discard(label_to_remove)
        return
    if base_label.is_dependent and label_to_remove.is_dependent:
        base_parents = base_label.parent_labels
        removed_parents = label_to_remove.parent_labels
        base_only = base_parents - removed_parents
        remove_only = removed_parents - base_parents
        if base_only and remove_only:
            non_common = sorted(base_only | remove_only, key=_label_id)
            survivor = non_common[0]
            for parent in non_common[1:]:
                _unite_two_labels(state=state, base_label=survivor, label_to_remove=parent)
        elif remove_only:
            base_parents.update(remove_only)
        # The removed label leaves the child set of each of its parents and
        # the base label takes its place there.
        for parent in list(label_to_remove.parent_labels):
            children = parent.child_labels
            children.discard(label_to_remove)
            children.add(base_label)
            base_parents.add(parent)


@cython.cfunc
@cython.inline
def _unite_occurrences(index: LabelIndex, base_label: object, label: object, channel_labels_by_nodes: dict,
                       pruners: list):
    # What every union of two live labels does, whichever form the index has:
    # the occurrences of ``label`` become ``base_label``'s (the node lists are
    # rewritten there), the base stays prunable only when both were, and the
    # integer pruners count ``label`` under ``base_label``.
    index.move(base_label, label, channel_labels_by_nodes)
    if type(base_label) is _CLabel and type(label) is _CLabel:
        base = cython.cast(_CLabel, base_label)
        if base._is_prunable:
            base._is_prunable = cython.cast(_CLabel, label)._is_prunable
    elif base_label.is_prunable:
        base_label.is_prunable = label.is_prunable
    index.tell_pruners(base_label, label, pruners)


def _unite_two_labels(state: "PruneGraphParserState", base_label: Label, label_to_remove: Label) -> None:
    """Function unites two labels in pruning state.

    Afterwards ``label_to_remove`` is gone from the state: every node slot,
    position and node set that named it names ``base_label``, the integer
    pruners count it under ``base_label``, and its links are reconciled. The
    base label stays prunable only when both labels were.
    """
    if label_to_remove == base_label:
        return
    index: LabelIndex = state._index_holding(base_label, label_to_remove)
    index.forget_cached_node()
    pruners = index.pruners_for_unions(state.int_pruners)
    _unite_occurrences(index, base_label, label_to_remove, state.channel_labels_by_nodes, pruners)
    if not (base_label.is_standalone or label_to_remove.is_standalone):
        _update_child_parent_relations(state=state, base_label=base_label, label_to_remove=label_to_remove)
    # Reconciling links may unite parents, which can swap the index.
    state.remove_label(label_to_remove)


@cython.cfunc
def _unite_standalone_rows(index: LabelIndex, base_labels: list, rows: list, channel_labels_by_nodes: dict,
                           int_pruners: object):
    # Position by position, every label of ``rows`` into the base label
    # there; all are live standalone labels of ``index``, so no links need
    # reconciling and the index can forget each label at once.
    j: cython.Py_ssize_t
    index.forget_cached_node()
    pruners = index.pruners_for_unions(int_pruners)
    for labels in rows:
        row = cython.cast(list, labels, typecheck=True)
        for j in range(len(base_labels)):
            # Read before the union: the row may be a recorded list, which
            # the union rewrites.
            label = row[j]
            _unite_occurrences(index, base_labels[j], label, channel_labels_by_nodes, pruners)
            index.forget(label)


# The identifier of a label, as a sort key (read at C level, not by a call).
_label_id = operator.attrgetter("label")


def _identity(value):
    return value


@cython.cfunc
def _standalone_spans(index: LabelIndex, rows: list) -> object:
    """(lowest identifier, highest, strictly increasing, row) per row of
    labels; None when a label is not standalone (or its identifier is no
    small integer), False, at once, when ``index`` does not hold a label."""
    identifier: cython.Py_ssize_t
    low: cython.Py_ssize_t
    high: cython.Py_ssize_t
    fits: cython.bint = True
    spans = []
    for row in rows:
        low = high = -1
        increasing: cython.bint = True
        for label in row:
            identifier = index.held_identifier(label)
            if identifier == -2:
                return False
            if not fits:
                continue
            if identifier < 0 or not label_is_standalone(label):
                fits = False
            elif high < 0:
                low = high = identifier
            elif identifier > high:
                high = identifier
            else:
                increasing = False
                if identifier < low:
                    low = identifier
        spans.append((low, high, increasing, row))
    return spans if fits else None


@cython.cfunc
def _holds_a_source(labels: object) -> cython.bint:
    # any(label.is_source for label in labels)
    for label in labels:
        if label_is_source(label):
            return True
    return False


@cython.cfunc
@cython.inline
def _parent_set(label: object) -> object:
    # label.parent_labels, read from the fields of a plain label.
    if type(label) is _CLabel:
        fields = cython.cast(_CLabel, label)
        if fields._parents is None:
            fields._parents = set()
        if type(fields._parents) is set:
            return fields._parents
    return label.parent_labels


@cython.cfunc
@cython.inline
def _identifier(label: object) -> object:
    if type(label) is _CLabel:
        return cython.cast(_CLabel, label)._label
    return label._label


class PruneGraphParserState:
    """Mutable record of one parse of a traced graph.

    Attributes:
        next_ch_label: The identifier the next generated label receives.
        channel_labels_by_nodes: Output labels of every recorded node.
        nodes_by_channel_labels: For every live label, the recorded nodes
            whose output labels contain it.
        channel_label_positions_in_nodes: For every recorded node, the
            (dimension, index) positions of each of its labels.
        int_pruners: Integer pruners by the traced integer's model path.
        counted_labels: For every channel-count pruner of a traced integer,
            the function of the state that gives the current labels of the
            positions it counts.
        shape_reads: ``[read count, {size: (read number, [(node, dim), ...])}]``:
            per size, the dimensions of that size in the latest read of a
            tensor's sizes as plain numbers (``x.shape``) during this parse.

    >>> state = PruneGraphParserState()
    >>> a, b = state.generate_new_labels(2, True)
    >>> state.add_virtual_node([a])
    >>> state.add_virtual_node([b])
    >>> state.merge_label_groups([[a], [b]])
    [0]
    """

    next_ch_label: int
    channel_labels_by_nodes: Dict[Node, TensorLabels]
    int_pruners: Dict[str, BaseIntPruner]
    counted_labels: Dict[BaseIntPruner, Callable]
    shape_reads: list

    def __init__(self):
        self.next_ch_label = 0
        # The label index: compact until something outside the state's own
        # operations reads its dictionaries, then swapped for them.
        self._index = CompactLabelIndex()
        self.channel_labels_by_nodes = {}
        self.int_pruners = {}
        self.counted_labels = {}
        self.shape_reads = [0, {}]

    # The label index as dictionaries and a set.

    def _dictionaries(self) -> DictLabelIndex:
        # From here on the state keeps the dictionary form of its index.
        index = self._index
        if type(index) is CompactLabelIndex:
            index = cython.cast(CompactLabelIndex, index).expand()
            self._index = index
        return index

    def _index_holding(self, *labels) -> LabelIndex:
        # The index, in a form that can take every one of ``labels``.
        index: LabelIndex = cython.cast(LabelIndex, self._index)
        for label in labels:
            if not index.holds(label):
                return self._dictionaries()
        return index

    @property
    def nodes_by_channel_labels(self) -> Dict[Label, Set[Node]]:
        """For every live label, the set of recorded nodes whose outputs carry it."""
        return self._dictionaries().nodes_by_label

    @nodes_by_channel_labels.setter
    def nodes_by_channel_labels(self, value: Dict[Label, Set[Node]]) -> None:
        self._dictionaries().nodes_by_label = value

    @property
    def channel_label_positions_in_nodes(self) -> Dict[Node, ChannelLabelPositions]:
        """For every recorded node, the positions of each of its labels."""
        return self._dictionaries().positions_by_node

    @channel_label_positions_in_nodes.setter
    def channel_label_positions_in_nodes(self, value: Dict[Node, ChannelLabelPositions]) -> None:
        self._dictionaries().positions_by_node = value

    @property
    def _all_labels(self) -> Set[Label]:
        return self._dictionaries().live

    @_all_labels.setter
    def _all_labels(self, value: Set[Label]) -> None:
        self._dictionaries().live = value

    def __getstate__(self):
        # Copies and pickles hold the dictionaries.
        index = self._dictionaries()
        state = dict(self.__dict__)
        state["_index"] = (index.nodes_by_label, index.positions_by_node, index.live)
        return state

    def __setstate__(self, state):
        state = dict(state)
        state["_index"] = DictLabelIndex(*state["_index"])
        self.__dict__.update(state)

    def _drop_node_positions(self, node: Node) -> None:
        """Empties the position map of ``node``; it stays in its labels' node sets."""
        cython.cast(LabelIndex, self._index).empty_node(node)

    def _group_candidates(self) -> list:
        """(label, the set of its nodes) for every live label, by identifier;
        dependent labels may be left out, and neighbouring labels carried by
        the same nodes may share one frozen set."""
        return cython.cast(LabelIndex, self._index).group_candidates()

    # Records and queries.

    def get_labels(self, node: Node) -> TensorLabels:
        """Returns the recorded output labels of ``node`` (the stored list).

        Raises:
            KeyError: The node was never recorded.
        """
        return self.channel_labels_by_nodes[node]

    def all_labels(self) -> List[Label]:
        """Returns a new list of every live label, by ascending identifier."""
        return cython.cast(LabelIndex, self._index).live_labels()

    def get_labels_by_dim(self, node: Node, dim: int) -> DimensionLabels:
        """Returns the labels of output dimension ``dim`` of ``node``.

        Args:
            node: A recorded node.
            dim: Dimension index; negative counts from the end.

        Returns:
            The stored list of that dimension, or ``None``.

        Raises:
            KeyError: The node was never recorded.
            IndexError: ``dim`` is outside the recorded dimensions.
        """
        return self.channel_labels_by_nodes[node][dim]

    def is_node_added(self, node: Node) -> bool:
        """Tells whether the node's output labels are recorded."""
        return node in self.channel_labels_by_nodes

    def remove_label(self, label: Label) -> None:
        """Drops a label that was replaced everywhere from the state.

        Raises:
            KeyError: The label is not live.
        """
        if not cython.cast(LabelIndex, self._index).drop(label):
            # Only the dictionaries keep a label removed while it still occurs.
            cython.cast(DictLabelIndex, self._dictionaries()).drop(label)

    # Label generation.

    def generate_new_labels(self, n_labels: int, is_prunable: bool) -> List[Label]:
        """Creates ``n_labels`` labels with fresh consecutive identifiers.

        Args:
            n_labels: How many labels to make.
            is_prunable: The flag of every new label, as given.

        Returns:
            The new labels in ascending identifier order, registered in the
            state without any node.

        Raises:
            ValueError: ``n_labels`` is negative.
        """
        if n_labels < 0:
            raise ValueError(f"The number of labels to generate must not be negative, got {n_labels}")
        start = self.next_ch_label
        new_labels = cython.cast(LabelIndex, self._index).new_labels(start, n_labels, is_prunable)
        if new_labels is None:
            new_labels = cython.cast(DictLabelIndex, self._dictionaries()).new_labels(start, n_labels, is_prunable)
        self.next_ch_label = start + n_labels
        return new_labels

    def generate_new_parent_labels(self, label_groups: List[List[Label]], is_prunable: bool) -> List[Label]:
        """Makes one parent label per group and links the group's labels to it.

        A group that holds a source label cannot take a parent: its parent is
        returned non-prunable and unlinked, and the group is made non-prunable.

        Args:
            label_groups: Groups of existing labels.
            is_prunable: The flag of the new parents.

        Returns:
            One parent per group, in group order.
        """
        parents = self.generate_new_labels(n_labels=len(label_groups), is_prunable=is_prunable)
        for parent, group in zip(parents, label_groups):
            if _holds_a_source(group):
                parent.is_prunable = False
                self.mark_labels_as_non_prunable(group)
                continue
            children = parent.child_labels
            for child in set(group):
                children.add(child)
                _parent_set(child).add(parent)
        return parents

    def generate_new_labels_for_node_dim(self, node: Node, dim: int, is_prunable: bool = False) -> DimensionLabels:
        """Makes one new label per channel of output dimension ``dim`` of ``node``.

        The labels are not recorded as the node's labels.

        Raises:
            PruningEngineRuntimeException: The node has no result shape.
            IndexError: ``dim`` is outside the shape.
        """
        if node.result_shape is None:
            raise PruningEngineRuntimeException("Node has no result shape")
        return self.generate_new_labels(n_labels=node.result_shape[dim], is_prunable=is_prunable)

    def generate_new_labels_for_all_dims(
        self,
        node: Node,
        is_prunable: bool,
        min_prunable_labels: int = 2,
        max_prunable_labels: int = 4096,
    ) -> TensorLabels:
        """Makes labels for every output dimension of ``node`` within a size range.

        A dimension whose size lies in ``[min_prunable_labels,
        max_prunable_labels]`` gets that many new labels; any other gets
        ``None``.

        Returns:
            One entry per dimension; empty for a node without a result shape.
        """
        shape = node.result_shape
        if shape is None:
            return []
        labels = []
        for size in shape:
            if min_prunable_labels <= size and size <= max_prunable_labels:
                labels.append(self.generate_new_labels(n_labels=size, is_prunable=is_prunable))
            else:
                labels.append(None)
        return labels

    # Non-prunable marking.

    def mark_labels_as_non_prunable(self, labels: Optional[DimensionLabels]) -> None:
        """Marks every label of ``labels`` non-prunable; ``None`` does nothing."""
        if labels is None:
            return
        _LOGGER.debug("Labels " + str(pretty_str_labels(labels)) + " were marked as non-prunable.")
        for label in labels:
            label.is_prunable = False

    def mark_node_dim_as_non_prunable(self, node: Node, dim: int) -> None:
        """Marks the labels of output dimension ``dim`` of ``node`` non-prunable."""
        self.mark_labels_as_non_prunable(self.get_labels_by_dim(node, dim))

    def mark_node_outputs_as_non_prunable(self, node: Node) -> None:
        """Marks the labels of every output dimension of ``node`` non-prunable."""
        _LOGGER.debug("Output labels for node " + str(node) + " were marked as non-prunable.")
        for labels in self.get_labels(node):
            self.mark_labels_as_non_prunable(labels)

    def mark_node_inputs_as_non_prunable(self, node: Node) -> None:
        """Marks the output labels of every input node of ``node`` non-prunable."""
        _LOGGER.debug("Input labels for node " + str(node) + " were marked as non-prunable.")
        input_nodes = _as_list(node.collect_all_input_nodes())
        for input_node in input_nodes:
            for labels in self.get_labels(input_node):
                self.mark_labels_as_non_prunable(labels)

    # Merging.

    def ossimark(self, labels: Set[Label]) -> Label:
        """Merges non-empty set of labels.

        The base label that remains is the source label with the smallest
        identifier, else the dependent one, else the standalone one; every
        other label is united into it.

        Args:
            labels: The labels to unite, exactly a ``set``.

        Returns:
            The label that remains.

        Raises:
            PruningEngineRuntimeException: The set is empty.
        """
        if not labels:
            raise PruningEngineRuntimeException("Attempting to merge an empty set of labels")
        if len(labels) == 1:
            return next(iter(labels))
        sources = []
        dependents = []
        standalones = []
        for label in labels:
            if label.is_source:
                sources.append(label)
            elif label.is_dependent:
                dependents.append(label)
            else:
                standalones.append(label)
        sources.sort(key=_label_id)
        dependents.sort(key=_label_id)
        standalones.sort(key=_label_id)
        ordered = sources + dependents + standalones
        base_label = ordered[0]
        for label in ordered[1:]:
            _unite_two_labels(state=self, base_label=base_label, label_to_remove=label)
        return base_label

    def merge_label_groups(self, label_groups: TensorLabels) -> DimensionLabels:
        """Ties label lists of one dimension together position by position.

        ``None`` entries are dropped; when one was dropped, the first remaining
        list is marked non-prunable (and so, through the unions, everything
        tied to it).

        Args:
            label_groups: One label list (or ``None``) per tensor.

        Returns:
            ``None`` when no list remains, the single remaining list itself,
            or a new list with, per position, the label that now stands for
            the labels there.

        Raises:
            PruningEngineRuntimeException: The remaining lists differ in length.
        """
        kept = [labels for labels in label_groups if labels is not None]
        if not kept:
            return None
        if len(kept) != len(label_groups):
            self.mark_labels_as_non_prunable(kept[0])
        if len(kept) == 1:
            return kept[0]
        lengths = tuple(len(labels) for labels in kept)
        if any(length != lengths[0] for length in lengths):
            raise PruningEngineRuntimeException(f"Attempting to merge label groups of different sizes: {lengths}")
        if _already_merged(kept):
            return list(kept[0])
        merged = self._merge_standalone_rows(kept)
        if merged is not None:
            return merged
        merged = self._merge_distinct_columns(kept)
        if merged is not None:
            return merged
        merge_groups, group_index_by_label = breadth_first_find_merge_groups(kept)
        base_labels = [self.ossimark(group) for group in merge_groups]
        return [base_labels[group_index_by_label[label]] for label in kept[0]]

    def _merge_standalone_rows(self, label_lists) -> Optional[List[Label]]:
        """Unites lists of standalone labels whose identifier ranges are apart.

        The most common merge of all: fresh parameter labels (consecutive
        identifiers) meet the older labels of a layer's input. When every
        label is standalone, the identifier ranges of the lists do not overlap
        and every list but the one with the smallest identifiers is strictly
        increasing, then every column is a merge group of its own whose base
        is the label of that lowest list, and the unions can run list by list
        in the order the general search would take. Returns None, changing
        nothing, when the lists are not of that kind.
        """
        spans = _standalone_spans(self._index, label_lists)
        if spans is False:
            # A label the compact index did not make: from here on (the later
            # merges too) the dictionaries serve.
            spans = _standalone_spans(self._dictionaries(), label_lists)
        if spans is None:
            return None
        if not _spans_lie_apart(spans):
            return None
        base_labels = spans[0][3]
        rows = [span[3] for span in spans[1:]]
        channel_labels_by_nodes = cython.cast(dict, self.channel_labels_by_nodes, typecheck=True)
        _unite_standalone_rows(self._index, base_labels, rows, channel_labels_by_nodes, self.int_pruners)
        return list(base_labels)

    def _merge_distinct_columns(self, label_lists) -> Optional[List[Label]]:
        """Unites column-wise lists whose labels are all distinct.

        Every column is then a merge group of its own, as the general search
        would find. Columns of standalone labels (a layer's fresh parameter
        labels meeting its input's labels) are united directly, with the
        smallest label as the base; others through ossimark, column by
        column. Returns None, changing nothing, when a label occurs twice.
        """
        index: LabelIndex = cython.cast(LabelIndex, self._index)
        # With one object per identifier, identity tells labels apart without
        # hashing them.
        by_identity = index.unique_objects()
        n_labels = 0
        distinct = set()
        for labels in label_lists:
            n_labels += len(labels)
            distinct.update(map(id, labels) if by_identity else labels)
        if len(distinct) != n_labels:
            return None
        for labels in label_lists:
            for label in labels:
                if not label_is_standalone(label):
                    columns = [set(column) for column in zip(*label_lists)]
                    return [self.ossimark(column) for column in columns]
        channel_labels_by_nodes = cython.cast(dict, self.channel_labels_by_nodes, typecheck=True)
        index.forget_cached_node()
        pruners = index.pruners_for_unions(self.int_pruners)
        merged = []
        for column in zip(*label_lists):
            base_label = min(column, key=_label_id)
            for label in column:
                if label is not base_label:
                    _unite_occurrences(index, base_label, label, channel_labels_by_nodes, pruners)
                    index.forget(label)
            merged.append(base_label)
        return merged

    # Recording.

    def add_node_output_info(self, node: Node, labels: TensorLabels) -> None:
        """Records and indexes the output labels of ``node`` (once per node).

        Raises:
            PruningEngineRuntimeException: The node is already recorded.
            KeyError: A label is not live in this state.
        """
        if node in self.channel_labels_by_nodes:
            raise PruningEngineRuntimeException("Attempting to add node which was already added")
        self.channel_labels_by_nodes[node] = labels
        if not cython.cast(LabelIndex, self._index).record(node, labels):
            cython.cast(DictLabelIndex, self._dictionaries()).record(node, labels)

    def node_keep_labels(self, node: OpNode, src_node: Node) -> None:
        """Records the very label list of ``src_node`` as the labels of ``node``."""
        self.add_node_output_info(node=node, labels=self.get_labels(src_node))

    def init_leaf_node(self, node: LeafNode, max_prunable_labels: int = 4096) -> None:
        """Gives a leaf node its first labels and records them.

        Dimensions of size 2 to ``max_prunable_labels`` get fresh labels,
        prunable exactly for parameter nodes; others get ``None``. A node that
        is already recorded is left as it is.

        Raises:
            PruningEngineRuntimeException: ``node`` is an operation node.
        """
        if isinstance(node, OpNode):
            raise PruningEngineRuntimeException("Attempting to initialize op node as leaf node")
        if node in self.channel_labels_by_nodes:
            return
        labels = self.generate_new_labels_for_all_dims(
            node=node, is_prunable=is_parameter_node(node), max_prunable_labels=max_prunable_labels
        )
        self.add_node_output_info(node=node, labels=labels)

    def add_virtual_node(self, labels: List[Label]) -> None:
        """Records ``labels`` as the one output dimension of a new virtual node.

        A virtual node stands for no tensor or operation of the model; it lets
        the state follow labels, such as parent labels, that belong to no
        operation. The given list itself becomes the node's only entry.

        Raises:
            IndexError: ``labels`` is empty.
        """
        unique_name = f"virtual_node_{labels[0]:}_{labels[-1]:}"
        node = OpNode(
            unique_name=unique_name,
            result_shape=(len(labels),),
            operation=_identity,
            args=(),
            kwargs={},
        )
        self.add_node_output_info(node=node, labels=[labels])


def _as_list(value) -> list:
    return value


def _already_merged(label_lists) -> bool:
    # Lists that already hold the same label at every position need no union.
    first = label_lists[0]
    for labels in label_lists[1:]:
        if labels is first:
            continue
        for a, b in zip(first, labels):
            if a is not b:
                return False
    return True


def _span_start(span):
    return span[0]


def _spans_lie_apart(spans: list) -> bool:
    # Sorts the (low, high, increasing, labels) spans of label rows by their
    # lowest identifier and tells whether their identifier ranges are apart
    # and every row but the lowest is strictly increasing.
    spans.sort(key=_span_start)
    for previous, current in zip(spans, spans[1:]):
        if not (current[2] and previous[1] < current[0]):
            return False
    return True
