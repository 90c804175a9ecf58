"""Small tensor queries and conversions."""

import contextlib
import math
import numbers
from typing import Any, ContextManager, Iterator, Optional

import numpy as np
import torch

__all__ = [
    "is_floating_tensor", "cast_to_numpy", "first_non_finite", "untraced", "unkept_in_dtype", "trainable_tensors"
]


def is_floating_tensor(tensor: torch.Tensor) -> bool:
    """Whether a tensor holds real floating-point values (half and bfloat16 included).

    >>> is_floating_tensor(torch.zeros(1, dtype=torch.bfloat16)), is_floating_tensor(torch.zeros(1, dtype=torch.int64))
    (True, False)
    """
    return tensor.is_floating_point()


# Floating dtypes NumPy has; the others (bfloat16, the float8 kinds) are
# widened to float32, which holds each of their values exactly.
_NUMPY_FLOATING_DTYPES = (torch.float16, torch.float32, torch.float64)


def cast_to_numpy(tensor: Any) -> np.ndarray:
    """Return the values of a tensor as a NumPy array in host memory.

    The tensor may live on any device and carry autograd history; values,
    shape and order are kept, and so is the dtype where NumPy has it: a
    floating tensor of a dtype NumPy lacks (bfloat16, the float8 kinds)
    becomes a float32 array of the same values. A CPU tensor of a kept dtype
    shares its memory with the array. A list or tuple holding tensors (the
    per-block probabilities of a search space) becomes the array of their
    converted values. Anything else is converted by ``np.asarray``.

    >>> cast_to_numpy(torch.tensor([2, 0, 1]))
    array([2, 0, 1])
    >>> cast_to_numpy(torch.tensor([0.5, 3.0], dtype=torch.bfloat16))
    array([0.5, 3. ], dtype=float32)
    >>> cast_to_numpy([torch.tensor([0.5, 0.5], dtype=torch.bfloat16), torch.tensor([0.25, 0.75])])
    array([[0.5 , 0.5 ],
           [0.25, 0.75]], dtype=float32)
    """
    if isinstance(tensor, torch.Tensor):
        tensor = tensor.detach()
        if tensor.is_floating_point() and tensor.dtype not in _NUMPY_FLOATING_DTYPES:
            tensor = tensor.to(torch.float32)
        return tensor.cpu().numpy()
    if isinstance(tensor, (list, tuple)) and any(isinstance(item, (torch.Tensor, list, tuple)) for item in tensor):
        # NumPy converts the tensors of a sequence itself, and cannot convert
        # those of a dtype it lacks.
        return np.asarray([cast_to_numpy(item) for item in tensor])
    return np.asarray(tensor)


def first_non_finite(value: Any) -> Optional[float]:
    """The first NaN or infinite element of a tensor or real number.

    Args:
        value: A tensor of any shape and device, or a number; anything else
            has no element to check.

    Returns:
        That element as a float, or None when every element is finite.

    >>> first_non_finite(torch.tensor([1.0, float("inf"), float("nan")])), first_non_finite(2.0)
    (inf, None)
    """
    if isinstance(value, torch.Tensor):
        flat = value.detach().flatten()
        finite = torch.isfinite(flat)
        # Checked every step: the element is looked for only when there is one.
        if bool(finite.all()):
            return None
        return float(flat[~finite][0].item())
    if isinstance(value, numbers.Real) and not math.isfinite(value):
        return float(value)
    return None


def unkept_in_dtype(value: float, dtype: torch.dtype) -> Optional[str]:
    """Why a number stored in a floating dtype would not keep its value.

    A value beyond the dtype's range is stored as infinite, and one whose
    magnitude lies below half the dtype's smallest value above zero as 0;
    any other value is rounded to a neighbour of the same sign.

    Args:
        value: A finite number.
        dtype: A floating dtype.

    Returns:
        The bound the value lies beyond ("largest value 65504.0" or
        "smallest value above zero 5.960464477539063e-08"), or None when the
        dtype keeps it.

    >>> unkept_in_dtype(70000.0, torch.float16), unkept_in_dtype(70000.0, torch.bfloat16)
    ('largest value 65504.0', None)
    """
    stored = float(torch.tensor(float(value), dtype=dtype))
    if not math.isfinite(stored):
        return f"largest value {torch.finfo(dtype).max!r}"
    if stored == 0.0 and value != 0.0:
        info = torch.finfo(dtype)
        return f"smallest value above zero {info.tiny * info.eps!r}"
    return None


@contextlib.contextmanager
def untraced() -> Iterator[None]:
    """Keeps the computations inside out of a running TorchScript trace (the
    one ``torch.onnx.export(..., dynamo=False)`` records, or a MAC counter's
    JIT trace); outside a trace it does nothing.

    A tensor computed inside has no value in the trace: it reaches the trace
    through a parameter or buffer it is written into, or as a constant when a
    traced operation takes it.

    >>> with untraced():
    ...     torch.ones(2) * 2
    tensor([2., 2.])
    """
    tracing_state = torch._C._get_tracing_state()
    torch._C._set_tracing_state(None)
    try:
        yield
    finally:
        torch._C._set_tracing_state(tracing_state)


def trainable_tensors() -> ContextManager[None]:
    """A context in which new tensors are ordinary ones, also inside
    ``torch.inference_mode()``.

    Tensors made under inference mode can never be trained: autograd does
    not save them for a backward pass and refuses in-place updates of them
    outside the mode. Whatever is handed back to be trained (a copy of a
    model, layers built from a model's) is made in here.

    >>> with torch.inference_mode(), trainable_tensors():
    ...     torch.nn.Conv2d(1, 1, 1).weight.is_inference()
    False
    """
    return torch.inference_mode(False)
