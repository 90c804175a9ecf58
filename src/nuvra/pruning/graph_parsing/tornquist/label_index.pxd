# C-level interface of the parser state's label index in dictionary form, so
# that the state calls its operations directly.

cdef class DictLabelIndex:
    cdef public dict nodes_by_label
    cdef public dict positions_by_node
    cdef public set live

    cdef object new_labels(self, object start, Py_ssize_t n_labels, object is_prunable)
    cdef bint record(self, object node, object labels)
    cdef empty_node(self, object node)
    cdef move(self, object base_label, object label, dict channel_labels_by_nodes)
    cdef bint drop(self, object label)
    cdef list live_labels(self)
    cdef list group_candidates(self)
    cdef list pruners_for_unions(self, object int_pruners)
    cdef tell_pruners(self, object base_label, object label, list pruners)
