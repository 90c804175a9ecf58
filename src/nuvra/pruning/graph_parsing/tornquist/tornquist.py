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
label index (which nodes carry a label, and where) in a compact form, a
:class:`_LabelIndex`, while only its own operations read it, and builds the
dictionaries and sets of its public attributes ``nodes_by_channel_labels``,
``channel_label_positions_in_nodes`` and ``_all_labels`` the first time
anything reads or replaces them; from then on it keeps those up to date
instead. Both forms give the same results.
"""

import logging
import operator
from typing import Callable, Dict, List, Optional, Set, Tuple

import cython

from nuvra.pruning.graph_parsing.exceptions import PruningEngineRuntimeException
from nuvra.pruning.graph_parsing.tornquist.ossimark import breadth_first_find_merge_groups
from nuvra.pruning.labels import Label
from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.pruning.nimbrell import BaseIntPruner, ChannelCountIntPruner
from nuvra.tensor_trace.tracing import LeafNode, Node, OpNode, is_parameter_node

if cython.compiled:
    # The C-level layout of Label, for direct reads of its fields.
    from cython.cimports.nuvra.pruning.labels.label import Label as _CLabel
else:
    from nuvra.pruning.labels.label import Label as _CLabel

__all__ = ["DimensionLabels", "TensorLabels", "PruneGraphParserState"]

DimensionLabels = Optional[List[Label]]
TensorLabels = List[DimensionLabels]
LabelPosition = Tuple[int, int]
ChannelLabelPositions = Dict[Label, Set[LabelPosition]]

_LOGGER = logging.getLogger(__name__)


def _update_node_label_relations(state: "PruneGraphParserState", base_label: Label, label_to_remove: Label) -> None:
    """Moves every node reference of ``label_to_remove`` to ``base_label``."""
    nodes_by_channel_labels = state.nodes_by_channel_labels
    base_nodes = nodes_by_channel_labels[base_label]
    removed_nodes = nodes_by_channel_labels.pop(label_to_remove)
    channel_labels_by_nodes = state.channel_labels_by_nodes
    channel_label_positions_in_nodes = state.channel_label_positions_in_nodes
    for node in removed_nodes:
        node_positions = channel_label_positions_in_nodes[node]
        positions = node_positions.pop(label_to_remove, None)
        if positions is None:
            # The walk emptied this node's labels (an empty input): there is
            # nothing left in it to rewrite.
            continue
        node_labels = channel_labels_by_nodes[node]
        for dim, index in positions:
            node_labels[dim][index] = base_label
        base_positions = node_positions.get(base_label)
        if base_positions is None:
            node_positions[base_label] = positions
        else:
            base_positions.update(positions)
    base_nodes.update(removed_nodes)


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


def _unite_two_labels(state: "PruneGraphParserState", base_label: Label, label_to_remove: Label) -> None:
    """Function unites two labels in pruning state.

    Afterwards ``label_to_remove`` is gone from the state: every node slot,
    position and node set that named it names ``base_label``, the integer
    pruners count it under ``base_label``, and its links are reconciled. The
    base label stays prunable only when both labels were.
    """
    base_slot: cython.Py_ssize_t = -1
    removed_slot: cython.Py_ssize_t = -1
    if label_to_remove == base_label:
        return
    index: _LabelIndex = getattr(state, "_index", None)
    if index is not None:
        base_slot = index.slot(base_label)
        removed_slot = index.slot(label_to_remove)
        if base_slot < 0 or removed_slot < 0:
            # A label the compact index does not hold: the dictionaries give
            # the answer (and the error) for it.
            state._expand()
            index = None
    if index is not None:
        index.forget_cached_node()
        index.move(base_label, base_slot, removed_slot, state.channel_labels_by_nodes)
    else:
        _update_node_label_relations(state=state, base_label=base_label, label_to_remove=label_to_remove)
    base_label.is_prunable = base_label.is_prunable and label_to_remove.is_prunable
    if index is not None:
        pruners = index.pruners_for_unions(state.int_pruners)
        index.tell_pruners(base_label, base_slot, label_to_remove, removed_slot, pruners)
    else:
        for pruner, counts in _pruners_and_counts(state):
            if counts is None or label_to_remove in counts:
                pruner.replace_label(old_label=label_to_remove, new_label=base_label)
    if not (base_label.is_standalone or label_to_remove.is_standalone):
        _update_child_parent_relations(state=state, base_label=base_label, label_to_remove=label_to_remove)
    state.remove_label(label_to_remove)


def _pruners_and_counts(state) -> list:
    """The state's pruners, each with the count map of a channel-count pruner.

    Every union is told to every pruner; a ChannelCountIntPruner does nothing
    for a label it does not count, so its call is skipped when the label is
    not in its map. Any other pruner comes with None and is always called.
    """
    return [
        (pruner, pruner._label_to_n_repeats if type(pruner) is ChannelCountIntPruner else None)
        for pruner in state.int_pruners.values()
    ]


# The identifier of a label, as a sort key (read at C level, not by a call).
_label_id = operator.attrgetter("label")


def _identity(value):
    return value


@cython.cfunc
@cython.inline
def _is_standalone(label: object) -> cython.bint:
    # Label.is_standalone, read from the fields of a plain label.
    if type(label) is _CLabel:
        fields = cython.cast(_CLabel, label)
        parents = fields._parents
        if parents is not None and len(parents) != 0:
            return False
        children = fields._children
        return children is None or len(children) == 0
    return bool(label.is_standalone)


@cython.cfunc
def _holds_a_source(labels: object) -> cython.bint:
    # any(label.is_source for label in labels), read from the fields of plain labels.
    for label in labels:
        if type(label) is _CLabel:
            fields = cython.cast(_CLabel, label)
            parents = fields._parents
            if parents is not None and len(parents) != 0:
                continue
            children = fields._children
            if children is not None and len(children) != 0:
                return True
        elif label.is_source:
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


@cython.cfunc
def _new_labels(start: cython.Py_ssize_t, n_labels: cython.Py_ssize_t, is_prunable: object) -> list:
    labels = []
    identifier: cython.Py_ssize_t
    for identifier in range(start, start + n_labels):
        labels.append(_CLabel.__new__(_CLabel, identifier, is_prunable))
    return labels


# Entries per label identifier in _LabelIndex.slots, and their offsets after
# the label itself (offset 0).
_STRIDE = cython.declare(cython.Py_ssize_t, 5)
_FIRST_NODE = cython.declare(cython.Py_ssize_t, 1)
_FIRST_POSITION = cython.declare(cython.Py_ssize_t, 2)
_MORE = cython.declare(cython.Py_ssize_t, 3)
_COUNTED = cython.declare(cython.Py_ssize_t, 4)


@cython.cclass
class _LabelIndex:
    """The state's label index while only the state's own operations read it.

    ``slots`` holds five entries per label identifier: the live label
    (``None`` once it was united away, and for identifiers never handed out),
    the node and the position of its first recorded occurrence, a flat list
    of (node, position) pairs of its other occurrences (or ``None``), and
    ``True`` when a channel-count pruner may count the label (else ``None``).
    A position is the (dimension, index) pair of a node's output labels; a
    label's node set is the set of the nodes of its occurrences. Only labels
    this index made count as its own (:meth:`slot`); for anything else the
    state switches to its dictionaries.

    A union tells the channel-count pruners only about labels so marked: any
    other label is counted by none of them, whose ``replace_label`` would do
    nothing. Every other pruner hears every union.
    """

    slots = cython.declare(list)
    # Recorded nodes, in recording order (the values are unused).
    recorded = cython.declare(dict)
    # Nodes whose positions the graph walk dropped (empty inputs): they stay
    # in the node sets of their labels, but hold nothing to rewrite.
    emptied = cython.declare(set)
    # The output labels of the node last written to, within one operation.
    cached_node = cython.declare(object)
    cached_labels = cython.declare(object)
    # The state's pruners at the last look, and for each the pair (pruner,
    # count map) when it is a channel-count pruner whose counted labels are
    # marked, else (pruner, None).
    known_pruners = cython.declare(list)
    pruner_entries = cython.declare(list)
    # The channel-count pruners whose counted labels were marked, by id.
    marked_pruners = cython.declare(dict)

    def __init__(self):
        self.slots = []
        self.recorded = {}
        self.emptied = set()
        self.cached_node = None
        self.cached_labels = None
        self.known_pruners = []
        self.pruner_entries = []
        self.marked_pruners = {}

    @cython.cfunc
    @cython.inline
    @cython.cdivision(True)
    def n_slots(self) -> cython.Py_ssize_t:
        return len(self.slots) // _STRIDE

    @cython.cfunc
    def slot(self, label: object) -> cython.Py_ssize_t:
        """The identifier of ``label`` when it is a live label of this index, else -1."""
        slot: cython.Py_ssize_t
        if type(label) is not _CLabel:
            return -1
        identifier = cython.cast(_CLabel, label)._label
        if type(identifier) is not int:
            return -1
        try:
            slot = identifier
        except OverflowError:
            return -1
        if slot < 0 or slot >= self.n_slots() or self.slots[slot * _STRIDE] is not label:
            return -1
        return slot

    @cython.cfunc
    def takes_start(self, start: object) -> cython.bint:
        """Tells whether new labels may start at identifier ``start``."""
        first: cython.Py_ssize_t
        if type(start) is not int:
            return False
        try:
            first = start
        except OverflowError:
            return False
        return first >= self.n_slots()

    @cython.cfunc
    def add_labels(self, start: cython.Py_ssize_t, new_labels: list):
        """Takes in new labels whose identifiers run on from ``start``; the
        identifiers skipped when the counter was moved on from outside stay
        empty."""
        k: cython.Py_ssize_t
        first: cython.Py_ssize_t = start * _STRIDE
        slots = self.slots
        slots.extend([None] * (first + len(new_labels) * _STRIDE - len(slots)))
        for k in range(len(new_labels)):
            slots[first + k * _STRIDE] = new_labels[k]

    @cython.cfunc
    def add_position(self, slot: cython.Py_ssize_t, node: object, position: object):
        slots = self.slots
        at: cython.Py_ssize_t = slot * _STRIDE
        if slots[at + _FIRST_NODE] is None:
            slots[at + _FIRST_NODE] = node
            slots[at + _FIRST_POSITION] = position
            return
        more = slots[at + _MORE]
        if more is None:
            slots[at + _MORE] = [node, position]
        else:
            cython.cast(list, more).append(node)
            cython.cast(list, more).append(position)

    @cython.cfunc
    def record(self, node: object, labels: object) -> cython.bint:
        """Indexes the output labels of ``node``; False, changing nothing, when
        they are not lists of live labels of this index or the node is known."""
        dim: cython.Py_ssize_t
        index: cython.Py_ssize_t
        slot: cython.Py_ssize_t
        if type(labels) is not list or node in self.recorded:
            return False
        dims = cython.cast(list, labels)
        for dim_labels in dims:
            if dim_labels is None:
                continue
            if type(dim_labels) is not list:
                return False
            for label in cython.cast(list, dim_labels):
                if self.slot(label) < 0:
                    return False
        self.recorded[node] = None
        for dim in range(len(dims)):
            dim_labels = dims[dim]
            if dim_labels is None:
                continue
            label_list = cython.cast(list, dim_labels)
            pairs: list = _position_pairs(dim)
            n_pairs = len(pairs)
            for index in range(len(label_list)):
                position = pairs[index] if index < n_pairs else (dim, index)
                slot = cython.cast(_CLabel, label_list[index])._label
                self.add_position(slot, node, position)
        return True

    @cython.cfunc
    def empty_node(self, node: object):
        """Drops the positions of ``node``; it stays in its labels' node sets."""
        self.emptied.add(node)
        if node not in self.recorded:
            self.recorded[node] = None

    @cython.cfunc
    def write(self, node: object, position: object, label: object, channel_labels_by_nodes: dict):
        """Writes ``label`` into the output labels of ``node`` at ``position``."""
        index: cython.Py_ssize_t
        if node is not self.cached_node:
            self.cached_labels = channel_labels_by_nodes[node]
            self.cached_node = node
        pair = cython.cast(tuple, position)
        dim_labels = self.cached_labels[pair[0]]
        if type(dim_labels) is list:
            index = pair[1]
            cython.cast(list, dim_labels)[index] = label
        else:
            dim_labels[pair[1]] = label

    @cython.cfunc
    def forget_cached_node(self):
        # Called by every operation that writes: the state's node map may
        # have changed since the last one.
        self.cached_node = None
        self.cached_labels = None

    @cython.cfunc
    def move(self, base_label: object, base_slot: cython.Py_ssize_t, slot: cython.Py_ssize_t,
             channel_labels_by_nodes: dict):
        """Moves the occurrences of label ``slot`` to ``base_label``, rewriting
        the node output lists there."""
        j: cython.Py_ssize_t
        slots = self.slots
        at: cython.Py_ssize_t = slot * _STRIDE
        node = slots[at + _FIRST_NODE]
        if node is None:
            return
        position = slots[at + _FIRST_POSITION]
        more = slots[at + _MORE]
        slots[at + _FIRST_NODE] = None
        slots[at + _FIRST_POSITION] = None
        slots[at + _MORE] = None
        emptied = self.emptied
        check_emptied: cython.bint = len(emptied) != 0
        if not (check_emptied and node in emptied):
            self.write(node, position, base_label, channel_labels_by_nodes)
        self.add_position(base_slot, node, position)
        if more is None:
            return
        pairs = cython.cast(list, more)
        for j in range(0, len(pairs), 2):
            node = pairs[j]
            if not (check_emptied and node in emptied):
                self.write(node, pairs[j + 1], base_label, channel_labels_by_nodes)
        base_at: cython.Py_ssize_t = base_slot * _STRIDE
        base_more = slots[base_at + _MORE]
        if base_more is None:
            slots[base_at + _MORE] = pairs
        else:
            cython.cast(list, base_more).extend(pairs)

    @cython.cfunc
    def occurs(self, slot: cython.Py_ssize_t) -> cython.bint:
        """Tells whether a label has any recorded occurrence."""
        return self.slots[slot * _STRIDE + _FIRST_NODE] is not None

    @cython.cfunc
    def drop(self, slot: cython.Py_ssize_t):
        """Forgets a label that was united away (its occurrences are moved)."""
        self.slots[slot * _STRIDE] = None

    @cython.cfunc
    def pruners_for_unions(self, int_pruners: object) -> list:
        """The (pruner, count map or None) pairs for the state's pruners, in
        their order; the labels a new channel-count pruner counts get marked."""
        k: cython.Py_ssize_t
        pruners = list(int_pruners.values())
        known = self.known_pruners
        if len(pruners) == len(known):
            for k in range(len(pruners)):
                if pruners[k] is not known[k]:
                    break
            else:
                return self.pruner_entries
        entries = []
        for pruner in pruners:
            counts = None
            if type(pruner) is ChannelCountIntPruner:
                key = id(pruner)
                if key in self.marked_pruners or self.mark_counted(pruner._label_to_n_repeats):
                    self.marked_pruners[key] = pruner  # kept, so that its id is not reused
                    counts = pruner._label_to_n_repeats
            entries.append((pruner, counts))
        self.known_pruners = pruners
        self.pruner_entries = entries
        return entries

    @cython.cfunc
    def mark_counted(self, counts: object) -> cython.bint:
        """Marks the labels of a count map; False when a key is neither a label
        nor an integer identifier of this index (the pruner then hears every
        union)."""
        slot: cython.Py_ssize_t
        if type(counts) is not dict:
            return False
        for key in cython.cast(dict, counts):
            identifier = cython.cast(_CLabel, key)._label if type(key) is _CLabel else key
            if type(identifier) is not int:
                return False
            try:
                slot = identifier
            except OverflowError:
                return False
            if slot < 0 or slot >= self.n_slots():
                return False
            self.slots[slot * _STRIDE + _COUNTED] = True
        return True

    @cython.cfunc
    def tell_pruners(self, base_label: object, base_slot: cython.Py_ssize_t, label: object,
                     slot: cython.Py_ssize_t, pruners: list):
        """Tells the pruners that ``label`` was united into ``base_label``."""
        if len(pruners) == 0:
            return
        counted: cython.bint = self.slots[slot * _STRIDE + _COUNTED] is not None
        for entry in pruners:
            pruner, counts = cython.cast(tuple, entry)
            if counts is None or (counted and label in counts):
                pruner.replace_label(old_label=label, new_label=base_label)
        if counted:
            self.slots[base_slot * _STRIDE + _COUNTED] = True

    @cython.cfunc
    def unite_standalone(self, base_label: object, label: object, channel_labels_by_nodes: dict, pruners: list):
        """The union of two live standalone labels of this index, as
        _unite_two_labels does it; ``pruners`` from pruners_for_unions."""
        base = cython.cast(_CLabel, base_label)
        removed = cython.cast(_CLabel, label)
        slot: cython.Py_ssize_t = removed._label
        base_slot: cython.Py_ssize_t = base._label
        self.move(base_label, base_slot, slot, channel_labels_by_nodes)
        if base._is_prunable:
            base._is_prunable = removed._is_prunable
        self.tell_pruners(base_label, base_slot, label, slot, pruners)
        self.drop(slot)

    @cython.cfunc
    def merge_standalone_rows(self, rows: list, channel_labels_by_nodes: dict, int_pruners: object) -> object:
        """PruneGraphParserState._merge_standalone_rows on the index, in one
        pass over the labels.

        Returns the merged labels; False, changing nothing, when a label is
        not a live label of this index; None, changing nothing, when the rows
        are not of that kind.
        """
        k: cython.Py_ssize_t
        low: cython.Py_ssize_t
        high: cython.Py_ssize_t
        identifier: cython.Py_ssize_t
        fits: cython.bint = True
        spans = []
        for row in rows:
            if type(row) is not list:
                return False
            labels = cython.cast(list, row)
            low = high = -1
            increasing: cython.bint = True
            for label in labels:
                identifier = self.slot(label)
                if identifier < 0:
                    return False
                if not fits:
                    continue
                fields = cython.cast(_CLabel, label)
                parents = fields._parents
                children = fields._children
                if (parents is not None and len(parents) != 0) or (children is not None and len(children) != 0):
                    fits = False
                elif high < 0:
                    low = high = identifier
                elif identifier > high:
                    high = identifier
                else:
                    increasing = False
                    if identifier < low:
                        low = identifier
            spans.append((low, high, increasing, labels))
        if not fits:
            return None
        if not _spans_lie_apart(spans):
            return None
        self.forget_cached_node()
        pruners = self.pruners_for_unions(int_pruners)
        base_labels = cython.cast(list, cython.cast(tuple, spans[0])[3])
        for k in range(1, len(spans)):
            labels = cython.cast(list, cython.cast(tuple, spans[k])[3])
            for j in range(len(base_labels)):
                self.unite_standalone(base_labels[j], labels[j], channel_labels_by_nodes, pruners)
        return list(base_labels)

    @cython.cfunc
    def live_labels(self) -> list:
        slot: cython.Py_ssize_t
        slots = self.slots
        live = []
        for slot in range(self.n_slots()):
            label = slots[slot * _STRIDE]
            if label is not None:
                live.append(label)
        return live

    @cython.cfunc
    def nodes_of(self, slot: cython.Py_ssize_t) -> list:
        """The nodes of the occurrences of a label, one per occurrence."""
        j: cython.Py_ssize_t
        at: cython.Py_ssize_t = slot * _STRIDE
        node = self.slots[at + _FIRST_NODE]
        if node is None:
            return []
        nodes = [node]
        more = self.slots[at + _MORE]
        if more is not None:
            pairs = cython.cast(list, more)
            for j in range(0, len(pairs), 2):
                nodes.append(pairs[j])
        return nodes

    @cython.cfunc
    def same_nodes(self, slot: cython.Py_ssize_t, other: cython.Py_ssize_t) -> cython.bint:
        """Tells whether two labels occur in the same nodes in the same order."""
        j: cython.Py_ssize_t
        slots = self.slots
        at: cython.Py_ssize_t = slot * _STRIDE
        other_at: cython.Py_ssize_t = other * _STRIDE
        if slots[at + _FIRST_NODE] is not slots[other_at + _FIRST_NODE]:
            return False
        more = slots[at + _MORE]
        other_more = slots[other_at + _MORE]
        if more is None or other_more is None:
            return more is None and other_more is None
        pairs = cython.cast(list, more)
        other_pairs = cython.cast(list, other_more)
        if len(pairs) != len(other_pairs):
            return False
        for j in range(0, len(pairs), 2):
            if pairs[j] is not other_pairs[j]:
                return False
        return True

    @cython.cfunc
    def independent_label_node_sets(self) -> list:
        """(label, frozen set of its nodes) for every live label without
        parents, by identifier; neighbours that occur in the same nodes share
        one set object."""
        slot: cython.Py_ssize_t
        previous: cython.Py_ssize_t = -1
        nodes = None
        entries = []
        for slot in range(self.n_slots()):
            label = self.slots[slot * _STRIDE]
            if label is None:
                continue
            parents = cython.cast(_CLabel, label)._parents
            if parents is not None and len(parents) != 0:
                continue
            if previous < 0 or not self.same_nodes(slot, previous):
                nodes = frozenset(self.nodes_of(slot))
            entries.append((label, nodes))
            previous = slot
        return entries

    @cython.cfunc
    def expand(self) -> tuple:
        """The dictionaries and the set that the index stands for."""
        slot: cython.Py_ssize_t
        j: cython.Py_ssize_t
        at: cython.Py_ssize_t
        slots = self.slots
        nodes_by_channel_labels = {}
        channel_label_positions_in_nodes = {node: {} for node in self.recorded}
        live_labels = set()
        emptied = self.emptied
        for slot in range(self.n_slots()):
            at = slot * _STRIDE
            label = slots[at]
            if label is None:
                continue
            live_labels.add(label)
            nodes = set()
            nodes_by_channel_labels[label] = nodes
            node = slots[at + _FIRST_NODE]
            if node is None:
                continue
            _expand_position(channel_label_positions_in_nodes, emptied, nodes, label, node, slots[at + _FIRST_POSITION])
            more = slots[at + _MORE]
            if more is not None:
                pairs = cython.cast(list, more)
                for j in range(0, len(pairs), 2):
                    _expand_position(channel_label_positions_in_nodes, emptied, nodes, label, pairs[j], pairs[j + 1])
        return nodes_by_channel_labels, channel_label_positions_in_nodes, live_labels


