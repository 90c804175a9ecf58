"""``torch.compile`` of the toolkit's modules and of the networks it builds
runs, and gives the eager outputs, gradients and state changes.

The compiler runs the toolkit's own module passes eagerly and compiles the
user's code around them; pruned and extracted networks of PyTorch layers
compile whole. The ``eager`` and ``aot_eager`` back ends keep the compiler's
capture and autograd tracing without generating code.
"""

import copy
import importlib

import pytest
import torch
from torch import nn

from build_tools import extensions as ext_cfg
from nuvra.distillation import DistillModel
from nuvra.distillation.mapping.mapping import Mapping
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import ConvBN, SearchVariantsContainer
from nuvra.models.yolo.blocks import C3, Bottleneck, BottleNecksSequence, ConvBNActivation, RepVGGBlock
from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model
from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel
from nuvra.utils.module_replacement import replace_with_prunable_modules
from nuvra.utils.module_replacement.heddlemores import PrunableModule


def _module_classes():
    """Every module class the package defines, nested ones included."""
    for name in ext_cfg.all_python_modules():
        importlib.import_module(name)
    pending, found = [nn.Module], []
    while pending:
        for subclass in pending.pop().__subclasses__():
            pending.append(subclass)
            if subclass.__module__.startswith(ext_cfg.PACKAGE + ".") and subclass not in found:
                found.append(subclass)
    return found


def _unused(*args, **kwargs):
    raise NotImplementedError


def test_every_module_class_of_the_package_can_be_compiled():
    # The compiler reads the module's pass when it wraps the module, so a
    # module with no state set up beyond the base class's is enough.
    failures = []
    for module_class in _module_classes():
        # An abstract class is checked through a subclass that fills in the
        # abstract methods, as a user's subclass would.
        abstract = getattr(module_class, "__abstractmethods__", ())
        concrete = type(module_class.__name__, (module_class,), dict.fromkeys(abstract, _unused)) if abstract else module_class
        module = concrete.__new__(concrete)
        nn.Module.__init__(module)
        try:
            torch.compile(module, backend="eager")
        except Exception as error:  # listed below, with every other failing class
            failures.append(f"{module_class.__module__}.{module_class.__qualname__}: {error!r:.120}")
    assert failures == []


def _tensors(value):
    if isinstance(value, torch.Tensor):
        return [value]
    if isinstance(value, (list, tuple)):
        return [tensor for item in value for tensor in _tensors(item)]
    return []


def _assert_equal_tensors(got, expected):
    assert len(got) == len(expected)
    for got_tensor, expected_tensor in zip(got, expected):
        torch.testing.assert_close(got_tensor, expected_tensor, rtol=0, atol=0)


def _step(run, owner, inputs, train):
    """Outputs of ``run(*inputs)`` (after a backward pass of their sum when
    ``train``), with ``owner``'s gradients by name and its state afterwards."""
    outputs = _tensors(run(*inputs))
    if train:
        sum(output.float().sum() for output in outputs if output.requires_grad).backward()
    gradients = {name: p.grad for name, p in owner.named_parameters() if p.grad is not None}
    return outputs, gradients, owner.state_dict()


def _assert_same_step(got, expected):
    (outputs, gradients, state), (expected_outputs, expected_gradients, expected_state) = got, expected
    _assert_equal_tensors(outputs, expected_outputs)
    assert list(gradients) == list(expected_gradients)
    _assert_equal_tensors(list(gradients.values()), list(expected_gradients.values()))
    assert list(state) == list(expected_state)
    _assert_equal_tensors(list(state.values()), list(expected_state.values()))


def _small_convnet():
    return nn.Sequential(
        nn.Conv2d(3, 8, 3, padding=1),
        nn.BatchNorm2d(8),
        nn.ReLU(),
        nn.Conv2d(8, 8, 3, padding=1),
        nn.BatchNorm2d(8),
        nn.ReLU(),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(8, 4),
    )


def _image():
    return torch.randn(2, 3, 8, 8)


def _fake_quantized(calibrated):
    torch.manual_seed(0)
    model = TrtFakeQuantizedModel(_small_convnet().eval())
    x = _image()
    if calibrated:
        calibrate_quantized_model(model, [(x,)], n_steps=1)
        return model.train(), (x,)
    model.enable_quantization_mode(False)
    model.enable_calibration_mode(True)
    return model.eval(), (x,)


def _distillation():
    torch.manual_seed(0)
    teacher, student = _small_convnet().eval(), _small_convnet()
    mapping = Mapping(teacher, student)
    mapping.add("2", "2")
    mapping.add("8", "8")
    hooked_teacher, hooked_student = mapping.apply()
    return DistillModel(hooked_teacher, hooked_student, mapping.payload(), True), (_image(),)


