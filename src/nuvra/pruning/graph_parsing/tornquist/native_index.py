"""The parser state's label index in native form.

The index of ``label_core.hpp`` keeps channel labels as integer identifiers:
a union-find with path compression unites them, and every recorded node's
output labels are rows of identifiers, which a union never has to rewrite.
Label objects (:class:`~nuvra.pruning.labels.Label`) exist only for the
identifiers something asked for: a parse makes hundreds of thousands of
labels, most of which are united away right after they were made and never
seen from Python.

What Python sees is built on demand and then kept in step:

* a row handed out as a list of label objects (through the state's queries)
  is registered, and every later union rewrites that very list in place, so
  holders of the list see the label that remains;
* a list recorded from Python (a handler's own output labels) becomes a row
  and is registered the same way;
* once a label object exists, its own prunable flag and links are the truth
  for that label; the index's flag serves only labels without an object.

A node's output labels are a "tensor": its rows, shared by the nodes that
carry the same labels (``node_keep_labels``), with the list of lists handed
out for it. The rows a node was recorded with stay with the node (they
decide the groups), also when the walk empties its visible labels.

The index works only compiled; run from source, the state keeps the
dictionary form.
"""

from operator import attrgetter

import cython

from nuvra.pruning.graph_parsing.tornquist.label_index import DictLabelIndex
from nuvra.pruning.labels import LabelGroup
from nuvra.pruning.nimbrell import ChannelCountIntPruner

if cython.compiled:
    from cython.cimports.cpython.list import PyList_New, PyList_SET_ITEM
    from cython.cimports.cpython.object import PyObject
    from cython.cimports.cpython.ref import Py_INCREF, Py_XDECREF
    from cython.cimports.libc.stdint import INT32_MAX, int32_t, int64_t, uint8_t
    from cython.cimports.libcpp.vector import vector
    from cython.cimports.nuvra.pruning.graph_parsing.tornquist.label_core import (
        Group,
        Id,
        Occurrence,
        kCounted,
        kDead,
        kObject,
        kPrunable,
    )
    from cython.cimports.nuvra.pruning.labels.label import Label as _CLabel
    from cython.cimports.nuvra.pruning.labels.label import label_has_children, label_is_dependent, label_is_standalone
    from cython.cimports.nuvra.pruning.labels.label import PyObject_GC_UnTrack, new_plain_label, set_label_flag
else:  # pragma: no cover - the state keeps the dictionary form then
    raise ImportError("the native label index works only compiled")

__all__ = ["NativeLabelIndex"]


_label_id = attrgetter("label")

# The most identifiers a counter moved on from outside may skip; a larger gap
# leaves the labels to the dictionaries rather than padding the arrays.
_MAX_SKIP = cython.declare(cython.Py_ssize_t, 1 << 20)


@cython.cfunc
def _row_vector(rows: list) -> vector[int32_t]:
    k: cython.Py_ssize_t
    n: cython.Py_ssize_t = len(rows)
    out = cython.declare(vector[int32_t])
    out.reserve(n)
    for k in range(n):
        out.push_back(rows[k])
    return out


