# C-level layout of Label, so that the parser state reads a label's fields
# directly instead of through attribute look-ups, and the label kinds as
# inline functions over those fields: the one definition of what a standalone,
# source or dependent label is (Label's properties call them too).

cdef extern from "Python.h":
    bint PyObject_GC_IsTracked(object op)
    void PyObject_GC_Track(object op)
    void PyObject_GC_UnTrack(object op)


cdef class Label:
    # The identifier: an exact int that fits in 64 bits is held as a machine
    # integer in _cid (and _big is None), any other value as given in _big.
    # Python reads and writes it as ``_label``.
    cdef long long _cid
    cdef object _big
    # The prunable flag, which Python reads and writes as ``_is_prunable``.
    cdef object _flag
    # None while neither link set was asked for, else the list
    # [parent set, child set], an entry None until its set is asked for.
    # A parse makes labels by the hundred thousand and almost none get a
    # link: one field for both keeps a label at 64 bytes.
    cdef object _links


cdef inline object label_id(Label label):
    # The identifier, as Python reads it.
    if label._big is not None:
        return label._big
    return label._cid


cdef inline object label_parents(Label label):
    # The parent set as stored (None until asked for).
    cdef object links = label._links
    return None if links is None else (<list>links)[0]


cdef inline object label_children(Label label):
    # The child set as stored (None until asked for).
    cdef object links = label._links
    return None if links is None else (<list>links)[1]


cdef inline bint _has_links(object links):
    return links is not None and len(links) != 0


cdef inline bint label_is_dependent(Label label):
    # At least one parent.
    return label._links is not None and _has_links(label_parents(label))


cdef inline bint label_is_source(Label label):
    # Children and no parents.
    return label._links is not None and not _has_links(label_parents(label)) and _has_links(label_children(label))


cdef inline bint label_has_children(Label label):
    # Children, whether or not it has parents too.
    return label._links is not None and _has_links(label_children(label))


cdef inline bint label_is_standalone(Label label):
    # Neither parents nor children.
    return label._links is None or (not _has_links(label_parents(label)) and not _has_links(label_children(label)))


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


cdef inline void set_label_id(Label label, object value):
    # Stores the identifier in the field that holds it (see the fields).
    cdef long long cid
    if type(value) is int:
        try:
            cid = value
        except OverflowError:
            pass
        else:
            label._cid = cid
            label._big = None
            return
    label._cid = 0
    label._big = value
    label_holds(label, value)


cdef inline list label_links(Label label):
    # The [parent set, child set] list, made when first asked for.
    if label._links is None:
        label._links = [None, None]
        label_holds(label, label._links)
    return <list>label._links


# Making a label without its constructor: the parser state makes labels by the
# hundred thousand, each with a machine integer identifier, a bool flag and no
# links, and the constructor's argument tuple and checks cost as much as the
# object itself. The fields are laid out as declared above, after the object
# header; a build whose layout differs (checked by size) takes the constructor.
# Such a label takes the memory of a freed one where label.py keeps some (see
# _pooled_label_memory there), else new memory.

from cpython.object cimport PyObject, PyTypeObject
from cpython.ref cimport Py_DECREF, Py_INCREF

cdef extern from "Python.h":
    # A new object of a collected type, fields unset and out of the cyclic
    # collector's watch.
    PyObject* _PyObject_GC_New(PyTypeObject* type)
    # Makes memory of the type's size an object of it, of one reference.
    PyObject* PyObject_Init(PyObject* op, PyTypeObject* type)
    void PyObject_GC_Del(void* op)

ctypedef struct _LabelLayout:
    Py_ssize_t ob_refcnt
    PyTypeObject* ob_type
    long long _cid
    PyObject* _big
    PyObject* _flag
    PyObject* _links


cdef PyObject* _pooled_label_memory() noexcept


cdef inline Label new_plain_label(long long label_id, bint prunable):
    # ``Label(label_id, prunable)``: the same fields, and out of the cyclic
    # collector's watch as the constructor leaves such a label.
    cdef object flag = True if prunable else False
    if (<PyTypeObject*>Label).tp_basicsize != sizeof(_LabelLayout):
        return Label.__new__(Label, label_id, flag)
    cdef PyObject* raw = _pooled_label_memory()
    if raw == NULL:
        raw = _PyObject_GC_New(<PyTypeObject*>Label)
        if raw == NULL:
            raise MemoryError()
    cdef _LabelLayout* fields = <_LabelLayout*>raw
    fields._cid = label_id
    Py_INCREF(None)
    fields._big = <PyObject*>None
    Py_INCREF(flag)
    fields._flag = <PyObject*>flag
    Py_INCREF(None)
    fields._links = <PyObject*>None
    cdef Label label = <Label>raw
    Py_DECREF(label)  # the reference of the allocation, now held by ``label``
    return label
