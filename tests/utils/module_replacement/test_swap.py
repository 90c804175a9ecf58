import copy
import warnings

import pytest
import torch
import torchvision
from timm.models.vision_transformer import Attention as ViTAttention
from torch import nn
from transformers import GPT2Config
from transformers.models.gpt2.modeling_gpt2 import GPT2Attention

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model
from nuvra.utils.module_replacement import replace_with_prunable_modules, revert_prunable_modules
from nuvra.utils.module_replacement.crestwold import PrunableModulesFactory
from nuvra.utils.module_replacement.heddlemores import PrunableModule
from nuvra.utils.module_replacement.heddlemores.attention import PrunableViTAttentionTimm
from nuvra.utils.module_replacement.heddlemores.group_ops import PrunableGroupConv, PrunableGroupNorm


def _twins(model):
    return [name for name, module in model.named_modules() if isinstance(module, PrunableModule)]


def test_resnext_round_trip():
    model = torchvision.models.resnext50_32x4d(weights=None).eval()
    prunable = replace_with_prunable_modules(model)
    assert not _twins(model)  # the source model is left alone
    twins = _twins(prunable)
    assert len(twins) == 16 and all(name.endswith(".conv2") for name in twins)  # grouped 3x3 only
    assert all(type(prunable.get_submodule(name)) is PrunableGroupConv for name in twins)
    assert not prunable.layer1[0].conv2.training
    x = torch.randn(1, 3, 64, 64)
    with torch.no_grad():
        expected = model(x)
        torch.testing.assert_close(prunable(x), expected, atol=1e-5, rtol=0)
        reverted = revert_prunable_modules(prunable, inplace=True)
        assert reverted is prunable and not _twins(reverted)
        assert type(reverted.layer1[0].conv2) is nn.Conv2d and reverted.layer1[0].conv2.groups == 32
        torch.testing.assert_close(reverted(x), expected, atol=1e-5, rtol=0)


def test_vit_and_mixed_model(vit_tiny):
    model = nn.Sequential(
        nn.Conv2d(8, 8, 3, groups=2),
        nn.GroupNorm(2, 8),
        nn.Conv2d(8, 8, 1),
        nn.Sequential(copy.deepcopy(vit_tiny.blocks[0])),
        nn.Conv2d(8, 8, 3, groups=8),  # depthwise: the parser prunes it as it is
    )
    prunable = replace_with_prunable_modules(model, inplace=True)
    assert prunable is model
    assert [type(m) for m in (model[0], model[1], model[2], model[3][0].attn, model[4])] == [
        PrunableGroupConv, PrunableGroupNorm, nn.Conv2d, PrunableViTAttentionTimm, nn.Conv2d
    ]
    assert model[3][0].attn.training is False and model[0].training is True


_CROSS_GPT2 = GPT2Config(n_embd=16, n_head=2, n_layer=1, add_cross_attention=True)


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: nn.MultiheadAttention(8, 2),
         "MultiheadAttention \"kept\" is left as it is: Prunable version of \"nn.MultiheadAttention\" is "
         "implemented only for \"batch_first\"=True, got \"batch_first\"=False"),
        (lambda: nn.Conv2d(4, 4, 3, groups=2, padding=1, padding_mode="reflect"),
         "Conv2d \"kept\" is left as it is: Prunable version of \"nn.Conv2d\" is implemented only for "
         "\"padding_mode\"=\"zeros\", got \"padding_mode\"=\"reflect\""),
        (lambda: ViTAttention(32, num_heads=4, qk_norm=True, norm_layer=nn.LayerNorm),
         "Attention \"kept\" is left as it is: Prunable version of \"ViTAttention\" is not implemented for "
         "\"qk_norm\"=True"),
        (lambda: ViTAttention(30, num_heads=4, attn_head_dim=8),
         "Attention \"kept\" is left as it is: \"dim\"=30 should be divisible by \"num_heads\"=4"),
        (lambda: GPT2Attention(_CROSS_GPT2, is_cross_attention=True, layer_idx=0),
         "GPT2Attention \"kept\" is left as it is: Prunable version of \"GPT2Attention\" is implemented only "
         "for self-attention, got \"is_cross_attention\"=True"),
    ],
    ids=["mha-not-batch-first", "conv-reflect-padding", "vit-qk-norm", "vit-head-size-not-dividing", "gpt2-cross"],
)
def test_sources_it_cannot_reproduce_are_left_with_a_warning(make, message):
    model = nn.ModuleDict({"kept": make(), "swapped": nn.GroupNorm(2, 4)})
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        prunable = replace_with_prunable_modules(model)
    assert type(prunable["kept"]) is type(model["kept"])
    assert type(prunable["swapped"]) is PrunableGroupNorm
    assert [str(w.message) for w in caught if "is left as it is" in str(w.message)] == [message]


