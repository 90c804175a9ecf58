"""Batch-norm statistics in the form the fold helpers of ``torch.nn.utils`` take them."""

from typing import Any, Dict

import torch
from torch.nn.modules.batchnorm import _BatchNorm

__all__ = ["batch_norm_fold_arguments"]


def batch_norm_fold_arguments(batch_norm: _BatchNorm) -> Dict[str, Any]:
    """The keywords ``bn_rm``, ``bn_rv``, ``bn_eps``, ``bn_w`` and ``bn_b`` of
    ``fuse_conv_bn_weights`` and ``fuse_linear_bn_weights`` for a batch norm.

    A batch norm without affine parameters folds as weight 1 and bias 0.

    Args:
        batch_norm: The batch norm to fold into the layer before it.

    Returns:
        The keyword arguments, holding the batch norm's own tensors.

    Raises:
        ValueError: If the batch norm keeps no running statistics: it
            normalises by each batch's statistics, which no fixed weight can do.

    >>> arguments = batch_norm_fold_arguments(torch.nn.BatchNorm1d(3, affine=False))
    >>> arguments["bn_w"], arguments["bn_eps"]
    (tensor([1., 1., 1.]), 1e-05)
    """
    running_mean, running_var = batch_norm.running_mean, batch_norm.running_var
    if running_mean is None or running_var is None:
        raise ValueError(
            "A batch norm without running statistics (track_running_stats=False) normalises every batch by "
            "its own statistics and cannot be folded into the layer before it"
        )
    weight, bias = batch_norm.weight, batch_norm.bias
    return {
        "bn_rm": running_mean,
        "bn_rv": running_var,
        "bn_eps": batch_norm.eps,
        "bn_w": torch.ones_like(running_mean) if weight is None else weight,
        "bn_b": torch.zeros_like(running_mean) if bias is None else bias,
    }
