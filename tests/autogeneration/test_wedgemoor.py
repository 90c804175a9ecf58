import collections
import copy

import pytest
import timm
import torch
import torch.nn as nn
import torchvision
from torchvision.models.mobilenetv2 import InvertedResidual
from torchvision.models.resnet import BasicBlock

from nuvra.autogeneration import TransformationParameters, generate_pruned_search_variants_model
from nuvra.autogeneration.wrentham import PatternsNotFoundError
from nuvra.models.larkspire import SearchSpaceModel
from nuvra.models.operations import SearchVariantsContainer, SkipConnection
from tests.graph.garrowind.toys import randomise_batch_norms, yolo_v5_toy, yolo_v6_toy


def _containers(model):
    return [module for module in model.modules() if isinstance(module, SearchVariantsContainer)]


def _assert_same_output(first, second, x, tolerance=1e-5):
    with torch.no_grad():
        torch.testing.assert_close(first(x), second(x), rtol=tolerance, atol=tolerance)


@pytest.fixture(scope="module")
def mobilenet():
    torch.manual_seed(0)
    model = torchvision.models.mobilenet_v2(width_mult=0.35)
    randomise_batch_norms(model)
    model.eval()
    return model, generate_pruned_search_variants_model(model)


def test_mobilenet_blocks_become_containers_of_five_variants(mobilenet):
    model, generated = mobilenet
    containers = _containers(generated)
    kinds = collections.Counter(type(container.search_variants[0]).__name__ for container in containers)
    assert kinds == {"SkipConnection": 10, "Sequential": 6}
    assert all(len(container.search_variants) == 5 for container in containers)
    skips = [container.search_variants[-1] for container in containers]
    assert sum(isinstance(skip, nn.Identity) for skip in skips) == 10
    assert not generated.training
    _assert_same_output(generated, model, torch.randn(2, 3, 32, 32))


def test_mobilenet_search_space_architectures(mobilenet):
    model, generated = mobilenet
    source_state = copy.deepcopy(model.state_dict())
    search_space = SearchSpaceModel(copy.deepcopy(generated)).eval()
    n_blocks = len(search_space.search_blocks)
    x = torch.randn(2, 3, 32, 32)
    search_space.sample([0] * n_blocks)
    _assert_same_output(search_space, model, x)
    with torch.no_grad():
        search_space.sample([4] * n_blocks)
        assert search_space(x).shape == (2, 1000)
        for _ in range(50):
            search_space.sample_random_arch()
            assert torch.isfinite(search_space(x)).all()
    search_space.train()
    optimizer = torch.optim.SGD(search_space.parameters(), lr=0.1)
    search_space.sample_random_arch()
    search_space(x).square().mean().backward()
    optimizer.step()
    assert all(torch.equal(model.state_dict()[name], value) for name, value in source_state.items())


def test_mobilenet_kernel_size_and_single_descriptor():
    model = torchvision.models.mobilenet_v2(width_mult=0.35).eval()
    generated = generate_pruned_search_variants_model(
        model, search_variant_descriptors=(TransformationParameters(width_mult=0.5, kernel_size=5),), inplace=True
    )
    assert _containers(generated) == []
    source_block = model.features[2].conv
    variant = next(module for module in generated.transformed_modules.children() if isinstance(module, nn.Sequential))
    dws = variant[3]
    assert dws.kernel_size == (5, 5) and dws.padding == (2, 2) and dws.groups == dws.out_channels
    assert variant[0].out_channels == round(source_block[0][0].out_channels * 0.5)
    assert torch.count_nonzero(dws.weight[:, :, [0, 4]]) == 0 and torch.count_nonzero(dws.weight[:, :, :, [0, 4]]) == 0
    assert generated(torch.randn(1, 3, 32, 32)).shape == (1, 1000)
    # In place, modules no pattern replaced are the source model's own.
    assert any(module is model.features[0][0] for module in generated.modules())


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "in-place"])
def test_a_kernel_size_that_cannot_keep_a_blocks_output_size_is_refused(inplace):
    # A block of an unpadded 2x2 depthwise kernel: a 3x3 one cannot keep its
    # output size with symmetric padding.
    block = InvertedResidual(8, 16, stride=1, expand_ratio=6)
    block.conv[1][0] = nn.Conv2d(48, 48, 2, groups=48, bias=False)
    model = nn.Sequential(InvertedResidual(8, 8, stride=1, expand_ratio=6), block).eval()
    state, children = copy.deepcopy(model.state_dict()), list(model.modules())
    descriptors = (TransformationParameters(width_mult=0.5, kernel_size=3), TransformationParameters())
    with pytest.raises(ValueError, match="^dst_kernel_size=3 cannot keep the output size of the source Conv2d"):
        generate_pruned_search_variants_model(model, search_variant_descriptors=descriptors, inplace=inplace)
    assert list(model.modules()) == children
    assert all(torch.equal(value, state[name]) for name, value in model.state_dict().items())


