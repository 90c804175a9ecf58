"""Swap, calibrate, prune and revert whole models with random weights.

Each model gets its substitutes, is calibrated on one small batch, loses half
of every prunable group's labels (attention heads, per-head sizes, channels
inside the groups of a grouped convolution or a group norm) and is reverted. The result must
hold no substitute, keep the source types at every swapped place, run on the
same input with an output of the same shape as the pruned substitute model
gives, and be smaller both in total and at every swapped place. GPT-2's MLP
takes part only when reshape sizes read from ``x.size()`` are allowed, since
they are plain integers to the parser.
"""

from contextlib import ExitStack, contextmanager

import pytest
import timm
import torch
import torchvision
from transformers import GPT2Config, GPT2LMHeadModel
from transformers.pytorch_utils import Conv1D

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import UniformPruningLabelSelector
from nuvra.pruning.graph_parsing.node_handlers.reshape import set_check_dimension_before_pruning
from nuvra.pruning.prune import prune_model
from nuvra.utils.module_replacement import replace_with_prunable_modules, revert_prunable_modules
from nuvra.utils.module_replacement.heddlemores import PrunableModule
from tests.utils.module_replacement.helpers import n_params, reshape_as_followed


@contextmanager
def _plain_reshape_sizes_allowed():
    # transformers' Conv1D reshapes with sizes read from ``x.size()``, plain
    # integers that follow the pruned tensors by themselves.
    set_check_dimension_before_pruning(False)
    try:
        yield
    finally:
        set_check_dimension_before_pruning(True)


def _gpt2():
    config = GPT2Config(
        n_layer=2, n_embd=64, n_head=4, n_positions=16, vocab_size=100, bos_token_id=0, eos_token_id=0
    )
    return GPT2LMHeadModel(config)


def _group_norm_cnn():
    # Group norms after a plain, a grouped and a pointwise convolution.
    return torch.nn.Sequential(
        torch.nn.Conv2d(3, 16, 3, padding=1), torch.nn.GroupNorm(4, 16), torch.nn.ReLU(),
        torch.nn.Conv2d(16, 32, 3, padding=1, groups=4), torch.nn.GroupNorm(4, 32), torch.nn.ReLU(),
        torch.nn.Conv2d(32, 32, 1), torch.nn.GroupNorm(8, 32), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(1), torch.nn.Flatten(), torch.nn.Linear(32, 10),
    )


# name: (model builder, input shape or token batch, parse switches, places that must shrink)
CASES = {
    "resnext50_32x4d": (lambda: torchvision.models.resnext50_32x4d(weights=None), (2, 3, 32, 32), [], ()),
    "group-norm-cnn": (_group_norm_cnn, (2, 3, 16, 16), [], ("0", "6")),
    "vit_tiny_patch16_224": (
        lambda: timm.create_model("vit_tiny_patch16_224", pretrained=False, img_size=32), (2, 3, 32, 32), [], ()
    ),
    "levit_128s": (
        lambda: timm.create_model("levit_128s", pretrained=False, img_size=112),
        (2, 3, 112, 112),
        [reshape_as_followed],
        (),
    ),
    "gpt2": (_gpt2, "tokens", [], ()),
    "gpt2-mlp": (_gpt2, "tokens", [_plain_reshape_sizes_allowed], ("transformer.h.0.mlp", "transformer.h.1.mlp")),
}


def _logits(output):
    return getattr(output, "logits", output)


def _size_mismatches(model):
    # Reverted modules read their sizes from these attributes, not from the weights.
    found = []
    for place, module in model.named_modules():
        if isinstance(module, torch.nn.Linear):
            sizes = (module.out_features, module.in_features)
        elif isinstance(module, torch.nn.Conv2d):
            sizes = (module.out_channels, module.in_channels // module.groups)
        elif isinstance(module, torch.nn.modules.batchnorm._BatchNorm):
            sizes = (module.num_features,)
        elif isinstance(module, Conv1D):
            sizes = (module.nx, module.nf)
        else:
            continue
        if tuple(module.weight.shape[: len(sizes)]) != sizes:
            found.append(place)
    return found


def _twin_places(model):
    return [name for name, module in model.named_modules() if isinstance(module, PrunableModule)]


@pytest.mark.parametrize(
    "name", [pytest.param(name, marks=pytest.mark.slow) if name == "resnext50_32x4d" else name for name in CASES]
)
def test_swap_calibrate_prune_revert(name):
    build, shape, switches, shrinking_places = CASES[name]
    model = build().eval()
    x = torch.randint(0, 100, (2, 8)) if shape == "tokens" else torch.randn(shape)
    with torch.no_grad():
        expected = _logits(model(x))

    prunable = replace_with_prunable_modules(model)
    places = _twin_places(prunable)
    assert places
    with ExitStack() as stack:
        for switch in switches:
            stack.enter_context(switch())
        wessorin = calibrate_model_for_pruning(
            prunable, [(x,)], lambda output, sample: _logits(output).square().mean(), sample_to_n_samples=lambda s: 2
        )
    labels = UniformPruningLabelSelector(0.5).select(model=prunable, wessorin=wessorin)
    pruned = prune_model(model=prunable, wessorin=wessorin, prune_labels=labels)
    reverted = revert_prunable_modules(pruned)

    assert not _twin_places(reverted)
    assert not _size_mismatches(reverted)
    for place in places:
        source, result = model.get_submodule(place), reverted.get_submodule(place)
        assert type(result) is type(source)
        assert n_params(result) < n_params(source), place
        if hasattr(source, "num_heads"):
            assert result.num_heads < source.num_heads, place
    for place in shrinking_places:
        assert n_params(reverted.get_submodule(place)) < n_params(model.get_submodule(place)), place
    assert n_params(reverted) < n_params(model)
    with torch.no_grad():
        output = _logits(reverted(x))
        assert output.shape == expected.shape
        torch.testing.assert_close(output, _logits(pruned(x)), atol=1e-5, rtol=1e-4)