@cython.cfunc
def _expand_position(positions_by_node: dict, emptied: set, nodes: set, label: object, node: object, position: object):
    nodes.add(node)
    if node in emptied:
        return
    node_positions = cython.cast(dict, positions_by_node[node])
    positions = node_positions.get(label)
    if positions is None:
        node_positions[label] = {position}
    else:
        cython.cast(set, positions).add(position)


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
        # The label index in compact form; None once it was expanded into the
        # three containers below, which are None until then.
        self._index = _LabelIndex()
        self._nodes_by_label = None
        self.channel_labels_by_nodes = {}
        self._positions_by_node = None
        self.int_pruners = {}
        self._live_labels = None
        self.counted_labels = {}
        self.shape_reads = [0, {}]

    # The label index as dictionaries and a set.

    @property
    def nodes_by_channel_labels(self) -> Dict[Label, Set[Node]]:
        """For every live label, the set of recorded nodes whose outputs carry it."""
        self._expand()
        return self._nodes_by_label

    @nodes_by_channel_labels.setter
    def nodes_by_channel_labels(self, value: Dict[Label, Set[Node]]) -> None:
        self._expand()
        self._nodes_by_label = value

    @property
    def channel_label_positions_in_nodes(self) -> Dict[Node, ChannelLabelPositions]:
        """For every recorded node, the positions of each of its labels."""
        self._expand()
        return self._positions_by_node

    @channel_label_positions_in_nodes.setter
    def channel_label_positions_in_nodes(self, value: Dict[Node, ChannelLabelPositions]) -> None:
        self._expand()
        self._positions_by_node = value

    @property
    def _all_labels(self) -> Set[Label]:
        self._expand()
        return self._live_labels

    @_all_labels.setter
    def _all_labels(self, value: Set[Label]) -> None:
        self._expand()
        self._live_labels = value

    def _expand(self) -> None:
        # From here on the state keeps its dictionaries up to date.
        index = self._index
        if index is None:
            return
        self._nodes_by_label, self._positions_by_node, self._live_labels = cython.cast(_LabelIndex, index).expand()
        self._index = None

    def __getstate__(self):
        # Copies and pickles hold the dictionaries.
        self._expand()
        return self.__dict__

    def _drop_node_positions(self, node: Node) -> None:
        """Empties the position map of ``node``; it stays in its labels' node sets."""
        index = self._index
        if index is not None:
            cython.cast(_LabelIndex, index).empty_node(node)
        else:
            self._positions_by_node[node] = {}

    def _group_candidates(self) -> list:
        """(label, the set of its nodes) for every live label, by identifier,
        dependent labels left out or not.

        From the compact index dependent labels are left out, the sets are
        frozen, and neighbouring labels carried by the same nodes share one.
        """
        index = self._index
        if index is not None:
            return cython.cast(_LabelIndex, index).independent_label_node_sets()
        return list(self._nodes_by_label.items())

    # Records and queries.

    def get_labels(self, node: Node) -> TensorLabels:
        """Returns the recorded output labels of ``node`` (the stored list).

        Raises:
            KeyError: The node was never recorded.
        """
        return self.channel_labels_by_nodes[node]

    def all_labels(self) -> List[Label]:
        """Returns a new list of every live label, by ascending identifier."""
        index = self._index
        if index is not None:
            return cython.cast(_LabelIndex, index).live_labels()
        return sorted(self._live_labels, key=_label_id)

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
        slot: cython.Py_ssize_t
        index = self._index
        if index is not None:
            slot = cython.cast(_LabelIndex, index).slot(label)
            if slot >= 0 and not cython.cast(_LabelIndex, index).occurs(slot):
                cython.cast(_LabelIndex, index).drop(slot)
                return
            # The dictionaries keep the positions of a label removed while it
            # still occurs somewhere.
            self._expand()
        self._live_labels.remove(label)
        self._nodes_by_label.pop(label, None)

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
            raise ValueError("The number of labels to generate must not be negative")
        start = self.next_ch_label
        index = self._index
        if index is not None and not cython.cast(_LabelIndex, index).takes_start(start):
            self._expand()
            index = None
        if index is not None:
            new_labels = _new_labels(start, n_labels, is_prunable)
            cython.cast(_LabelIndex, index).add_labels(start, new_labels)
        else:
            new_labels = [Label(i, is_prunable) for i in range(start, start + n_labels)]
            self._live_labels.update(new_labels)
            nodes_by_label = cython.cast(dict, self._nodes_by_label, typecheck=True)
            for label in new_labels:
                nodes_by_label[label] = set()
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
        index = self._index
        if index is not None:
            merged = cython.cast(_LabelIndex, index).merge_standalone_rows(
                kept, self.channel_labels_by_nodes, self.int_pruners
            )
            if merged is False:
                self._expand()
                merged = self._merge_standalone_rows(kept)
        else:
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
        spans = []
        for labels in label_lists:
            low = high = None
            increasing = True
            for label in labels:
                if not _is_standalone(label):
                    return None
                identifier = _identifier(label)
                if high is None:
                    low = high = identifier
                elif identifier > high:
                    high = identifier
                else:
                    increasing = False
                    if identifier < low:
                        low = identifier
            spans.append((low, high, increasing, labels))
        if not _spans_lie_apart(spans):
            return None
        base_labels = spans[0][3]
        for span in spans[1:]:
            self._unite_standalone_row(base_labels, span[3])
        return list(base_labels)

    def _unite_standalone_row(self, base_labels, labels) -> None:
        # The union of two standalone labels as _unite_two_labels does it, for
        # each position of two lists, on the dictionaries (the compact index
        # has its own). A run of labels of one node (a layer's parameter) looks that node up
        # once. The casts name the exact types of the state's own maps and
        # sets (checked), so the calls compile to direct container operations.
        pruners = _pruners_and_counts(self)
        nodes_by_channel_labels = cython.cast(dict, self._nodes_by_label, typecheck=True)
        channel_labels_by_nodes = cython.cast(dict, self.channel_labels_by_nodes, typecheck=True)
        channel_label_positions_in_nodes = cython.cast(dict, self._positions_by_node, typecheck=True)
        all_labels = cython.cast(set, self._live_labels, typecheck=True)
        cached_node = None
        node_positions = node_labels = None
        for base_label, label in zip(base_labels, labels):
            base_nodes = cython.cast(set, nodes_by_channel_labels[base_label], typecheck=True)
            removed_nodes = cython.cast(set, nodes_by_channel_labels.pop(label), typecheck=True)
            for node in removed_nodes:
                if node is not cached_node:
                    node_positions = cython.cast(dict, channel_label_positions_in_nodes[node], typecheck=True)
                    node_labels = channel_labels_by_nodes[node]
                    cached_node = node
                positions = cython.cast(dict, node_positions, typecheck=True).pop(label, None)
                if positions is None:
                    # An emptied input: nothing left in it to rewrite.
                    continue
                for dim, index in cython.cast(set, positions, typecheck=True):
                    node_labels[dim][index] = base_label
                base_positions = cython.cast(dict, node_positions, typecheck=True).setdefault(base_label, positions)
                if base_positions is not positions:
                    base_positions.update(positions)
            base_nodes.update(removed_nodes)
            if base_label.is_prunable:
                base_label.is_prunable = label.is_prunable
            for pruner, counts in pruners:
                if counts is None or label in counts:
                    pruner.replace_label(old_label=label, new_label=base_label)
            all_labels.remove(label)

    def _merge_distinct_columns(self, label_lists) -> Optional[List[Label]]:
        """Unites column-wise lists whose labels are all distinct.

        Every column is then a merge group of its own, as the general search
        would find. Columns of standalone labels (a layer's fresh parameter
        labels meeting its input's labels) are united directly, with the
        smallest label as the base; others through ossimark, column by
        column. Returns None, changing nothing, when a label occurs twice.
        """
        index = self._index
        n_labels = 0
        distinct = set()
        for labels in label_lists:
            n_labels += len(labels)
            # The compact index has one object per identifier, so identity
            # tells its labels apart without hashing them.
            distinct.update(map(id, labels) if index is not None else labels)
        if len(distinct) != n_labels:
            return None
        for labels in label_lists:
            for label in labels:
                if not _is_standalone(label):
                    columns = [set(column) for column in zip(*label_lists)]
                    return [self.ossimark(column) for column in columns]
        merged = []
        if index is not None:
            # The index holds every label here: merge_label_groups checked.
            channel_labels = cython.cast(dict, self.channel_labels_by_nodes, typecheck=True)
            cython.cast(_LabelIndex, index).forget_cached_node()
            pruners = cython.cast(_LabelIndex, index).pruners_for_unions(self.int_pruners)
            for column in zip(*label_lists):
                base_label = min(column, key=_label_id)
                for label in column:
                    if label is not base_label:
                        cython.cast(_LabelIndex, index).unite_standalone(base_label, label, channel_labels, pruners)
                merged.append(base_label)
            return merged
        pruners = _pruners_and_counts(self)
        nodes_by_channel_labels = self._nodes_by_label
        channel_labels_by_nodes = self.channel_labels_by_nodes
        channel_label_positions_in_nodes = self._positions_by_node
        all_labels = self._live_labels
        for column in zip(*label_lists):
            base_label = min(column, key=_label_id)
            base_nodes = nodes_by_channel_labels[base_label]
            is_prunable = base_label.is_prunable
            for label in column:
                if label is base_label:
                    continue
                # The union of two standalone labels, as _unite_two_labels does it.
                removed_nodes = nodes_by_channel_labels.pop(label)
                for node in removed_nodes:
                    node_positions = channel_label_positions_in_nodes[node]
                    positions = node_positions.pop(label, None)
                    if positions is None:
                        continue
                    node_labels = channel_labels_by_nodes[node]
                    for dim, index in positions:
                        node_labels[dim][index] = base_label
                    base_positions = node_positions.get(base_label)
                    if base_positions is None:
                        node_positions[base_label] = positions
                    else:
                        base_positions.update(positions)
                base_nodes.update(removed_nodes)
                is_prunable = is_prunable and label.is_prunable
                for pruner, counts in pruners:
                    if counts is None or label in counts:
                        pruner.replace_label(old_label=label, new_label=base_label)
                all_labels.remove(label)
            base_label.is_prunable = is_prunable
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
        index = self._index
        if index is not None:
            if cython.cast(_LabelIndex, index).record(node, labels):
                self.channel_labels_by_nodes[node] = labels
                return
            self._expand()
        self.channel_labels_by_nodes[node] = labels
        positions_by_label = {}
        self._positions_by_node[node] = positions_by_label
        nodes_by_channel_labels = cython.cast(dict, self._nodes_by_label, typecheck=True)
        for dim, dim_labels in enumerate(labels):
            if dim_labels is None:
                continue
            if type(dim_labels) is list:
                _index_label_list(nodes_by_channel_labels, positions_by_label, node, dim, dim_labels)
                continue
            for index, label in enumerate(dim_labels):
                cython.cast(set, nodes_by_channel_labels[label], typecheck=True).add(node)
                positions = positions_by_label.get(label)
                if positions is None:
                    positions_by_label[label] = {(dim, index)}
                else:
                    positions.add((dim, index))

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


