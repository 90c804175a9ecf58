"""MAC counts of stock torchvision and timm models: what is ignored counts
nothing, and the three counters agree on models whose work lies in products
and layers called as functions, in einsums and in modules held in several
places.
"""

import copy
import logging

import pytest
import timm
import torch
import torchvision
from torch import nn
from torch.nn.attention import SDPBackend, sdpa_kernel
from torch.utils.flop_counter import FlopCounterMode
from torchvision.models.maxvit import MaxVit
from timm.models.convmixer import ConvMixer
from torchvision.ops.misc import Conv2dNormActivation

from nuvra.latency.attention_macs import attention_fast_path_off
from nuvra.latency.brannoch import LCALC_REGISTRY, MacCalculatorFvcore

KEYS = ["mmac.thop", "mmac.pthflops", "mmac.fvcore"]


def _calculator(key):
    if key == "mmac.fvcore":
        return MacCalculatorFvcore(unsupported_ops_warnings=False)
    return LCALC_REGISTRY[key]()


def _torch_macs(model, x):
    # torch's own count of the matrix products and convolutions, attention
    # run as products.
    with attention_fast_path_off(), sdpa_kernel(SDPBackend.MATH), FlopCounterMode(display=False) as counter:
        with torch.no_grad():
            model(x[:1])
    return counter.get_total_flops() / 2e6


@pytest.fixture(autouse=True)
def _quiet_fvcore():
    # fvcore logs the modules a trace never called (the shifted-window
    # attention layers, called inside a wrapped function).
    logger = logging.getLogger("fvcore")
    level = logger.level
    logger.setLevel(logging.ERROR)
    yield
    logger.setLevel(level)


# --- what is ignored counts nothing ---------------------------------------------------------


class _Stack(nn.Sequential):
    pass


class _Layers(nn.Module):
    """Two layers kept in a list and called from the model's forward."""

    def __init__(self):
        super().__init__()
        self.layers = nn.ModuleList([nn.Linear(8, 8), nn.Linear(8, 8)])
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        for layer in self.layers:
            x = layer(x)
        return self.head(x)


class _Scaled(nn.Linear):
    def forward(self, x):
        return 2 * super().forward(x)


class _SizeArithmetic(nn.Module):
    def forward(self, x):
        return x.reshape(x.shape[0], x.shape[1] * x.shape[2])


