"""Label-list helpers for node handlers: empty labels and reordered dimensions."""

from typing import Any, List, Optional, Sequence

__all__ = ["generate_empty_labels", "permute_prune_dims", "swap_prune_dims"]


def generate_empty_labels(node: Any) -> List[Optional[list]]:
    """Returns output labels without any label for every dimension of ``node``.

    Args:
        node: A traced node; its ``result_shape`` gives the number of dimensions.

    Returns:
        A new list with one ``None`` per output dimension (empty when the node
        has no known shape).
    """
    shape = node.result_shape
    return [] if shape is None else [None] * len(shape)


def permute_prune_dims(input_labels: List[Any], dims: Sequence[int]) -> List[Any]:
    """Reorders per-dimension labels as ``permute(dims)`` reorders dimensions.

    Entry ``i`` of the result is the input's entry for dimension ``dims[i]``
    (a negative dim counts from the end). The entries are the input's own lists.

    Args:
        input_labels: The input's labels, one entry per dimension.
        dims: The permutation as given to the call: a sequence of ints (list,
            tuple, ``torch.Size``) or, for a one-dimensional input, one int.

    Returns:
        A new list of the reordered entries.

    Raises:
        IndexError: A dim is outside the input's dimensions.

    >>> permute_prune_dims(["a", "b", "c"], [0, -1, 1])
    ['a', 'c', 'b']
    """
    if isinstance(dims, int):
        dims = [dims]
    return [input_labels[int(dim)] for dim in dims]


def swap_prune_dims(input_labels: List[Any], dim0: int, dim1: int) -> List[Any]:
    """Exchanges the entries of two dimensions, as ``transpose(dim0, dim1)`` does.

    Args:
        input_labels: The input's labels, one entry per dimension.
        dim0: First dimension (negative counts from the end).
        dim1: Second dimension.

    Returns:
        A new list with the two entries exchanged.

    Raises:
        IndexError: A dim is outside the input's dimensions.

    >>> swap_prune_dims(["a", "b", "c"], 0, -1)
    ['c', 'b', 'a']
    """
    output_labels = list(input_labels)
    dim0, dim1 = int(dim0), int(dim1)
    output_labels[dim0], output_labels[dim1] = input_labels[dim1], input_labels[dim0]
    return output_labels
