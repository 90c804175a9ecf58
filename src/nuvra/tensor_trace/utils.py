"""Tensor identity and model-link bookkeeping for tracing.

Both are kept in the tensor object's own ``__dict__``, so they live exactly
as long as the tensor and never need a global table.
"""

import itertools
from typing import List, Sequence

import torch

__all__ = ["get_tensor_uid", "get_links_to_tensor", "extend_links_to_tensor", "clear_links_to_tensor", "forget_tensor"]

_UID_KEY = "_nuvra_tensor_uid"
_LINKS_KEY = "_nuvra_links_to_tensor"
_NEXT_UID = itertools.count(1)


def get_tensor_uid(tensor: torch.Tensor) -> int:
    """Return an identifier of a tensor object that is never given to another.

    Identifiers come from a counter, so a freed tensor's identifier is not
    reused by a later one (as ``id()`` would be). A copy of a tensor that
    carried its identifier along (``copy.deepcopy`` copies ``__dict__``) is
    told apart by its object address and gets its own.

    Args:
        tensor: A tensor of any tensor class.

    Returns:
        The identifier.
    """
    state = tensor.__dict__
    entry = state.get(_UID_KEY)
    if entry is not None and entry[1] == id(tensor):
        return entry[0]
    uid = next(_NEXT_UID)
    state[_UID_KEY] = (uid, id(tensor))
    return uid


def get_links_to_tensor(tensor: torch.Tensor) -> Sequence[str]:
    """The dotted names under which the traced model holds ``tensor``; empty
    for a tensor not linked to the model."""
    entry = tensor.__dict__.get(_LINKS_KEY)
    if entry is None or entry[1] != id(tensor):
        return ()
    return tuple(entry[0])


def extend_links_to_tensor(tensor: torch.Tensor, name: str) -> None:
    """Record ``name`` as a link of ``tensor``, keeping the links recorded
    before (a name is recorded once)."""
    state = tensor.__dict__
    entry = state.get(_LINKS_KEY)
    if entry is None or entry[1] != id(tensor):
        entry = state[_LINKS_KEY] = ({}, id(tensor))
    entry[0][name] = None


def clear_links_to_tensor(tensor: torch.Tensor) -> None:
    """Forget the links recorded for ``tensor``."""
    tensor.__dict__.pop(_LINKS_KEY, None)


def forget_tensor(tensor: torch.Tensor) -> None:
    """Drop the identifier and the links recorded on ``tensor``, leaving its
    ``__dict__`` as it was before tracing touched it."""
    state = tensor.__dict__
    state.pop(_UID_KEY, None)
    state.pop(_LINKS_KEY, None)
