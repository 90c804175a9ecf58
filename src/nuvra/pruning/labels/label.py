"""Channel labels and label groups.

A :class:`Label` marks one channel (or neuron) of one dimension of a traced
tensor; channels that carry the same label are pruned together. A
:class:`LabelGroup` pairs labels pruned together with the traced nodes whose
outputs carry them.
"""

import copyreg
from typing import Iterable, List, Optional, Set

import cython

from nuvra.tensor_trace.tracing import Node

if cython.compiled:
    from cython.cimports.cpython.long import PyLong_AsLongLongAndOverflow
    from cython.cimports.cpython.mem import PyMem_RawMalloc
    from cython.cimports.cpython.object import PyObject, PyTypeObject
    from cython.cimports.nuvra.pruning.labels.label import (
        PyObject_GC_Del,
        PyObject_GC_UnTrack,
        PyObject_Init,
        _reaches_nothing,
        label_holds,
    )

__all__ = ["Label", "LabelGroup"]

DimensionLabels = Optional[List["Labels"]]
TTensorLabels = List[DimensionLabels]

# Default of the two link arguments; compared by identity, so a label made
# without links builds no set until one is asked for.
_NO_LINKS = ()
# The fixed fields; a label run from source keeps them in its dictionary too.
_FIELDS = frozenset(["_cid", "_big", "_flag", "_links"])


@cython.cfunc
@cython.inline
def _checked(value: object, expected: type) -> object:
    # What a compiled getter annotated with a built-in type reports: the value
    # must be exactly of that type or None. Only a field replaced from outside
    # can fail here.
    if value is not None and type(value) is not expected:
        raise TypeError(f"Expected {expected.__name__}, got {type(value).__name__}")
    return value


@cython.cfunc
@cython.inline
def _holds(label: object, value: object):
    # ``label_holds`` of label.pxd; nothing to do run from source.
    if cython.compiled:
        label_holds(label, value)