@pytest.fixture(scope="module")
def efficientnet():
    torch.manual_seed(0)
    model = torchvision.models.efficientnet_v2_s()
    randomise_batch_norms(model)
    model.eval()
    return model, generate_pruned_search_variants_model(model)


def test_efficientnet_blocks_keep_their_squeeze_and_excitation(efficientnet):
    model, generated = efficientnet
    containers = _containers(generated)
    assert len(containers) == 30
    _assert_same_output(generated, model, torch.randn(1, 3, 64, 64), tolerance=1e-4)
    for container in containers:
        full, *narrower, skip = container.search_variants
        assert len(full) == 9 and type(full[6]).__name__ == "SE"
        for variant in narrower:
            se = variant[6]
            assert se._conv_reduce.out_channels >= 1 and se._conv_reduce.in_channels == variant[3].out_channels
            assert torch.count_nonzero(se._conv_reduce.weight) > 0


def test_resnet_blocks_and_their_skip_modules():
    torch.manual_seed(0)
    model = torchvision.models.resnet18()
    randomise_batch_norms(model)
    model.eval()
    generated = generate_pruned_search_variants_model(model)
    containers = _containers(generated)
    assert len(containers) == 8 and all(isinstance(c.search_variants[1], SkipConnection) for c in containers)
    downsampling = [c for c in containers if c.search_variants[1].shortcut is not None]
    assert len(downsampling) == 3
    x = torch.randn(1, 3, 32, 32)
    _assert_same_output(generated, model, x)
    skip = downsampling[0].search_variants[-1]
    features = model.maxpool(model.relu(model.bn1(model.conv1(x))))
    features = model.layer1(features)
    _assert_same_output(skip, model.layer2[0].downsample, features)


@pytest.mark.parametrize(
    "toy, kinds",
    [(yolo_v5_toy, ["Sequential", "C3"]), (yolo_v6_toy, ["Sequential", "Sequential"])],
    ids=["yolo-v5", "yolo-v6"],
)
def test_yolo_blocks(toy, kinds):
    model = toy()
    generated = generate_pruned_search_variants_model(model)
    containers = _containers(generated)
    assert [type(c.search_variants[1]).__name__ for c in containers] == kinds
    x = torch.randn(1, 3, 32, 32)
    _assert_same_output(generated, model, x)
    for container in containers:
        for index in range(5):
            container.set_default_operation(index)
            assert generated(x).shape == model(x).shape


def test_excluded_instances_stay_in_the_copy():
    model = nn.Sequential(BasicBlock(8, 8), BasicBlock(8, 8)).eval()
    generated = generate_pruned_search_variants_model(model, excluded_modules=[model[0]])
    assert len(_containers(generated)) == 1
    assert isinstance(generated.get_submodule("0"), BasicBlock) and generated.get_submodule("0") is not model[0]


def _shifted_output(module, args, output):
    return output + 1


