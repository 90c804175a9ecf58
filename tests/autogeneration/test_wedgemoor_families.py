"""Every block family the generator recognises, carried through as the source
model is: outputs, training flags, trainable flags, sharing, and what survives
copies and state round trips."""

import copy
import functools
import io
import pickle

import pytest
import torch
import torch.nn as nn
from torchvision.models.efficientnet import MBConv, MBConvConfig
from torchvision.models import mobilenet_v2
from torchvision.models.feature_extraction import create_feature_extractor
from torchvision.models.mobilenetv2 import InvertedResidual
from torchvision.models.resnet import BasicBlock, Bottleneck

from nuvra.autogeneration import TransformationParameters, generate_pruned_search_variants_model
from nuvra.models.larkspire import SearchSpaceModel
from nuvra.models.operations import SearchVariantsContainer
from tests.graph.garrowind.toys import c3, randomise_batch_norms, repvgg, yolo_v5_toy, yolo_v6_toy


def _mobilenet():
    return nn.Sequential(InvertedResidual(8, 8, 1, 6), InvertedResidual(8, 16, 2, 6))


def _efficientnet():
    norm = functools.partial(nn.BatchNorm2d, eps=1e-3)
    return nn.Sequential(MBConv(MBConvConfig(4, 3, 1, 8, 8, 1), 0.0, norm), MBConv(MBConvConfig(4, 3, 2, 8, 16, 1), 0.0, norm))


def _resnet():
    downsample = nn.Sequential(nn.Conv2d(16, 32, 1, stride=2, bias=False), nn.BatchNorm2d(32))
    return nn.Sequential(BasicBlock(8, 8), nn.Conv2d(8, 16, 1), Bottleneck(16, 8, stride=2, downsample=downsample))


# (builder, input channels); every model takes inputs of 16x16 pixels.
_FAMILIES = {
    "mobilenet": (_mobilenet, 8),
    "efficientnet": (_efficientnet, 8),
    "resnet": (_resnet, 8),
    "yolo-v5": (yolo_v5_toy, 3),
    "yolo-v6": (yolo_v6_toy, 3),
}


def _family(name, seed=0):
    builder, channels = _FAMILIES[name]
    torch.manual_seed(seed)
    model = builder()
    randomise_batch_norms(model)
    return model.eval(), torch.randn(2, channels, 16, 16)


def _descriptors(*widths):
    return tuple(TransformationParameters(width_mult=width) for width in widths)


def _containers(model):
    return [module for module in model.modules() if isinstance(module, SearchVariantsContainer)]


def _calls_in_graph_order(generated):
    targets = [node.target for node in generated.graph.nodes if node.op == "call_module"]
    return [generated.get_submodule(target) for target in targets if target.startswith("transformed_modules.")]


def _statistics(model):
    return {name: value.clone() for name, value in model.state_dict().items() if "running" in name}


@pytest.mark.parametrize("family", _FAMILIES)
def test_an_eval_model_gives_an_eval_model_whose_widened_variants_compute_the_source(family):
    model, x = _family(family)
    generated = generate_pruned_search_variants_model(model, _descriptors(1.5, 1.0, 0.5, 0.0))
    assert _containers(generated)
    assert [name for name, module in generated.named_modules() if module.training] == []
    statistics = _statistics(generated)
    with torch.no_grad():
        expected = model(x)
        torch.testing.assert_close(generated(x), expected, rtol=1e-5, atol=1e-5)
        for container in _containers(generated):
            container.set_default_operation(1)
        torch.testing.assert_close(generated(x), expected, rtol=1e-5, atol=1e-5)
    assert all(torch.equal(value, statistics[name]) for name, value in _statistics(generated).items())


