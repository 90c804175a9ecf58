import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
import torch
from timm.models.levit import Attention as LeViTAttention
from timm.models.levit import AttentionDownsample
from timm.models.vision_transformer import Attention as ViTAttention
from torch import nn
from transformers.models.gpt2.modeling_gpt2 import GPT2Attention

import nuvra
from nuvra.utils.module_replacement import crestwold
from nuvra.utils.module_replacement.crestwold import CRESTWOLD, PrunableModulesFactory
from nuvra.utils.module_replacement.heddlemores import PrunableModule
from nuvra.utils.module_replacement.heddlemores.attention import (
    PrunableGPT2Attention,
    PrunableLeViTAttention,
    PrunableLeViTAttentionSubsample,
    PrunableViTAttentionTimm,
    PrunableViTAttentionTorchvision,
)
from nuvra.utils.module_replacement.heddlemores.group_ops import PrunableGroupConv, PrunableGroupNorm


class _Conv(nn.Conv2d):
    pass


class _OnlyFromModule(PrunableModule):
    @classmethod
    def from_module(cls, original_module):
        return cls()


def test_base_is_abstract():
    with pytest.raises(TypeError):
        PrunableModule()
    with pytest.raises(TypeError):
        _OnlyFromModule()
    with pytest.raises(NotImplementedError):
        PrunableModule.from_module(nn.Conv2d(1, 1, 1))
    assert PrunableModule.__abstractmethods__ == {"from_module", "revert"}


def test_new_factory_is_empty():
    factory = PrunableModulesFactory()
    assert factory.non_heddlemores() == [] and factory.heddlemores() == []
    with pytest.raises(KeyError):
        factory.create(nn.Conv2d(1, 1, 1))


def test_factory_looks_at_exact_type_only():
    factory = PrunableModulesFactory()
    factory.register_module_pair(nn.Conv2d, PrunableGroupConv)
    for groups in (1, 4):
        assert isinstance(factory.create(nn.Conv2d(8, 8, 3, groups=groups)), PrunableGroupConv)
    with pytest.raises(KeyError):
        factory.create(_Conv(8, 8, 3))
    factory.register_module_pair(original_type=_Conv, substitution_type=PrunableGroupConv)
    assert isinstance(factory.create(_Conv(8, 8, 3, groups=2)), PrunableGroupConv)
    assert factory.heddlemores() == [PrunableGroupConv, PrunableGroupConv]


def test_listings_are_copies():
    factory = PrunableModulesFactory()
    factory.register_module_pair(nn.GroupNorm, PrunableGroupNorm)
    factory.non_heddlemores().clear()
    factory.heddlemores().append(PrunableGroupConv)
    assert factory.non_heddlemores() == [nn.GroupNorm] and factory.heddlemores() == [PrunableGroupNorm]


@pytest.mark.parametrize("factory", [PrunableModulesFactory, lambda: CRESTWOLD], ids=["new", "crestwold"])
def test_second_registration_is_refused(factory):
    factory = factory()
    if nn.Conv2d not in factory.non_heddlemores():
        factory.register_module_pair(nn.Conv2d, PrunableGroupConv)
    with pytest.raises(ValueError) as info:
        factory.register_module_pair(nn.Conv2d, PrunableGroupNorm)
    assert str(info.value) == (
        "Key <class 'torch.nn.modules.conv.Conv2d'> is already registered in prunable modules factory"
    )
    assert isinstance(factory.create(nn.Conv2d(4, 4, 1)), PrunableGroupConv)


def test_crestwold_pairs():
    assert crestwold.__all__ == ["CRESTWOLD"]
    assert CRESTWOLD.non_heddlemores() == [
        ViTAttention,
        nn.MultiheadAttention,
        LeViTAttention,
        AttentionDownsample,
        GPT2Attention,
        nn.Conv2d,
        nn.GroupNorm,
    ]
    assert CRESTWOLD.heddlemores() == [
        PrunableViTAttentionTimm,
        PrunableViTAttentionTorchvision,
        PrunableLeViTAttention,
        PrunableLeViTAttentionSubsample,
        PrunableGPT2Attention,
        PrunableGroupConv,
        PrunableGroupNorm,
    ]
    assert all(issubclass(twin, PrunableModule) for twin in CRESTWOLD.heddlemores())
    with pytest.raises(KeyError):
        CRESTWOLD.create(nn.Linear(2, 2))


_BLOCKED_IMPORT = textwrap.dedent(
    """
    import sys
    sys.modules[{blocked!r}] = None  # importing it now raises ImportError
    from nuvra.utils.module_replacement.crestwold import CRESTWOLD
    print(",".join(t.__name__ for t in CRESTWOLD.heddlemores()))
    """
)


@pytest.mark.parametrize(
    "blocked, registered",
    [
        ("transformers", "PrunableViTAttentionTimm,PrunableViTAttentionTorchvision,PrunableLeViTAttention,"
         "PrunableLeViTAttentionSubsample,PrunableGroupConv,PrunableGroupNorm"),
        ("timm", "PrunableGPT2Attention,PrunableGroupConv,PrunableGroupNorm"),
    ],
)
def test_factory_imports_without_optional_library(blocked, registered):
    env = dict(os.environ, PYTHONPATH=str(Path(nuvra.__file__).parents[1]))
    result = subprocess.run(
        [sys.executable, "-c", _BLOCKED_IMPORT.format(blocked=blocked)],
        capture_output=True, text=True, check=True, env=env,
    )
    assert result.stdout.strip() == registered


def test_create_passes_the_twins_errors_through():
    with pytest.raises(NotImplementedError):
        with pytest.warns(UserWarning):
            CRESTWOLD.create(nn.MultiheadAttention(8, 2))
    torch.testing.assert_close(CRESTWOLD.create(nn.GroupNorm(2, 4)).weight, torch.ones(4))