def test_a_block_holding_a_module_with_hooks_is_refused_unless_excluded():
    model = nn.Sequential(BasicBlock(8, 8), BasicBlock(8, 8)).eval()
    model[0].conv2.register_forward_hook(_shifted_output)
    with pytest.raises(ValueError, match=r"cannot get search variants: hooks are registered on \['0\.conv2'\]"):
        generate_pruned_search_variants_model(model)
    generated = generate_pruned_search_variants_model(model, excluded_modules=[model[0]])
    assert len(_containers(generated)) == 1
    _assert_same_output(generated, model, torch.randn(1, 8, 4, 4))


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"search_variant_descriptors": [TransformationParameters()]}, "'search_variant_descriptors' has incorrect type (expected tuple, got list)"),
        ({"excluded_modules": (nn.ReLU,)}, "'excluded_modules' has incorrect type (expected list, got tuple)"),
        ({"concrete_args": collections.OrderedDict()}, "'concrete_args' has incorrect type (expected dict, got collections.OrderedDict)"),
    ],
    ids=["descriptors-list", "exclusions-tuple", "ordered-dict"],
)
def test_argument_types(arguments, message):
    with pytest.raises(TypeError) as info:
        generate_pruned_search_variants_model(nn.Linear(2, 2), **arguments)
    assert str(info.value) == "Argument " + message


def test_failures_without_blocks_and_with_a_negative_width():
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU())
    with pytest.raises(PatternsNotFoundError) as info:
        generate_pruned_search_variants_model(model)
    message = str(info.value)
    assert message.startswith("No block of the model (Sequential) was recognised, so no search variant was generated")
    for kind in ("YOLOv6 ER blocks", "YOLOv6 RepVGG", "YOLOv5 C3", "ResNet", "MobileNetV2", "EfficientNetV2-S"):
        assert kind in message
    with pytest.raises(ValueError) as info:
        TransformationParameters(width_mult=-0.5)
    assert str(info.value).startswith("Width multiplier must be a positive float or numpy.float32 (got -0.5 of type ")


class _FunctionalReLUBlock(BasicBlock):
    def forward(self, x):
        out = self.bn2(self.conv2(self.relu(self.bn1(self.conv1(x))))) + x
        return torch.nn.functional.relu(out, inplace=True)


class _MethodReLUBlock(BasicBlock):
    def forward(self, x):
        out = self.bn2(self.conv2(self.relu(self.bn1(self.conv1(x))))) + x
        return out.relu_()


@pytest.mark.parametrize(
    "block, inplace",
    [(BasicBlock, False), (BasicBlock, True), (_FunctionalReLUBlock, False), (_MethodReLUBlock, False)],
    ids=["module", "module-generated-in-place", "function", "method"],
)
def test_skipped_blocks_leave_their_input_alone(block, inplace):
    # An in-place ReLU follows each block's sum; skipped blocks pass their
    # input on, which that ReLU must not overwrite.
    model = nn.Sequential(block(8, 8), block(8, 8)).eval()
    generated = generate_pruned_search_variants_model(model, inplace=inplace)
    network = SearchSpaceModel(generated).get_network_by_indexes([4, 4]).train()
    x = torch.randn(2, 8, 6, 6, requires_grad=True)
    original = x.detach().clone()
    network(x).sum().backward()
    assert torch.equal(x.detach(), original) and torch.equal(x.grad, (original > 0).float())
    assert model[0].relu.inplace and model[1].relu.inplace


class _DropoutAfterTheSum(BasicBlock):
    def forward(self, x):
        out = self.bn2(self.conv2(self.relu(self.bn1(self.conv1(x))))) + x
        return torch.nn.functional.dropout(out, 0.5, self.training, inplace=True)


class _ModeScaleAfterTheSum(BasicBlock):
    def forward(self, x):
        out = self.bn2(self.conv2(self.relu(self.bn1(self.conv1(x))))) + x
        return out.mul_(2.0 if self.training else 1.0)


@pytest.mark.parametrize("block", [_DropoutAfterTheSum, _ModeScaleAfterTheSum], ids=["dropout", "method"])
def test_in_place_calls_following_the_mode_leave_a_skipped_blocks_input_alone(block):
    # The call behind a skipped block follows the training mode, and works
    # in place on what the block passes on: its input.
    model = nn.Sequential(block(8, 8)).eval()
    network = SearchSpaceModel(generate_pruned_search_variants_model(model)).get_network_by_indexes([4]).train()
    x = torch.randn(2, 8, 6, 6)
    original = x.clone()
    output = network(x)
    assert torch.equal(x, original) and not torch.equal(output, original)


