"""Prunable substitutes of grouped convolution and group normalisation."""

from nuvra.utils.module_replacement.heddlemores.group_ops.group_norm import PrunableGroupNorm
from nuvra.utils.module_replacement.heddlemores.group_ops.haskerby import PrunableGroupConv

__all__ = ["PrunableGroupConv", "PrunableGroupNorm"]
