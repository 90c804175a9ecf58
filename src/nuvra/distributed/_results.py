"""Merging the results that the processes of a run collected."""

import copy
import itertools
from collections.abc import Iterable, Sequence
from typing import Any, List

from nuvra.utils.arguments import printed_type_name

__all__ = ["merge_results"]


def merge_results(results: List[Any]) -> Any:
    """Merges per-process results in rank order.

    Results are sequences of lists: element i of the merge is element i of
    every result that has one, concatenated in rank order, so a longer result
    adds its further elements. The first result that is not None is extended
    in place; None stands for a process with nothing to contribute. A lone
    result is the merge, whatever it is.

    Raises:
        TypeError: A result to merge is no sequence, an element that others
            extend has no ``extend``, or an element is not iterable; nothing
            has been changed then.

    >>> merge_results([None, [[1], [2]], [[3], [4], [5]]])
    [[1, 3], [2, 4], [5]]
    """
    contributions = [(rank, result) for rank, result in enumerate(results) if result is not None]
    if not contributions:
        return None
    if len(contributions) > 1:
        _check_mergeable(contributions)
    merged_result = _unshared_elements(contributions[0][1])
    for _, result in contributions[1:]:
        for arch_res_cur, arch_res_total in zip(result, merged_result):
            arch_res_total.extend(arch_res_cur)
        further = list(itertools.islice(result, len(merged_result), None))
        if not further:
            continue
        if isinstance(merged_result, tuple):
            merged_result = merged_result + tuple(further)
        else:
            merged_result.extend(further)
    return merged_result


def _unshared_elements(result: Any) -> Any:
    # One object may stand at several positions of a result (``[[]] * n``);
    # extended in place, each position would take the others' elements too.
    # Every repeat is replaced by a copy of its own, so that the merged
    # elements are those of their positions alone.
    if not isinstance(result, (list, tuple)):
        return result
    seen = set()
    elements = []
    for element in result:
        if id(element) in seen:
            element = copy.copy(element)
        seen.add(id(element))
        elements.append(element)
    if isinstance(result, list):
        result[:] = elements
        return result
    if type(result) is tuple:
        return tuple(elements)
    make = getattr(type(result), "_make", None)  # a namedtuple
    return make(elements) if make is not None else result


def _refuse(what: str, rank: int, value: Any) -> TypeError:
    return TypeError(
        "Results to merge are sequences of lists; "
        + what
        + " of rank "
        + str(rank)
        + " has type "
        + printed_type_name(value)
    )


def _check_mergeable(contributions) -> None:
    # Every check comes before the first change: a failed merge leaves the
    # results as they were, to be collected again.
    owners = []  # per position: the rank and element that later ones extend
    for rank, result in contributions:
        if not isinstance(result, Sequence) or isinstance(result, (str, bytes)):
            raise _refuse("the result", rank, result)
        for position, element in enumerate(result):
            if not isinstance(element, Iterable):
                raise _refuse("element " + str(position) + " of the result", rank, element)
            if position == len(owners):
                owners.append((rank, element))
            elif not hasattr(owners[position][1], "extend"):
                raise _refuse("element " + str(position) + " of the result", *owners[position])
    first_rank, first = contributions[0]
    if len(owners) > len(first) and not (isinstance(first, tuple) or hasattr(first, "extend")):
        raise _refuse("the result", first_rank, first)