class _DataDependent(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(12, 12)

    def forward(self, x):
        x = self.linear(x)
        return x if x.sum() > 0 else -x


class _NoWork(nn.Module):
    """Gives zeros shaped like a recorded output: a module that does no work.
    The zeros are made from the input, so that no tracer drops the work
    before it as unused."""

    def __init__(self, output):
        super().__init__()
        self.shape = tuple(output.shape)

    def forward(self, x, *args, **kwargs):
        return x.new_zeros(self.shape)


def _called_ignored(model, classes):
    # The outermost modules of the classes, the entries of a list in place
    # of the list, which is never called itself.
    names = []
    for name, module in model.named_modules():
        if any(name.startswith(f"{outer}.") for outer in names) or not isinstance(module, classes):
            continue
        names += [f"{name}.{child}" for child, _ in module.named_children()] if type(module) is nn.ModuleList else [name]
    return names


def _without_ignored_work(model, classes, x):
    """A copy of ``model`` in which every module of ``classes`` does no work."""
    copied = copy.deepcopy(model)
    names = _called_ignored(copied, classes)
    outputs = {}
    hooks = [
        copied.get_submodule(name).register_forward_hook(lambda m, a, y, name=name: outputs.setdefault(name, y))
        for name in names
    ]
    with torch.no_grad():
        copied(x[:1])
    for hook in hooks:
        hook.remove()
    for name in names:
        copied.set_submodule(name, _NoWork(outputs[name]))
    return copied


# id: (model builder, input, ignored classes)
IGNORED = {
    "sequential-subclass": (
        lambda: nn.Sequential(_Stack(nn.Linear(8, 8), nn.ReLU(), nn.Linear(8, 8)), nn.Linear(8, 4)),
        torch.randn(3, 8),
        (_Stack,),
    ),
    "torchvision-container-subclass": (
        lambda: torchvision.models.mobilenet_v2(),
        torch.randn(2, 3, 32, 32),
        (Conv2dNormActivation,),
    ),
    "plain-sequential-in-resnet18": (lambda: torchvision.models.resnet18(), torch.randn(2, 3, 32, 32), (nn.Sequential,)),
    "module-list": (_Layers, torch.randn(3, 8), (nn.ModuleList,)),
    "subclass-of-a-layer": (lambda: nn.Sequential(_Scaled(8, 8), nn.Linear(8, 4)), torch.randn(3, 8), (nn.Linear,)),
    "modules-no-tracer-follows": (
        lambda: nn.Sequential(_SizeArithmetic(), _DataDependent(), nn.Linear(12, 2)),
        torch.randn(3, 3, 4),
        (_SizeArithmetic, _DataDependent),
    ),
}


@pytest.fixture(scope="module")
def ignored_cases():
    torch.manual_seed(0)
    cases = {}
    for name, (build, x, classes) in IGNORED.items():
        model = build().eval()
        cases[name] = (model, x, classes, _without_ignored_work(model, classes, x))
    return cases


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("name", IGNORED)
def test_an_ignored_module_counts_nothing_with_everything_inside(key, name, ignored_cases):
    model, x, classes, without = ignored_cases[name]
    assert _torch_macs(without, x) < _torch_macs(model, x)
    counted = _calculator(key).calculate(model, (x,), ignore_modules=list(classes))
    assert counted == pytest.approx(_calculator(key).calculate(without, (x,)), rel=1e-9, abs=1e-12)


# --- the counters agree ------------------------------------------------------------------------


def _unfused(model):
    # timm's attention runs as matrix products, which thop counts, instead of
    # the fused function, which it refuses.
    for module in model.modules():
        if hasattr(module, "fused_attn"):
            module.fused_attn = False
    return model


# id: (model builder, input size, how far apart the counts may be)
ZOO = {
    # Its attention lives in a function that tracing keeps whole, whose
    # linear layers and products are called as functions.
    "torchvision-swin_t": (lambda: torchvision.models.swin_t(), 64, 0.02),
    # Relative-position attention by einsum. Batch norms weigh a few percent
    # here, counted at two operations per element by thop and pthflops and
    # at one by fvcore.
    "torchvision-maxvit": (
        lambda: MaxVit(
            input_size=(56, 56),
            stem_channels=16,
            partition_size=7,
            block_channels=[16, 32],
            block_layers=[1, 1],
            head_dim=8,
            stochastic_depth_prob=0.0,
        ),
        56,
        0.04,
    ),
    # Its query-key-value projection is a linear function called by keywords.
    "timm-beit": (
        lambda: _unfused(timm.create_model("beit_base_patch16_224", img_size=64, depth=2, embed_dim=64, num_heads=2)),
        64,
        0.02,
    ),
    # Its position encodings are held by the model and by every block.
    "timm-coat": (lambda: timm.create_model("coat_lite_tiny", img_size=64), 64, 0.02),
    # Its depthwise convolutions, a third of its MACs, are padded by name
    # ("same"). Each convolution is followed by a batch norm.
    "timm-convmixer": (lambda: ConvMixer(dim=128, depth=2, kernel_size=9, patch_size=4, num_classes=10), 64, 0.04),
}


@pytest.fixture(scope="module")
def zoo():
    torch.manual_seed(0)
    models = {}
    for name, (build, size, _) in ZOO.items():
        model = build().eval()
        models[name] = (model, torch.randn(2, 3, size, size))
    return models


@pytest.mark.parametrize("name", ZOO)
def test_the_counters_agree_and_miss_no_product(name, zoo):
    model, x = zoo[name]
    counts = {key: _calculator(key).calculate(model, (x,)) for key in KEYS}
    assert max(counts.values()) <= (1 + ZOO[name][2]) * min(counts.values()), counts
    # The libraries add the costs of normalisations and biases to the MACs,
    # never leave MACs out.
    assert min(counts.values()) >= 0.99 * _torch_macs(model, x), counts
