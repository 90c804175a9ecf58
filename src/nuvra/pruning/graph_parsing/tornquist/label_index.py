"""The parser state's label index: which recorded nodes carry each live label, and where.

Two forms stand behind one small interface, :class:`LabelIndex`:

* :class:`CompactLabelIndex`, the form a parse starts with: flat per-identifier
  slots, cheap while hundreds of thousands of labels are made and united away
  right after;
* :class:`DictLabelIndex`, the dictionaries and the set that the state's
  public attributes show (``nodes_by_channel_labels``,
  ``channel_label_positions_in_nodes`` and the set of live labels).

The state holds one index object. The compact form hands over to the
dictionary form (:meth:`CompactLabelIndex.expand`) the first time anything
outside the state's own operations reads those attributes, or when it meets a
label it did not make; both forms give the same results.

A position is the (dimension, index) pair of a label in a node's output
labels. Unions rewrite the node's label lists in place at the positions
recorded, so every holder of a list sees the label that remains.
"""

from typing import Dict, List, Set, Tuple

import cython

from nuvra.pruning.nimbrell import ChannelCountIntPruner

if cython.compiled:
    from cython.cimports.nuvra.pruning.labels.label import Label as _CLabel
    from cython.cimports.nuvra.pruning.labels.label import label_is_dependent
else:
    from nuvra.pruning.labels.label import Label as _CLabel
    from nuvra.pruning.labels.label import label_is_dependent

__all__ = ["CompactLabelIndex", "DictLabelIndex", "LabelIndex"]

# Position pairs are immutable, so every node index shares one pair object per
# (dimension, index) instead of building a new tuple for each recorded label.
_SHARED_PAIRS_PER_DIM = 8192
_SHARED_PAIR_DIMS = 8
_POSITION_PAIRS: list = [[] for _ in range(_SHARED_PAIR_DIMS)]


def _position_pairs(dim) -> list:
    """The shared pairs (dim, 0), (dim, 1), ... of one dimension (may be empty)."""
    if dim >= _SHARED_PAIR_DIMS:
        return []
    pairs = _POSITION_PAIRS[dim]
    if not pairs:
        pairs.extend([(dim, index) for index in range(_SHARED_PAIRS_PER_DIM)])
    return pairs


def _label_id(label):
    return label.label


