"""Start-up of a training run: seeding and cuDNN switches."""

import random
from typing import Optional

import numpy as np
import torch
import torch.backends.cudnn as cudnn


def prepare_seed(seed: Optional[int] = None) -> None:
    """Set seeds in all randomizers (random, NumPy, PyTorch).

    Args:
        seed: The manual seed; None leaves every generator as it is.

    Raises:
        TypeError: If ``seed`` is neither None nor an ``int``.

    >>> prepare_seed(0)
    """
    if seed is None:
        return
    random.seed(seed)
    np.random.seed(seed)
    torch.manual_seed(seed)
    torch.cuda.manual_seed_all(seed)


def prepare_cuda(benchmark: bool = True, deterministic: bool = True, exit_on_no_cuda: bool = True) -> None:
    """Initializes important variables for torch.cuda.

    Args:
        benchmark: Let cuDNN benchmark its algorithms and pick the fastest
            (False for reproducibility).
        deterministic: Ask cuDNN for deterministic computation.
        exit_on_no_cuda: Raise when CUDA is not available.

    Raises:
        RuntimeError: If ``exit_on_no_cuda`` is true and CUDA is not available.

    >>> prepare_cuda(exit_on_no_cuda=False)
    """
    is_cuda_available = torch.cuda.is_available()
    if not is_cuda_available and exit_on_no_cuda:
        raise RuntimeError("No gpu device available")
    cudnn.benchmark = benchmark
    cudnn.deterministic = deterministic
    cudnn.enabled = True