def test_root_module_and_own_factory():
    twin = replace_with_prunable_modules(nn.GroupNorm(2, 4))
    assert type(twin) is PrunableGroupNorm
    assert type(revert_prunable_modules(twin)) is nn.GroupNorm
    factory = PrunableModulesFactory()
    factory.register_module_pair(nn.GroupNorm, PrunableGroupNorm)
    model = replace_with_prunable_modules(nn.Sequential(nn.Conv2d(4, 4, 3, groups=2), nn.GroupNorm(2, 4)), factory=factory)
    assert [type(m) for m in model] == [nn.Conv2d, PrunableGroupNorm]


@pytest.mark.parametrize("inplace", [False, True])
def test_revert_copies_unless_inplace(inplace):
    prunable = replace_with_prunable_modules(nn.Sequential(nn.GroupNorm(2, 4)))
    reverted = revert_prunable_modules(prunable, inplace=inplace)
    assert (reverted is prunable) == inplace
    assert type(prunable[0]) is (nn.GroupNorm if inplace else PrunableGroupNorm)


class _SharedConv(nn.Module):
    """One grouped convolution called at two places of the model."""

    def __init__(self):
        super().__init__()
        self.stem, self.head = nn.Conv2d(3, 8, 1), nn.Conv2d(8, 4, 1)
        self.first = nn.Conv2d(8, 8, 3, padding=1, groups=2)
        self.second = self.first

    def forward(self, x):
        return self.head(self.second(torch.relu(self.first(torch.relu(self.stem(x))))))


class _TiedConvs(_SharedConv):
    """Two grouped convolutions with one weight."""

    def __init__(self):
        super().__init__()
        self.second = nn.Conv2d(8, 8, 3, padding=1, groups=2)
        self.second.weight = self.first.weight


class _FrozenGroups(nn.Module):
    """A frozen grouped convolution and a group norm whose scale is frozen."""

    def __init__(self):
        super().__init__()
        self.stem, self.head = nn.Conv2d(3, 8, 1), nn.Conv2d(8, 4, 1)
        self.conv, self.norm = nn.Conv2d(8, 8, 3, padding=1, groups=2), nn.GroupNorm(2, 8)
        self.conv.requires_grad_(False)
        self.norm.weight.requires_grad_(False)

    def forward(self, x):
        return self.head(torch.relu(self.norm(self.conv(torch.relu(self.stem(x))))))


def _parameter_layout(model):
    """Which names hold one parameter, and which of them train."""
    names_by_id = {}
    for name, parameter in model.named_parameters(remove_duplicate=False):
        names_by_id.setdefault(id(parameter), []).append(name)
    groups = sorted(sorted(names) for names in names_by_id.values())
    frozen = sorted(name for name, p in model.named_parameters(remove_duplicate=False) if not p.requires_grad)
    return groups, frozen