@cython.cclass
class LabelIndex:
    """What the parser state asks of its label index, in either form.

    Every operation works on live labels of the index (see :meth:`holds`);
    ``channel_labels_by_nodes`` is the state's map of recorded output labels,
    which unions rewrite.
    """

    @cython.cfunc
    def holds(self, label: object) -> cython.bint:
        """Tells whether the index can take ``label`` in its operations."""
        return True

    @cython.cfunc
    def held_identifier(self, label: object) -> cython.Py_ssize_t:
        """The identifier of a label the index holds, as a C integer; -1 when
        it holds the label but the identifier is no small non-negative
        integer, -2 when it does not hold the label."""
        identifier: cython.Py_ssize_t
        raw = label._label if type(label) is not _CLabel else cython.cast(_CLabel, label)._label
        if type(raw) is not int:
            return -1
        try:
            identifier = raw
        except OverflowError:
            return -1
        return identifier if identifier >= 0 else -1

    @cython.cfunc
    def new_labels(self, start: object, n_labels: cython.Py_ssize_t, is_prunable: object) -> object:
        """Makes and registers labels with identifiers from ``start`` on;
        None, changing nothing, when this form cannot take them."""
        raise NotImplementedError

    @cython.cfunc
    def record(self, node: object, labels: object) -> cython.bint:
        """Indexes the output labels of a node recorded for the first time;
        False, changing nothing, when this form cannot take them."""
        raise NotImplementedError

    @cython.cfunc
    def empty_node(self, node: object):
        """Drops the positions of ``node``; it stays in its labels' node sets."""
        raise NotImplementedError

    @cython.cfunc
    def move(self, base_label: object, label: object, channel_labels_by_nodes: dict):
        """Moves every occurrence of ``label`` to ``base_label``, rewriting the
        node output lists there."""
        raise NotImplementedError

    @cython.cfunc
    def drop(self, label: object) -> cython.bint:
        """Forgets a label; False, changing nothing, when this form cannot
        while the label still occurs somewhere."""
        raise NotImplementedError

    @cython.cfunc
    def forget(self, label: object):
        """Forgets a live label of this index that was just united away."""
        self.drop(label)

    @cython.cfunc
    def live_labels(self) -> list:
        """A new list of every live label, by ascending identifier."""
        raise NotImplementedError

    @cython.cfunc
    def group_candidates(self) -> list:
        """(label, the set of its nodes) for every live label, by identifier;
        dependent labels may be left out, and neighbouring labels carried by
        the same nodes may share one (frozen) set."""
        raise NotImplementedError

    @cython.cfunc
    def pruners_for_unions(self, int_pruners: object) -> list:
        """The state's pruners, each with the count map of a channel-count
        pruner whose calls may be skipped for labels it does not count (else
        None: the pruner hears every union)."""
        return [
            (pruner, pruner._label_to_n_repeats if type(pruner) is ChannelCountIntPruner else None)
            for pruner in int_pruners.values()
        ]

    @cython.cfunc
    def tell_pruners(self, base_label: object, label: object, pruners: list):
        """Tells the pruners that ``label`` was united into ``base_label``."""
        for entry in pruners:
            pruner, counts = cython.cast(tuple, entry)
            if counts is None or label in counts:
                pruner.replace_label(old_label=label, new_label=base_label)

    @cython.cfunc
    def forget_cached_node(self):
        """Called before unions: the state's node map may have changed since
        the last ones."""
        pass

    @cython.cfunc
    def unique_objects(self) -> cython.bint:
        """Tells whether every live label is the one object of its identifier,
        so identity tells labels apart."""
        return False


@cython.cclass
class DictLabelIndex(LabelIndex):
    """The label index as dictionaries and a set, the form the state shows.

    Args:
        nodes_by_label: For every live label, the set of recorded nodes whose
            outputs carry it.
        positions_by_node: For every recorded node, the positions of each of
            its labels.
        live: The live labels.
    """

    def __init__(self, nodes_by_label: dict, positions_by_node: dict, live: set):
        self.nodes_by_label = nodes_by_label
        self.positions_by_node = positions_by_node
        self.live = live

    @cython.cfunc
    def new_labels(self, start: object, n_labels: cython.Py_ssize_t, is_prunable: object) -> object:
        new_labels = [_CLabel(i, is_prunable) for i in range(start, start + n_labels)]
        self.live.update(new_labels)
        nodes_by_label = cython.cast(dict, self.nodes_by_label, typecheck=True)
        for label in new_labels:
            nodes_by_label[label] = set()
        return new_labels

    @cython.cfunc
    def record(self, node: object, labels: object) -> cython.bint:
        positions_by_label = {}
        self.positions_by_node[node] = positions_by_label
        nodes_by_label = cython.cast(dict, self.nodes_by_label, typecheck=True)
        for dim, dim_labels in enumerate(labels):
            if dim_labels is None:
                continue
            if type(dim_labels) is list:
                _index_label_list(nodes_by_label, positions_by_label, node, dim, dim_labels)
                continue
            for index, label in enumerate(dim_labels):
                cython.cast(set, nodes_by_label[label], typecheck=True).add(node)
                positions = positions_by_label.get(label)
                if positions is None:
                    positions_by_label[label] = {(dim, index)}
                else:
                    positions.add((dim, index))
        return True

    @cython.cfunc
    def empty_node(self, node: object):
        self.positions_by_node[node] = {}

    @cython.cfunc
    def move(self, base_label: object, label: object, channel_labels_by_nodes: dict):
        nodes_by_label = cython.cast(dict, self.nodes_by_label, typecheck=True)
        positions_by_node = cython.cast(dict, self.positions_by_node, typecheck=True)
        base_nodes = cython.cast(set, nodes_by_label[base_label], typecheck=True)
        removed_nodes = cython.cast(set, nodes_by_label.pop(label), typecheck=True)
        for node in removed_nodes:
            node_positions = cython.cast(dict, positions_by_node[node], typecheck=True)
            positions = node_positions.pop(label, None)
            if positions is None:
                # The walk emptied this node's labels (an empty input): there
                # is nothing left in it to rewrite.
                continue
            node_labels = channel_labels_by_nodes[node]
            for dim, index in cython.cast(set, positions, typecheck=True):
                node_labels[dim][index] = base_label
            base_positions = node_positions.setdefault(base_label, positions)
            if base_positions is not positions:
                base_positions.update(positions)
        base_nodes.update(removed_nodes)

    @cython.cfunc
    def drop(self, label: object) -> cython.bint:
        self.live.remove(label)
        self.nodes_by_label.pop(label, None)
        return True

    @cython.cfunc
    def live_labels(self) -> list:
        return sorted(self.live, key=_label_id)

    @cython.cfunc
    def group_candidates(self) -> list:
        return list(self.nodes_by_label.items())


