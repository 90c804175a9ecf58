# C-level interface of the native label index, for the parser state.

from cpython.object cimport PyObject
from libc.stdint cimport int32_t
from libcpp.vector cimport vector
from nuvra.pruning.graph_parsing.tornquist.label_core cimport Group, Id, LabelCore
from nuvra.pruning.labels.label cimport Label


cdef extern from "Python.h":
    # A new dictionary with room for ``minused`` entries from the start.
    dict _PyDict_NewPresized(Py_ssize_t minused)


cdef class NativeLabelIndex:
    # The identifiers; its slots hold the label object of every identifier
    # (one reference each, held by the index), or NULL while none was asked
    # for; kObject marks those made.
    cdef LabelCore core
    # Per row: the list of label objects handed out for it (registered for
    # in-place rewrites), or None.
    cdef list row_views
    # id() of a handed-out or recorded label list -> its row.
    cdef dict row_of_view
    # Per tensor (the output labels one or more nodes share): its rows
    # (-1 for a dimension that is not followed) and its list, or None.
    cdef list tensor_rows
    cdef list tensor_views
    cdef dict tensor_of_view
    # Recorded nodes: node -> slot, and per slot the node and its tensor.
    cdef dict slot_of
    cdef list nodes
    cdef list tensor_of
    # Slots whose visible labels the walk emptied.
    cdef set emptied
    # The parse is over: lists handed out are no longer registered.
    cdef bint finished
    # The state's pruners at the last look and the (pruner, count map or
    # None) entry of each; channel-count pruners whose labels were marked.
    cdef list known_pruners
    cdef list pruner_entries
    cdef dict marked_pruners
    # Channel-count pruners whose count maps the index makes when first read:
    # id() -> (pruner, its count record).
    cdef dict deferred_pruners

    cdef Id size(self)
    cdef object label(self, Id x)
    cdef object _new_object(self, Id x)
    cdef object object_of(self, Id x)
    cdef list labels_of(self, Id* ids, Id n)
    cdef Id id_in_range(self, Label label)
    cdef Id own_id(self, object label)
    cdef bint is_linked(self, Id x)
    cdef bint has_room(self, Id first, Py_ssize_t n_labels)
    cdef Id new_ids(self, object start, Py_ssize_t n_labels, object is_prunable)
    cdef int32_t new_row(self, object start, Py_ssize_t n_labels, object is_prunable)
    cdef list row_view(self, int32_t r)
    cdef int32_t concat_rows(self, list rows)
    cdef _keep_view(self, int32_t r, list view)
    cdef list row_labels(self, int32_t r)
    cdef int32_t row_of_list(self, object labels, bint keep)
    cdef bint is_recorded(self, object node)
    cdef _add_slot(self, object node, Py_ssize_t t, list rows)
    cdef Py_ssize_t _new_tensor(self, list rows, object view)
    cdef bint record(self, object node, object labels)
    cdef object init_leaf(self, object node, object start, object is_prunable, object max_labels)
    cdef record_rows(self, object node, list rows)
    cdef bint keep(self, object node, object src_node)
    cdef list rows_of(self, object node)
    cdef list rows_of_lists(self, list entries)
    cdef bint replace_row(self, object node, object dim, int32_t r)
    cdef bint has_view(self, object node)
    cdef Py_ssize_t n_dims(self, object node)
    cdef list view(self, object node)
    cdef object dim_view(self, object node, object dim)
    cdef empty_node(self, object node, Py_ssize_t n_dims)
    cdef unite(self, Id base, Id label, list pruners)
    cdef int32_t merge_rows(self, list rows, object int_pruners)
    cdef freeze_row(self, int32_t r)
    cdef bint kill(self, object label)
    cdef list live_labels(self)
    cdef list labels_with_children(self)
    cdef tuple label_groups(self)
    cdef list _to_groups(self, vector[Group] found)
    cdef dict labels_by_nodes(self)
    cdef dict finish(self)
    cdef tuple expand(self)
    cdef list pruners_for_unions(self, object int_pruners)
    cdef bint mark_counted(self, object counts)
    cdef object count_row_later(self, object value, int32_t r)
    cdef fill_deferred_counts(self)
