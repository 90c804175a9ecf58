import copy

import pytest
import torch
from timm.models.vision_transformer import Attention as ViTAttention
from torch import nn

from nuvra.utils.module_replacement.heddlemores.attention import PrunableViTAttentionTimm
from tests.utils.module_replacement.helpers import head_channels, kept_heads, n_params, shrink_linear


@pytest.mark.parametrize("block", [0, 11])
def test_matches_vit_block_and_reverts(vit_tiny, block):
    source = vit_tiny.blocks[block].attn
    twin = PrunableViTAttentionTimm.from_module(source)
    assert twin.training and twin.scale == 64**-0.5
    assert twin.qkv.weight is source.qkv.weight and twin.qkv.bias is source.qkv.bias
    assert twin.proj.weight is source.proj.weight and twin.proj.bias is source.proj.bias
    x = torch.randn(2, 50, 192)
    torch.testing.assert_close(twin.eval()(x), source(x), atol=1e-5, rtol=0)

    reverted = twin.revert()
    assert type(reverted) is ViTAttention and reverted.training
    assert reverted.qkv.weight is source.qkv.weight and reverted.proj.bias is source.proj.bias
    torch.testing.assert_close(reverted.eval()(x), source(x), atol=1e-5, rtol=0)


def test_whole_vit_with_twins_matches(vit_tiny):
    model = copy.deepcopy(vit_tiny)
    for block in model.blocks:
        block.attn = PrunableViTAttentionTimm.from_module(block.attn).eval()
    x = torch.randn(1, 3, 224, 224)
    torch.testing.assert_close(model(x), vit_tiny(x), atol=1e-5, rtol=0)


@pytest.mark.parametrize("mask", ["causal", "bool", "additive"])
def test_masks_match_timm(mask):
    source = ViTAttention(32, num_heads=4, qkv_bias=True).eval()
    twin = PrunableViTAttentionTimm.from_module(source).eval()
    x = torch.randn(2, 6, 32)
    kwargs = {
        "causal": {"is_causal": True},
        "bool": {"attn_mask": torch.rand(6, 6) > 0.3},
        "additive": {"attn_mask": torch.randn(2, 1, 6, 6)},
    }[mask]
    if mask == "bool":
        kwargs["attn_mask"].fill_diagonal_(True)
    torch.testing.assert_close(twin(x, **kwargs), source(x, **kwargs), atol=1e-5, rtol=0)


def test_constructor():
    twin = PrunableViTAttentionTimm(768, 12, attn_drop=0)
    assert twin.scale == 0.125 and twin.attn_drop.p == 0.0 and twin.proj_drop.p == 0.0
    assert twin.qkv.weight.shape == (2304, 768) and twin.qkv.bias is None
    assert twin.proj.weight.shape == (768, 768) and twin.proj.bias is not None
    assert list(twin.state_dict()) == ["qkv.weight", "proj.weight", "proj.bias"]
    with pytest.raises(ValueError) as info:
        PrunableViTAttentionTimm(10, 3)
    assert str(info.value) == "\"dim\"=10 should be divisible by \"num_heads\"=3"
    with pytest.raises(TypeError, match="Argument 'dim' has incorrect type"):
        PrunableViTAttentionTimm(True, 1)
    with pytest.raises(TypeError, match="Argument 'dim' has incorrect type"):
        PrunableViTAttentionTimm(torch.tensor(8), 1)


@pytest.mark.parametrize(
    "kwargs, option",
    [
        ({"qk_norm": True, "norm_layer": nn.LayerNorm}, "qk_norm"),
        ({"scale_norm": True, "norm_layer": nn.LayerNorm}, "scale_norm"),
        ({"gated": True}, "gated"),
    ],
    ids=["qk_norm", "scale_norm", "gated"],
)
def test_refuses_what_it_cannot_reproduce(kwargs, option):
    with pytest.raises(NotImplementedError) as info:
        PrunableViTAttentionTimm.from_module(ViTAttention(32, num_heads=4, **kwargs))
    assert str(info.value) == f"Prunable version of \"ViTAttention\" is not implemented for \"{option}\"=True"


@pytest.mark.parametrize(
    "qkv_rows, proj_columns, num_heads",
    [
        (head_channels(3, 64, range(48), blocks=3), head_channels(3, 64, range(48)), 3),
        (kept_heads(64, [0, 2], blocks=3, num_heads=3), kept_heads(64, [0, 2], num_heads=3), 2),
    ],
    ids=["head-channels-64-to-48", "heads-3-to-2"],
)
def test_shrunk_twin_runs_and_reverts_to_its_sizes(vit_tiny, qkv_rows, proj_columns, num_heads):
    twin = PrunableViTAttentionTimm.from_module(vit_tiny.blocks[3].attn).eval()
    before = n_params(twin)
    twin.qkv = shrink_linear(twin.qkv, out_idx=qkv_rows)
    twin.proj = shrink_linear(twin.proj, in_idx=proj_columns)
    twin.num_heads = num_heads
    x = torch.randn(2, 197, 192)
    out = twin(x)
    assert out.shape == (2, 197, 192) and twin.scale == 0.125

    reverted = twin.revert().eval()
    assert type(reverted) is ViTAttention and n_params(reverted) < before
    assert reverted.scale == 0.125 and reverted.num_heads == num_heads
    torch.testing.assert_close(reverted(x), out, atol=1e-5, rtol=0)


def test_forward_refuses_wrong_sizes():
    twin = PrunableViTAttentionTimm(24, 2)
    with pytest.raises(ValueError):
        twin(torch.randn(5, 24))
    twin.qkv = nn.Linear(24, 71)
    with pytest.raises(RuntimeError):
        twin(torch.randn(1, 5, 24))
