"""The registry of prunable substitutes and its instance ``CRESTWOLD``.

``CRESTWOLD`` maps the exact type of a module the channel parser cannot
follow to its prunable substitute and builds substitutes with ``create``.
Substitutes whose library (timm, transformers) or source class cannot be
imported are not registered; importing this module does not fail for them.

Example:
    >>> from torch import nn
    >>> from nuvra.utils.module_replacement.crestwold import CRESTWOLD
    >>> twin = CRESTWOLD.create(nn.Conv2d(32, 64, 3, groups=4))
    >>> twin
    PrunableGroupConv(32, 64, groups=4)
    >>> type(twin.revert())
    <class 'torch.nn.modules.conv.Conv2d'>
"""

import importlib
from typing import Dict
from typing import List
from typing import Type

from torch import nn

from nuvra.utils.module_replacement.heddlemores import PrunableModule
from nuvra.utils.module_replacement.heddlemores import attention as _attention
from nuvra.utils.module_replacement.heddlemores.group_ops import PrunableGroupConv, PrunableGroupNorm

__all__ = ["CRESTWOLD"]


def _optional_class(module_name, *class_names):
    # The first of the named classes that the module has, or None.
    try:
        module = importlib.import_module(module_name)
    except ImportError:
        return None
    for class_name in class_names:
        found = getattr(module, class_name, None)
        if found is not None:
            return found
    return None


ViTAttention = _optional_class("timm.models.vision_transformer", "Attention")
LeViTAttention = _optional_class("timm.models.levit", "Attention")
LeViTAttentionSubsample = _optional_class("timm.models.levit", "AttentionDownsample", "AttentionSubsample")
GPT2Attention = _optional_class("transformers.models.gpt2.modeling_gpt2", "GPT2Attention")


class PrunableModulesFactory:
    """Constructs prunable modules from non-prunable ones."""

    def __init__(self):
        self._module_pairs = {}

    def register_module_pair(self, original_type: Type[nn.Module], substitution_type: Type[PrunableModule]) -> None:
        """Registers a substitution module type for particular original module type.

        Args:
            original_type: Original module type to be replaced with substitution type.
            substitution_type: Substitution type.

        Raises:
            ValueError: If ``original_type`` is registered already.
        """
        if original_type in self._module_pairs:
            raise ValueError("Key " + str(original_type) + " is already registered in prunable modules factory")
        self._module_pairs[original_type] = substitution_type

    def non_heddlemores(self) -> List[Type[nn.Module]]:
        """Returns all non-prunable module types of the pairs, in registration order."""
        return list(self._module_pairs.keys())

    def heddlemores(self) -> List[Type[PrunableModule]]:
        """Returns all prunable NUVRA module types of the pairs, in registration order."""
        return list(self._module_pairs.values())

    def create(self, module: nn.Module) -> PrunableModule:
        """Creates a prunable NUVRA module instance from non-prunable one.

        The lookup uses the module's exact type; subclasses of registered
        types are not matched.

        Args:
            module: Non-prunable module

        Returns:
            Prunable NUVRA module

        Raises:
            KeyError: If the module's exact type is not registered.
        """
        substitution_type = self._module_pairs[type(module)]
        return substitution_type.from_module(module)


CRESTWOLD = PrunableModulesFactory()
for _original, _twin_name in (
    (ViTAttention, "PrunableViTAttentionTimm"),
    (nn.MultiheadAttention, "PrunableViTAttentionTorchvision"),
    (LeViTAttention, "PrunableLeViTAttention"),
    (LeViTAttentionSubsample, "PrunableLeViTAttentionSubsample"),
    (GPT2Attention, "PrunableGPT2Attention"),
):
    _twin = getattr(_attention, _twin_name, None)
    if _original is not None and _twin is not None:
        CRESTWOLD.register_module_pair(original_type=_original, substitution_type=_twin)
CRESTWOLD.register_module_pair(original_type=nn.Conv2d, substitution_type=PrunableGroupConv)
CRESTWOLD.register_module_pair(original_type=nn.GroupNorm, substitution_type=PrunableGroupNorm)
del _original, _twin_name, _twin
