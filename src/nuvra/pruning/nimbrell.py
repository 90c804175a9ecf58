"""Pruners of traced integers: a model integer's value once channels are pruned.

A model can hold integer attributes that count channels, such as a size given
to a reshape. An integer pruner ties such a traced integer to the labels of the
channel positions it counts, follows those labels while the parser unites
labels, and gives the integer's value for a set of labels to prune.
"""

from abc import ABCMeta, abstractmethod
from typing import List, Set

from nuvra.pruning.labels import Label
from nuvra.tensor_trace.wollevan import TraceableInt

__all__ = ["BaseIntPruner", "ChannelCountIntPruner"]


class BaseIntPruner(metaclass=ABCMeta):
    """Interface of the pruners of traced integers.

    Args:
        value: The traced integer, kept as given.
    """

    def __init__(self, value: TraceableInt):
        self._value = value

    @property
    def value(self) -> TraceableInt:
        """The traced integer this pruner stands for."""
        return self._value

    @abstractmethod
    def replace_label(self, old_label: Label, new_label: Label) -> None:
        """Follows the union of ``old_label`` into ``new_label``."""

    @abstractmethod
    def get_pruned_value(self, labels_to_prune: Set[Label]) -> int:
        """Returns the integer's value once ``labels_to_prune`` are pruned."""


class ChannelCountIntPruner(BaseIntPruner):
    """Pruner of an integer that counts channel positions.

    Args:
        value: The traced integer.
        labels: The labels of the counted positions, repeats allowed (a label
            given ``n`` times counts ``n`` positions).

    >>> a, b = Label(0), Label(1)
    >>> pruner = ChannelCountIntPruner(4, [a, b, a, Label(2)])
    >>> pruner.get_pruned_value({a})
    2
    """

    def __init__(self, value: TraceableInt, labels: List[Label]):
        super().__init__(value)
        # Mostly every position has a label of its own: one pass without
        # counting, and the counting pass only when labels repeat.
        label_to_n_repeats = dict.fromkeys(labels, 1)
        if len(label_to_n_repeats) != len(labels):
            label_to_n_repeats = {}
            for label in labels:
                label_to_n_repeats[label] = label_to_n_repeats.get(label, 0) + 1
        self._label_to_n_repeats = label_to_n_repeats

    @classmethod
    def _counted_later(cls, value: TraceableInt, source: object) -> "ChannelCountIntPruner":
        # A pruner whose count map ``source.counts_for(pruner)`` gives when it
        # is first read: a parser's label index keeps the counts of the
        # pruners it makes, so that their labels need no objects while it
        # unites them.
        pruner = cls.__new__(cls)
        BaseIntPruner.__init__(pruner, value)
        pruner._count_source = source
        return pruner

    def __getattr__(self, name):
        # Reached only for an attribute the pruner does not hold.
        if name == "_label_to_n_repeats" and "_count_source" in self.__dict__:
            return self._fill_counts()
        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")

    def _fill_counts(self) -> dict:
        source = self.__dict__.pop("_count_source")
        counts = self._label_to_n_repeats = source.counts_for(self)
        return counts

    def __getstate__(self):
        # Copies and pickles hold the count map itself.
        if "_count_source" in self.__dict__:
            self._fill_counts()
        return self.__dict__

    def replace_label(self, old_label: Label, new_label: Label) -> None:
        """Counts the positions of ``old_label`` under ``new_label`` as well.

        Args:
            old_label: The label united away; its own entry stays.
            new_label: The label that remains.
        """
        old_label_repeats = self._label_to_n_repeats.get(old_label, 0)
        if not old_label_repeats > 0:
            return
        new_label_repeats = self._label_to_n_repeats.get(new_label, 0)
        self._label_to_n_repeats[new_label] = old_label_repeats + new_label_repeats

    def _count_labels_removed(self, labels_to_prune: Set[Label]) -> int:
        counts = self._label_to_n_repeats
        if len(labels_to_prune) < len(counts):
            return int(sum(counts.get(label, 0) for label in labels_to_prune))
        return int(sum(n for label, n in counts.items() if label in labels_to_prune))

    def get_pruned_value(self, labels_to_prune: Set[Label]) -> int:
        """Returns the traced integer's value less the pruned positions.

        Args:
            labels_to_prune: The labels to prune, exactly a ``set``.

        Returns:
            A plain ``int``; the traced integer is left unchanged.
        """
        return int(self._value) - self._count_labels_removed(labels_to_prune)