def _index_label_list(nodes_by_label, positions_by_label, node, dim, dim_labels) -> None:
    # DictLabelIndex.record for one dimension held in a list, by C-level index.
    nodes_of = cython.cast(dict, nodes_by_label, typecheck=True)
    positions_of = cython.cast(dict, positions_by_label, typecheck=True)
    label_list = cython.cast(list, dim_labels, typecheck=True)
    pairs = cython.cast(list, _position_pairs(dim), typecheck=True)
    n_pairs = len(pairs)
    for index in range(len(label_list)):
        label = label_list[index]
        cython.cast(set, nodes_of[label], typecheck=True).add(node)
        position = pairs[index] if index < n_pairs else (dim, index)
        new_positions = {position}
        positions = positions_of.setdefault(label, new_positions)
        if positions is not new_positions:
            cython.cast(set, positions, typecheck=True).add(position)


# Entries per label identifier in CompactLabelIndex.slots, and their offsets
# after the label itself (offset 0).
_STRIDE = cython.declare(cython.Py_ssize_t, 5)
_FIRST_NODE = cython.declare(cython.Py_ssize_t, 1)
_FIRST_POSITION = cython.declare(cython.Py_ssize_t, 2)
_MORE = cython.declare(cython.Py_ssize_t, 3)
_COUNTED = cython.declare(cython.Py_ssize_t, 4)


@cython.cfunc
def _new_labels(start: cython.Py_ssize_t, n_labels: cython.Py_ssize_t, is_prunable: object) -> list:
    labels = []
    identifier: cython.Py_ssize_t
    for identifier in range(start, start + n_labels):
        labels.append(_CLabel.__new__(_CLabel, identifier, is_prunable))
    return labels


