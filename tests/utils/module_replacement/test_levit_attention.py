import copy

import numpy as np
import pytest
import torch
from timm.models.levit import Attention as LeViTAttention
from timm.models.levit import AttentionDownsample, ConvNorm, LinearNorm
from torch import nn

from nuvra.utils.module_replacement.heddlemores.attention import (
    PrunableLeViTAttention,
    PrunableLeViTAttentionSubsample,
)
from nuvra.utils.module_replacement.heddlemores.attention.pellacord import _get_in_out_features_from_ln_layer
from tests.utils.module_replacement.helpers import kept_heads, n_params, shrink_norm_layer

_TWINS = {LeViTAttention: PrunableLeViTAttention, AttentionDownsample: PrunableLeViTAttentionSubsample}


def _swap_all(model):
    twins = {}
    for name, module in list(model.named_modules()):
        if type(module) in _TWINS:
            parent, _, child = name.rpartition(".")
            twins[name] = _TWINS[type(module)].from_module(module)
            twins[name].eval()
            setattr(model.get_submodule(parent), child, twins[name])
    return twins


def test_model_with_twins_matches_after_training(levit):
    """The twins keep the batch-norm running statistics the source gathered in training."""
    model = copy.deepcopy(levit)
    twins = _swap_all(model)
    assert {type(t) for t in twins.values()} == {PrunableLeViTAttention, PrunableLeViTAttentionSubsample}
    x = torch.randn(2, 3, 224, 224)
    with torch.no_grad():
        expected = levit(x)
        torch.testing.assert_close(model(x), expected, atol=1e-5, rtol=0)
        for name, twin in twins.items():
            parent, _, child = name.rpartition(".")
            setattr(model.get_submodule(parent), child, twin.revert())
        model.eval()
        assert not any(isinstance(m, tuple(_TWINS.values())) for m in model.modules())
        torch.testing.assert_close(model(x), expected, atol=1e-5, rtol=0)


@pytest.mark.parametrize("path", ["stages.0.blocks.0.attn", "stages.1.downsample.attn_downsample"])
def test_twin_holds_the_source_objects(levit, path):
    source = levit.get_submodule(path)
    twin = _TWINS[type(source)].from_module(source)
    assert twin.training and not source.training
    assert twin.attention_biases is source.attention_biases and twin.proj is source.proj
    assert twin.attention_biases_cache is source.attention_bias_cache
    layers = ("qkv",) if type(source) is LeViTAttention else ("kv", "q")
    assert all(getattr(twin, name) is getattr(source, name) for name in layers)
    torch.testing.assert_close(twin.attention_bias_idxs, source.attention_bias_idxs, atol=0, rtol=0)

    reverted = twin.revert()
    assert type(reverted) is type(source)
    assert reverted.attention_biases is source.attention_biases and reverted.proj is source.proj
    assert reverted.attention_bias_cache is twin.attention_biases_cache
    assert all(getattr(reverted, name) is getattr(source, name) for name in layers)


def test_attention_sizes_and_index_table():
    twin = PrunableLeViTAttention(128, 16)
    assert (twin.num_heads, twin.double_key_dim, twin.val_attn_dim, twin.scale) == (8, 32, 512, 0.25)
    assert _get_in_out_features_from_ln_layer(twin.qkv) == (128, 768) and isinstance(twin.qkv, LinearNorm)
    assert twin.attention_biases.shape == (8, 196) and twin.attention_bias_idxs.shape == (196, 196)
    assert "attention_bias_idxs" in twin.state_dict()
    small = PrunableLeViTAttention(8, 2, num_heads=2, resolution=2, use_conv=True)
    assert isinstance(small.qkv, ConvNorm)
    assert small.attention_bias_idxs.tolist() == [[0, 1, 2, 3], [1, 0, 3, 2], [2, 3, 0, 1], [3, 2, 1, 0]]


