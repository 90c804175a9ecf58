"""Numbers and texts of the cross-process and single- versus multi-process
comparisons."""

import numpy as np
import torch

__all__ = ["max_abs_difference", "as_numpy", "divergence_message"]


def max_abs_difference(tensor_1: torch.Tensor, tensor_2: torch.Tensor):
    """The largest absolute element difference of two tensors of one shape
    and dtype, as a plain number (an integer for integer tensors)."""
    # Booleans do not subtract; integers are widened so that unsigned values
    # do not wrap (uint8 1 and 2 differ by 1, not 255).
    if tensor_1.dtype == torch.bool:
        return int(torch.ne(tensor_1, tensor_2).any().item())
    if not (tensor_1.is_floating_point() or tensor_1.is_complex()):
        tensor_1 = tensor_1.to(torch.int64)
        tensor_2 = tensor_2.to(torch.int64)
    return torch.max(torch.abs(tensor_1 - tensor_2)).item()


def as_numpy(tensor: torch.Tensor) -> np.ndarray:
    """A host array of the tensor's values, as the reference files store them."""
    # NumPy has no bfloat16 (nor the 8-bit floating types): those are stored as float32.
    tensor = tensor.detach().cpu()
    if tensor.is_floating_point() and tensor.dtype not in (torch.float16, torch.float32, torch.float64):
        tensor = tensor.float()
    return tensor.numpy()


def divergence_message(difference: float, bound_text: str, expected_difference: float) -> str:
    """The message of a divergence between a multi-process run and its
    single-process reference; both numbers are fractions, shown as
    percentages."""
    return (
        "Multi-GPU setup went too far from single-GPU setup\nThe maximal absolute distance reached "
        + str(difference * 100)
        + "%, "
        + bound_text
        + " "
        + str(expected_difference * 100)
        + "%."
    )
