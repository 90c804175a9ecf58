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
labels and node records in the native form of ``native_index`` (integer
identifiers, a union-find, label objects made only when asked for) while only
its own operations and the parser read them, and swaps them for the
dictionary form of ``label_index``, whose containers its public attributes
``channel_labels_by_nodes``, ``nodes_by_channel_labels``,
``channel_label_positions_in_nodes`` and ``_all_labels`` are, the first time
anything reads or replaces those. Both forms give the same results; run from
source, the state keeps the dictionary form.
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
from nuvra.tensor_trace.tracing import LeafNode, Node, OpNode, ParameterNode, is_operation_node, is_parameter_node

if cython.compiled:
    # The C-level layout of Label and its kinds, and the indexes' C interfaces.
    from cython.cimports.libc.stdint import int32_t
    from cython.cimports.nuvra.pruning.graph_parsing.tornquist.label_core import Id
    from cython.cimports.nuvra.pruning.graph_parsing.tornquist.label_index import DictLabelIndex
    from cython.cimports.nuvra.pruning.graph_parsing.tornquist.native_index import NativeLabelIndex
    from cython.cimports.nuvra.pruning.labels.label import Label as _CLabel
    from cython.cimports.nuvra.pruning.labels.label import label_has_children, label_is_source, label_is_standalone
    from cython.cimports.nuvra.pruning.labels.label import label_links, set_label_flag
else:
    from nuvra.pruning.graph_parsing.tornquist.label_index import DictLabelIndex
    from nuvra.pruning.labels.label import Label as _CLabel
    from nuvra.pruning.labels.label import label_has_children, label_is_source, label_is_standalone, label_links, set_label_flag

    NativeLabelIndex = None  # the native form works only compiled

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
def _unite_occurrences(index: DictLabelIndex, base_label: object, label: object, channel_labels_by_nodes: dict,
                       pruners: list):
    # What every union of two live labels does, whichever form the index has:
    # the occurrences of ``label`` become ``base_label``'s (the node lists are
    # rewritten there), the base stays prunable only when both were, and the
    # integer pruners count ``label`` under ``base_label``.
    index.move(base_label, label, channel_labels_by_nodes)
    if type(base_label) is _CLabel and type(label) is _CLabel:
        base = cython.cast(_CLabel, base_label)
        if base._flag:
            set_label_flag(base, cython.cast(_CLabel, label)._flag)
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
    native = state._native
    if native is not None:
        base_id: Id = _live_root(native, base_label)
        removed_id: Id = _live_root(native, label_to_remove)
        if base_id >= 0 and removed_id >= 0:
            native_index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
            # New pruners mark the labels they count first.
            native_pruners = native_index.pruners_for_unions(state.int_pruners) if state.int_pruners else None
            native_index.unite(base_id, removed_id, native_pruners)
            if not (base_label.is_standalone or label_to_remove.is_standalone):
                _update_child_parent_relations(state=state, base_label=base_label, label_to_remove=label_to_remove)
            state.remove_label(label_to_remove)
            return
    index: DictLabelIndex = state._dictionaries()
    pruners = index.pruners_for_unions(state.int_pruners)
    _unite_occurrences(index, base_label, label_to_remove, state.channel_labels_by_nodes, pruners)
    if not (base_label.is_standalone or label_to_remove.is_standalone):
        _update_child_parent_relations(state=state, base_label=base_label, label_to_remove=label_to_remove)
    # Reconciling links may unite parents, which can swap the index.
    state.remove_label(label_to_remove)


@cython.cfunc
def _live_root(native: object, label: object) -> cython.longlong:
    # The identifier of a label the native index made and that stands for
    # itself (not united away), else -1.
    index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
    x: Id = index.own_id(label)
    if x < 0 or not index.core.live(x) or index.core.find(x) != x:
        return -1
    return x


# The identifier of a label, as a sort key (read at C level, not by a call).
_label_id = operator.attrgetter("label")


