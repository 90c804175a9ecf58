# C-level layout of Label, so that the parser state reads a label's fields
# directly instead of through attribute look-ups, and the label kinds as
# inline functions over those fields: the one definition of what a standalone,
# source or dependent label is (Label's properties call them too).

cdef class Label:
    cdef public object _label
    cdef public object _is_prunable
    # The link sets, or None while none was asked for.
    cdef object _parents
    cdef object _children


cdef inline bint _has_links(object links):
    return links is not None and len(links) != 0


cdef inline bint label_is_dependent(Label label):
    # At least one parent.
    return _has_links(label._parents)


cdef inline bint label_is_source(Label label):
    # Children and no parents.
    return not _has_links(label._parents) and _has_links(label._children)


cdef inline bint label_has_children(Label label):
    # Children, whether or not it has parents too.
    return _has_links(label._children)


cdef inline bint label_is_standalone(Label label):
    # Neither parents nor children.
    return not _has_links(label._parents) and not _has_links(label._children)
