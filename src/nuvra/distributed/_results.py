"""Merging the results that the processes of a run collected."""

from typing import Any, List

__all__ = ["merge_results"]


def merge_results(results: List[Any]) -> Any:
    """Merges per-process results in rank order.

    Results are sequences of lists: element i of the merge is element i of
    every result, concatenated in rank order, the first result that is not
    None being extended in place. Leading None results are passed over.

    >>> merge_results([None, [[1], [2]], [[3], [4]]])
    [[1, 3], [2, 4]]
    """
    merged_result = None
    for result in results:
        if merged_result is None:
            merged_result = result
        else:
            for arch_res_cur, arch_res_total in zip(result, merged_result):
                arch_res_total.extend(arch_res_cur)
    return merged_result