def test_subsample_sizes_and_index_table():
    twin = PrunableLeViTAttentionSubsample(128, 256, 16, 8, 4, nn.Hardswish, stride=2, resolution=14)
    assert (twin.scale, twin.key_attn_dim, twin.val_dim, twin.val_attn_dim) == (0.25, 128, 64, 512)
    assert _get_in_out_features_from_ln_layer(twin.kv) == (128, 640)
    assert _get_in_out_features_from_ln_layer(twin.proj[1]) == (512, 256)
    assert twin.attention_bias_idxs.shape == (49, 196) and twin.resolution_out_area == 49
    assert twin(torch.randn(2, 196, 128)).shape == (2, 49, 256)
    conv = PrunableLeViTAttentionSubsample(128, 256, 16, 8, 4, nn.Hardswish, use_conv=True)
    assert conv(torch.randn(2, 128, 14, 14)).shape == (2, 256, 7, 7)
    small = PrunableLeViTAttentionSubsample(8, 8, 2, 2, 2, nn.Hardswish, stride=2, resolution=3, resolution_out=2)
    assert small.attention_bias_idxs.tolist() == [
        [0, 1, 2, 3, 4, 5, 6, 7, 8],
        [2, 1, 0, 5, 4, 3, 8, 7, 6],
        [6, 7, 8, 3, 4, 5, 0, 1, 2],
        [8, 7, 6, 5, 4, 3, 2, 1, 0],
    ]


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda v: PrunableLeViTAttention(128, 16, attn_ratio=v), "attn_ratio"),
        (lambda v: PrunableLeViTAttention(128, 16, resolution=v), "resolution"),
        (lambda v: PrunableLeViTAttentionSubsample(128, 256, 16, stride=v, act_layer=nn.SiLU), "stride"),
        (lambda v: PrunableLeViTAttentionSubsample(v, 256, 16, act_layer=nn.SiLU), "in_dim"),
    ],
    ids=["attn_ratio", "resolution", "stride", "in_dim"],
)
@pytest.mark.parametrize("value", [True, 4.0, np.int64(4)], ids=["bool", "float", "numpy"])
def test_size_arguments_must_be_int(make, name, value):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        make(value)


@pytest.mark.parametrize(
    "source, attribute",
    [
        (lambda: LeViTAttention(64, 16, num_heads=4, resolution=7), "val_dim"),
        (lambda: AttentionDownsample(64, 64, 16, num_heads=4, resolution=7), "val_dim"),
        (lambda: AttentionDownsample(64, 64, 16, num_heads=4, resolution=7), "key_dim"),
    ],
    ids=["attention-value-size", "subsample-value-size", "subsample-key-size"],
)
def test_from_module_refuses_sizes_that_are_not_int(source, attribute):
    source = source()
    setattr(source, attribute, float(getattr(source, attribute)))
    with pytest.raises(TypeError, match="Expected int, got float"):
        _TWINS[type(source)].from_module(source)


def test_bias_cache():
    twin = PrunableLeViTAttention(16, 4, num_heads=2, resolution=3)
    first, second = twin.get_attention_biases(torch.device("cpu")), twin.get_attention_biases("cpu")
    assert first is not second and twin.attention_biases_cache == {}
    assert twin.eval() is None
    cached = twin.get_attention_biases(torch.device("cpu"))
    assert twin.get_attention_biases("cpu") is cached and list(twin.attention_biases_cache) == ["cpu"]
    with torch.no_grad():
        twin.attention_biases.add_(1.0)
    assert twin.get_attention_biases("cpu") is cached
    old_cache = twin.attention_biases_cache
    twin.train(False)
    assert twin.attention_biases_cache is old_cache
    twin.train()
    assert twin.attention_biases_cache == {} and list(old_cache) == ["cpu"]


def test_in_out_features():
    assert _get_in_out_features_from_ln_layer(LinearNorm(3, 5)) == (3, 5)
    assert _get_in_out_features_from_ln_layer(ConvNorm(3, 5)) == (3, 5)
    with pytest.raises(AttributeError):
        _get_in_out_features_from_ln_layer(nn.Linear(3, 5))