@cython.cclass
class Label:
    """One channel label: an integer identifier, a prunable flag and links.

    A label hashes like its identifier and compares equal to an integer of the
    same value, so labels serve as dictionary keys and set members next to
    plain integers. Labels come in three kinds:

    * source (parent label): no parents and at least one child; a common label
      for a group of labels made at reshape-like operations; pruning it prunes
      all its children;
    * dependent (child label): at least one parent; a member of the group its
      parent defines;
    * standalone: neither parents nor children; most labels are of this kind.

    A parent label is never at the same time a child label. The label itself
    does not keep the two link sets in step: whoever links labels adds the
    parent to the child's ``parent_labels`` and the child to the parent's
    ``child_labels``.

    A parse makes hundreds of thousands of labels, most of which never get a
    link, so the label is a compiled type with just its four fields (no
    attribute dictionary, no weak references) and makes its two link sets
    the first time they are asked for. Copies and pickles are those of a
    plain object keeping the four attributes in its dictionary: they hold the
    identifier, the flag and both link sets.

    Args:
        label: The identifier, exactly an ``int``.
        is_prunable: Whether the channel may be removed; stored as given.
        child_labels: Labels that depend on this one.
        parent_labels: Labels of which this one is a child.

    >>> a, b = Label(3, True), Label(3)
    >>> a == b, a == 3, hash(a) == hash(3), a.is_standalone
    (True, True, True, True)
    """

    # The fields (identifier, flag and the two link sets, each set made when
    # first asked for) are declared in label.pxd, and so is why a label
    # without links is not watched by the cyclic garbage collector.

    def __cinit__(
        self,
        label: int,
        is_prunable: bool = False,
        child_labels: Iterable["Label"] = _NO_LINKS,
        parent_labels: Iterable["Label"] = _NO_LINKS,
    ):
        set_label_id(self, label)
        if child_labels is not _NO_LINKS:
            label_links(self)[1] = set(child_labels)
        if parent_labels is not _NO_LINKS:
            label_links(self)[0] = set(parent_labels)
        self._flag = is_prunable
        if cython.compiled:
            # Instances of subclasses have an attribute dictionary of their own.
            if type(self) is Label and self._links is None and _reaches_nothing(self._big):
                if _reaches_nothing(is_prunable):
                    PyObject_GC_UnTrack(self)

    def __getnewargs__(self):
        return label_id(self), self._flag

    def __reduce_ex__(self, protocol):
        # What the default protocol gives an object that keeps these four
        # attributes in its dictionary: rebuilt from (identifier, flag), then
        # its state restored, so links between labels survive copies.
        state = {
            "_label": label_id(self),
            "_child_labels": self.child_labels,
            "_parent_labels": self.parent_labels,
            "_is_prunable": self._flag,
        }
        extra = getattr(self, "__dict__", None)  # a subclass's own attributes
        if extra:
            for name, value in extra.items():
                if name not in _FIELDS:
                    state[name] = value
        return copyreg.__newobj__, (type(self), label_id(self), self._flag), state

    def __setstate__(self, state):
        extra = dict(state)
        if "_label" in extra:
            self._label = extra.pop("_label")
        if "_child_labels" in extra:
            self._child_labels = extra.pop("_child_labels")
        if "_parent_labels" in extra:
            self._parent_labels = extra.pop("_parent_labels")
        if "_is_prunable" in extra:
            self._is_prunable = extra.pop("_is_prunable")
        for name, value in extra.items():
            setattr(self, name, value)

    @property
    def _label(self):
        return label_id(self)

    @_label.setter
    def _label(self, label) -> None:
        set_label_id(self, label)

    @property
    def _is_prunable(self):
        return self._flag

    @_is_prunable.setter
    def _is_prunable(self, is_prunable) -> None:
        self._flag = is_prunable
        _holds(self, is_prunable)

    @property
    def label(self) -> int:
        """The identifier."""
        return _checked(label_id(self), int)

    @property
    def is_standalone(self) -> bool:
        """True when the label has neither parents nor children."""
        return label_is_standalone(self)

    @property
    def is_source(self) -> bool:
        """True when the label has children and no parents."""
        return label_is_source(self)

    @property
    def is_dependent(self) -> bool:
        """True when the label has at least one parent."""
        return label_is_dependent(self)

    @property
    def child_labels(self) -> Set["Label"]:
        """The label's own set of child labels (not a copy)."""
        links = label_links(self)
        if links[1] is None:
            links[1] = set()
        return _checked(links[1], set)

    @property
    def parent_labels(self) -> Set["Label"]:
        """The label's own set of parent labels (not a copy)."""
        links = label_links(self)
        if links[0] is None:
            links[0] = set()
        return _checked(links[0], set)

    @property
    def _child_labels(self) -> Set["Label"]:
        return self.child_labels

    @_child_labels.setter
    def _child_labels(self, child_labels) -> None:
        label_links(self)[1] = child_labels

    @property
    def _parent_labels(self) -> Set["Label"]:
        return self.parent_labels

    @_parent_labels.setter
    def _parent_labels(self, parent_labels) -> None:
        label_links(self)[0] = parent_labels

    @property
    def is_prunable(self):
        """Whether the channel may be removed."""
        return self._flag

    @is_prunable.setter
    def is_prunable(self, is_prunable: bool) -> None:
        self._flag = is_prunable
        _holds(self, is_prunable)

    def __sub__(self, other: object) -> int:
        # ``other`` stays untyped: any object with a ``_label`` attribute works.
        return _checked(label_id(self) - other._label, int)

    def __int__(self) -> int:
        return _checked(label_id(self), int)

    def __le__(self, other):
        if _both_plain(self, other):
            return self._cid <= cython.cast(Label, other)._cid
        return self.label <= other.label

    def __eq__(self, other):
        if isinstance(other, int):
            if cython.compiled and self._big is None and type(other) is int:
                return _cid_equals_int(self._cid, other)
            return label_id(self) == other
        if isinstance(other, Label):
            if _both_plain(self, other):
                return self._cid == cython.cast(Label, other)._cid
            return label_id(self) == other.label
        raise TypeError(f"We cant Labels with {type(other)}")

    def __ge__(self, other):
        if _both_plain(self, other):
            return self._cid >= cython.cast(Label, other)._cid
        return label_id(self) >= other.label

    def __lt__(self, other):
        if _both_plain(self, other):
            return self._cid < cython.cast(Label, other)._cid
        return label_id(self) < other.label

    def __hash__(self):
        # The hash of the identifier: an int of magnitude below the hash
        # modulus, 2**61 - 1 (sys.hash_info), hashes to itself, -1 excepted.
        limit: cython.longlong = (cython.cast(cython.longlong, 1) << 61) - 1
        if cython.compiled and self._big is None and -limit < self._cid < limit:
            return -2 if self._cid == -1 else self._cid
        return hash(label_id(self))

    def __repr__(self):
        return repr(label_id(self))


@cython.cfunc
@cython.inline
def _both_plain(label: Label, other: object) -> cython.bint:
    # Both exactly labels with machine integer identifiers, which compare as
    # their identifiers do (a subclass may have its own ``label``).
    if not cython.compiled:
        return False
    return (
        type(label) is Label
        and type(other) is Label
        and label._big is None
        and cython.cast(Label, other)._big is None
    )


