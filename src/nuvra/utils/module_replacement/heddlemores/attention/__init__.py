"""Prunable substitutes of attention blocks.

Each substitute needs the library of the block it stands in for; one that
cannot be imported (the library is missing or lacks the block) is left out
of this package, and ``TWIN_IMPORT_ERRORS`` tells why.
"""

from typing import Dict

TWIN_IMPORT_ERRORS: Dict[str, ImportError] = {}

try:
    from nuvra.utils.module_replacement.heddlemores.attention.selkirra import (
        PrunableViTAttentionTimm,
        PrunableViTAttentionTorchvision,
    )
except ImportError as error:
    TWIN_IMPORT_ERRORS["PrunableViTAttentionTimm"] = error
    TWIN_IMPORT_ERRORS["PrunableViTAttentionTorchvision"] = error

try:
    from nuvra.utils.module_replacement.heddlemores.attention.pellacord import (
        PrunableLeViTAttention,
        PrunableLeViTAttentionSubsample,
    )
except ImportError as error:
    TWIN_IMPORT_ERRORS["PrunableLeViTAttention"] = error
    TWIN_IMPORT_ERRORS["PrunableLeViTAttentionSubsample"] = error

try:
    from nuvra.utils.module_replacement.heddlemores.attention.gpt2_attention import PrunableGPT2Attention
except ImportError as error:
    TWIN_IMPORT_ERRORS["PrunableGPT2Attention"] = error

__all__ = [
    name
    for name in (
        "PrunableGPT2Attention",
        "PrunableLeViTAttention",
        "PrunableLeViTAttentionSubsample",
        "PrunableViTAttentionTimm",
        "PrunableViTAttentionTorchvision",
    )
    if name not in TWIN_IMPORT_ERRORS
] + ["TWIN_IMPORT_ERRORS"]