def test_an_eval_feature_extractor_with_a_frozen_block_keeps_its_modes_and_flags():
    torch.manual_seed(0)
    source = mobilenet_v2(width_mult=0.25)
    randomise_batch_norms(source)
    source.features[2].requires_grad_(False)
    extractor = create_feature_extractor(source.eval(), {"features.4": "out"}).eval()
    generated = generate_pruned_search_variants_model(extractor)
    assert [name for name, module in generated.named_modules() if module.training] == []
    # features.1 has no expansion, so features.2 is the first block replaced.
    frozen, *others = _calls_in_graph_order(generated)
    assert not any(parameter.requires_grad for parameter in frozen.parameters())
    assert others and all(parameter.requires_grad for other in others for parameter in other.parameters())
    statistics = _statistics(generated)
    x = torch.randn(2, 3, 16, 16)
    with torch.no_grad():
        torch.testing.assert_close(generated(x)["out"], extractor(x)["out"], rtol=1e-5, atol=1e-5)
    assert all(torch.equal(value, statistics[name]) for name, value in _statistics(generated).items())


def _first_block(model):
    return next(module for module in model.modules() if isinstance(module, (InvertedResidual, MBConv, BasicBlock)))


@pytest.mark.parametrize("family", ["mobilenet", "efficientnet", "resnet"])
def test_a_frozen_block_in_eval_mode_inside_a_training_model_stays_so_in_its_variants(family):
    model, x = _family(family)
    model.train()
    block = _first_block(model).eval().requires_grad_(False)
    reference = copy.deepcopy(model)
    generated = generate_pruned_search_variants_model(model)
    first, *others = _containers(generated)
    frozen = [tensor for variant in first.search_variants for tensor in variant.parameters()]
    assert frozen and not any(tensor.requires_grad for tensor in frozen)
    assert not any(module.training for module in first.modules() if isinstance(module, nn.BatchNorm2d))
    assert all(tensor.requires_grad for other in others for tensor in other.parameters())
    assert all(module.training for other in others for module in other.modules())
    statistics = _statistics(first)
    torch.testing.assert_close(generated(x), reference(x), rtol=1e-5, atol=1e-5)
    assert all(torch.equal(value, statistics[name]) for name, value in _statistics(first).items())
    assert not block.training and model.training and all(p.requires_grad for p in model[-1].parameters())


class _Twice(nn.Module):
    """One block called at two places, between two other layers."""

    def __init__(self, block, channels):
        super().__init__()
        self.block = block
        self.head = nn.Conv2d(channels, channels, 1)

    def forward(self, x):
        return self.head(self.block(torch.relu(self.block(x))))


_TWICE = {
    "yolo-v5": lambda: c3(8, 1, True),
    "yolo-v6": lambda: nn.Sequential(repvgg(8, 8, stride=2), repvgg(8, 8)),
    "mobilenet": lambda: InvertedResidual(8, 8, 1, 6),
    "resnet": lambda: BasicBlock(8, 8),
    "efficientnet": lambda: MBConv(MBConvConfig(4, 3, 1, 8, 8, 1), 0.0, nn.BatchNorm2d),
}


@pytest.mark.parametrize("family", _TWICE)
def test_a_block_called_twice_is_one_choice_with_one_set_of_weights(family):
    torch.manual_seed(0)
    model = _Twice(_TWICE[family](), 8)
    randomise_batch_norms(model)
    model.eval()
    x = torch.randn(2, 8, 8, 8)
    generated = generate_pruned_search_variants_model(model)
    (container,) = _containers(generated)
    calls = [node for node in generated.graph.nodes if node.op == "call_module" and node.target.startswith("transformed_modules")]
    assert len(calls) == 2 and calls[0].target == calls[1].target
    torch.testing.assert_close(generated(x), model(x), rtol=1e-5, atol=1e-5)
    search_space = SearchSpaceModel(generated)
    assert len(search_space.search_blocks) == 1


class _TiedOutside(nn.Module):
    """A block whose first convolution's weight is tied to a layer after it."""

    def __init__(self):
        super().__init__()
        self.block = BasicBlock(8, 8)
        self.other = nn.Conv2d(8, 8, 3, padding=1, bias=False)
        self.other.weight = self.block.conv1.weight

    def forward(self, x):
        return self.other(self.block(x))