@cython.cfunc
@cython.inline
def _cid_equals_int(cid: cython.longlong, other: object) -> cython.bint:
    # cid == other for an exact int ``other``, without making an int of cid.
    overflow: cython.int = 0
    value: cython.longlong = PyLong_AsLongLongAndOverflow(other, cython.address(overflow))
    return overflow == 0 and value == cid


if not cython.compiled:
    # Run from source, label.pxd is not read: its field helpers and label
    # kinds as plain functions, over the same fields.
    def label_id(label):
        return label._big if label._big is not None else label._cid

    def set_label_id(label, value):
        label._cid, label._big = (value, None) if type(value) is int else (0, value)

    def label_links(label):
        if label._links is None:
            label._links = [None, None]
        return label._links

    def label_parents(label):
        return None if label._links is None else label._links[0]

    def label_children(label):
        return None if label._links is None else label._links[1]

    def _has_links(links):
        return links is not None and len(links) != 0

    def label_is_dependent(label):
        return _has_links(label_parents(label))

    def label_has_children(label):
        return _has_links(label_children(label))

    def label_is_source(label):
        return not _has_links(label_parents(label)) and _has_links(label_children(label))

    def label_is_standalone(label):
        return not _has_links(label_parents(label)) and not _has_links(label_children(label))

    def set_label_flag(label, flag):
        label._flag = flag

    # The class is an ordinary one: build through __cinit__.
    def _new_label(cls, label, is_prunable=False, child_labels=_NO_LINKS, parent_labels=_NO_LINKS):
        self = object.__new__(cls)
        self._cid, self._big, self._links = 0, None, None
        Label.__cinit__(self, label, is_prunable, child_labels, parent_labels)
        return self

    Label.__new__ = staticmethod(_new_label)


class LabelGroup:
    """Labels pruned together and the traced nodes whose outputs carry them.

    Groups compare and hash by identity.

    Args:
        nodes: The nodes carrying the labels; kept as a new set, so repeats
            collapse and the order is not kept.
        labels: The labels pruned together; kept as the very list given.

    >>> group = LabelGroup(nodes=[], labels=[Label(0), Label(1)])
    >>> group.n_labels
    2
    """

    def __init__(self, nodes: List[Node], labels: List[Label]):
        self.nodes = set(nodes)
        self.labels = labels

    @property
    def n_labels(self) -> int:
        """The current number of labels of the group."""
        return len(self.labels)


# --------------------------------------------------------------------------
# The memory of freed labels. A parse makes its labels by the hundred
# thousand (see new_plain_label in label.pxd) and they are freed together
# when its output is dropped; handed back, their memory would leave the
# process as whole arenas, and the next parse would fault it in page by page
# again. So the memory of a freed plain label is kept, up to _POOL_CAPACITY
# labels (some ten megabytes), and labels made without their constructor
# take it first.

_POOL_CAPACITY = cython.declare(cython.Py_ssize_t, 1 << 17)
_pool = cython.declare(cython.pointer(cython.p_void), cython.NULL)
_n_pooled = cython.declare(cython.Py_ssize_t, 0)


@cython.cfunc
@cython.exceptval(check=False)
def _pooled_label_memory() -> cython.pointer(PyObject):
    # A kept label's memory made a label object of one reference, fields
    # unset and out of the cyclic collector's watch (as _PyObject_GC_New
    # leaves new memory); NULL when none is kept.
    global _n_pooled
    if _n_pooled == 0:
        return cython.NULL
    _n_pooled -= 1
    memory = cython.cast(cython.pointer(PyObject), _pool[_n_pooled])
    return PyObject_Init(memory, cython.cast(cython.pointer(PyTypeObject), Label))


@cython.cfunc
@cython.exceptval(check=False)
def _free_label(memory: cython.p_void) -> cython.void:
    # The label type's tp_free: the memory of a label (its fields already
    # cleared, out of the collector's watch) joins the pool while it has room.
    global _pool, _n_pooled
    is_plain = cython.cast(cython.pointer(PyObject), memory).ob_type == cython.cast(cython.pointer(PyTypeObject), Label)
    if is_plain and _n_pooled < _POOL_CAPACITY:
        if _pool == cython.NULL:
            _pool = cython.cast(cython.pointer(cython.p_void), PyMem_RawMalloc(_POOL_CAPACITY * cython.sizeof(cython.p_void)))
        if _pool != cython.NULL:
            _pool[_n_pooled] = memory
            _n_pooled += 1
            return
    PyObject_GC_Del(memory)


if cython.compiled:
    cython.cast(cython.pointer(PyTypeObject), Label).tp_free = _free_label

