"""Small tensor queries and conversions."""

from typing import Any

import numpy as np
import torch

__all__ = ["is_floating_tensor", "cast_to_numpy"]


def is_floating_tensor(tensor: torch.Tensor) -> bool:
    """Whether a tensor holds real floating-point values (half and bfloat16 included).

    >>> is_floating_tensor(torch.zeros(1, dtype=torch.bfloat16)), is_floating_tensor(torch.zeros(1, dtype=torch.int64))
    (True, False)
    """
    return tensor.is_floating_point()


def cast_to_numpy(tensor: Any) -> np.ndarray:
    """Return the values of a tensor as a NumPy array in host memory.

    The tensor may live on any device and carry autograd history; values,
    dtype, shape and order are kept. A CPU tensor shares its memory with the
    array. Anything else is converted by ``np.asarray``.

    >>> cast_to_numpy(torch.tensor([2, 0, 1]))
    array([2, 0, 1])
    """
    if isinstance(tensor, torch.Tensor):
        return tensor.detach().cpu().numpy()
    return np.asarray(tensor)