class _PartCalledAlone(nn.Module):
    """A block, and its first convolution called once more on its own."""

    def __init__(self):
        super().__init__()
        self.block = BasicBlock(8, 8)

    def forward(self, x):
        return self.block(x) + self.block.conv1(x)


def _repeated_chain_block():
    block = repvgg(8, 8)
    return nn.Sequential(repvgg(8, 8, stride=2), block, block)


def _block_with_one_convolution_twice():
    block = BasicBlock(8, 8)
    block.conv2 = block.conv1
    return nn.Sequential(block)


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "in-place"])
@pytest.mark.parametrize(
    "build, message",
    [
        (_TiedOutside, r"^Module 'block\.conv1' \(sharing its tensors with 'other'\) is also used outside the rewritten blocks"),
        (_PartCalledAlone, r"^Module 'block\.conv1' is also used outside the rewritten blocks"),
        (_repeated_chain_block, r"^Module '1\.rbr_dense\.conv' \(sharing its tensors with '2\.rbr_dense\.conv'\) is used at several"),
        (_block_with_one_convolution_twice, r"^Module '0\.conv1' \(sharing its tensors with '0\.conv2'\) is used at several"),
    ],
    ids=["tied-weight", "part-called-alone", "chain-repeating-a-block", "block-repeating-a-layer"],
)
def test_a_rewrite_that_would_untie_shared_tensors_is_refused_before_anything_changes(build, message, inplace):
    model = build().eval()
    state = {name: value.clone() for name, value in model.state_dict().items()}
    modules = list(model.named_modules())
    with pytest.raises(ValueError, match=message):
        generate_pruned_search_variants_model(model, inplace=inplace)
    assert list(model.named_modules()) == modules and not any(module.training for module in model.modules())
    assert all(torch.equal(value, state[name]) for name, value in model.state_dict().items())
    if build is _TiedOutside:
        assert model.other.weight is model.block.conv1.weight


def _flags(model):
    return [(name, module.training) for name, module in model.named_modules()] + [
        (name, parameter.requires_grad, parameter.dtype) for name, parameter in model.named_parameters()
    ]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("family", _FAMILIES)
def test_the_result_survives_copies_and_a_state_round_trip(family, dtype):
    model, x = _family(family)
    model.to(dtype)
    x = x.to(dtype)
    generated = generate_pruned_search_variants_model(model)
    with torch.no_grad():
        expected = generated(x)
    torch.testing.assert_close(expected, model(x), rtol=1e-5, atol=1e-5)
    buffer = io.BytesIO()
    torch.save(generated.state_dict(), buffer)
    buffer.seek(0)
    fresh = generate_pruned_search_variants_model(_family(family, seed=1)[0].to(dtype))
    fresh.load_state_dict(torch.load(buffer, weights_only=True))
    for copied in (copy.deepcopy(generated), pickle.loads(pickle.dumps(generated)), fresh):
        assert _flags(copied) == _flags(generated)
        with torch.no_grad():
            assert torch.equal(copied(x), expected)


@pytest.mark.parametrize("context", [torch.no_grad, torch.inference_mode], ids=["no-grad", "inference-mode"])
def test_a_result_generated_without_gradients_trains(context):
    model, x = _family("mobilenet")
    with context():
        generated = generate_pruned_search_variants_model(model)
    generated.train()(x).square().mean().backward()
    parameters = list(generated.parameters())
    assert all(parameter.requires_grad for parameter in parameters)
    assert any(parameter.grad is not None for parameter in parameters)


def test_a_block_that_cannot_be_narrowed_is_named_in_the_error():
    block = BasicBlock(8, 8)
    block.bn1 = nn.BatchNorm2d(8, track_running_stats=False)
    model = nn.Sequential(BasicBlock(8, 8), block).eval()
    with pytest.raises(ValueError, match="^Batch norm's track_running_stats argument must be set to True") as info:
        generate_pruned_search_variants_model(model)
    assert "'1.bn1'" in info.value.__notes__[0] and "'0.bn1'" not in info.value.__notes__[0]
