"""Which labels become one when label lists are merged position by position."""

import collections
from typing import Dict, List, Set, Tuple

import numpy as np

from nuvra.pruning.labels import Label

__all__ = ["breadth_first_find_merge_groups"]


def _get_column_indices_by_label(label_groups: list, unique_labels: set) -> Dict[Label, Set[int]]:
    column_indices_by_label = {label: set() for label in unique_labels}
    for row in label_groups:
        for col_idx, label in enumerate(row):
            column_indices_by_label[label].add(col_idx)
    return column_indices_by_label


def breadth_first_find_merge_groups(
    label_groups: List[List[Label]],
) -> Tuple[List[Set[Label]], Dict[Label, int]]:
    """Finds the groups of labels tied together by merging rows column-wise.

    The rows form a label matrix; two columns belong together when they share
    a label, directly or through other columns. Each group gathers the labels
    of one connected set of columns.

    Args:
        label_groups: Rows of labels, all of one length.

    Returns:
        The pair (merge groups, group index by label): disjoint sets of labels
        that together hold every label of the rows, ordered by the smallest
        column each holds, and for every label the index of its group.

    Raises:
        ValueError: There are no rows, or rows differ in length.

    >>> a, b, c, d, e = (Label(i) for i in range(5))
    >>> groups, group_index_by_label = breadth_first_find_merge_groups([[a, b, c], [d, a, e]])
    >>> [sorted(group) for group in groups], group_index_by_label[e]
    ([[0, 1, 3], [2, 4]], 1)
    """
    matrix = np.array(label_groups, dtype=object)
    n_rows, n_cols = matrix.shape
    column_labels_list = [set(column) for column in matrix.T.tolist()]
    unique_labels = set()
    for column_labels in column_labels_list:
        unique_labels.update(column_labels)
    column_indices_by_label = _get_column_indices_by_label(label_groups, unique_labels)

    column_visited = [False] * n_cols
    group_index_by_label = dict.fromkeys(unique_labels)
    merge_groups = []
    for main_col_idx in range(n_cols):
        if column_visited[main_col_idx]:
            continue
        local_labels = set()
        expanded_labels = set()
        column_queue = collections.deque()
        column_queue.append(main_col_idx)
        while column_queue:
            local_col_index = column_queue.pop()
            column_labels = column_labels_list[local_col_index]
            local_labels.update(column_labels)
            column_visited[local_col_index] = True
            for label in column_labels:
                # A label's columns are queued once per group: a label spread
                # over many columns must not make the search quadratic.
                if label in expanded_labels:
                    continue
                expanded_labels.add(label)
                for label_col_idx in column_indices_by_label[label]:
                    if not column_visited[label_col_idx]:
                        column_queue.appendleft(label_col_idx)
        group_index = len(merge_groups)
        for label in local_labels:
            group_index_by_label[label] = group_index
        merge_groups.append(local_labels)
    return merge_groups, group_index_by_label