class _ResidualOutsideTheBlock(nn.Module):
    """torchvision's MBConv form: the sum with the input follows a
    zero-preserving module behind the block."""

    def __init__(self, tail: nn.Module):
        super().__init__()
        self.block = torchvision.models.mobilenetv2.InvertedResidual(8, 8, stride=1, expand_ratio=4).conv
        self.tail = tail

    def forward(self, x):
        return self.tail(self.block(x)) + x


class _ParameterScale(nn.Module):
    """torchvision's ConvNeXt form of a layer scale: a parameter times the branch."""

    def __init__(self):
        super().__init__()
        self.gamma = nn.Parameter(torch.full((8, 1, 1), 0.5))

    def forward(self, x):
        return self.gamma * x


class _ConstantAndBufferScale(nn.Module):
    def __init__(self):
        super().__init__()
        self.register_buffer("scale", torch.full((8, 1, 1), 4.0))

    def forward(self, x):
        return 2.0 * x / self.scale


class _Shift(nn.Module):
    def forward(self, x):
        return x + 1


class _FunctionalTail(nn.Module):
    """A call that the module's mode decides: whole channels dropped, or a
    scale in training mode only."""

    def __init__(self, kind: str):
        super().__init__()
        self.kind = kind

    def forward(self, x):
        if self.kind == "channel-dropout":
            return torch.nn.functional.dropout2d(x, 0.2, self.training)
        return x * (2.0 if self.training else 1.0)


def _universal_inverted_residual():
    # timm's MobileNetV4 block with a layer scale, x + gamma * block(x), built whole.
    from timm.models._efficientnet_blocks import UniversalInvertedResidual

    return UniversalInvertedResidual(8, 8, dw_kernel_size_mid=3, exp_ratio=2.0, layer_scale_init_value=0.5)


def _passed_on(x):
    return x


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: _ResidualOutsideTheBlock(torchvision.ops.StochasticDepth(0.2, "row")), _passed_on),
        (lambda: _ResidualOutsideTheBlock(nn.Dropout(0.1)), _passed_on),
        (lambda: _ResidualOutsideTheBlock(nn.Sequential()), _passed_on),
        (lambda: _ResidualOutsideTheBlock(_ParameterScale()), _passed_on),
        (lambda: _ResidualOutsideTheBlock(timm.layers.LayerScale2d(8, 0.5)), _passed_on),
        (lambda: _ResidualOutsideTheBlock(timm.layers.LayerScale2d(8, 0.5, inplace=True)), _passed_on),
        (lambda: _ResidualOutsideTheBlock(_ConstantAndBufferScale()), _passed_on),
        (lambda: _ResidualOutsideTheBlock(nn.Sequential(_ParameterScale(), timm.layers.DropPath(0.1))), _passed_on),
        (_universal_inverted_residual, _passed_on),
        (lambda: _ResidualOutsideTheBlock(_FunctionalTail("channel-dropout")), _passed_on),
        (lambda: _ResidualOutsideTheBlock(_FunctionalTail("scale")), _passed_on),
        # A tail that moves zeros is no residual sum of the block: it is skipped as the identity.
        (lambda: _ResidualOutsideTheBlock(_Shift()), lambda x: 2 * x + 1),
    ],
    ids=[
        "stochastic-depth", "dropout", "direct-sum", "parameter-layer-scale", "timm-layer-scale",
        "timm-layer-scale-in-place", "constant-and-buffer-scale", "layer-scale-then-drop-path",
        "timm-universal-inverted-residual-with-layer-scale", "functional-channel-dropout", "scale-following-the-mode",
        "shift-is-no-residual-sum",
    ],
)
@pytest.mark.parametrize("training", [False, True], ids=["eval", "train"])
def test_a_skipped_block_adds_nothing_to_a_residual_sum_outside_it(make, expected, training):
    torch.manual_seed(0)
    model = make().eval()
    generated = generate_pruned_search_variants_model(model)
    network = SearchSpaceModel(generated).get_network_by_indexes([4]).train(training)
    x = torch.randn(2, 8, 5, 5)
    torch.testing.assert_close(network(x), expected(x))
