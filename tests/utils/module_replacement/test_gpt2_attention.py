import copy

import pytest
import torch
from transformers import GPT2Config
from transformers.models.gpt2.modeling_gpt2 import GPT2Attention

from nuvra.utils.module_replacement.heddlemores import PrunableModule
from nuvra.utils.module_replacement.heddlemores.attention import PrunableGPT2Attention
from tests.utils.module_replacement.helpers import head_channels, kept_heads, n_params, shrink_linear


def _swap(model):
    model = copy.deepcopy(model)
    for block in model.transformer.h:
        block.attn = PrunableGPT2Attention.from_module(block.attn)
    return model.eval()


def _ids():
    return torch.randint(0, 100, (2, 12), generator=torch.Generator().manual_seed(1))


def test_twin_is_a_prunable_module():
    assert issubclass(PrunableGPT2Attention, PrunableModule)


@pytest.mark.parametrize("padded", [False, True], ids=["no-mask", "left-padding"])
def test_model_with_twins_matches(gpt2, padded):
    ids = _ids()
    mask = torch.ones_like(ids)
    if padded:
        mask[0, :3] = 0
    model = _swap(gpt2)
    assert all(type(block.attn) is PrunableGPT2Attention for block in model.transformer.h)
    with torch.no_grad():
        expected = gpt2(ids, attention_mask=mask).logits
        got = model(ids, attention_mask=mask).logits
    torch.testing.assert_close(got[:, 3:], expected[:, 3:], atol=1e-5, rtol=0)


def test_generation_with_cache_matches(gpt2):
    prompt = _ids()[:, :4]
    with torch.no_grad():
        expected = gpt2.generate(prompt, attention_mask=torch.ones_like(prompt), max_new_tokens=6, do_sample=False)
        got = _swap(gpt2).generate(prompt, attention_mask=torch.ones_like(prompt), max_new_tokens=6, do_sample=False)
    torch.testing.assert_close(got, expected, atol=0, rtol=0)


def test_revert_restores_the_source(gpt2):
    source = gpt2.transformer.h[1].attn
    twin = PrunableGPT2Attention.from_module(source)
    assert twin.training and twin.layer_idx == 1 and twin.scale == source.scaling
    assert twin.qkv.weight.data_ptr() == source.c_attn.weight.data_ptr() and twin.qkv.bias is source.c_attn.bias
    reverted = twin.revert()
    assert type(reverted) is GPT2Attention and reverted.layer_idx == 1
    for name in ("c_attn", "c_proj"):
        torch.testing.assert_close(getattr(reverted, name).weight, getattr(source, name).weight, atol=0, rtol=0)
        assert getattr(reverted, name).bias is getattr(source, name).bias
    model = _swap(gpt2)
    for block in model.transformer.h:
        block.attn = block.attn.revert()
    model.eval()
    with torch.no_grad():
        torch.testing.assert_close(model(_ids()).logits, gpt2(_ids()).logits, atol=0, rtol=0)


def test_refuses_cross_attention():
    config = GPT2Config(n_embd=16, n_head=2, n_layer=1, add_cross_attention=True)
    with pytest.raises(NotImplementedError, match="implemented only for self-attention"):
        PrunableGPT2Attention.from_module(GPT2Attention(config, is_cross_attention=True, layer_idx=0))
    twin = PrunableGPT2Attention(16, 2)
    with pytest.raises(NotImplementedError, match="implemented only for self-attention"):
        twin(torch.randn(1, 3, 16), encoder_hidden_states=torch.randn(1, 3, 16))


@pytest.mark.parametrize(
    "qkv_rows, proj_columns, num_heads",
    [
        (head_channels(4, 16, range(10), blocks=3), head_channels(4, 16, range(10)), 4),
        (kept_heads(16, [1, 3], blocks=3, num_heads=4), kept_heads(16, [1, 3], num_heads=4), 2),
    ],
    ids=["head-channels-16-to-10", "heads-4-to-2"],
)
def test_shrunk_model_reverts_to_its_sizes(gpt2, qkv_rows, proj_columns, num_heads):
    model = _swap(gpt2)
    for block in model.transformer.h:
        block.attn.qkv = shrink_linear(block.attn.qkv, out_idx=qkv_rows)
        block.attn.proj = shrink_linear(block.attn.proj, in_idx=proj_columns)
        block.attn.num_heads = num_heads
    before = n_params(model)
    with torch.no_grad():
        expected = model(_ids()).logits
        for block in model.transformer.h:
            block.attn = block.attn.revert()
        model.eval()
        assert all(type(block.attn) is GPT2Attention for block in model.transformer.h)
        assert n_params(model) == before < n_params(gpt2)
        torch.testing.assert_close(model(_ids()).logits, expected, atol=1e-5, rtol=0)
