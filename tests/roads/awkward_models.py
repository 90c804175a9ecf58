"""One table of small awkward models, tried by every road that builds a model from the user's.

Each ``AwkwardModel`` builds a seeded model with random weights (batch norms
with random statistics, so evaluation and training mode give different
outputs) and example inputs for it, in any of its dtypes. ``traits`` say what
a road needs to know to decide whether the entry is in its domain; the
docstring of each builder says what makes the entry awkward. Adding an entry
here tries it on every road at once, so keep entries to a few layers and
inputs of a few pixels.
"""

import collections
import dataclasses
import functools
import warnings
from typing import Any, Callable, Dict, FrozenSet, Optional, Tuple

import pytest
import torch
import torch.nn.functional as F
from torch import nn

# Traits a road reads to decide whether an entry is in its domain.
FX = "traceable by torch.fx"
GENERATION = "holds a block of a generated-search family"
SUBSTITUTE = "holds a module with a prunable substitute"
HOOKED = "has hooks registered by the user inside a block of a generated-search family"

Inputs = Tuple[tuple, Dict[str, Any]]

WIDE_DTYPES = (torch.float32, torch.float64)
WITH_BFLOAT16 = (torch.float32, torch.float64, torch.bfloat16)


@dataclasses.dataclass(frozen=True)
class AwkwardModel:
    """One entry of the table.

    Attributes:
        id: The entry's name in test ids.
        make: Builds the model in float32 (its modes and flags set).
        make_inputs: Builds ``(args, kwargs)`` in float32 for a generator.
        dtypes: The floating dtypes the entry runs in.
        traits: What the entry holds, from the constants of this module.
        choice: Qualified name of the submodule a search space makes a
            choice of (its candidates: the module and a copy of it).
        cast: Puts the model in a dtype (by default every floating tensor).
    """

    id: str
    make: Callable[[], nn.Module]
    make_inputs: Callable[[torch.Generator], Inputs]
    dtypes: Tuple[torch.dtype, ...] = WIDE_DTYPES
    traits: FrozenSet[str] = frozenset()
    choice: Optional[str] = None
    cast: Callable[[nn.Module, torch.dtype], nn.Module] = nn.Module.to

    def build(self, dtype: torch.dtype = torch.float32, seed: int = 0) -> nn.Module:
        """The model, seeded, in ``dtype`` (as ``cast`` puts it)."""
        with torch.random.fork_rng(), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            torch.manual_seed(seed)
            return self.cast(self.make(), dtype)

    def inputs(self, dtype: torch.dtype = torch.float32, seed: int = 0) -> Inputs:
        """Example ``(args, kwargs)``; floating tensors in ``dtype``, integer ones as they are."""
        args, kwargs = self.make_inputs(torch.Generator().manual_seed(seed))
        return cast_floating(args, dtype), cast_floating(kwargs, dtype)


def cast_floating(value: Any, dtype: torch.dtype) -> Any:
    """``value`` with every floating tensor in it converted to ``dtype``."""
    if isinstance(value, torch.Tensor):
        return value.to(dtype) if value.is_floating_point() else value
    if isinstance(value, dict):
        return type(value)((key, cast_floating(item, dtype)) for key, item in value.items())
    if isinstance(value, tuple) and hasattr(value, "_fields"):
        return type(value)(*(cast_floating(item, dtype) for item in value))
    if isinstance(value, (list, tuple)):
        return type(value)(cast_floating(item, dtype) for item in value)
    return value


def randomise_statistics(model: nn.Module) -> nn.Module:
    """Random running statistics and affine parameters for every batch norm."""
    with torch.no_grad():
        for module in model.modules():
            if isinstance(module, nn.modules.batchnorm._BatchNorm):
                module.running_mean.uniform_(-1, 1)
                module.running_var.uniform_(0.5, 2)
                if module.affine:
                    module.weight.uniform_(0.5, 1.5)
                    module.bias.uniform_(-0.5, 0.5)
    return model


def _image(channels: int, size: int = 6, batch: int = 2):
    return lambda generator: ((torch.randn(batch, channels, size, size, generator=generator),), {})


def _tokens(vocabulary: int, length: int = 4, batch: int = 2):
    return lambda generator: ((torch.randint(0, vocabulary, (batch, length), generator=generator),), {})


