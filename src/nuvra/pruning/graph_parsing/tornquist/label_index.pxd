# C-level interface of the parser state's label index, so that the state calls
# its operations directly (virtual C calls) whichever form it holds.

cdef class LabelIndex:
    cdef bint holds(self, object label)
    cdef Py_ssize_t held_identifier(self, object label)
    cdef object new_labels(self, object start, Py_ssize_t n_labels, object is_prunable)
    cdef bint record(self, object node, object labels)
    cdef empty_node(self, object node)
    cdef move(self, object base_label, object label, dict channel_labels_by_nodes)
    cdef bint drop(self, object label)
    cdef forget(self, object label)
    cdef list live_labels(self)
    cdef list group_candidates(self)
    cdef list pruners_for_unions(self, object int_pruners)
    cdef tell_pruners(self, object base_label, object label, list pruners)
    cdef forget_cached_node(self)
    cdef bint unique_objects(self)


cdef class DictLabelIndex(LabelIndex):
    cdef public dict nodes_by_label
    cdef public dict positions_by_node
    cdef public set live


cdef class CompactLabelIndex(LabelIndex):
    # Five entries per label identifier (see the class docstring).
    cdef list slots
    # Recorded nodes, in recording order (the values are unused).
    cdef dict recorded
    # Nodes whose positions the graph walk dropped (empty inputs): they stay
    # in the node sets of their labels, but hold nothing to rewrite.
    cdef set emptied
    # The output labels of the node last written to, within one operation.
    cdef object cached_node
    cdef object cached_labels
    # The state's pruners at the last look, the (pruner, count map or None)
    # entry of each, and the channel-count pruners whose counted labels were
    # marked, by id.
    cdef list known_pruners
    cdef list pruner_entries
    cdef dict marked_pruners

    cdef Py_ssize_t n_slots(self)
    cdef Py_ssize_t slot(self, object label)
    cdef add_position(self, Py_ssize_t slot, object node, object position)
    cdef write(self, object node, object position, object label, dict channel_labels_by_nodes)
    cdef bint mark_counted(self, object counts)
    cdef list nodes_of(self, Py_ssize_t slot)
    cdef bint same_nodes(self, Py_ssize_t slot, Py_ssize_t other)
    cdef DictLabelIndex expand(self)