def _identity(value):
    return value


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
        links = label_links(cython.cast(_CLabel, label))
        if links[0] is None:
            links[0] = set()
        if type(links[0]) is set:
            return links[0]
    return label.parent_labels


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
    int_pruners: Dict[str, BaseIntPruner]
    counted_labels: Dict[BaseIntPruner, Callable]
    shape_reads: list

    def __init__(self):
        self.next_ch_label = 0
        # The native form while only the state's own operations and the
        # parser read it; None once swapped for the dictionary form.
        self._native = NativeLabelIndex() if NativeLabelIndex is not None else None
        self._index = None if self._native is not None else DictLabelIndex({}, {}, set())
        self._labels_by_nodes = None if self._native is not None else {}
        self._retired_native = None
        self.int_pruners = {}
        self.counted_labels = {}
        self.shape_reads = [0, {}]

    # The dictionary form.

    def _dictionaries(self) -> DictLabelIndex:
        # From here on the state keeps the dictionary form.
        native = self._native
        if native is not None:
            labels_by_nodes, index = cython.cast(NativeLabelIndex, native).expand()
            self._labels_by_nodes = labels_by_nodes
            self._index = index
            self._native = None
            # Row handles given out before still name its rows.
            self._retired_native = native
        return self._index

    @property
    def channel_labels_by_nodes(self) -> Dict[Node, TensorLabels]:
        """The output labels of every recorded node."""
        self._dictionaries()
        return self._labels_by_nodes

    @channel_labels_by_nodes.setter
    def channel_labels_by_nodes(self, value: Dict[Node, TensorLabels]) -> None:
        self._dictionaries()
        self._labels_by_nodes = value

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
        state["_retired_native"] = None
        return state

    def __setstate__(self, state):
        state = dict(state)
        state["_index"] = DictLabelIndex(*state["_index"])
        self.__dict__.update(state)

    # What the parser reads, in either form.

    def _empty_node(self, node: Node, n_dims: int) -> None:
        """Gives a recorded node ``n_dims`` unfollowed dimensions and no
        positions; it stays in its former labels' node sets."""
        native = self._native
        if native is not None:
            if not cython.cast(NativeLabelIndex, native).is_recorded(node):
                raise KeyError(node)
            cython.cast(NativeLabelIndex, native).empty_node(node, n_dims)
            return
        self._labels_by_nodes[node] = [None] * n_dims
        cython.cast(DictLabelIndex, self._index).empty_node(node)

    def _labels_with_children(self) -> List[Label]:
        """Every live label that has a child, by ascending identifier."""
        native = self._native
        if native is not None:
            return cython.cast(NativeLabelIndex, native).labels_with_children()
        return [label for label in self.all_labels() if label_has_children(label)]

    def _label_groups(self) -> Optional[tuple]:
        """(prunable, unprunable) label groups in the native form; None in the
        dictionary form, where the parser groups the index's entries."""
        native = self._native
        if native is None:
            return None
        return cython.cast(NativeLabelIndex, native).label_groups()

    def _output_labels_by_nodes(self) -> Dict[Node, TensorLabels]:
        """The output labels of every recorded node, without leaving the
        native form, once the parse is over (the parser's output): the state
        takes no further unions then."""
        native = self._native
        if native is not None:
            return cython.cast(NativeLabelIndex, native).finish()
        return self._labels_by_nodes

    def _group_candidates(self) -> list:
        """(label, the set of its nodes) for every live label, by identifier
        (dictionary form)."""
        return cython.cast(DictLabelIndex, self._dictionaries()).group_candidates()

    # Records and queries.

    def get_labels(self, node: Node) -> TensorLabels:
        """Returns the recorded output labels of ``node`` (the stored list).

        Raises:
            KeyError: The node was never recorded.
        """
        native = self._native
        if native is not None:
            if not cython.cast(NativeLabelIndex, native).is_recorded(node):
                raise KeyError(node)
            return cython.cast(NativeLabelIndex, native).view(node)
        return self._labels_by_nodes[node]

    def all_labels(self) -> List[Label]:
        """Returns a new list of every live label, by ascending identifier."""
        native = self._native
        if native is not None:
            return cython.cast(NativeLabelIndex, native).live_labels()
        return cython.cast(DictLabelIndex, self._index).live_labels()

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
        native = self._native
        if native is not None:
            if not cython.cast(NativeLabelIndex, native).is_recorded(node):
                raise KeyError(node)
            return cython.cast(NativeLabelIndex, native).dim_view(node, dim)
        return self._labels_by_nodes[node][dim]

    def copy_labels_by_dim(self, node: Node, dim: int) -> DimensionLabels:
        """The labels of output dimension ``dim`` of ``node`` as a new list
        (``None`` stays ``None``), which later unions do not rewrite: what
        ``list(get_labels_by_dim(node, dim))`` gives, without handing out the
        stored list.

        Raises:
            KeyError: The node was never recorded.
            IndexError: ``dim`` is outside the recorded dimensions.
        """
        native = self._native
        if native is not None:
            index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
            if not index.is_recorded(node):
                raise KeyError(node)
            if not index.has_view(node):
                rows = index.rows_of(node)
                if rows is not None:
                    row: int32_t = rows[dim]
                    return None if row < 0 else index.row_labels(row)
        labels = self.get_labels_by_dim(node, dim)
        return None if labels is None else list(labels)

    def row_count_int_pruner(self, value: object, row: object) -> object:
        """A ``ChannelCountIntPruner`` of traced integer ``value`` that counts
        the labels of row handle ``row`` (as it would count
        ``label_row_labels(row)``) and whose count map the native form makes
        only when it is first read, so that those labels need no objects
        meanwhile. ``None`` in the dictionary form; the caller records the
        pruner itself."""
        native = self._native
        if native is None or type(row) is not int:
            return None
        return cython.cast(NativeLabelIndex, native).count_row_later(value, row)

    def is_node_added(self, node: Node) -> bool:
        """Tells whether the node's output labels are recorded."""
        native = self._native
        if native is not None:
            return cython.cast(NativeLabelIndex, native).is_recorded(node)
        return node in self._labels_by_nodes

    def remove_label(self, label: Label) -> None:
        """Drops a label that was replaced everywhere from the state.

        Raises:
            KeyError: The label is not live.
        """
        native = self._native
        if native is not None:
            if cython.cast(NativeLabelIndex, native).kill(label):
                return
            if cython.cast(NativeLabelIndex, native).own_id(label) >= 0:
                raise KeyError(label)  # made here and gone already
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
        native = self._native
        if native is not None:
            row: int32_t = cython.cast(NativeLabelIndex, native).new_row(start, n_labels, is_prunable)
            if row >= 0:
                self.next_ch_label = start + n_labels
                # A list of the caller's own, as in the dictionary form: only
                # recorded lists follow unions.
                return cython.cast(NativeLabelIndex, native).row_labels(row)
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

    def _new_rows_for_all_dims(self, node: Node, is_prunable: bool, max_prunable_labels: int) -> Optional[list]:
        """``generate_new_labels_for_all_dims`` as rows of the native index,
        without label objects; None, making nothing, when the native form
        cannot take them."""
        native = self._native
        shape = node.result_shape
        if native is None or shape is None:
            return None
        for size in shape:
            if type(size) is not int:
                return None
        rows = []
        row: int32_t
        for size in shape:
            if 2 <= size and size <= max_prunable_labels:
                start = self.next_ch_label
                row = cython.cast(NativeLabelIndex, native).new_row(start, size, is_prunable)
                if row < 0:
                    return None  # only ever at the first followed dimension
                self.next_ch_label = start + size
                rows.append(row)
            else:
                rows.append(-1)
        return rows

    # Non-prunable marking.

    def mark_labels_as_non_prunable(self, labels: Optional[DimensionLabels]) -> None:
        """Marks every label of ``labels`` non-prunable; ``None`` does nothing."""
        if labels is None:
            return
        if _LOGGER.isEnabledFor(logging.DEBUG):
            _LOGGER.debug("Labels " + str(pretty_str_labels(labels)) + " were marked as non-prunable.")
        for label in labels:
            label.is_prunable = False

    def mark_node_dim_as_non_prunable(self, node: Node, dim: int) -> None:
        """Marks the labels of output dimension ``dim`` of ``node`` non-prunable."""
        self.mark_labels_as_non_prunable(self.get_labels_by_dim(node, dim))

    def _freeze_rows_of(self, node: Node) -> bool:
        # Marks a recorded node's labels in the native form without handing
        # them out; False when that is not possible (or lines are logged).
        native = self._native
        if native is None or _LOGGER.isEnabledFor(logging.DEBUG):
            return False
        index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
        if not index.is_recorded(node):
            raise KeyError(node)
        rows = index.rows_of(node)
        if rows is None:
            return False
        for row in rows:
            if row >= 0:
                index.freeze_row(row)
        return True

    def mark_node_outputs_as_non_prunable(self, node: Node) -> None:
        """Marks the labels of every output dimension of ``node`` non-prunable."""
        if _LOGGER.isEnabledFor(logging.DEBUG):
            _LOGGER.debug("Output labels for node " + str(node) + " were marked as non-prunable.")
        if self._freeze_rows_of(node):
            return
        for labels in self.get_labels(node):
            self.mark_labels_as_non_prunable(labels)

    def mark_node_inputs_as_non_prunable(self, node: Node) -> None:
        """Marks the output labels of every input node of ``node`` non-prunable."""
        if _LOGGER.isEnabledFor(logging.DEBUG):
            _LOGGER.debug("Input labels for node " + str(node) + " were marked as non-prunable.")
        input_nodes = _as_list(node.collect_all_input_nodes())
        for input_node in input_nodes:
            if self._freeze_rows_of(input_node):
                continue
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
        native = self._native
        if native is not None:
            merged = self._merge_native(kept)
            if merged is not None:
                return merged
        merge_groups, group_index_by_label = breadth_first_find_merge_groups(kept)
        base_labels = [self.ossimark(group) for group in merge_groups]
        return [base_labels[group_index_by_label[label]] for label in kept[0]]

    def _merge_native(self, label_lists: list) -> Optional[List[Label]]:
        # merge_label_groups in the native form; None, changing nothing, for
        # lists the native merge does not take (labels with links go through
        # ossimark; labels it did not make swap the state's form).
        index: NativeLabelIndex = cython.cast(NativeLabelIndex, self._native)
        row: int32_t
        rows = []
        for labels in label_lists:
            row = index.row_of_list(labels, False) if type(labels) is list else -1
            if row < 0:
                self._dictionaries()
                return None
            rows.append(row)
        merged_row: int32_t = index.merge_rows(rows, self.int_pruners)
        if merged_row < 0:
            return None
        return index.row_labels(merged_row)

    def reserve_labels(self, n_labels: int) -> None:
        """Makes room for about ``n_labels`` labels before a parse, so that
        the state's arrays need not grow step by step (a hint: it changes no
        result, and more labels can still be made)."""
        native = self._native
        if native is not None and n_labels > 0:
            cython.cast(NativeLabelIndex, native).core.reserve(n_labels)

    # Label rows: the handlers' way to the labels without label objects.

    def get_label_rows(self, node: Node) -> list:
        """The output labels of a recorded node as row handles.

        A row handle stands for one dimension's label list; handlers pass it
        on to :meth:`merge_label_rows`, :meth:`mark_rows_as_non_prunable` and
        :meth:`add_node_output_rows` (and may test it against ``None`` and
        measure it with :meth:`label_row_size`), which do what
        ``merge_label_groups``, ``mark_labels_as_non_prunable`` and
        ``add_node_output_info`` do with lists, with the same results. In the
        native form no label object is made for it; in the dictionary form a
        handle is the list itself.

        Args:
            node: A recorded node.

        Returns:
            A new list, one handle per output dimension (``None`` for a
            dimension that is not followed).

        Raises:
            KeyError: The node was never recorded.

        >>> state = PruneGraphParserState()
        >>> x, w = OpNode("x", (2, 3), abs, (), {}), OpNode("w", (3,), abs, (), {})
        >>> state.add_node_output_info(x, [None, state.generate_new_labels(3, True)])
        >>> state.add_node_output_info(w, [state.generate_new_labels(3, True)])
        >>> rows = state.get_label_rows(x)
        >>> merged = state.merge_label_rows([rows[1], state.get_label_rows(w)[0]])
        >>> state.label_row_size(merged), rows[0] is None
        (3, True)
        """
        native = self._native
        if native is not None:
            index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
            if not index.is_recorded(node):
                raise KeyError(node)
            rows = index.rows_of(node)
            if rows is not None:
                return [None if row < 0 else row for row in rows]
            self._dictionaries()
        return list(self._labels_by_nodes[node])

    def label_row_size(self, row: object) -> int:
        """The number of labels of a row handle."""
        if type(row) is int:
            native = self._native
            if native is not None:
                return cython.cast(NativeLabelIndex, native).core.row_size(row)
        return len(self._row_list(row))

    def label_row_labels(self, row: object) -> DimensionLabels:
        """The labels of a row handle as a list (``None`` stays ``None``)."""
        if row is None:
            return None
        return self._row_list(row)

    def _row_list(self, row: object) -> list:
        # The list a row handle stands for.
        if type(row) is not int:
            return row
        native = self._native if self._native is not None else self._retired_native
        return cython.cast(NativeLabelIndex, native).row_view(row)

    def merge_label_rows(self, rows: list) -> object:
        """``merge_label_groups`` over row handles; returns a row handle
        (``None`` when every entry is ``None``).

        Raises:
            PruningEngineRuntimeException: The remaining rows differ in length.
        """
        native = self._native
        if native is None or _LOGGER.isEnabledFor(logging.DEBUG):
            return self._merge_listed(rows)
        index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
        kept = []
        for row in rows:
            if row is None:
                continue
            if type(row) is not int:
                return self._merge_listed(rows)
            kept.append(row)
        if not kept:
            return None
        if len(kept) != len(rows):
            index.freeze_row(kept[0])
        if len(kept) == 1:
            return kept[0]
        length: Id = index.core.row_size(kept[0])
        for row in kept:
            if index.core.row_size(row) != length:
                lengths = tuple([index.core.row_size(other) for other in kept])
                raise PruningEngineRuntimeException(f"Attempting to merge label groups of different sizes: {lengths}")
        merged: int32_t = index.merge_rows(kept, self.int_pruners)
        if merged < 0:
            # Labels with links: the general merge, over lists.
            return self._merge_listed(kept)
        return merged

    def _merge_listed(self, rows: list) -> object:
        merged = self.merge_label_groups([None if row is None else self._row_list(row) for row in rows])
        return None if merged is None else self._as_row(merged)

    def concat_label_rows(self, rows: list) -> object:
        """A row handle of the labels of ``rows`` one after the other (their
        lists concatenated), for a concatenated dimension."""
        native = self._native
        if native is not None and all(type(row) is int for row in rows):
            return cython.cast(NativeLabelIndex, native).concat_rows(rows)
        joined = []
        for row in rows:
            joined.extend(self._row_list(row))
        return self._as_row(joined)

    def _as_row(self, labels: list) -> object:
        # A row handle for a new list of labels (the list itself in the
        # dictionary form, or when the native form does not take it).
        native = self._native
        if native is None:
            return labels
        row: int32_t = cython.cast(NativeLabelIndex, native).row_of_list(labels, False)
        return labels if row < 0 else row

    def generate_new_label_row_for_node_dim(self, node: Node, dim: int, is_prunable: bool = False) -> object:
        """``generate_new_labels_for_node_dim`` as a row handle.

        Raises:
            PruningEngineRuntimeException: The node has no result shape.
            IndexError: ``dim`` is outside the shape.
        """
        native = self._native
        if native is not None:
            if node.result_shape is None:
                raise PruningEngineRuntimeException("Node has no result shape")
            size = node.result_shape[dim]
            start = self.next_ch_label
            row: int32_t = cython.cast(NativeLabelIndex, native).new_row(start, size, is_prunable) if type(
                size
            ) is int else -1
            if row >= 0:
                self.next_ch_label = start + size
                return row
        return self.generate_new_labels_for_node_dim(node=node, dim=dim, is_prunable=is_prunable)

    def mark_rows_as_non_prunable(self, rows: list) -> None:
        """``mark_labels_as_non_prunable`` for every row handle of ``rows``."""
        native = self._native
        for row in rows:
            if row is None:
                continue
            if type(row) is int and native is not None and not _LOGGER.isEnabledFor(logging.DEBUG):
                cython.cast(NativeLabelIndex, native).freeze_row(row)
            else:
                self.mark_labels_as_non_prunable(self._row_list(row))

    def generate_new_label_rows_for_all_dims(self, node: Node, is_prunable: bool) -> list:
        """``generate_new_labels_for_all_dims`` (default size range) as row handles."""
        rows = self._new_rows_for_all_dims(node, is_prunable, 4096)
        if rows is not None:
            return [None if row < 0 else row for row in rows]
        return self.generate_new_labels_for_all_dims(node, is_prunable=is_prunable)

    def add_node_output_rows(self, node: Node, rows: list) -> None:
        """``add_node_output_info`` with row handles: records a new list of
        the rows' lists as the node's output labels.

        Raises:
            PruningEngineRuntimeException: The node is already recorded.
        """
        if self.is_node_added(node):
            raise PruningEngineRuntimeException("Attempting to add node which was already added")
        native = self._native
        if native is not None:
            native_rows = []
            for row in rows:
                if row is not None and type(row) is not int:
                    native_rows = None
                    break
                native_rows.append(-1 if row is None else row)
            if native_rows is not None:
                cython.cast(NativeLabelIndex, native).record_rows(node, native_rows)
                return
        self.add_node_output_info(node, [None if row is None else self._row_list(row) for row in rows])

    def add_node_output_rows_replacing(self, node: Node, src_node: Node, dim: int, row: object) -> None:
        """Records the very labels of ``src_node`` as the node's labels after
        replacing their entry ``dim`` by row handle ``row``; the replacement
        shows in ``src_node``'s labels too (they are one list).

        Raises:
            KeyError: ``src_node`` was never recorded.
            PruningEngineRuntimeException: The node is already recorded.
        """
        native = self._native
        if native is not None and (row is None or type(row) is int):
            index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
            if not index.is_recorded(src_node):
                raise KeyError(src_node)
            if index.is_recorded(node):
                raise PruningEngineRuntimeException("Attempting to add node which was already added")
            if index.replace_row(src_node, dim, -1 if row is None else row) and index.keep(node, src_node):
                return
        labels = self.get_labels(src_node)
        labels[dim] = self.label_row_labels(row)
        self.add_node_output_info(node, labels)

    def n_label_dims(self, node: Node) -> int:
        """``len(get_labels(node))`` without handing the labels out."""
        native = self._native
        if native is not None:
            if not cython.cast(NativeLabelIndex, native).is_recorded(node):
                raise KeyError(node)
            return cython.cast(NativeLabelIndex, native).n_dims(node)
        return len(self._labels_by_nodes[node])

    # Recording.

    def add_node_output_info(self, node: Node, labels: TensorLabels) -> None:
        """Records and indexes the output labels of ``node`` (once per node).

        Raises:
            PruningEngineRuntimeException: The node is already recorded.
            KeyError: A label is not live in this state.
        """
        if self.is_node_added(node):
            raise PruningEngineRuntimeException("Attempting to add node which was already added")
        native = self._native
        if native is not None:
            if cython.cast(NativeLabelIndex, native).record(node, labels):
                return
            self._dictionaries()
        self._labels_by_nodes[node] = labels
        cython.cast(DictLabelIndex, self._index).record(node, labels)

    def node_keep_labels(self, node: OpNode, src_node: Node) -> None:
        """Records the very label list of ``src_node`` as the labels of ``node``."""
        native = self._native
        if native is not None:
            index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
            if not index.is_recorded(src_node):
                raise KeyError(src_node)
            if index.is_recorded(node):
                raise PruningEngineRuntimeException("Attempting to add node which was already added")
            if index.keep(node, src_node):
                return
        self.add_node_output_info(node=node, labels=self.get_labels(src_node))

    def init_leaf_node(self, node: LeafNode, max_prunable_labels: int = 4096) -> None:
        """Gives a leaf node its first labels and records them.

        Dimensions of size 2 to ``max_prunable_labels`` get fresh labels,
        prunable exactly for parameter nodes; others get ``None``. A node that
        is already recorded is left as it is.

        Raises:
            PruningEngineRuntimeException: ``node`` is an operation node.
        """
        # The node classes' metaclass makes isinstance slow: the MRO is read
        # by identity.
        is_prunable = False
        for cls in cython.cast(tuple, type(node).__mro__):
            if cls is OpNode:
                raise PruningEngineRuntimeException("Attempting to initialize op node as leaf node")
            if cls is ParameterNode:
                is_prunable = True
        native = self._native
        if native is not None:
            index: NativeLabelIndex = cython.cast(NativeLabelIndex, native)
            if index.is_recorded(node):
                return
            next_label = index.init_leaf(node, self.next_ch_label, is_prunable, max_prunable_labels)
            if next_label is not None:
                self.next_ch_label = next_label
                return
        elif self.is_node_added(node):
            return
        labels = self.generate_new_labels_for_all_dims(
            node=node, is_prunable=is_prunable, max_prunable_labels=max_prunable_labels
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