def _conv_bn_relu(c_in: int, c_out: int, kernel: int = 3, **kwargs) -> nn.Sequential:
    return nn.Sequential(nn.Conv2d(c_in, c_out, kernel, padding=kernel // 2, **kwargs), nn.BatchNorm2d(c_out), nn.ReLU())


class BlockCalledTwice(nn.Module):
    """A MobileNetV2 inverted bottleneck whose ``forward`` calls it twice: its
    weights serve two places, so one choice (and one set of weights) must
    stand for both."""

    def __init__(self):
        super().__init__()
        from torchvision.models.mobilenetv2 import InvertedResidual

        self.stem = _conv_bn_relu(3, 8)
        self.block = InvertedResidual(8, 8, stride=1, expand_ratio=2)
        self.head = nn.Conv2d(8, 4, 1)

    def forward(self, x):
        return self.head(self.block(self.block(self.stem(x))))


def _block_called_twice() -> nn.Module:
    return randomise_statistics(BlockCalledTwice()).eval()


class TiedConvolutions(nn.Module):
    """Two 1x1 convolutions holding one weight tensor (and their own biases):
    the tie must stay one parameter, pruned once and trained once."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Conv2d(3, 6, 3, padding=1)
        self.first = nn.Conv2d(6, 6, 1)
        self.second = nn.Conv2d(6, 6, 1)
        self.second.weight = self.first.weight
        self.head = nn.Conv2d(6, 4, 1)

    def forward(self, x):
        return self.head(torch.relu(self.second(torch.relu(self.first(torch.relu(self.stem(x)))))))


def _tied() -> nn.Module:
    return TiedConvolutions().eval()


def _partly_frozen() -> nn.Module:
    """A model in training mode whose stem batch norm stays in evaluation
    mode, and whose inverted bottleneck does not train at all."""
    from torchvision.models.mobilenetv2 import InvertedResidual

    model = nn.Sequential(_conv_bn_relu(3, 8), InvertedResidual(8, 8, stride=1, expand_ratio=2), nn.Conv2d(8, 4, 1))
    randomise_statistics(model).train()
    model[0][1].eval()
    model[1].requires_grad_(False)
    return model


def _feature_extractor() -> nn.Module:
    """A torchvision feature extractor (a ``GraphModule``) of a tiny
    MobileNetV2 in evaluation mode, returning a dict of two feature maps."""
    import torchvision
    from torchvision.models.feature_extraction import create_feature_extractor

    backbone = randomise_statistics(torchvision.models.mobilenet_v2(weights=None, width_mult=0.1)).eval()
    return create_feature_extractor(backbone, {"features.2": "mid", "features.3": "out"}).eval()


class FunctionalBatchNormInTraining(nn.Module):
    """``F.batch_norm(..., training=True)`` with buffers of its own: it always
    normalises with the batch's statistics and writes them into the buffers,
    whatever the model's mode; the model is in evaluation mode."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3, padding=1)
        self.register_buffer("mean", torch.rand(4))
        self.register_buffer("var", torch.rand(4) + 0.5)
        self.head = nn.Conv2d(4, 4, 1)

    def forward(self, x):
        return self.head(torch.relu(F.batch_norm(self.conv(x), self.mean, self.var, None, None, True, 0.5)))


def _functional_batch_norm() -> nn.Module:
    return FunctionalBatchNormInTraining().eval()


def _one_channel_stem() -> nn.Module:
    """A grayscale stem: a dense convolution of one input channel."""
    return randomise_statistics(nn.Sequential(_conv_bn_relu(1, 8), nn.Conv2d(8, 4, 3))).eval()


def _grouped() -> nn.Module:
    """A grouped (not depthwise) convolution between two dense ones."""
    model = nn.Sequential(_conv_bn_relu(4, 16, 1), nn.Conv2d(16, 16, 3, padding=1, groups=4), nn.ReLU(), nn.Conv2d(16, 4, 1))
    return randomise_statistics(model).eval()


def _upsamplers() -> nn.Module:
    """Transposed-convolution upsamplers of several kernel, stride, padding
    and output-padding settings, each followed by a batch norm."""
    layers = []
    for kernel, stride, padding, output_padding in ((4, 2, 1, 0), (2, 2, 0, 0), (3, 2, 1, 1), (3, 1, 1, 0)):
        layers += [nn.ConvTranspose2d(4, 4, kernel, stride, padding, output_padding), nn.BatchNorm2d(4), nn.ReLU()]
    return randomise_statistics(nn.Sequential(nn.Conv2d(3, 4, 1), *layers, nn.Conv2d(4, 2, 1))).eval()


class GatedBlock(nn.Module):
    """A block returning a tuple: its features and a gate computed from them."""

    def __init__(self, channels: int):
        super().__init__()
        self.conv = _conv_bn_relu(channels, channels)

    def forward(self, x):
        y = self.conv(x)
        return y, torch.sigmoid(y.mean(dim=(2, 3), keepdim=True))


class TupleBlockModel(nn.Module):
    """Unpacks the tuple of a block and returns a tuple of its own."""

    def __init__(self):
        super().__init__()
        self.stem = _conv_bn_relu(3, 6)
        self.block = GatedBlock(6)
        self.head = nn.Conv2d(6, 4, 1)

    def forward(self, x):
        features, gate = self.block(self.stem(x))
        return self.head(features * gate), features


def _tuple_block() -> nn.Module:
    return randomise_statistics(TupleBlockModel()).eval()


class TokenRemap(nn.Module):
    """Maps token ids through a lookup table: integer in, integer out."""

    def __init__(self, vocabulary: int):
        super().__init__()
        self.register_buffer("table", torch.randperm(vocabulary))

    def forward(self, ids):
        return self.table[ids]


class TokenClassifier(nn.Module):
    """Token ids remapped, embedded and classified; returns the logits and
    the remapped ids (an integer output)."""

    def __init__(self, vocabulary: int = 12):
        super().__init__()
        self.remap = TokenRemap(vocabulary)
        self.embed = nn.Embedding(vocabulary, 8)
        self.hidden = nn.Linear(8, 8)
        self.head = nn.Linear(8, 5)

    def forward(self, ids):
        ids = self.remap(ids)
        return self.head(torch.relu(self.hidden(self.embed(ids)))), ids


def _token_classifier() -> nn.Module:
    return TokenClassifier().train()


Prediction = collections.namedtuple("Prediction", ["logits", "features"])


class DictInputModel(nn.Module):
    """Takes a dict batch positionally and a tensor by keyword; returns a named tuple."""

    def __init__(self):
        super().__init__()
        self.body = _conv_bn_relu(3, 6)
        self.head = nn.Linear(6, 3)

    def forward(self, batch, shift=None):
        features = self.body(batch["image"] * batch["scale"])
        if shift is not None:
            features = features + shift
        return Prediction(self.head(features.mean(dim=(2, 3))), features)


def _dict_input() -> nn.Module:
    return randomise_statistics(DictInputModel()).eval()


def _dict_inputs(generator: torch.Generator) -> Inputs:
    batch = {"image": torch.randn(2, 3, 5, 5, generator=generator), "scale": torch.rand(2, 1, 1, 1, generator=generator)}
    return (batch,), {"shift": torch.randn(1, 6, 1, 1, generator=generator)}


def _resnet_block() -> nn.Module:
    """A torchvision ResNet basic block behind a stem, in evaluation mode."""
    from torchvision.models.resnet import BasicBlock

    return randomise_statistics(nn.Sequential(_conv_bn_relu(3, 8), BasicBlock(8, 8), nn.Conv2d(8, 4, 1))).eval()


def _repvgg_chain() -> nn.Module:
    """A YOLOv6 chain of three RepVGG blocks (the first widens, the others
    have an identity batch norm) behind a stem."""
    from nuvra.models.yolo.blocks import ConvBNActivation, RepVGGBlock

    def conv_bn(c_in, c_out, kernel):
        return ConvBNActivation(nn.Conv2d(c_in, c_out, kernel, padding=kernel // 2, bias=False), nn.BatchNorm2d(c_out), None)

    def repvgg(c_in, c_out):
        identity = nn.BatchNorm2d(c_in) if c_in == c_out else None
        return RepVGGBlock(identity, conv_bn(c_in, c_out, 3), conv_bn(c_in, c_out, 1), nn.ReLU())

    model = nn.Sequential(nn.Conv2d(3, 8, 1), repvgg(8, 16), repvgg(16, 16), repvgg(16, 16), nn.Conv2d(16, 4, 1))
    return randomise_statistics(model).eval()


def _timm_block() -> nn.Module:
    """A timm ViT block (attention with a fused qkv projection, MLP, layer norms) on 5 tokens."""
    from timm.models.vision_transformer import Block

    return nn.Sequential(nn.Linear(3, 8), Block(8, num_heads=2, mlp_ratio=2.0), nn.Linear(8, 4)).eval()


class TwoSelfAttentions(nn.Module):
    """Two ``nn.MultiheadAttention`` layers used as self-attention, each
    returning a tuple of which the model keeps the first item."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Linear(3, 8)
        self.first = nn.MultiheadAttention(8, 2, batch_first=True)
        self.second = nn.MultiheadAttention(8, 4, batch_first=True)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        x = self.embed(x)
        x = x + self.first(x, x, x, need_weights=False)[0]
        x = x + self.second(x, x, x, need_weights=False)[0]
        return self.head(x)


def _attentions() -> nn.Module:
    return TwoSelfAttentions().eval()


def _group_norm() -> nn.Module:
    """A group norm between convolutions, in training mode (it has no running statistics)."""
    return nn.Sequential(nn.Conv2d(3, 8, 3, padding=1), nn.GroupNorm(2, 8), nn.ReLU(), nn.Conv2d(8, 4, 1)).train()


def _gpt2() -> nn.Module:
    """A one-layer transformers GPT-2 of width 8: token ids in, a
    ``ModelOutput`` (an ordered dict) out."""
    from transformers import GPT2Config, GPT2Model

    config = GPT2Config(
        n_layer=1, n_embd=8, n_head=2, vocab_size=16, n_positions=8, use_cache=False, bos_token_id=0, eos_token_id=0
    )
    return GPT2Model(config).eval()


def _tokens_of_three(generator: torch.Generator) -> Inputs:
    return (torch.randn(2, 5, 3, generator=generator),), {}


class UpsampleToSkip(nn.Module):
    """A transposed convolution called with ``output_size``: a stride-2
    upsampler whose odd output size only the call argument decides."""

    def __init__(self):
        super().__init__()
        self.down = nn.Conv2d(3, 4, 3, stride=2, padding=1)
        self.up = nn.ConvTranspose2d(4, 4, 3, stride=2, padding=1)
        self.head = nn.Conv2d(4, 2, 1)

    def forward(self, x):
        return self.head(torch.relu(self.up(torch.relu(self.down(x)), output_size=x.shape[-2:])))


def _upsample_to_skip() -> nn.Module:
    return UpsampleToSkip().eval()


def _channels_last() -> nn.Module:
    """Convolutions with their weights in ``channels_last`` memory format, in
    training mode; run on one image of odd size."""
    model = nn.Sequential(_conv_bn_relu(3, 8), nn.Conv2d(8, 8, 3, padding=1, groups=8), nn.ReLU(), nn.Conv2d(8, 4, 1))
    return randomise_statistics(model).train().to(memory_format=torch.channels_last)


def _channels_last_image(generator: torch.Generator) -> Inputs:
    return (torch.randn(1, 3, 5, 5, generator=generator).to(memory_format=torch.channels_last),), {}


class Residual(nn.Sequential):
    """An ``nn.Sequential`` subclass whose ``forward`` adds its input back."""

    def forward(self, x):
        return x + super().forward(x)


def _sequential_subclass() -> nn.Module:
    return randomise_statistics(nn.Sequential(nn.Conv2d(3, 6, 1), Residual(_conv_bn_relu(6, 6)), nn.Conv2d(6, 2, 1))).eval()


def _one_and_three_dimensional() -> nn.Module:
    """1-d layers (a convolution, a batch norm, a transposed convolution) in
    evaluation mode, then a 3-d convolution and batch norm over a volume."""
    return randomise_statistics(SignalAndVolume()).eval()


class SignalAndVolume(nn.Module):
    def __init__(self):
        super().__init__()
        self.signal = nn.Sequential(
            nn.Conv1d(2, 6, 3, padding=1), nn.BatchNorm1d(6), nn.ReLU(), nn.ConvTranspose1d(6, 4, 4, stride=2, padding=1)
        )
        self.volume = nn.Sequential(nn.Conv3d(2, 6, 3, padding=1), nn.BatchNorm3d(6), nn.ReLU(), nn.Conv3d(6, 4, 1))

    def forward(self, signal, volume):
        return self.signal(signal), self.volume(volume)


def _signal_and_volume(generator: torch.Generator) -> Inputs:
    return (torch.randn(2, 2, 5, generator=generator),), {"volume": torch.randn(2, 2, 3, 3, 3, generator=generator)}


class RecurrentHead(nn.Module):
    """An LSTM (returning a tuple with a nested tuple of states) between linear layers."""

    def __init__(self):
        super().__init__()
        self.embed = nn.Linear(3, 6)
        self.lstm = nn.LSTM(6, 8, batch_first=True)
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        output, (hidden, _) = self.lstm(self.embed(x))
        return self.head(output), hidden


def _recurrent_head() -> nn.Module:
    return RecurrentHead().eval()


class FunctionalBatchNormFollowingMode(nn.Module):
    """``F.batch_norm(..., training=self.training)`` with buffers of its own:
    it normalises as a batch norm module in its mode would."""

    def __init__(self, channels: int):
        super().__init__()
        self.register_buffer("mean", torch.rand(channels))
        self.register_buffer("var", torch.rand(channels) + 0.5)
        self.weight = nn.Parameter(torch.rand(channels) + 0.5)
        self.bias = nn.Parameter(torch.rand(channels))

    def forward(self, x):
        return F.batch_norm(x, self.mean, self.var, self.weight, self.bias, self.training, 0.1, 1e-5)


def _functional_batch_norm_following_mode() -> nn.Module:
    """The model trains; its functional batch norm is in evaluation mode."""
    norm = FunctionalBatchNormFollowingMode(4)
    model = nn.Sequential(nn.Conv2d(3, 4, 3, padding=1), norm, nn.ReLU(), nn.Conv2d(4, 2, 1)).train()
    norm.eval()
    return model


def _timm_batch_norm_act() -> nn.Module:
    """timm convolutions with a ``BatchNormAct2d`` (a batch norm and its
    activation in one module, calling ``F.batch_norm`` itself), in evaluation mode."""
    from timm.layers import ConvNormAct

    model = nn.Sequential(ConvNormAct(3, 8, 3), ConvNormAct(8, 8, 3, groups=8), nn.Conv2d(8, 4, 1))
    return randomise_statistics(model).eval()


class ReusedLayerBlock(nn.Module):
    """A block that runs its own convolution twice."""

    def __init__(self, channels: int):
        super().__init__()
        self.conv = nn.Conv2d(channels, channels, 3, padding=1)
        self.bn = nn.BatchNorm2d(channels)

    def forward(self, x):
        return torch.relu(self.bn(self.conv(torch.relu(self.conv(x)))))


def _block_reusing_its_layer() -> nn.Module:
    return randomise_statistics(nn.Sequential(nn.Conv2d(3, 6, 1), ReusedLayerBlock(6), nn.Conv2d(6, 2, 1))).eval()


def _chain_repeating_one_block() -> nn.Module:
    """An ``nn.Sequential`` holding one torchvision basic block at two places."""
    from torchvision.models.resnet import BasicBlock

    block = BasicBlock(8, 8)
    return randomise_statistics(nn.Sequential(_conv_bn_relu(3, 8), block, block, nn.Conv2d(8, 2, 1))).eval()


class KeywordsModel(nn.Module):
    """``forward(x, **kwargs)``: a scale is given by keyword."""

    def __init__(self):
        super().__init__()
        self.body = _conv_bn_relu(3, 6)
        self.head = nn.Conv2d(6, 2, 1)

    def forward(self, x, **kwargs):
        return self.head(self.body(x) * kwargs["scale"])


def _keywords_model() -> nn.Module:
    return randomise_statistics(KeywordsModel()).eval()


def _image_and_scale(generator: torch.Generator) -> Inputs:
    return (torch.randn(2, 3, 5, 5, generator=generator),), {"scale": torch.rand(1, 6, 1, 1, generator=generator)}


def doubled_input(module, args):
    """A user's forward pre-hook: the module sees twice its input."""
    return (2 * args[0],)


def shifted_output(module, args, output):
    """A user's forward hook: the module's output is shifted by one."""
    return output + 1


def _user_hooks() -> nn.Module:
    """Hooks registered by the user: a forward pre-hook on the stem's
    convolution, a forward hook on a torchvision basic block and one on a
    convolution inside it, and one on a grouped convolution."""
    from torchvision.models.resnet import BasicBlock

    grouped = nn.Conv2d(8, 8, 3, padding=1, groups=2)
    model = nn.Sequential(_conv_bn_relu(3, 8), BasicBlock(8, 8), grouped, nn.ReLU(), nn.Conv2d(8, 2, 1))
    model[0][0].register_forward_pre_hook(doubled_input)
    model[1].register_forward_hook(shifted_output)
    model[1].conv2.register_forward_hook(shifted_output)
    grouped.register_forward_hook(shifted_output)
    return randomise_statistics(model).eval()


class NonPersistentBuffers(nn.Module):
    """A non-persistent buffer (kept out of the state dict) used in the forward."""

    def __init__(self):
        super().__init__()
        self.body = _conv_bn_relu(3, 6)
        self.register_buffer("offset", torch.linspace(-1, 1, 6).view(1, 6, 1, 1), persistent=False)
        self.head = nn.Conv2d(6, 2, 1)

    def forward(self, x):
        return self.head(self.body(x) + self.offset)


def _non_persistent_buffers() -> nn.Module:
    return randomise_statistics(NonPersistentBuffers()).eval()


def _weight_norm() -> nn.Module:
    """Convolutions and a linear layer whose weights are parametrised by ``weight_norm``."""
    from torch.nn.utils.parametrizations import weight_norm

    return nn.Sequential(
        weight_norm(nn.Conv2d(3, 6, 3, padding=1)), nn.ReLU(), weight_norm(nn.Conv2d(6, 4, 1)), nn.Flatten(2),
        nn.ReLU(), weight_norm(nn.Linear(36, 3)),
    ).train()


class ContainersModel(nn.Module):
    """Layers held in an ``nn.ModuleDict`` and scales in an ``nn.ParameterList``."""

    def __init__(self):
        super().__init__()
        self.layers = nn.ModuleDict({"stem": _conv_bn_relu(3, 6), "head": nn.Conv2d(6, 2, 1)})
        self.scales = nn.ParameterList([nn.Parameter(torch.rand(1, 6, 1, 1) + 0.5), nn.Parameter(torch.rand(1))])

    def forward(self, x):
        return self.layers["head"](self.layers["stem"](x) * self.scales[0]) * self.scales[1]


def _containers() -> nn.Module:
    return randomise_statistics(ContainersModel()).eval()


class MixedDtypes(nn.Module):
    """A float64 model holding a float32 buffer, which type promotion meets."""

    def __init__(self):
        super().__init__()
        self.body = _conv_bn_relu(3, 6)
        self.register_buffer("gain", torch.rand(1, 6, 1, 1) + 0.5)
        self.head = nn.Conv2d(6, 2, 1)

    def forward(self, x):
        return self.head(self.body(x) * self.gain)


def _mixed_dtypes() -> nn.Module:
    return randomise_statistics(MixedDtypes()).eval()


def _with_float32_gain(model: nn.Module, dtype: torch.dtype) -> nn.Module:
    model.to(dtype)
    model.gain = model.gain.float()
    return model


class BatchNormsSharingAStatistic(nn.Module):
    """Two batch norms after two convolutions holding one running-mean
    buffer, their sum read by a head (whose bias a recipe may train through
    a scale factor)."""

    def __init__(self):
        super().__init__()
        self.first = nn.Conv2d(3, 6, 1)
        self.second = nn.Conv2d(3, 6, 1)
        self.first_norm = nn.BatchNorm2d(6)
        self.second_norm = nn.BatchNorm2d(6)
        self.second_norm.running_mean = self.first_norm.running_mean
        self.head = nn.Conv2d(6, 2, 1)

    def forward(self, x):
        return self.head(self.first_norm(self.first(x)) + self.second_norm(self.second(x)))


def _batch_norms_sharing_a_statistic() -> nn.Module:
    return randomise_statistics(BatchNormsSharingAStatistic()).eval()


def _intermediate_layers() -> nn.Module:
    """torchvision's intermediate-layer getter over a stem and a ResNet basic
    block: an ``OrderedDict`` of two feature maps out."""
    from torchvision.models._utils import IntermediateLayerGetter
    from torchvision.models.resnet import BasicBlock

    backbone = nn.Sequential(_conv_bn_relu(3, 8), BasicBlock(8, 8))
    return randomise_statistics(IntermediateLayerGetter(backbone, {"0": "stem", "1": "out"})).eval()


def _layer_scaled_residual() -> nn.Module:
    """A timm universal inverted residual (the inverted bottleneck of the
    MobileNetV4 hybrids) whose branch a learnt layer scale multiplies before
    the sum with its input: ``x + gamma * block(x)``."""
    from timm.models._efficientnet_blocks import UniversalInvertedResidual

    block = UniversalInvertedResidual(8, 8, dw_kernel_size_mid=3, exp_ratio=2.0, layer_scale_init_value=0.5)
    with torch.no_grad():
        block.layer_scale.gamma.uniform_(0.5, 1.5)
    return randomise_statistics(nn.Sequential(_conv_bn_relu(3, 8), block, nn.Conv2d(8, 4, 1))).eval()


class DepthwiseMultiplierBottleneck(nn.Module):
    """An inverted bottleneck whose depthwise convolution has a channel
    multiplier (8 groups of 2 outputs each), its input added back."""

    def __init__(self):
        super().__init__()
        self.expand = _conv_bn_relu(4, 8, 1)
        self.depthwise = _conv_bn_relu(8, 16, 3, groups=8)
        self.project = nn.Sequential(nn.Conv2d(16, 4, 1, bias=False), nn.BatchNorm2d(4))

    def forward(self, x):
        return x + self.project(self.depthwise(self.expand(x)))


def _depthwise_multiplier() -> nn.Module:
    return randomise_statistics(nn.Sequential(nn.Conv2d(3, 4, 1), DepthwiseMultiplierBottleneck(), nn.Conv2d(4, 2, 1))).eval()


class FunctionalDropoutHead(nn.Module):
    """A head calling ``F.dropout(x, p, self.training)``, as timm's classifiers
    do: it drops features in training mode only, whichever mode the model was
    built in."""

    def __init__(self):
        super().__init__()
        self.body = _conv_bn_relu(3, 6)
        self.head = nn.Linear(6, 4)

    def forward(self, x):
        features = self.body(x).mean(dim=(2, 3))
        return self.head(F.dropout(features, p=0.5, training=self.training))


def _functional_dropout_head() -> nn.Module:
    return randomise_statistics(FunctionalDropoutHead()).eval()


def _stochastic_depth_block() -> nn.Module:
    """torchvision's EfficientNet block, whose residual branch goes through
    ``torchvision.ops.stochastic_depth(..., self.training)``, behind a stem."""
    from torchvision.models.efficientnet import MBConv, MBConvConfig

    config = MBConvConfig(expand_ratio=2, kernel=3, stride=1, input_channels=8, out_channels=8, num_layers=1)
    block = MBConv(config, stochastic_depth_prob=0.5, norm_layer=nn.BatchNorm2d)
    return randomise_statistics(nn.Sequential(_conv_bn_relu(3, 8), block, nn.Conv2d(8, 4, 1))).eval()


def _drop_path_block() -> nn.Module:
    """timm's depthwise-separable block with a drop path on its residual (a
    module that returns its input untouched in evaluation mode)."""
    from timm.models._efficientnet_blocks import DepthwiseSeparableConv

    block = DepthwiseSeparableConv(8, 8, drop_path_rate=0.5)
    return randomise_statistics(nn.Sequential(_conv_bn_relu(3, 8), block, nn.Conv2d(8, 4, 1))).eval()


class BufferWrites(nn.Module):
    """A forward that writes two buffers of its own: one by item assignment,
    one through an ``out=`` argument (statistics of its features)."""

    def __init__(self):
        super().__init__()
        self.body = _conv_bn_relu(3, 6)
        self.register_buffer("last_mean", torch.zeros(6))
        self.register_buffer("last_max", torch.zeros(6))
        self.head = nn.Conv2d(6, 2, 1)

    def forward(self, x):
        features = self.body(x)
        self.last_mean[:] = features.detach().mean(dim=(0, 2, 3))
        torch.amax(features.detach(), dim=(0, 2, 3), out=self.last_max)
        return self.head(features)


def _buffer_writes() -> nn.Module:
    return randomise_statistics(BufferWrites()).eval()


def _logged(forward):
    """A decorator of a forward, as logging and profiling tools wrap one."""

    @functools.wraps(forward)
    def wrapper(*args, **kwargs):
        return forward(*args, **kwargs)

    return wrapper


def _dropped(module: nn.Module, features: torch.Tensor) -> torch.Tensor:
    return F.dropout(features, p=0.5, training=module.training)


class HelperDropoutHead(nn.Module):
    """A head whose decorated forward hands itself to a module-level helper
    that drops features by the module's mode: the forward's own code never
    names ``training``."""

    def __init__(self):
        super().__init__()
        self.body = _conv_bn_relu(3, 6)
        self.head = nn.Linear(6, 4)

    @_logged
    def forward(self, x):
        return self.head(_dropped(self, self.body(x).mean(dim=(2, 3))))


def _helper_dropout_head() -> nn.Module:
    return randomise_statistics(HelperDropoutHead()).eval()


class ChannelDropoutResidual(nn.Module):
    """An inverted bottleneck whose branch goes through
    ``F.dropout2d(branch, p, self.training)`` (whole channels dropped) before
    the sum with its input."""

    def __init__(self):
        super().__init__()
        self.expand = _conv_bn_relu(8, 16, 1)
        self.depthwise = _conv_bn_relu(16, 16, 3, groups=16)
        self.project = nn.Sequential(nn.Conv2d(16, 8, 1, bias=False), nn.BatchNorm2d(8))

    def forward(self, x):
        return x + F.dropout2d(self.project(self.depthwise(self.expand(x))), 0.5, self.training)


def _channel_dropout_residual() -> nn.Module:
    return randomise_statistics(nn.Sequential(_conv_bn_relu(3, 8), ChannelDropoutResidual(), nn.Conv2d(8, 4, 1))).eval()


def dropout_by_mode_hook(module, args, output):
    """A user's forward hook that drops features in training mode, by the
    mode of the module it is registered on."""
    return F.dropout(output, p=0.5, training=module.training)


def _mode_reading_forward_hook() -> nn.Module:
    """A forward hook registered on a block, dropping its output in training mode."""
    model = nn.Sequential(_conv_bn_relu(3, 6), nn.Sequential(nn.Conv2d(6, 6, 1), nn.ReLU()), nn.Conv2d(6, 2, 1))
    model[1].register_forward_hook(dropout_by_mode_hook)
    return randomise_statistics(model).eval()


class TrainingOnlyAuxiliaryHead(nn.Module):
    """An auxiliary head on an inner feature map whose output the model
    returns in training mode only, as torchvision's GoogLeNet and Inception3
    do: a pruning record of evaluation mode never meets the head."""

    def __init__(self):
        super().__init__()
        self.stem = _conv_bn_relu(3, 8)
        self.body = _conv_bn_relu(8, 8)
        self.head = nn.Conv2d(8, 2, 1)
        self.auxiliary = nn.Conv2d(8, 2, 1)

    def forward(self, x):
        features = self.stem(x)
        out = self.head(self.body(features))
        if self.training:
            return out, self.auxiliary(features)
        return out


def _training_only_auxiliary_head() -> nn.Module:
    return randomise_statistics(TrainingOnlyAuxiliaryHead()).eval()


_TRACEABLE = frozenset([FX])
_GENERATED = frozenset([FX, GENERATION])
_SUBSTITUTED = frozenset([FX, SUBSTITUTE])

ENTRIES = [
    AwkwardModel("block-called-twice", _block_called_twice, _image(3), traits=_GENERATED, choice="block"),
    AwkwardModel("tied-weight", _tied, _image(3), WITH_BFLOAT16, _TRACEABLE, choice="first"),
    AwkwardModel("partly-frozen-mixed-modes", _partly_frozen, _image(3), traits=_GENERATED, choice="1"),
    AwkwardModel(
        "fx-feature-extractor-eval", _feature_extractor, _image(3, size=16, batch=1), traits=_GENERATED,
        choice="features.3.conv.2",
    ),
    AwkwardModel("functional-batch-norm-training", _functional_batch_norm, _image(3), traits=_TRACEABLE, choice="conv"),
    AwkwardModel("one-channel-stem", _one_channel_stem, _image(1), traits=_TRACEABLE, choice="0"),
    AwkwardModel("grouped-convolution", _grouped, _image(4), traits=_SUBSTITUTED, choice="1"),
    AwkwardModel("transposed-upsamplers", _upsamplers, _image(3, size=2), traits=_TRACEABLE, choice="1"),
    AwkwardModel("tuple-returning-block", _tuple_block, _image(3), traits=_TRACEABLE, choice="block"),
    AwkwardModel(
        "integer-path-into-embedding", _token_classifier, _tokens(12), WITH_BFLOAT16, _TRACEABLE, choice="remap"
    ),
    AwkwardModel("dict-input-namedtuple-output", _dict_input, _dict_inputs, traits=_TRACEABLE, choice="body"),
    AwkwardModel("torchvision-resnet-block", _resnet_block, _image(3), traits=_GENERATED, choice="1"),
    AwkwardModel("yolov6-repvgg-chain", _repvgg_chain, _image(3, size=4), traits=_GENERATED, choice="2"),
    AwkwardModel("timm-vit-block", _timm_block, _tokens_of_three, traits=_SUBSTITUTED, choice="1"),
    AwkwardModel("two-multihead-attentions", _attentions, _tokens_of_three, traits=_SUBSTITUTED, choice="first"),
    AwkwardModel("group-norm", _group_norm, _image(3), traits=_SUBSTITUTED, choice="1"),
    AwkwardModel("transformers-gpt2-tiny", _gpt2, _tokens(16), traits=frozenset([SUBSTITUTE]), choice="h.0.mlp"),
    AwkwardModel("transposed-convolution-output-size", _upsample_to_skip, _image(3, size=5), traits=_TRACEABLE, choice="up"),
    AwkwardModel(
        "channels-last-batch-of-one", _channels_last, _channels_last_image, (torch.float32, torch.float16), _TRACEABLE,
        choice="1",
    ),
    AwkwardModel("sequential-subclass", _sequential_subclass, _image(3), traits=_TRACEABLE, choice="1"),
    AwkwardModel(
        "one-and-three-dimensional-layers", _one_and_three_dimensional, _signal_and_volume, traits=_TRACEABLE,
        choice="signal.0",
    ),
    AwkwardModel("recurrent-head", _recurrent_head, _tokens_of_three, traits=_TRACEABLE, choice="lstm"),
    AwkwardModel(
        "functional-batch-norm-following-its-mode", _functional_batch_norm_following_mode, _image(3),
        traits=_TRACEABLE, choice="0",
    ),
    AwkwardModel("timm-batch-norm-act-eval", _timm_batch_norm_act, _image(3), traits=_TRACEABLE, choice="1"),
    AwkwardModel("block-reusing-its-layer", _block_reusing_its_layer, _image(3), traits=_TRACEABLE, choice="1"),
    AwkwardModel("chain-repeating-one-block", _chain_repeating_one_block, _image(3), traits=_GENERATED, choice="1"),
    AwkwardModel("forward-with-kwargs", _keywords_model, _image_and_scale, traits=_TRACEABLE, choice="body"),
    AwkwardModel("user-forward-hooks", _user_hooks, _image(3), traits=_GENERATED | {SUBSTITUTE, HOOKED}, choice="1"),
    AwkwardModel("non-persistent-buffer", _non_persistent_buffers, _image(3), traits=_TRACEABLE, choice="body"),
    AwkwardModel("ordered-dict-of-features", _intermediate_layers, _image(3), traits=_GENERATED, choice="1"),
    AwkwardModel("weight-norm-parametrised", _weight_norm, _image(3), traits=_TRACEABLE, choice="2"),
    AwkwardModel("module-dict-and-parameter-list", _containers, _image(3), traits=_TRACEABLE, choice="layers.stem"),
    AwkwardModel(
        "float64-with-float32-buffer", _mixed_dtypes, _image(3), (torch.float64,), _TRACEABLE, choice="body",
        cast=_with_float32_gain,
    ),
    AwkwardModel(
        "batch-norms-sharing-a-buffer", _batch_norms_sharing_a_statistic, _image(3), traits=_TRACEABLE, choice="first"
    ),
    # Residual branches behind a layer scale, and depthwise channel multipliers.
    AwkwardModel("layer-scaled-residual-block", _layer_scaled_residual, _image(3), traits=_GENERATED, choice="1"),
    AwkwardModel(
        "inverted-bottleneck-depthwise-multiplier", _depthwise_multiplier, _image(3, size=5),
        traits=_GENERATED | {SUBSTITUTE}, choice="1",
    ),
    # Calls that a trace would freeze in one mode, and writes into buffers.
    AwkwardModel("functional-dropout-head", _functional_dropout_head, _image(3), traits=_TRACEABLE, choice="body"),
    AwkwardModel("torchvision-stochastic-depth-block", _stochastic_depth_block, _image(3), traits=_GENERATED, choice="1"),
    AwkwardModel("timm-drop-path-block", _drop_path_block, _image(3), traits=_TRACEABLE, choice="1"),
    AwkwardModel("buffers-written-in-forward", _buffer_writes, _image(3), traits=_TRACEABLE, choice="body"),
    AwkwardModel("dropout-in-a-helper-of-a-decorated-forward", _helper_dropout_head, _image(3), traits=_TRACEABLE, choice="body"),
    AwkwardModel("residual-behind-channel-dropout", _channel_dropout_residual, _image(3), traits=_GENERATED, choice="1"),
    # A mode read by a hook, and a layer that one mode alone runs.
    AwkwardModel("mode-reading-forward-hook", _mode_reading_forward_hook, _image(3), traits=_TRACEABLE, choice="1"),
    AwkwardModel("training-only-auxiliary-head", _training_only_auxiliary_head, _image(3), choice="body"),
]

BY_ID = {entry.id: entry for entry in ENTRIES}


def entry_params(entries=None, dtypes: bool = True):
    """``pytest.param``s of ``(entry, dtype)`` over the table (or ``entries``):
    every dtype of each entry, or float32 alone."""
    return [
        pytest.param(entry, dtype, id=f"{entry.id}-{str(dtype).replace('torch.', '')}")
        for entry in (ENTRIES if entries is None else entries)
        for dtype in (entry.dtypes if dtypes else (torch.float32,))
    ]


def known_fault(request, faults: Dict[str, str], entry: AwkwardModel, *variants: str) -> None:
    """Marks the running case as an expected failure (strict) where ``faults``
    names it: by ``"<entry id>"``, or ``"<entry id>/<variant>"`` for one of
    the case's other parameters. A fault mended elsewhere then fails the
    case until its mark comes off."""
    unknown = sorted({key.split("/")[0] for key in faults} - set(BY_ID))
    assert not unknown, f"faults noted for entries that are not in the table: {unknown}"
    for key in (entry.id, *(f"{entry.id}/{variant}" for variant in variants)):
        if key in faults:
            request.applymarker(pytest.mark.xfail(strict=True, reason=faults[key]))
            return
