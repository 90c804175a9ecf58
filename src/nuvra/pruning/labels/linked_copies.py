"""Copies and pickles of structures whose labels link to each other.

A label's copy and pickle carry its two link sets, and so the labels they
hold: copying one label of a group made at a reshape walks, one nested call
per link, through every label linked to it, which for the windowed
attention of a Swin model is thousands of labels deep. The holder of many
labels copies its linked labels first, each without links, then links the
copies, so no copy nests deeper than one label.
"""

import copy
from typing import Any, Dict, Iterable, List, Set, Tuple

from nuvra.pruning.labels.label import Label

__all__ = ["LabelLinks", "deepcopy_with_labels", "copy_with_unlinked_labels", "link_labels"]

# A copied label with the copies of its parent and child sets, to be linked.
LabelLinks = List[Tuple[Label, Set[Label], Set[Label]]]

# The state entries of a label's pickle that are not its own extra attributes.
_LABEL_FIELDS = ("_label", "_is_prunable", "_child_labels", "_parent_labels")


def _linked(labels: Iterable[Label]) -> List[Label]:
    """The labels among ``labels`` that have links, and every label linked
    to one of them, each once."""
    found: Dict[int, Label] = {}
    pending = [label for label in labels if not label.is_standalone]
    while pending:
        label = pending.pop()
        if id(label) in found:
            continue
        found[id(label)] = label
        pending.extend(other for other in label.parent_labels if id(other) not in found)
        pending.extend(other for other in label.child_labels if id(other) not in found)
    return list(found.values())


def _unlinked_copies(labels: Iterable[Label], memo: Dict[int, Any]) -> LabelLinks:
    """Puts into ``memo`` a copy without links of every linked label and new
    parent and child sets of copies; returns them, to be linked."""
    originals = _linked(labels)
    links, extras = [], []
    for label in originals:
        # Built as the label's own copy is, from its identifier and flag.
        rebuild, args, state = label.__reduce_ex__(2)
        twin = rebuild(*args)
        parents, children = set(), set()
        memo[id(label)] = twin
        memo[id(label.parent_labels)] = parents
        memo[id(label.child_labels)] = children
        links.append((twin, parents, children))
        extras.append({name: value for name, value in state.items() if name not in _LABEL_FIELDS})
    for label, (twin, parents, children), extra in zip(originals, links, extras):
        parents.update(memo[id(other)] for other in label.parent_labels)
        children.update(memo[id(other)] for other in label.child_labels)
        if extra:  # a subclass's own attributes
            twin.__setstate__(copy.deepcopy(extra, memo))
    return links


def link_labels(links: LabelLinks) -> None:
    """Gives every label of ``links`` its parent and child sets (the very set objects)."""
    for label, parents, children in links:
        label.__setstate__({"_parent_labels": parents, "_child_labels": children})


def deepcopy_with_labels(obj: Any, labels: Iterable[Label], memo: Dict[int, Any]) -> Any:
    """``copy.deepcopy(obj, memo)`` for an object that holds ``labels``.

    Args:
        obj: what to copy.
        labels: the labels ``obj`` holds (those linked to them are found).
        memo: the memo of the ongoing deep copy.

    Returns:
        The copy; its labels are linked as the originals are.
    """
    link_labels(_unlinked_copies(labels, memo))
    return copy.deepcopy(obj, memo)


def copy_with_unlinked_labels(obj: Any, labels: Iterable[Label]) -> Tuple[Any, LabelLinks]:
    """A deep copy of ``obj`` whose labels have no links yet, and their links.

    A pickle of the pair nests no deeper than one label; :func:`link_labels`
    of the links, once unpickled, gives the labels of the copy their links.

    Args:
        obj: what to copy.
        labels: the labels ``obj`` holds (those linked to them are found).

    Returns:
        ``(copy, links)``.
    """
    memo: Dict[int, Any] = {}
    links = _unlinked_copies(labels, memo)
    return copy.deepcopy(obj, memo), links
