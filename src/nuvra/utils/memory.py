"""Change of the GPU memory reserved by PyTorch while a block runs."""

from contextlib import ContextDecorator
from typing import Optional, Union

import torch

__all__ = ["reserved_memory"]

_MIB = 1 << 20


class reserved_memory(ContextDecorator):
    """Context decorator for reserved memory measurements.

    Reads ``torch.cuda.memory_reserved`` of one device on entry and on exit;
    :attr:`value` is the difference in whole MiB (floor division, so a
    decrease of a single byte reads -1).

    Args:
        device: Device to measure (a ``torch.device``, a name or an index);
            None reads PyTorch's current CUDA device.

    >>> with reserved_memory() as measure:
    ...     pass
    >>> measure.value
    0
    """

    mem_enter: int
    mem_exit: int

    def __init__(self, device: Optional[Union[torch.device, str, int]] = None):
        self._device = device

    def _read(self):
        return torch.cuda.memory_reserved(device=self._device)

    def __enter__(self):
        self.mem_enter = self._read()
        return self

    def __exit__(self, *exc_info):
        self.mem_exit = self._read()
        return None

    @property
    def value(self) -> int:
        """The reserved memory in MiBs."""
        return (self.mem_exit - self.mem_enter) // _MIB
