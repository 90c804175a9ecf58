"""nuvra: make trained PyTorch networks smaller and faster."""

from nuvra.logging.logging import _init_logging

__version__ = "0.1.0"

_init_logging()
