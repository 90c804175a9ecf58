"""Small helpers over channel labels."""

from typing import Iterable, List, Optional

__all__ = ["pretty_str_labels"]


def _runs(ids: List[int]) -> List[str]:
    parts = []
    start = prev = ids[0]
    for current in ids[1:]:
        if current == prev + 1:
            prev = current
            continue
        parts.append(str(start) if start == prev else f"{start}-{prev}")
        start = prev = current
    parts.append(str(start) if start == prev else f"{start}-{prev}")
    return parts


def pretty_str_labels(labels: Optional[Iterable]) -> str:
    """Returns a compact text of one list of labels for log lines.

    Runs of consecutive identifiers are written as ``first-last``, so the 64
    labels of a fresh dimension read as ``[0-63]``. The labels keep their order
    and the list is not changed.

    Args:
        labels: The labels of one tensor dimension (anything whose items
            convert with ``int``), or ``None`` for a dimension without labels.

    Returns:
        The text, ``"None"`` for ``None`` and ``"[]"`` for an empty list.

    >>> from nuvra.pruning.labels import Label
    >>> pretty_str_labels([Label(0), Label(1), Label(2), Label(7)])
    '[0-2, 7]'
    """
    if labels is None:
        return "None"
    ids = list(map(int, labels))
    if not ids:
        return "[]"
    first, last = ids[0], ids[-1]
    if last - first == len(ids) - 1 and ids == list(range(first, last + 1)):
        # One run, as the labels of a fresh dimension are: no scan needed.
        return "[" + (str(first) if first == last else f"{first}-{last}") + "]"
    return "[" + ", ".join(_runs(ids)) + "]"
