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


# Making a label without its constructor: the parser state makes labels by the
# hundred thousand, each with an exact int identifier, a bool flag and no
# links, and the constructor's argument tuple and checks cost as much as the
# object itself. The fields are laid out as declared above, after the object
# header; a build whose layout differs (checked by size) takes the constructor.

from cpython.object cimport PyObject, PyTypeObject
from cpython.ref cimport Py_DECREF, Py_INCREF

cdef extern from "Python.h":
    # A new object of a collected type, fields unset and out of the cyclic
    # collector's watch.
    PyObject* _PyObject_GC_New(PyTypeObject* type)

ctypedef struct _LabelLayout:
    Py_ssize_t ob_refcnt
    PyTypeObject* ob_type
    PyObject* _id
    PyObject* _flag
    PyObject* _parents
    PyObject* _children


cdef inline Label new_plain_label(object label_id, bint prunable):
    # ``Label(label_id, prunable)`` for an exact int ``label_id``: the same
    # fields, and out of the cyclic collector's watch as the constructor
    # leaves such a label.
    cdef object flag = True if prunable else False
    if (<PyTypeObject*>Label).tp_basicsize != sizeof(_LabelLayout):
        return Label.__new__(Label, label_id, flag)
    cdef PyObject* raw = _PyObject_GC_New(<PyTypeObject*>Label)
    if raw == NULL:
        raise MemoryError()
    cdef _LabelLayout* fields = <_LabelLayout*>raw
    Py_INCREF(label_id)
    fields._id = <PyObject*>label_id
    Py_INCREF(flag)
    fields._flag = <PyObject*>flag
    Py_INCREF(None)
    fields._parents = <PyObject*>None
    Py_INCREF(None)
    fields._children = <PyObject*>None
    cdef Label label = <Label>raw
    Py_DECREF(label)  # the reference of the allocation, now held by ``label``
    return label
