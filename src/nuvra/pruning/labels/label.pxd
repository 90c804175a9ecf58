# C-level layout of Label, so that the parser state reads a label's fields
# directly instead of through attribute look-ups, and the label kinds as
# inline functions over those fields: the one definition of what a standalone,
# source or dependent label is (Label's properties call them too).

cdef extern from "Python.h":
    bint PyObject_GC_IsTracked(object op)
    void PyObject_GC_Track(object op)
    void PyObject_GC_UnTrack(object op)


cdef class Label:
    # The identifier and the prunable flag, which Python reads and writes as
    # ``_label`` and ``_is_prunable``.
    cdef object _id
    cdef object _flag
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


# A label that holds only values that reach no other object (its integer
# identifier, a bool flag, no link sets) can be part of no reference cycle, so
# the cyclic garbage collector need not watch it: a parse makes hundreds of
# thousands of such labels, which it would otherwise scan over and over. Every
# write of a field goes through label_holds, which puts the label back under
# the collector's watch as soon as a field may reach another object.

cdef inline bint _reaches_nothing(object value):
    return value is None or value is True or value is False or type(value) is int


cdef inline void label_holds(Label label, object value):
    # Call after storing ``value`` in a field of ``label``.
    if not _reaches_nothing(value) and not PyObject_GC_IsTracked(label):
        PyObject_GC_Track(label)


cdef inline void set_label_flag(Label label, object flag):
    label._flag = flag
    label_holds(label, flag)