@pytest.mark.parametrize(
    "make", [_SharedConv, _TiedConvs, _FrozenGroups], ids=["module-held-twice", "tied-weight", "frozen-parameters"]
)
def test_substitutes_keep_shared_modules_tied_weights_and_frozen_flags(make):
    torch.manual_seed(0)
    model, x = make().eval(), torch.randn(2, 3, 6, 6)
    layout = _parameter_layout(model)
    prunable = replace_with_prunable_modules(model)
    assert _twins(prunable) and _parameter_layout(prunable) == layout
    with torch.no_grad():
        torch.testing.assert_close(prunable(x), model(x), atol=1e-5, rtol=0)

    wessorin = calibrate_model_for_pruning(prunable, [(x,)], lambda output, sample: output.square().mean())
    labels = [label for group in wessorin.prunable_groups for label in group.labels[: len(group.labels) // 2]]
    pruned = prune_model(model=prunable, wessorin=wessorin, prune_labels=labels)
    assert _parameter_layout(pruned) == layout  # pruning slices a shared tensor once
    reverted = revert_prunable_modules(pruned)
    assert not _twins(reverted) and _parameter_layout(reverted) == layout
    with torch.no_grad():
        torch.testing.assert_close(reverted(x), pruned(x), atol=1e-5, rtol=0)


def _unrevertable_attention():
    """A substitute whose embedding was pruned to 6 channels, too few for its
    4 heads of 2 channels at ``embed_dim // num_heads`` each."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        twin = replace_with_prunable_modules(nn.MultiheadAttention(8, 4, batch_first=True))
    twin.qkv, twin.proj = nn.Linear(6, 24), nn.Linear(8, 6)
    return twin


class _RefusedSource(nn.Linear):
    pass


class _FailingTwin(PrunableModule):
    @classmethod
    def from_module(cls, original_module):
        raise RuntimeError("cannot build")

    def revert(self):
        raise RuntimeError("cannot revert")


def _swap_failing_on_the_second(inplace):
    factory = PrunableModulesFactory()
    factory.register_module_pair(nn.GroupNorm, PrunableGroupNorm)
    factory.register_module_pair(_RefusedSource, _FailingTwin)
    model = nn.Sequential(nn.GroupNorm(2, 4), nn.Sequential(_RefusedSource(4, 4)))
    return model, lambda: replace_with_prunable_modules(model, inplace=inplace, factory=factory), RuntimeError


def _revert_failing_on_the_second(inplace):
    model = nn.Sequential(replace_with_prunable_modules(nn.GroupNorm(2, 4)), nn.Sequential(_unrevertable_attention()))
    return model, lambda: revert_prunable_modules(model, inplace=inplace), NotImplementedError


@pytest.mark.parametrize("inplace", [True, False], ids=["inplace", "copy"])
@pytest.mark.parametrize("make", [_swap_failing_on_the_second, _revert_failing_on_the_second], ids=["swap", "revert"])
def test_a_failed_call_changes_nothing(make, inplace):
    model, call, error = make(inplace)
    before = [(name, id(module)) for name, module in model.named_modules()]
    with pytest.raises(error):
        call()
    assert [(name, id(module)) for name, module in model.named_modules()] == before


@pytest.mark.parametrize("context", [torch.no_grad, torch.inference_mode], ids=["no-grad", "inference-mode"])
def test_modules_made_under_a_no_grad_context_train(context):
    model = nn.Sequential(nn.Conv2d(8, 8, 3, groups=2, padding=1), nn.GroupNorm(2, 8))
    with context():
        prunable = replace_with_prunable_modules(model)
        reverted = revert_prunable_modules(prunable)
    for made in (prunable, reverted):
        made(torch.randn(1, 8, 4, 4)).sum().backward()
        assert all(parameter.grad is not None for parameter in made.parameters())


def test_substitutes_and_reverted_modules_run_the_hooks_of_the_modules_they_replace():
    model = nn.Sequential(nn.Conv2d(8, 8, 3, groups=2, padding=1), nn.GroupNorm(2, 8))
    handles = [
        model[0].register_forward_pre_hook(lambda module, args: (2 * args[0],)),
        model[1].register_forward_hook(lambda module, args, output: output + 1),
    ]
    x = torch.randn(1, 8, 4, 4)
    with torch.no_grad():
        expected = model(x)
        prunable = replace_with_prunable_modules(model, inplace=True)
        assert isinstance(prunable[0], PrunableGroupConv) and isinstance(prunable[1], PrunableGroupNorm)
        torch.testing.assert_close(prunable(x), expected)
        reverted = revert_prunable_modules(prunable)
        torch.testing.assert_close(reverted(x), expected)
        # The handles of the hooks remove them from the modules standing in place.
        for handle in handles:
            handle.remove()
        assert not any(module._forward_hooks or module._forward_pre_hooks for module in prunable.modules())



def _grouped_net():
    return nn.Sequential(nn.Conv2d(4, 8, 3, padding=1, groups=2), nn.ReLU(), nn.Conv2d(8, 2, 1)).eval()


def _traced(model):
    return torch.jit.trace(model, torch.randn(1, 4, 5, 5))


@pytest.mark.parametrize(
    "road, make",
    [
        pytest.param(replace_with_prunable_modules, lambda: torch.jit.script(_grouped_net()), id="swap-scripted"),
        pytest.param(replace_with_prunable_modules, lambda: _traced(_grouped_net()), id="swap-traced"),
        pytest.param(
            revert_prunable_modules, lambda: _traced(replace_with_prunable_modules(_grouped_net())), id="revert-traced"
        ),
    ],
)
def test_torchscript_modules_are_refused(road, make):
    # Their compiled code would run the layers it was made from, whatever was swapped in.
    with pytest.raises(TypeError, match="^Cannot swap the prunable substitutes of a TorchScript module"):
        road(make(), inplace=True)