# Position pairs are immutable, so every node index shares one pair object per
# (dimension, index) instead of building a new tuple for each recorded label.
_SHARED_PAIRS_PER_DIM = 8192
_SHARED_PAIR_DIMS = 8
_POSITION_PAIRS: list = [[] for _ in range(_SHARED_PAIR_DIMS)]


def _index_label_list(nodes_by_channel_labels, positions_by_label, node, dim, dim_labels) -> None:
    # add_node_output_info for one dimension held in a list, by C-level index.
    nodes_by_label = cython.cast(dict, nodes_by_channel_labels, typecheck=True)
    positions_of = cython.cast(dict, positions_by_label, typecheck=True)
    label_list = cython.cast(list, dim_labels, typecheck=True)
    pairs = cython.cast(list, _position_pairs(dim), typecheck=True)
    n_pairs = len(pairs)
    for index in range(len(label_list)):
        label = label_list[index]
        cython.cast(set, nodes_by_label[label], typecheck=True).add(node)
        position = pairs[index] if index < n_pairs else (dim, index)
        new_positions = {position}
        positions = positions_of.setdefault(label, new_positions)
        if positions is not new_positions:
            cython.cast(set, positions, typecheck=True).add(position)


def _position_pairs(dim) -> list:
    """The shared pairs (dim, 0), (dim, 1), ... of one dimension (may be empty)."""
    if dim >= _SHARED_PAIR_DIMS:
        return []
    pairs = _POSITION_PAIRS[dim]
    if not pairs:
        pairs.extend([(dim, index) for index in range(_SHARED_PAIRS_PER_DIM)])
    return pairs
