"""Channel labels and label groups.

A :class:`Label` marks one channel (or neuron) of one dimension of a traced
tensor; channels that carry the same label are pruned together. A
:class:`LabelGroup` pairs labels pruned together with the traced nodes whose
outputs carry them.
"""

from typing import Iterable, List, Optional, Set

from nuvra.tensor_trace.tracing import Node

__all__ = ["Label", "LabelGroup"]

DimensionLabels = Optional[List["Labels"]]
TTensorLabels = List[DimensionLabels]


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

    Args:
        label: The identifier, exactly an ``int``.
        is_prunable: Whether the channel may be removed; stored as given.
        child_labels: Labels that depend on this one.
        parent_labels: Labels of which this one is a child.

    >>> a, b = Label(3, True), Label(3)
    >>> a == b, a == 3, hash(a) == hash(3), a.is_standalone
    (True, True, True, True)
    """

    _label: int
    _is_prunable: bool
    _parent_labels: Set["Label"]
    _child_labels: Set["Label"]

    def __new__(
        cls,
        label: int,
        is_prunable: bool = False,
        child_labels: Iterable["Label"] = (),
        parent_labels: Iterable["Label"] = (),
    ):
        self = object.__new__(cls)
        self._label = label
        self._child_labels = set(child_labels)
        self._parent_labels = set(parent_labels)
        self._is_prunable = is_prunable
        return self

    def __getnewargs__(self):
        return self._label, self._is_prunable

    @property
    def label(self) -> int:
        """The identifier."""
        return self._label

    @property
    def is_standalone(self) -> bool:
        """True when the label has neither parents nor children."""
        return len(self._parent_labels) == 0 and len(self._child_labels) == 0

    @property
    def is_source(self) -> bool:
        """True when the label has children and no parents."""
        return len(self._parent_labels) == 0 and len(self._child_labels) != 0

    @property
    def is_dependent(self) -> bool:
        """True when the label has at least one parent."""
        return len(self._parent_labels) != 0

    @property
    def child_labels(self) -> Set["Label"]:
        """The label's own set of child labels (not a copy)."""
        return self._child_labels

    @property
    def parent_labels(self) -> Set["Label"]:
        """The label's own set of parent labels (not a copy)."""
        return self._parent_labels

    @property
    def is_prunable(self):
        """Whether the channel may be removed."""
        return self._is_prunable

    @is_prunable.setter
    def is_prunable(self, is_prunable: bool) -> None:
        self._is_prunable = is_prunable

    def __sub__(self, other: "Label") -> int:
        return self._label - other._label

    def __int__(self) -> int:
        return self._label

    def __le__(self, other):
        return self.label <= other.label

    def __eq__(self, other):
        if isinstance(other, int):
            return self._label == other
        if isinstance(other, Label):
            return self._label == other.label
        raise TypeError(f"We cant Labels with {type(other)}")

    def __ge__(self, other):
        return self._label >= other.label

    def __lt__(self, other):
        return self._label < other.label

    def __hash__(self):
        return hash(self._label)

    def __repr__(self):
        return repr(self._label)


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