@cython.cclass
class CompactLabelIndex(LabelIndex):
    """The label index while only the state's own operations read it.

    ``slots`` holds five entries per label identifier: the live label
    (``None`` once it was united away, and for identifiers never handed out),
    the node and the position of its first recorded occurrence, a flat list
    of (node, position) pairs of its other occurrences (or ``None``), and
    ``True`` when a channel-count pruner may count the label (else ``None``).
    A label's node set is the set of the nodes of its occurrences. Only labels
    this index made count as its own (:meth:`holds`).

    A union tells the channel-count pruners only about labels so marked: any
    other label is counted by none of them, whose ``replace_label`` would do
    nothing. Every other pruner hears every union.
    """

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
    def holds(self, label: object) -> cython.bint:
        return self.slot(label) >= 0

    @cython.cfunc
    def held_identifier(self, label: object) -> cython.Py_ssize_t:
        slot: cython.Py_ssize_t = self.slot(label)
        return slot if slot >= 0 else -2

    @cython.cfunc
    def unique_objects(self) -> cython.bint:
        return True

    @cython.cfunc
    def new_labels(self, start: object, n_labels: cython.Py_ssize_t, is_prunable: object) -> object:
        first: cython.Py_ssize_t
        k: cython.Py_ssize_t
        # New labels must run on from the last slot (the counter may have been
        # moved on from outside: the skipped identifiers stay empty).
        if type(start) is not int:
            return None
        try:
            first = start
        except OverflowError:
            return None
        if first < self.n_slots():
            return None
        new_labels = _new_labels(first, n_labels, is_prunable)
        at: cython.Py_ssize_t = first * _STRIDE
        slots = self.slots
        slots.extend([None] * (at + n_labels * _STRIDE - len(slots)))
        for k in range(n_labels):
            slots[at + k * _STRIDE] = new_labels[k]
        return new_labels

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
        self.cached_node = None
        self.cached_labels = None

    @cython.cfunc
    def move(self, base_label: object, label: object, channel_labels_by_nodes: dict):
        j: cython.Py_ssize_t
        slots = self.slots
        slot: cython.Py_ssize_t = cython.cast(_CLabel, label)._label
        base_slot: cython.Py_ssize_t = cython.cast(_CLabel, base_label)._label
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
    def drop(self, label: object) -> cython.bint:
        slot: cython.Py_ssize_t = self.slot(label)
        # The dictionaries keep the positions of a label dropped while it
        # still occurs somewhere; this form cannot.
        if slot < 0 or self.slots[slot * _STRIDE + _FIRST_NODE] is not None:
            return False
        self.slots[slot * _STRIDE] = None
        return True

    @cython.cfunc
    def forget(self, label: object):
        # The caller's label is live here and occurs nowhere after its union.
        slot: cython.Py_ssize_t = cython.cast(_CLabel, label)._label
        self.slots[slot * _STRIDE] = None

    @cython.cfunc
    def pruners_for_unions(self, int_pruners: object) -> list:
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
    def tell_pruners(self, base_label: object, label: object, pruners: list):
        if len(pruners) == 0:
            return
        slot: cython.Py_ssize_t = cython.cast(_CLabel, label)._label
        counted: cython.bint = self.slots[slot * _STRIDE + _COUNTED] is not None
        for entry in pruners:
            pruner, counts = cython.cast(tuple, entry)
            if counts is None or (counted and label in counts):
                pruner.replace_label(old_label=label, new_label=base_label)
        if counted:
            base_slot: cython.Py_ssize_t = cython.cast(_CLabel, base_label)._label
            self.slots[base_slot * _STRIDE + _COUNTED] = True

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
    def group_candidates(self) -> list:
        # Dependent labels are left out; neighbours that occur in the same
        # nodes share one frozen set.
        slot: cython.Py_ssize_t
        previous: cython.Py_ssize_t = -1
        nodes = None
        entries = []
        for slot in range(self.n_slots()):
            label = self.slots[slot * _STRIDE]
            if label is None:
                continue
            if label_is_dependent(label):
                continue
            if previous < 0 or not self.same_nodes(slot, previous):
                nodes = frozenset(self.nodes_of(slot))
            entries.append((label, nodes))
            previous = slot
        return entries

    @cython.cfunc
    def expand(self) -> DictLabelIndex:
        """The same index in dictionary form."""
        slot: cython.Py_ssize_t
        j: cython.Py_ssize_t
        at: cython.Py_ssize_t
        slots = self.slots
        nodes_by_label = {}
        positions_by_node = {node: {} for node in self.recorded}
        live = set()
        emptied = self.emptied
        for slot in range(self.n_slots()):
            at = slot * _STRIDE
            label = slots[at]
            if label is None:
                continue
            live.add(label)
            nodes = set()
            nodes_by_label[label] = nodes
            node = slots[at + _FIRST_NODE]
            if node is None:
                continue
            _expand_position(positions_by_node, emptied, nodes, label, node, slots[at + _FIRST_POSITION])
            more = slots[at + _MORE]
            if more is not None:
                pairs = cython.cast(list, more)
                for j in range(0, len(pairs), 2):
                    _expand_position(positions_by_node, emptied, nodes, label, pairs[j], pairs[j + 1])
        return DictLabelIndex(nodes_by_label, positions_by_node, live)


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
