"""MAC counts of models whose attention blocks, grouped convolutions and group
norms are swapped for their prunable substitutes, before and after pruning.

Every counter counts a swapped model as it counts the model it was made from,
or refuses it and names a counter that counts it; a pruned swapped model
counts less by the work the pruning removed, attention products included.
"""

import copy
import re
import warnings
from contextlib import nullcontext

import pytest
import timm
import torch
from torch import nn
from torch.nn.attention import SDPBackend, sdpa_kernel
from torch.utils.flop_counter import FlopCounterMode
from torchvision.models.vision_transformer import VisionTransformer
from transformers import GPT2Config, GPT2Model

from nuvra.latency.attention_macs import attention_fast_path_off
from nuvra.latency.brannoch import LCALC_REGISTRY, MacCalculatorFvcore
from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import UniformPruningLabelSelector
from nuvra.pruning.prune import prune_model
from nuvra.utils.module_replacement import replace_with_prunable_modules
from tests.utils.module_replacement.helpers import reshape_as_followed

KEYS = ["mmac.thop", "mmac.pthflops", "mmac.fvcore"]


class _LastHiddenStates(nn.Module):
    """GPT-2 giving its last hidden states, a tensor that every counter takes."""

    def __init__(self):
        super().__init__()
        config = GPT2Config(
            n_embd=32, n_head=4, n_layer=1, n_positions=16, vocab_size=50, bos_token_id=0, eos_token_id=0,
            use_cache=False,
        )
        self.gpt2 = GPT2Model(config)

    def forward(self, tokens):
        return self.gpt2(tokens).last_hidden_state


def _group_ops():
    # A grouped convolution (4 groups of 2 input channels) and a group norm
    # between two plain convolutions.
    return nn.Sequential(
        nn.Conv2d(3, 8, 1), nn.Conv2d(8, 16, 3, groups=4), nn.GroupNorm(4, 16), nn.ReLU(), nn.Conv2d(16, 8, 1)
    )


def _group_conv():
    # The same convolutions alone and without biases: all their work is MACs.
    return nn.Sequential(
        nn.Conv2d(3, 8, 1, bias=False), nn.Conv2d(8, 16, 3, groups=4, bias=False), nn.Conv2d(16, 8, 1, bias=False)
    )


def _tokens():
    return torch.randint(0, 50, (2, 12))


# name: (model builder, input maker, the parse setting its pruning needs)
MODELS = {
    "torchvision-vit": (
        lambda: VisionTransformer(32, 8, num_layers=1, num_heads=4, hidden_dim=32, mlp_dim=32, num_classes=10),
        lambda: torch.randn(2, 3, 32, 32),
        nullcontext,
    ),
    # PyTorch's own transformer layer around its nn.MultiheadAttention.
    "multihead-attention": (
        lambda: nn.TransformerEncoderLayer(32, 4, dim_feedforward=32, batch_first=True),
        lambda: torch.randn(2, 16, 32),
        nullcontext,
    ),
    "timm-vit": (
        lambda: timm.create_model(
            "vit_tiny_patch16_224", pretrained=False, img_size=32, patch_size=8, embed_dim=32, depth=1, num_heads=4
        ),
        lambda: torch.randn(2, 3, 32, 32),
        nullcontext,
    ),
    "levit": (
        lambda: timm.create_model("levit_128s", pretrained=False, img_size=64),
        lambda: torch.randn(2, 3, 64, 64),
        reshape_as_followed,
    ),
    "levit-conv": (
        lambda: timm.create_model("levit_conv_128s", pretrained=False, img_size=64),
        lambda: torch.randn(2, 3, 64, 64),
        nullcontext,
    ),
    "gpt2": (_LastHiddenStates, _tokens, nullcontext),
    "group-ops": (_group_ops, lambda: torch.randn(2, 3, 10, 10), nullcontext),
}

# (model, key): the counter refuses the model's fused attention function;
# its count of the swapped model is held to the original with the
# attention unfused, which runs the same products as ``matmul``.
FUSED_ATTENTION_REFUSED = {("timm-vit", "mmac.thop"), ("gpt2", "mmac.thop")}
# (model, key): the counter cannot count either model (GPT2Model's forward
# branches on traced values).
BOTH_REFUSED = {("gpt2", "mmac.pthflops")}


def _counted_pairs(models):
    return [(name, key) for name in models for key in KEYS if (name, key) not in BOTH_REFUSED]


def _calculator(key):
    if key == "mmac.fvcore":
        return MacCalculatorFvcore(unsupported_ops_warnings=False)
    return LCALC_REGISTRY[key]()


