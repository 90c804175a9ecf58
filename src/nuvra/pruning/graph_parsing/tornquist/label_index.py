"""The parser state's label index in dictionary form: which recorded nodes carry each live label, and where.

:class:`DictLabelIndex` holds the dictionaries and the set that the state's
public attributes show (``nodes_by_channel_labels``,
``channel_label_positions_in_nodes`` and the set of live labels). A parse
starts in the native form (``native_index``) and the state hands over to
this form the first time anything outside its own operations reads those
attributes, or when it meets a label the native form did not make; run from
source, the state keeps this form throughout. Both give the same results.

A position is the (dimension, index) pair of a label in a node's output
labels. Unions rewrite the node's label lists in place at the positions
recorded, so every holder of a list sees the label that remains.
"""

import cython

from nuvra.pruning.nimbrell import ChannelCountIntPruner

if cython.compiled:
    from cython.cimports.nuvra.pruning.labels.label import Label as _CLabel
else:
    from nuvra.pruning.labels.label import Label as _CLabel

__all__ = ["DictLabelIndex"]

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
class DictLabelIndex:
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
        """(label, the set of its nodes) for every live label, by identifier."""
        return list(self.nodes_by_label.items())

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
