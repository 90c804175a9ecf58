# C-level layout of Label, so that the parser state reads a label's fields
# directly instead of through attribute look-ups.

cdef class Label:
    cdef public object _label
    cdef public object _is_prunable
    # The link sets, or None while none was asked for.
    cdef object _parents
    cdef object _children