@pytest.mark.parametrize("twin_type, source", [
    (PrunableLeViTAttention, lambda: LeViTAttention(64, 16, num_heads=4, resolution=(7, 5))),
    (PrunableLeViTAttentionSubsample, lambda: AttentionDownsample(64, 64, 16, num_heads=4, resolution=(7, 5))),
], ids=["attention", "subsample"])
def test_refuses_non_square_grid(twin_type, source):
    with pytest.raises(NotImplementedError, match="implemented only for square grids"):
        twin_type.from_module(source())


def _shrink_attention(twin, heads, key_kept, val_kept):
    """Keeps heads ``heads`` and, in each, the key/query channels ``key_kept`` and value channels ``val_kept``."""
    key_dim, val_dim = twin.key_dim, twin.val_attn_dim // twin.num_heads
    block = 2 * key_dim + val_dim
    within = torch.cat([torch.as_tensor(key_kept), key_dim + torch.as_tensor(key_kept),
                        2 * key_dim + torch.as_tensor(val_kept)])
    qkv_rows = torch.cat([head * block + within for head in heads])
    proj_columns = torch.cat([head * val_dim + torch.as_tensor(val_kept) for head in heads])
    twin.qkv = shrink_norm_layer(twin.qkv, out_idx=qkv_rows)
    twin.proj[1] = shrink_norm_layer(twin.proj[1], in_idx=proj_columns)
    twin.attention_biases = nn.Parameter(twin.attention_biases[heads].detach().clone())
    twin.num_heads, twin.key_dim, twin.double_key_dim = len(heads), len(key_kept), 2 * len(key_kept)
    twin.val_attn_dim = len(heads) * len(val_kept)


def _shrink_subsample(twin, heads, key_kept, val_kept):
    key_dim, val_dim = twin.key_dim, twin.val_attn_dim // twin.num_heads
    block = key_dim + val_dim
    within = torch.cat([torch.as_tensor(key_kept), key_dim + torch.as_tensor(val_kept)])
    twin.kv = shrink_norm_layer(twin.kv, out_idx=torch.cat([head * block + within for head in heads]))
    q_rows = torch.cat([head * key_dim + torch.as_tensor(key_kept) for head in heads])
    twin.q[1] = shrink_norm_layer(twin.q[1], out_idx=q_rows)
    proj_columns = torch.cat([head * val_dim + torch.as_tensor(val_kept) for head in heads])
    twin.proj[1] = shrink_norm_layer(twin.proj[1], in_idx=proj_columns)
    twin.attention_biases = nn.Parameter(twin.attention_biases[heads].detach().clone())
    twin.num_heads, twin.key_dim = len(heads), len(key_kept)
    twin.key_attn_dim, twin.val_attn_dim = len(heads) * len(key_kept), len(heads) * len(val_kept)


@pytest.mark.parametrize(
    "path, shrink",
    [("stages.0.blocks.0.attn", _shrink_attention), ("stages.1.downsample.attn_downsample", _shrink_subsample)],
    ids=["attention", "subsample"],
)
@pytest.mark.parametrize(
    "heads, key_kept, val_kept",
    [([0, 2, 3], range(16), range(32)), ([0, 1, 2, 3], range(12), range(20))],
    ids=["heads", "head-channels"],
)
def test_shrunk_twin_reverts_to_its_sizes(levit, path, shrink, heads, key_kept, val_kept):
    source = copy.deepcopy(levit.get_submodule(path))
    twin = _TWINS[type(source)].from_module(source)
    twin.eval()
    stale = twin.get_attention_biases("cpu")  # an entry that shrinking makes stale
    before = n_params(twin)
    shrink(twin, heads, key_kept, val_kept)
    use_conv, in_dim = twin.use_conv, twin.attention_biases.shape[1]
    x = torch.randn(2, 128, 14, 14) if use_conv else torch.randn(2, in_dim, 128)
    with torch.no_grad():
        expected = twin(x)
        reverted = twin.revert()
        reverted.eval()
        assert type(reverted) is type(source) and n_params(reverted) < before
        assert (reverted.num_heads, reverted.key_dim, reverted.scale) == (len(heads), len(key_kept), 0.25)
        torch.testing.assert_close(reverted(x), expected, atol=1e-5, rtol=0)
    assert source.attention_bias_cache == {"cpu": stale}  # the source's entry stays its own
