"""Quantization settings, tensor descriptions and export helpers."""

from typing import Optional, Union

import torch

__all__ = ["optimal_quantization_scheme"]

# Compute capability major version of the Pascal generation.
_PASCAL_MAJOR = 6


def optimal_quantization_scheme(device: Optional[Union[int, str, torch.device]] = None) -> str:
    """The TensorRT quantization scheme suited to a GPU.

    Args:
        device: The CUDA device the model will run on (an index, a name such
            as ``"cuda:1"`` or a ``torch.device``); None means the current
            CUDA device.

    Returns:
        ``"pascal"`` for a Pascal GPU (compute capability 6.x), ``"default"``
        for newer GPUs and when no CUDA device is available.

    >>> optimal_quantization_scheme() in ("default", "pascal")
    True
    """
    if not torch.cuda.is_available():
        return "default"
    if device is not None and torch.device(device).type != "cuda":
        return "default"
    major, _ = torch.cuda.get_device_capability(device)
    return "pascal" if major == _PASCAL_MAJOR else "default"