def _cba(c_in, c_out, kernel_size=1):
    return ConvBNActivation(
        nn.Conv2d(c_in, c_out, kernel_size, padding=kernel_size // 2, bias=False), nn.BatchNorm2d(c_out), nn.SiLU()
    )


def _yolo_blocks_in_a_user_model():
    torch.manual_seed(0)
    bottlenecks = BottleNecksSequence([Bottleneck(_cba(4, 4), _cba(4, 4, 3), True)])
    model = nn.Sequential(
        nn.Conv2d(3, 8, 1),
        C3(_cba(8, 4), _cba(8, 4), _cba(8, 8), bottlenecks),
        nn.ReLU(),
        RepVGGBlock(nn.BatchNorm2d(8), _cba(8, 8, 3), _cba(8, 8), nn.ReLU()),
        nn.Conv2d(8, 2, 1),
    )
    return model, (_image(),)


def _fused_yolo_block():
    # A fusing step swaps the block's pass for the one without batch norm.
    block = _cba(3, 4, 3)
    block.forward = block.forward_fuse
    return block, (_image(),)


def _prunable_substitutes():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(3, 8, 1), nn.Conv2d(8, 8, 3, padding=1, groups=2), nn.GroupNorm(2, 8), nn.ReLU())
    swapped = replace_with_prunable_modules(model)
    assert sum(isinstance(module, PrunableModule) for module in swapped.modules()) == 2
    return swapped, (_image(),)


def _pruned():
    torch.manual_seed(0)
    model = _small_convnet().eval()
    data = [(_image(), torch.randint(0, 4, (2,)))]
    wessorin = calibrate_model_for_pruning(model, data, lambda output, sample: nn.functional.cross_entropy(output, sample[1]))
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=wessorin.prunable_groups[0].labels[:4])
    assert sum(p.numel() for p in pruned.parameters()) < sum(p.numel() for p in model.parameters())
    return pruned.train(), (_image(),)


def _search_space_model():
    def choice():
        return SearchVariantsContainer([ConvBN(8, 8, 3, activation="relu"), ConvBN(8, 8, 5, activation="relu")])

    stem, head = ConvBN(3, 8, 3, stride=2), nn.Sequential(nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4))
    return SearchSpaceModel(nn.Sequential(stem, choice(), choice(), head))


def _extracted():
    torch.manual_seed(0)
    return _search_space_model().get_network_by_indexes([1, 0]).train(), (_image(),)


@pytest.mark.parametrize(
    "build, backend, fullgraph, train",
    [
        (lambda: _fake_quantized(calibrated=True), "aot_eager", False, True),
        (lambda: _fake_quantized(calibrated=False), "eager", False, False),
        (_distillation, "eager", False, True),
        (_yolo_blocks_in_a_user_model, "aot_eager", False, True),
        (_fused_yolo_block, "eager", False, True),
        (_prunable_substitutes, "eager", False, True),
        (_pruned, "aot_eager", True, True),
        # The extracted network keeps its one-candidate containers, which run eagerly.
        (_extracted, "aot_eager", False, True),
    ],
    ids=[
        "fake-quantized-training-step",
        "fake-quantized-calibration-updates-ranges",
        "distillation-wrapper-over-rewired-models",
        "yolo-blocks-between-compiled-user-layers",
        "fused-yolo-block",
        "prunable-substitutes",
        "pruned-network-compiles-whole",
        "extracted-network",
    ],
)
def test_compiled_model_gives_the_eager_step(build, backend, fullgraph, train):
    model, inputs = build()
    eager = copy.deepcopy(model)
    compiled = torch.compile(model, backend=backend, fullgraph=fullgraph)
    got = _step(compiled, model, inputs, train)
    _assert_same_step(got, _step(eager, eager, inputs, train))
    assert bool(got[1]) == train


class _AroundTheSpace(nn.Module):
    """A user model with compiled layers before and after a search space."""

    def __init__(self, space):
        super().__init__()
        self.scale = nn.Conv2d(3, 3, 1)
        self.space = space
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        return self.head(self.space(self.scale(x)).relu())


def _sample(space, architecture, architecture_mode):
    if not architecture_mode:
        space.sample(architecture)
        return
    for block, index in zip(space.search_blocks, architecture):
        block.sample(forward_indices=[index], backward_indices=[0, 1])


def _trained_operations(gradients):
    """The index of the candidate that got gradients in each choice, in the
    model's order of the choices."""
    trained = {}
    for name in gradients:
        choice, found, rest = name.partition("._operations.")
        if found:
            trained.setdefault(choice, set()).add(int(rest.split(".")[0]))
    return [sorted(indices) for indices in trained.values()]


@pytest.mark.parametrize("architecture_mode", [False, True], ids=["weight-training", "architecture-training"])
@pytest.mark.parametrize("wrap", [lambda space: space, _AroundTheSpace], ids=["space-itself", "space-in-user-model"])
def test_compiled_search_space_follows_every_sampled_architecture(wrap, architecture_mode):
    torch.manual_seed(0)
    space = _search_space_model().train()
    space.enable_arch_mode(architecture_mode)
    model = wrap(space)
    eager = copy.deepcopy(model)
    spaces = {model: space, eager: eager if isinstance(eager, SearchSpaceModel) else eager.space}
    compiled = torch.compile(model, backend="eager")
    # A return to an architecture seen before, and changes of one block and of both.
    for architecture in ([0, 0], [1, 0], [0, 0], [1, 1]):
        x = _image()
        steps = []
        for run, owner in ((compiled, model), (eager, eager)):
            owner.zero_grad(set_to_none=True)
            _sample(spaces[owner], architecture, architecture_mode)
            steps.append(_step(run, owner, (x,), train=True))
        _assert_same_step(*steps)
        gradients = steps[0][1]
        assert _trained_operations(gradients) == [[index] for index in architecture]
        assert any("block_parameters" in name for name in gradients) == architecture_mode