@cython.cclass
class NativeLabelIndex:
    """Labels, node records and unions of one parse, in native form.

    >>> index = NativeLabelIndex()
    """

    def __init__(self):
        self.row_views = []
        self.row_of_view = {}
        self.tensor_rows = []
        self.tensor_views = []
        self.tensor_of_view = {}
        self.slot_of = {}
        self.nodes = []
        self.tensor_of = []
        self.emptied = set()
        self.finished = False
        self.known_pruners = []
        self.pruner_entries = []
        self.marked_pruners = {}
        self.deferred_pruners = {}

    def __dealloc__(self):
        j: cython.size_t
        made = cython.declare(vector[Id], self.core.objects())
        for j in range(made.size()):
            Py_XDECREF(cython.cast(cython.pointer(PyObject), self.core.slots[made[j]]))

    # ---- identifiers and label objects

    @cython.cfunc
    @cython.inline
    def size(self) -> Id:
        return self.core.size()

    @cython.cfunc
    def label(self, x: Id) -> object:
        """The label object of identifier ``x``, made when first asked for."""
        if self.core.bits(x) & kObject:
            return cython.cast(object, self.core.slots[x])
        return self._new_object(x)

    @cython.cfunc
    def _new_object(self, x: Id) -> object:
        # The label object of ``x``, which has none yet: kept (one reference
        # of the index's own) and marked.
        slots = cython.declare(cython.pointer(vector[cython.p_void]), cython.address(self.core.slots))
        if cython.cast(cython.size_t, x) >= slots.size():
            # Room for every identifier made so far, at least doubling.
            slots.resize(max(cython.cast(cython.size_t, self.core.size()), 2 * slots.size()), cython.NULL)
        obj = new_plain_label(x, self.core.bits(x) & kPrunable)
        Py_INCREF(obj)
        self.core.slots[x] = cython.cast(cython.p_void, obj)
        self.core.mark_object(x)
        return obj

    @cython.cfunc
    @cython.inline
    def object_of(self, x: Id) -> object:
        """The label object of ``x``, which must have one."""
        return cython.cast(object, self.core.slots[x])

    @cython.cfunc
    @cython.boundscheck(False)
    @cython.wraparound(False)
    def labels_of(self, ids: cython.pointer(Id), n: Id) -> list:
        """A new list of the label objects of ``n`` identifiers, each made
        when first asked for (``label`` for many at once)."""
        j: Id
        x: Id
        labels = PyList_New(n)
        for j in range(n):
            x = ids[j]
            if self.core.bits(x) & kObject:
                obj = cython.cast(object, self.core.slots[x])
            else:
                obj = self._new_object(x)
            Py_INCREF(obj)
            PyList_SET_ITEM(labels, j, obj)
        # A list of the index's labels can be part of no reference cycle: such
        # a label holds a machine integer, a bool and at most its link sets,
        # which hold labels, never a list.
        # A parse hands out such lists by the thousand, holding some hundred
        # thousand labels between them, and the cyclic collector would scan
        # every one of those references at each collection the lists live
        # through; so the collector does not watch them (as it does not
        # watch the labels themselves while they hold no links).
        PyObject_GC_UnTrack(labels)
        return labels

    @cython.cfunc
    def id_in_range(self, label: _CLabel) -> Id:
        # The identifier of a plain label when it is one of this index's
        # (the labels it makes hold a machine integer), else -1.
        if label._big is not None or label._cid < 0 or label._cid >= self.core.size():
            return -1
        return cython.cast(Id, label._cid)

    @cython.cfunc
    def own_id(self, label: object) -> Id:
        """The identifier of a label object this index made, else -1."""
        x: Id
        if type(label) is not _CLabel:
            return -1
        x = self.id_in_range(cython.cast(_CLabel, label))
        if x < 0 or not self.core.bits(x) & kObject:
            return -1
        if self.object_of(x) is not label:
            return -1
        return x

    @cython.cfunc
    @cython.inline
    def is_linked(self, x: Id) -> cython.bint:
        # Only label objects carry links.
        if not self.core.bits(x) & kObject:
            return False
        return not label_is_standalone(cython.cast(_CLabel, self.object_of(x)))

    @cython.cfunc
    @cython.inline
    def has_room(self, first: Id, n_labels: cython.Py_ssize_t) -> cython.bint:
        # Identifiers run on from those made so far, skip no more than
        # _MAX_SKIP (the skipped ones take room too) and stay below INT32_MAX.
        return (
            first >= self.core.size()
            and first - self.core.size() <= _MAX_SKIP
            and n_labels <= INT32_MAX - first
        )

    @cython.cfunc
    def new_ids(self, start: object, n_labels: cython.Py_ssize_t, is_prunable: object) -> Id:
        """Makes ``n_labels`` identifiers from ``start`` on; -1, changing
        nothing, when they cannot run on from the identifiers made so far or
        the flag is no plain bool."""
        first: Id
        if type(start) is not int or (is_prunable is not True and is_prunable is not False):
            return -1
        try:
            first = start
        except OverflowError:
            return -1
        if not self.has_room(first, n_labels):
            return -1
        # Identifiers skipped by a counter moved on from outside stay dead.
        self.core.pad(first)
        self.core.add(n_labels, is_prunable is True)
        return first

    # ---- rows

    @cython.cfunc
    def new_row(self, start: object, n_labels: cython.Py_ssize_t, is_prunable: object) -> int32_t:
        first: Id = self.new_ids(start, n_labels, is_prunable)
        if first < 0:
            return -1
        return self.core.add_range(first, n_labels)

    @cython.cfunc
    def row_view(self, r: int32_t) -> list:
        """The list of label objects of row ``r``, registered for rewrites."""
        pos: Id
        views = self.row_views
        if r < len(views) and views[r] is not None:
            return cython.cast(list, views[r])
        # Registering a row also resolves its identifiers to their roots.
        if self.finished:
            self.core.compress_row(r)
        else:
            self.core.register_row(r)
        view = self.labels_of(cython.cast(cython.pointer(Id), self.core.row_data(r)), self.core.row_size(r))
        self._keep_view(r, view)
        return view

    @cython.cfunc
    def _keep_view(self, r: int32_t, view: list):
        views = self.row_views
        if r >= len(views):
            views.extend([None] * (r + 1 - len(views)))
        views[r] = view
        self.row_of_view[id(view)] = r

    @cython.cfunc
    def concat_rows(self, rows: list) -> int32_t:
        """A new row of the labels of ``rows``, one after the other."""
        row_list = cython.declare(vector[int32_t], _row_vector(rows))
        return self.core.concat(row_list.data(), row_list.size())

    @cython.cfunc
    def row_labels(self, r: int32_t) -> list:
        """A new list of the label objects of row ``r``, not registered: unions
        do not rewrite it (until it is recorded)."""
        pos: Id
        n: Id = self.core.row_size(r)
        ids = cython.declare(vector[Id])
        ids.resize(n)
        for pos in range(n):
            ids[pos] = self.core.row_id(r, pos)
        return self.labels_of(ids.data(), n)

    @cython.cfunc
    def row_of_list(self, labels: object, keep: cython.bint) -> int32_t:
        """The row of a list of label objects: the row it is the view of, or
        a new row (registered with the list as its view when ``keep``). -1
        when a label is not a live label of this index, or a view no longer
        holds its row's labels."""
        pos: cython.Py_ssize_t
        x: Id
        r: int32_t
        lst = cython.cast(list, labels)
        known = self.row_of_view.get(id(lst))
        n: cython.Py_ssize_t = len(lst)
        if known is not None:
            r = known
            if self.core.row_size(r) != n:
                return -1
            for pos in range(n):
                x = self.core.row_id(r, pos)
                if not self.core.bits(x) & kObject or self.object_of(x) is not lst[pos]:
                    return -1
            return r
        ids = cython.declare(vector[Id])
        ids.reserve(n)
        for pos in range(n):
            x = self.own_id(lst[pos])
            if x < 0 or not self.core.live(x) or self.core.find(x) != x:
                return -1
            ids.push_back(x)
        r = self.core.add_row(ids.data(), n)
        if keep:
            self.core.register_row(r)
            self._keep_view(r, lst)
        return r

    # ---- node records

    @cython.cfunc
    def is_recorded(self, node: object) -> cython.bint:
        return node in self.slot_of

    @cython.cfunc
    def _add_slot(self, node: object, t: cython.Py_ssize_t, rows: list):
        indexed = cython.declare(vector[int32_t], _row_vector(rows))
        self.core.add_node(indexed.data(), indexed.size())
        self.slot_of[node] = len(self.nodes)
        self.nodes.append(node)
        self.tensor_of.append(t)

    @cython.cfunc
    def _new_tensor(self, rows: list, view: object) -> cython.Py_ssize_t:
        t: cython.Py_ssize_t = len(self.tensor_rows)
        self.tensor_rows.append(rows)
        self.tensor_views.append(view)
        if view is not None:
            self.tensor_of_view[id(view)] = t
        return t

    @cython.cfunc
    def record(self, node: object, labels: object) -> cython.bint:
        """Records output labels given as Python lists (kept as the node's
        own lists); False, recording nothing, when they are not lists of
        live labels of this index."""
        if type(labels) is not list:
            return False
        rows = self.rows_of_lists(labels)
        if rows is None:
            return False
        known = self.tensor_of_view.get(id(labels))
        if known is None:
            t = self._new_tensor(rows, labels)
        else:
            # The list of an earlier tensor, perhaps changed since: its
            # holders see the same list, so they share the tensor.
            t = known
            self.tensor_rows[t] = rows
        self._add_slot(node, t, rows)
        return True

    @cython.cfunc
    def init_leaf(self, node: object, start: object, is_prunable: object, max_labels: object) -> object:
        """Records a leaf node with fresh labels for every dimension of size 2
        to ``max_labels`` (identifiers from ``start`` on); returns the next
        identifier, or None, changing nothing, when the native form cannot
        take them."""
        size: cython.Py_ssize_t
        first: Id
        upper: cython.Py_ssize_t
        k: cython.size_t
        shape = node.result_shape
        if shape is None or type(start) is not int or type(max_labels) is not int:
            return None
        if is_prunable is not True and is_prunable is not False:
            return None
        dims = cython.declare(vector[cython.Py_ssize_t])
        for entry in shape:
            if type(entry) is not int:
                return None
            try:
                dims.push_back(entry)
            except OverflowError:
                dims.push_back(-1)  # beyond every size range: not followed
        try:
            first = start
            upper = max_labels
        except OverflowError:
            return None
        size = 0
        for k in range(dims.size()):
            if 2 <= dims[k] <= upper:
                if dims[k] > INT32_MAX - size:
                    return None
                size += dims[k]
        if not self.has_room(first, size):
            return None
        # Identifiers skipped by a counter moved on from outside stay dead.
        self.core.pad(first)
        self.core.add(size, is_prunable is True)
        rows = []
        for k in range(dims.size()):
            size = dims[k]
            if 2 <= size <= upper:
                rows.append(self.core.add_range(first, size))
                first += size
            else:
                rows.append(-1)
        self.record_rows(node, rows)
        return first

    @cython.cfunc
    def record_rows(self, node: object, rows: list):
        """Records output labels given as rows of this index."""
        self._add_slot(node, self._new_tensor(rows, None), rows)

    @cython.cfunc
    def keep(self, node: object, src_node: object) -> cython.bint:
        """Records the labels of ``src_node`` (the same tensor) for ``node``;
        False when ``src_node`` is not recorded."""
        slot = self.slot_of.get(src_node)
        if slot is None:
            return False
        t = self.tensor_of[slot]
        self._add_slot(node, t, self.rows_of(src_node))
        return True

    @cython.cfunc
    def rows_of(self, node: object) -> list:
        """The current rows of a recorded node's labels (after any change
        made to its list since it was handed out); None when that list no
        longer maps onto rows."""
        r: int32_t
        t = self.tensor_of[self.slot_of[node]]
        view = self.tensor_views[t]
        rows = cython.cast(list, self.tensor_rows[t])
        if view is None:
            return rows
        entries = cython.cast(list, view)
        changed: cython.bint = len(entries) != len(rows)
        k: cython.Py_ssize_t
        if not changed:
            for k in range(len(rows)):
                entry = entries[k]
                r = rows[k]
                if entry is None:
                    if r >= 0:
                        changed = True
                        break
                elif r < 0 or self.row_of_view.get(id(entry)) != r:
                    changed = True
                    break
        if not changed:
            return rows
        fresh = self.rows_of_lists(entries)
        if fresh is not None:
            self.tensor_rows[t] = fresh
        return fresh

    @cython.cfunc
    def rows_of_lists(self, entries: list) -> list:
        """The rows of a node's output labels given as lists (-1 for None),
        each list registered as its row's view; None when an entry is no
        list of live labels of this index."""
        r: int32_t
        rows = []
        for entry in entries:
            if entry is None:
                rows.append(-1)
                continue
            if type(entry) is not list:
                return None
            r = self.row_of_list(entry, True)
            if r < 0:
                return None
            rows.append(r)
        return rows

    @cython.cfunc
    def replace_row(self, node: object, dim: object, r: int32_t) -> cython.bint:
        """Replaces entry ``dim`` of a recorded node's labels by row ``r`` (in
        its list too, when handed out); False when its list no longer maps
        onto rows."""
        rows = self.rows_of(node)
        if rows is None:
            return False
        t = self.tensor_of[self.slot_of[node]]
        rows = list(rows)
        rows[dim] = r
        self.tensor_rows[t] = rows
        view = self.tensor_views[t]
        if view is not None:
            view[dim] = None if r < 0 else self.row_view(r)
        return True

    @cython.cfunc
    def has_view(self, node: object) -> cython.bint:
        """Whether the output labels of a recorded node were handed out as lists."""
        return self.tensor_views[self.tensor_of[self.slot_of[node]]] is not None

    @cython.cfunc
    def n_dims(self, node: object) -> cython.Py_ssize_t:
        t = self.tensor_of[self.slot_of[node]]
        view = self.tensor_views[t]
        if view is not None:
            return len(view)
        return len(cython.cast(list, self.tensor_rows[t]))

    @cython.cfunc
    def view(self, node: object) -> list:
        """The output labels of a recorded node as lists of label objects."""
        r: int32_t
        t = self.tensor_of[self.slot_of[node]]
        view = self.tensor_views[t]
        if view is not None:
            return cython.cast(list, view)
        view = []
        for row in cython.cast(list, self.tensor_rows[t]):
            r = row
            cython.cast(list, view).append(None if r < 0 else self.row_view(r))
        self.tensor_views[t] = view
        self.tensor_of_view[id(view)] = t
        return cython.cast(list, view)

    @cython.cfunc
    def dim_view(self, node: object, dim: object) -> object:
        """Entry ``dim`` of the node's output labels (only that one handed out)."""
        r: int32_t
        t = self.tensor_of[self.slot_of[node]]
        view = self.tensor_views[t]
        if view is not None:
            return view[dim]
        r = cython.cast(list, self.tensor_rows[t])[dim]
        return None if r < 0 else self.row_view(r)

    @cython.cfunc
    def empty_node(self, node: object, n_dims: cython.Py_ssize_t):
        """Gives a recorded node ``n_dims`` unfollowed dimensions; the rows it
        was recorded with still count for its labels' node sets."""
        view = [None] * n_dims
        t = self._new_tensor([-1] * n_dims, view)
        slot = self.slot_of[node]
        self.tensor_of[slot] = t
        self.emptied.add(slot)

    # ---- unions

    @cython.cfunc
    def unite(self, base: Id, label: Id, pruners: list):
        """Unites the live root ``label`` into the live root ``base``: the
        handed-out lists that held it hold ``base``, the base stays prunable
        only when both were, the pruners (entries of
        :meth:`pruners_for_unions`) hear of it. ``label`` stays live until
        killed."""
        e: int32_t = self.core.first_occurrence(label)
        if e >= 0:
            base_obj = self.label(base)
            views = cython.cast(list, self.row_views)
            while e >= 0:
                occurrence = cython.declare(Occurrence, self.core.occurrence(e))
                view = cython.cast(list, views[occurrence.row])
                if occurrence.pos < len(view):
                    view[occurrence.pos] = base_obj
                e = occurrence.next
        bits_base: uint8_t = self.core.bits(base)
        bits_label: uint8_t = self.core.bits(label)
        if (bits_base | bits_label) & kObject:
            if bits_base & kObject:
                base_label = cython.cast(_CLabel, self.object_of(base))
                if base_label._flag:
                    if bits_label & kObject:
                        set_label_flag(base_label, cython.cast(_CLabel, self.object_of(label))._flag)
                    else:
                        base_label._flag = True if bits_label & kPrunable else False
            elif bits_base & kPrunable:
                flag = cython.cast(_CLabel, self.object_of(label))._flag
                if flag is True or flag is False:
                    self.core.set_prunable(base, flag is True)
                else:
                    # A flag object of its own: the base takes it as given.
                    set_label_flag(cython.cast(_CLabel, self.label(base)), flag)
        elif (bits_base & kPrunable) and not (bits_label & kPrunable):
            self.core.clear_bits(base, kPrunable)
        if pruners:
            counted: cython.bint = (bits_label & kCounted) != 0
            for entry in pruners:
                pruner, counts = cython.cast(tuple, entry)
                if counts is None:
                    pruner.replace_label(old_label=self.label(label), new_label=self.label(base))
                elif counted:
                    old = self.label(label)
                    if old in counts:
                        pruner.replace_label(old_label=old, new_label=self.label(base))
        self.core.unite(base, label)

    @cython.cfunc
    def merge_rows(self, rows: list, int_pruners: object) -> int32_t:
        """Ties rows of one length column by column: connected columns
        become one label, the smallest identifier remaining, every other
        united into it. Returns a new row of the columns' labels; -1,
        changing nothing, when a label is dead or carries links (the state's
        general merge handles those)."""
        j: cython.size_t
        row_list = cython.declare(vector[int32_t], _row_vector(rows))
        planned: cython.int = self.core.plan(row_list.data(), row_list.size())
        if planned < 0:
            return -1
        if planned > 0:
            with_objects = cython.declare(vector[Id])
            self.core.planned_objects(with_objects)
            for j in range(with_objects.size()):
                if self.is_linked(with_objects[j]):
                    return -1
        pruners = self.pruners_for_unions(int_pruners) if int_pruners else None
        # A pruner that is no channel-count pruner hears of every union.
        plain: cython.bint = True
        if pruners:
            for entry in pruners:
                if cython.cast(tuple, entry)[1] is None:
                    plain = False
        merged: int32_t = self.core.apply(bool(pruners), plain)
        if self.core.pending().size() == 0:
            return merged
        pending = cython.declare(vector[Id], self.core.pending())
        for j in range(0, pending.size(), 2):
            self.unite(pending[j], pending[j + 1], pruners)
            self.core.kill(pending[j + 1])
        return merged

    @cython.cfunc
    def freeze_row(self, r: int32_t):
        """Marks every label of row ``r`` non-prunable."""
        pos: Id
        x: Id
        n: Id = self.core.row_size(r)
        for pos in range(n):
            x = self.core.row_id(r, pos)
            if self.core.bits(x) & kObject:
                cython.cast(_CLabel, self.object_of(x))._flag = False
            else:
                self.core.clear_bits(x, kPrunable)

    @cython.cfunc
    def kill(self, label: object) -> cython.bint:
        """Drops a live label; False when it is not a live label of this index."""
        x: Id = self.own_id(label)
        if x < 0 or not self.core.live(x):
            return False
        self.core.kill(x)
        return True

    # ---- reading everything

    @cython.cfunc
    def live_labels(self) -> list:
        x: Id
        labels = []
        for x in range(self.core.size()):
            if not self.core.bits(x) & kDead:
                labels.append(self.label(x))
        return labels

    @cython.cfunc
    def labels_with_children(self) -> list:
        """The live label objects with at least one child, ascending."""
        j: cython.size_t
        x: Id
        labels = []
        made = cython.declare(vector[Id], self.core.objects())
        for j in range(made.size()):
            x = made[j]
            if not self.core.bits(x) & kDead:
                obj = self.object_of(x)
                if label_has_children(cython.cast(_CLabel, obj)):
                    labels.append(obj)
        labels.sort(key=_label_id)
        return labels

    @cython.cfunc
    def label_groups(self) -> tuple:
        """(prunable groups, unprunable groups): the live non-dependent labels
        carried by the same recorded nodes, in the order of their smallest
        labels; dependent labels are in no group."""
        j: cython.size_t
        x: Id
        # Labels with objects: their own links and flags decide.
        with_objects = cython.declare(vector[Id], self.core.objects())
        kinds = cython.declare(vector[uint8_t])
        kinds.resize(with_objects.size(), 0)
        for j in range(with_objects.size()):
            x = with_objects[j]
            obj = cython.cast(_CLabel, self.object_of(x))
            if label_is_dependent(obj):
                kinds[j] = 0
            elif obj._flag:
                kinds[j] = 2
            else:
                kinds[j] = 1
        # Every group lists its nodes by name: the recorded nodes are ranked
        # by name once.
        nodes = cython.cast(list, self.nodes)
        names = [node.unique_name for node in nodes]
        rank = cython.declare(vector[int32_t])
        rank.resize(len(names), 0)
        for j, slot in enumerate(sorted(range(len(names)), key=names.__getitem__)):
            rank[slot] = j
        found_prunable = cython.declare(vector[Group])
        found_unprunable = cython.declare(vector[Group])
        self.core.groups(kinds, rank, found_prunable, found_unprunable)
        return self._to_groups(found_prunable), self._to_groups(found_unprunable)

    @cython.cfunc
    def _to_groups(self, found: vector[Group]) -> list:
        g: cython.size_t
        j: cython.size_t
        nodes = cython.cast(list, self.nodes)
        groups = []
        for g in range(found.size()):
            group_nodes = [nodes[found[g].nodes[j]] for j in range(found[g].nodes.size())]
            labels = self.labels_of(found[g].labels.data(), found[g].labels.size())
            groups.append(LabelGroup(group_nodes, labels))
        return groups

    @cython.cfunc
    def labels_by_nodes(self) -> dict:
        """Every recorded node's output labels as lists, by recording order."""
        return {node: self.view(node) for node in self.nodes}

    @cython.cfunc
    def finish(self) -> dict:
        """``labels_by_nodes`` once the parse is over: lists handed out from
        now on are not kept in step with unions (no union follows)."""
        self.fill_deferred_counts()
        self.finished = True
        return self.labels_by_nodes()

    @cython.cfunc
    def expand(self) -> tuple:
        """The same record in dictionary form: (labels by node, the index)."""
        x: Id
        s: int32_t
        k: Id
        pos: Id
        r: int32_t
        # The dictionary form's pruners hear of unions themselves.
        self.fill_deferred_counts()
        labels_by_nodes = self.labels_by_nodes()
        nodes_by_label = {}
        live = set()
        for x in range(self.core.size()):
            if not self.core.bits(x) & kDead:
                label = self.label(x)
                live.add(label)
                nodes_by_label[label] = set()
        nodes = cython.cast(list, self.nodes)
        for s in range(len(nodes)):
            node = nodes[s]
            for k in range(self.core.node_size(s)):
                r = self.core.node_row(s, k)
                if r < 0:
                    continue
                for pos in range(self.core.row_size(r)):
                    x = self.core.row_id(r, pos)
                    if not self.core.bits(x) & kDead:
                        cython.cast(set, nodes_by_label[self.object_of(x)]).add(node)
        positions_by_node = {}
        for s in range(len(nodes)):
            node = nodes[s]
            positions = {}
            positions_by_node[node] = positions
            if s in self.emptied:
                continue  # emptied by the walk: nothing left to rewrite
            for dim, entry in enumerate(labels_by_nodes[node]):
                if entry is None:
                    continue
                for index, label in enumerate(entry):
                    found = positions.get(label)
                    if found is None:
                        positions[label] = {(dim, index)}
                    else:
                        cython.cast(set, found).add((dim, index))
        return labels_by_nodes, DictLabelIndex(nodes_by_label, positions_by_node, live)

    # ---- integer pruners

    @cython.cfunc
    def pruners_for_unions(self, int_pruners: object) -> list:
        """The state's pruners, each with the count map of a channel-count
        pruner that hears only of labels it may count (else None: it hears
        of every union)."""
        k: cython.Py_ssize_t
        known = cython.cast(list, self.known_pruners)
        if type(int_pruners) is dict and len(cython.cast(dict, int_pruners)) == len(known):
            # Mostly the pruners of the last merge, met without a new list.
            k = 0
            for pruner in cython.cast(dict, int_pruners).values():
                if pruner is not known[k]:
                    break
                k += 1
            else:
                return self.pruner_entries
        pruners = list(int_pruners.values())
        entries = []
        for pruner in pruners:
            counts = None
            if type(pruner) is ChannelCountIntPruner:
                key = id(pruner)
                if key in self.deferred_pruners:
                    continue  # its unions are logged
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
        nor an identifier of this index."""
        x: Id
        if type(counts) is not dict:
            return False
        for key in cython.cast(dict, counts):
            if type(key) is _CLabel:
                x = self.id_in_range(cython.cast(_CLabel, key))
                if x < 0:
                    return False
            else:
                if type(key) is not int:
                    return False
                try:
                    x = key
                except OverflowError:
                    return False
                if x < 0 or x >= self.core.size():
                    return False
            self.core.set_bits(x, kCounted)
            self.core.set_bits(self.core.find(x), kCounted)
        return True

    @cython.cfunc
    def count_row_later(self, value: object, r: int32_t) -> object:
        """A channel-count pruner of ``value`` over the labels of row ``r``
        (those standing for its positions now, repeats counted) whose count
        map this index makes when it is first read: until then no label
        object is made for it, and the unions of its labels are logged
        instead of told to it."""
        pruner = ChannelCountIntPruner._counted_later(value, self)
        self.deferred_pruners[id(pruner)] = (pruner, self.core.count_row(r))
        return pruner

    def counts_for(self, pruner: object) -> dict:
        """The count map of a pruner of :meth:`count_row_later`, as the
        pruner would hold it had it heard of every union since it was made;
        from now on the pruner hears of unions itself."""
        j: cython.size_t
        pruner_and_record = self.deferred_pruners.pop(id(pruner), None)
        if pruner_and_record is None or cython.cast(tuple, pruner_and_record)[0] is not pruner:
            raise ValueError("The pruner's count map is not kept by this index")
        keys = cython.declare(vector[Id])
        counts = cython.declare(vector[int64_t])
        self.core.counts_of(cython.cast(tuple, pruner_and_record)[1], keys, counts)
        count_map = _PyDict_NewPresized(keys.size())
        for j in range(keys.size()):
            count_map[self.label(keys[j])] = counts[j]
        # A map of labels to counts is in no reference cycle (see labels_of).
        PyObject_GC_UnTrack(count_map)
        # The state's pruners are looked at afresh: this one's labels get marked.
        self.known_pruners = []
        self.pruner_entries = []
        return count_map

    @cython.cfunc
    def fill_deferred_counts(self):
        """Makes the count map of every pruner of :meth:`count_row_later`
        that has none yet."""
        for pruner, _ in list(self.deferred_pruners.values()):
            pruner._fill_counts()
