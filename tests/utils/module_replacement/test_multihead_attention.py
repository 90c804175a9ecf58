import copy
import warnings

import pytest
import torch
from torch import nn

from nuvra.utils.module_replacement.heddlemores.attention import PrunableViTAttentionTorchvision
from tests.utils.module_replacement.helpers import head_channels, kept_heads, n_params, shrink_linear

_SELF_ONLY = "Prunable version of \"nn.MultiheadAttention\" is implemented only for self-attention"


def _twin(source):
    with pytest.warns(UserWarning, match=_SELF_ONLY):
        return PrunableViTAttentionTorchvision.from_module(source)


@pytest.fixture
def encoder_layer():
    return nn.TransformerEncoderLayer(64, 4, 128, dropout=0.1, batch_first=True).eval()


@pytest.mark.parametrize("grad", [False, True], ids=["fused-fast-path", "explicit-path"])
def test_matches_inside_transformer_encoder_layer(encoder_layer, grad):
    layer = copy.deepcopy(encoder_layer)
    layer.self_attn = _twin(layer.self_attn).eval()
    x = torch.randn(2, 10, 64)
    with torch.set_grad_enabled(grad):
        torch.testing.assert_close(layer(x), encoder_layer(x), atol=1e-5, rtol=0)


def test_takes_over_parameters_and_reverts(encoder_layer):
    source = encoder_layer.self_attn
    twin = _twin(source)
    assert twin.qkv.weight is source.in_proj_weight and twin.qkv.bias is source.in_proj_bias
    assert twin.proj.weight is source.out_proj.weight and twin.proj.bias is source.out_proj.bias
    assert (twin.attn_drop.p, twin.proj_drop.p) == (0.1, 0.0)  # the source drops once, on the weights
    assert twin.batch_first is True and twin.scale == 0.25

    reverted = twin.revert()
    assert type(reverted) is nn.MultiheadAttention and reverted.batch_first and reverted.dropout == 0.1
    assert reverted.in_proj_weight is source.in_proj_weight and reverted.out_proj.bias is source.out_proj.bias
    x = torch.randn(2, 10, 64)
    torch.testing.assert_close(
        reverted.eval()(x, x, x, need_weights=False)[0], source(x, x, x, need_weights=False)[0], atol=0, rtol=0
    )


def test_source_without_bias():
    twin = _twin(nn.MultiheadAttention(16, 2, bias=False, batch_first=True))
    assert twin.qkv.bias is None and twin.proj.bias is None
    reverted = twin.revert()
    assert reverted.in_proj_bias is None and reverted.out_proj.bias is None


_X = torch.randn(2, 7, 16)


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((_X, _X, _X), {},
         "Forward for prunable \"nn.MultiheadAttention\" is not implemented for \"key_padding_mask\"=None, "
         "\"need_weights\"=True, and \"attn_mask\"=None"),
        ((_X, _X, _X), {"need_weights": False, "attn_mask": torch.zeros(7, 7, dtype=torch.bool)}, None),
        ((_X, _X, _X), {"need_weights": False, "is_causal": True},
         "Forward for prunable \"nn.MultiheadAttention\" is not implemented for \"is_causal\"=True"),
        ((_X[0], _X[0], _X[0]), {"need_weights": False},
         "Forward for prunable \"nn.MultiheadAttention\" is not implemented for query dim != 3, got query dim=2"),
        ((_X, _X.clone(), _X.clone()), {"need_weights": False},
         "Forward for prunable \"nn.MultiheadAttention\" is implemented only for self-attention, "
         "got \"query\" != \"key\""),
        ((_X, _X, _X.clone()), {"need_weights": False},
         "Forward for prunable \"nn.MultiheadAttention\" is implemented only for self-attention, "
         "got \"query\" != \"key\""),
    ],
    ids=["need-weights", "mask", "causal", "unbatched", "cross", "other-value"],
)
def test_forward_refuses(args, kwargs, message):
    twin = PrunableViTAttentionTorchvision(16, 2)
    with pytest.raises(NotImplementedError) as info:
        twin(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message


def test_forward_result():
    twin = PrunableViTAttentionTorchvision(16, 2)
    out, weights = twin(_X, _X, _X, need_weights=False, average_attn_weights=False)
    assert out.shape == (2, 7, 16) and weights is None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "Prunable version of \"nn.MultiheadAttention\" is implemented only for \"batch_first\"=True, "
             "got \"batch_first\"=False"),
        ({"batch_first": True, "kdim": 8, "vdim": 8},
         "Prunable version of \"nn.MultiheadAttention\" is implemented only for \"kdim\" and \"vdim\" "
         "equal to \"embed_dim\""),
        ({"batch_first": True, "add_bias_kv": True},
         "Prunable version of \"nn.MultiheadAttention\" is not implemented for \"add_bias_kv\"=True"),
        ({"batch_first": True, "add_zero_attn": True},
         "Prunable version of \"nn.MultiheadAttention\" is not implemented for \"add_zero_attn\"=True"),
    ],
    ids=["not-batch-first", "kdim", "add_bias_kv", "add_zero_attn"],
)
def test_from_module_refuses(kwargs, message):
    with pytest.raises(NotImplementedError) as info:
        _twin(nn.MultiheadAttention(16, 2, **kwargs))
    assert str(info.value) == message


def _shrink(twin, qkv_rows, proj_columns, num_heads, dim=None):
    twin.qkv = shrink_linear(twin.qkv, out_idx=qkv_rows, in_idx=dim)
    twin.proj = shrink_linear(twin.proj, out_idx=dim, in_idx=proj_columns)
    twin.num_heads = num_heads


@pytest.mark.parametrize(
    "qkv_rows, proj_columns, num_heads, dim, padded",
    [
        (head_channels(4, 16, range(12), blocks=3), head_channels(4, 16, range(12)), 4, None, True),
        (kept_heads(16, [0, 1, 3], blocks=3, num_heads=4), kept_heads(16, [0, 1, 3], num_heads=4), 3, None, True),
        (head_channels(4, 16, range(12), blocks=3), head_channels(4, 16, range(12)), 4, torch.arange(48), False),
    ],
    ids=["head-channels-16-to-12", "heads-4-to-3", "embedding-and-heads-64-to-48"],
)
def test_shrunk_twin_reverts_to_a_module_that_computes_the_same(qkv_rows, proj_columns, num_heads, dim, padded):
    twin = _twin(nn.MultiheadAttention(64, 4, batch_first=True)).eval()
    _shrink(twin, qkv_rows, proj_columns, num_heads, dim)
    x = torch.randn(2, 9, twin.qkv.in_features)
    expected = twin(x, x, x, need_weights=False)[0]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        reverted = twin.revert().eval()
    assert type(reverted) is nn.MultiheadAttention
    assert [str(w.message).startswith("Reverting to \"nn.MultiheadAttention\" pads") for w in caught] == (
        [True] if padded else []
    )
    if not padded:
        assert reverted.num_heads == 4 and n_params(reverted) == n_params(twin)
    torch.testing.assert_close(reverted(x, x, x, need_weights=False)[0], expected, atol=1e-5, rtol=0)


def test_revert_refuses_heads_wider_than_the_embedding():
    twin = PrunableViTAttentionTorchvision(64, 4)
    _shrink(twin, None, None, 4, torch.arange(32))
    with pytest.raises(NotImplementedError, match="do not fit into \"embed_dim\"=32"):
        twin.revert()