def _count(key, model, x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return _calculator(key).calculate(model, (x,))


def _counts(key, model, x):
    try:
        _count(key, model, x)
    except RuntimeError:
        return False
    return True


def _unfused(model):
    unfused = copy.deepcopy(model)
    for module in unfused.modules():
        if hasattr(module, "fused_attn"):
            module.fused_attn = False
        if hasattr(module, "set_attn_implementation"):
            module.set_attn_implementation("eager")
    return unfused


def _swapped(model):
    with warnings.catch_warnings():
        # The substitute of nn.MultiheadAttention warns that it is for self-attention.
        warnings.simplefilter("ignore", UserWarning)
        return replace_with_prunable_modules(model).eval()


@pytest.mark.parametrize("key", KEYS)
def test_ignored_substitutes_count_nothing(key, zoo):
    original, swapped, x = zoo["group-ops"]
    ignored = [type(swapped[1]), type(swapped[2])]
    counted = _calculator(key).calculate(swapped, (x,), ignore_modules=ignored)
    # What is left: the layers before and after the grouped convolution and the group norm.
    with torch.no_grad():
        normalised = original[:3](x)
    left = _count(key, original[:1], x) + _count(key, original[3:], normalised)
    assert counted == pytest.approx(left, rel=1e-9)


def _reference_macs(model, x):
    # torch's own count of the matrix products and convolutions, under the
    # kernel that runs fused attention as products.
    with attention_fast_path_off(), sdpa_kernel(SDPBackend.MATH), FlopCounterMode(display=False) as counter:
        with torch.no_grad():
            model(x[:1])
    return counter.get_total_flops() / 2e6


@pytest.fixture(scope="module")
def zoo():
    torch.manual_seed(0)
    models = {}
    for name, (build, make_input, _) in MODELS.items():
        original = build().eval()
        models[name] = (original, _swapped(original), make_input())
    return models


@pytest.mark.parametrize("name, key", _counted_pairs(MODELS))
def test_a_swapped_model_counts_as_its_original(name, key, zoo):
    original, swapped, x = zoo[name]
    if (name, key) in FUSED_ATTENTION_REFUSED:
        original = _unfused(original)
    with torch.no_grad():
        torch.testing.assert_close(swapped(x), original(x), atol=1e-4, rtol=1e-4)
    counted = _count(key, swapped, x)
    assert counted == pytest.approx(_count(key, original, x), rel=0.02)
    # The libraries add the costs of normalisations and biases to the MACs,
    # never leave MACs out.
    assert counted >= 0.99 * _reference_macs(original, x)


@pytest.mark.parametrize(
    "name, key, which",
    [(name, key, "original") for name, key in sorted(FUSED_ATTENTION_REFUSED | BOTH_REFUSED)]
    + [(name, key, "swapped") for name, key in sorted(BOTH_REFUSED)],
)
def test_a_refused_model_is_counted_by_a_key_the_refusal_names(name, key, which, zoo):
    original, swapped, x = zoo[name]
    model = original if which == "original" else swapped
    with pytest.raises(RuntimeError, match=rf'^"{re.escape(key)}" cannot count the model') as info:
        _count(key, model, x)
    named = re.findall(r'"(mmac\.\w+)"', str(info.value).rsplit("Try ", 1)[1])
    assert set(named) == set(KEYS) - {key}
    assert any(_counts(other, model, x) for other in named)


def _half_pruned(swapped, x, parse_setting):
    # Half of every prunable group of labels (heads, per-head sizes,
    # channels inside groups) goes.
    with parse_setting():
        wessorin = calibrate_model_for_pruning(
            swapped, [(x,)], lambda output, sample: output.square().mean(), sample_to_n_samples=lambda s: 2
        )
    labels = UniformPruningLabelSelector(0.5).select(model=swapped, wessorin=wessorin)
    return prune_model(model=swapped, wessorin=wessorin, prune_labels=labels).eval()


# Pruning shrinks the products and layers; normalisation over the embedding
# (a LayerNorm) keeps its cost, so the drop of a count is the drop of MACs.
# The group ops go without their group norm, activation and biases, whose
# costs (counted by some libraries, not by torch) shrink with the channels.
PRUNED = {
    **{name: MODELS[name] for name in ("torchvision-vit", "timm-vit", "levit", "gpt2")},
    "group-conv": (_group_conv, MODELS["group-ops"][1], nullcontext),
}


@pytest.fixture(scope="module")
def pruned_zoo():
    torch.manual_seed(0)
    models = {}
    for name, (build, make_input, parse_setting) in PRUNED.items():
        x = make_input()
        swapped = _swapped(build().eval())
        pruned = _half_pruned(copy.deepcopy(swapped), x, parse_setting)
        models[name] = (swapped, pruned, x)
    return models


@pytest.mark.parametrize("name, key", _counted_pairs(PRUNED))
def test_a_pruned_swapped_model_counts_less_by_the_work_removed(name, key, pruned_zoo):
    swapped, pruned, x = pruned_zoo[name]
    removed = _reference_macs(swapped, x) - _reference_macs(pruned, x)
    assert removed > 0.1 * _reference_macs(swapped, x)
    assert _count(key, swapped, x) - _count(key, pruned, x) == pytest.approx(removed, rel=0.02)
