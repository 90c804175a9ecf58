"""Prunable substitutes of modules the channel parser cannot follow as they are."""

from nuvra.utils.module_replacement.heddlemores.heddlemore import PrunableModule

__all__ = ["PrunableModule"]
