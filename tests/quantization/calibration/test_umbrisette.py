import re

import pytest
import torch
import torch.nn as nn
import torchvision
from torch.utils.data import DataLoader, TensorDataset

from nuvra.quantization.calibration.functions import NonFiniteCalibrationError
from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model, calibration_context
from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.welkenfold import WELKENFOLD
from nuvra.quantization.utils.common import QuantizationType
from nuvra.quantization.utils.onnx_export import export_onnx
from nuvra.quantization.vesperane import STMFakeQuantizedModel


class _Model(nn.Module):
    """Two fake quantizers behind the mode methods of a fake-quantized model;
    counts its calls and the sample values it saw."""

    def __init__(self):
        super().__init__()
        self.first = WELKENFOLD.create(quantization_type=QuantizationType(), tensor_info=None)
        self.second = WELKENFOLD.create(quantization_type=QuantizationType(), tensor_info=None)
        self.seen = []

    def enable_quantization_mode(self, mode):
        for fq in (self.first, self.second):
            fq.quantization_enabled = mode
        return self

    def enable_calibration_mode(self, mode):
        for fq in (self.first, self.second):
            fq.calibration_enabled = mode
        return self

    def forward(self, x, scale=1.0):
        assert not torch.is_grad_enabled()
        self.seen.append(int(x[0]))
        return self.second(self.first(x) * scale)


def _loader(length):
    return [(torch.full((2,), float(i + 1)), i) for i in range(length)]


@pytest.mark.parametrize(
    "n_steps, epochs, calls, line",
    [
        (None, 2, list(range(1, 101)) * 2, "Calibrating quantization thresholds for 2 epochs (200 steps)."),
        (250, 1, list(range(1, 101)) * 2 + list(range(1, 51)), "Calibrating quantization thresholds for 2.500 epochs (250 steps)."),
        (30, 5, list(range(1, 31)), "Calibrating quantization thresholds for 0.300 epochs (30 steps)."),
        (0, 1, [], "Calibrating quantization thresholds for 0.000 epochs (0 steps)."),
        (None, 0, [], "Calibrating quantization thresholds for 0 epochs (0 steps)."),
    ],
    ids=["epochs", "steps-with-partial-pass", "partial-pass-only", "no-steps", "no-epochs"],
)
def test_calibration_passes_lines_and_restored_flags(capsys, n_steps, epochs, calls, line):
    model = _Model()
    model.second.calibration_enabled, model.second.quantization_enabled = True, False
    calibrate_quantized_model(model, _loader(100), n_steps=n_steps, epochs=epochs, verbose=2)
    assert model.seen == calls
    out = capsys.readouterr().out.splitlines()
    assert out == [line, "Calibration finished."]
    assert (model.first.calibration_enabled, model.first.quantization_enabled) == (False, True)
    assert (model.second.calibration_enabled, model.second.quantization_enabled) == (True, False)
    if calls:
        assert model.first.threshold.item() == max(calls)
    assert torch.is_grad_enabled()


def test_calibration_errors_restore_the_flags():
    model = _Model()
    for kwargs, name, got in (({"n_steps": 1.0}, "n_steps", "float"), ({"epochs": None}, "epochs", "NoneType"), ({"verbose": True}, "verbose", "bool")):
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got {got}\)$"):
            calibrate_quantized_model(model, _loader(3), **kwargs)
    with pytest.raises(ValueError):
        calibrate_quantized_model(model, _loader(3), sample_to_model_inputs=lambda sample: (sample,))
    assert (model.first.calibration_enabled, model.first.quantization_enabled) == (False, True)
    # Keyword arguments reach the model.
    calibrate_quantized_model(model, _loader(2), sample_to_model_inputs=lambda s: ((s[0],), {"scale": 2.0}))
    assert model.second.threshold.item() == 4.0


@pytest.mark.parametrize(
    "n_steps, epochs", [(None, 1), (10, 1), (0, 1), (None, 0)], ids=["epochs", "steps", "no-steps", "no-epochs"]
)
def test_empty_loader_is_refused_before_anything_runs(capsys, n_steps, epochs):
    model = _Model()
    model.second.calibration_enabled, model.second.quantization_enabled = True, False
    before = [(fq.calibration_enabled, fq.quantization_enabled, fq.threshold.clone()) for fq in (model.first, model.second)]
    with pytest.raises(
        ValueError,
        match=rf"^calibrate_quantized_model got an empty dataloader \(length 0, n_steps={n_steps}, epochs={epochs}\): ",
    ):
        calibrate_quantized_model(model, [], n_steps=n_steps, epochs=epochs, verbose=2)
    after = [(fq.calibration_enabled, fq.quantization_enabled, fq.threshold) for fq in (model.first, model.second)]
    assert all(a[:2] == b[:2] and torch.equal(a[2], b[2]) for a, b in zip(after, before))
    assert model.seen == [] and capsys.readouterr().out == ""


class _SizedButEmpty:
    """A loader whose length promises batches that never come."""

    def __len__(self):
        return 3

    def __iter__(self):
        return iter(())


@pytest.mark.parametrize("n_steps", [None, 5], ids=["epochs", "steps"])
def test_a_loader_that_yields_nothing_is_refused(n_steps):
    model = _Model()
    with pytest.raises(
        ValueError,
        match=rf"^calibrate_quantized_model got a dataloader of length 3 that yielded no batch in {n_steps or 3} steps: ",
    ):
        calibrate_quantized_model(model, _SizedButEmpty(), n_steps=n_steps)
    assert model.seen == [] and not model.first.is_calibrated
    assert (model.first.calibration_enabled, model.first.quantization_enabled) == (False, True)


_BATCHES = torch.randn(3, 4, 3, 8, 8, generator=torch.Generator().manual_seed(0))


@pytest.mark.parametrize(
    "loader",
    [
        [batch for batch in _BATCHES],
        DataLoader(_BATCHES.flatten(0, 1), batch_size=4),
        DataLoader(TensorDataset(_BATCHES.flatten(0, 1)), batch_size=4),
    ],
    ids=["list-of-tensors", "loader-over-a-tensor", "loader-of-tuples"],
)
def test_bare_tensor_samples_are_whole_batches(loader):
    # The first row of a batch would be one (C, H, W) image: the flattened
    # features would no longer fit the linear layer.
    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU(), nn.Flatten(), nn.Linear(144, 2)).eval()
    reference = OpenvinoFakeQuantizedModel(model)
    calibrate_quantized_model(reference, [(batch, "labels") for batch in _BATCHES])
    calibrated = OpenvinoFakeQuantizedModel(model)
    calibrate_quantized_model(calibrated, loader)
    expected = reference.state_dict()
    assert all(torch.equal(tensor, expected[name]) for name, tensor in calibrated.state_dict().items())


def test_context_nests_and_decorates():
    model = _Model()
    context = calibration_context(model)
    with context as entered:
        assert entered is context and model.first.calibration_enabled and not model.first.quantization_enabled
        model.first.calibration_enabled = False
        with context:
            assert model.first.calibration_enabled
        assert not model.first.calibration_enabled and not model.first.quantization_enabled
    assert (model.first.calibration_enabled, model.first.quantization_enabled) == (False, True)

    @context
    def step():
        return model.second.calibration_enabled

    assert step() and step() and not model.second.calibration_enabled
    with pytest.raises(KeyError):
        with context:
            raise KeyError("user")
    assert model.first.quantization_enabled


def _small_net():
    torch.manual_seed(0)
    return nn.Sequential(
        nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 8, 3), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(8, 4),
    ).eval()


def _summing_net():
    # Its first convolution adds up its 27 inputs: 30000 each overflows float16.
    model = _small_net()
    with torch.no_grad():
        model[0].weight.fill_(1.0)
    return model


def _normalising_net_in_training():
    # Its input batch norm stays a float operation, whose running statistics
    # every calibration batch of a model in training mode updates.
    torch.manual_seed(0)
    return nn.Sequential(nn.BatchNorm2d(3), *_small_net()).train()


def _resnet18():
    torch.manual_seed(0)
    return torchvision.models.resnet18(weights=None, num_classes=10).eval()


def _poisoned(index, value):
    def poison(batches):
        batches[index].view(-1)[5] = value  # one pixel
        return batches

    return poison


def _overflowing(index):
    # Finite inputs whose float16 convolutions overflow: the first quantizers
    # calibrate on the batch before one inside the model meets inf.
    def overflow(batches):
        batches[index] = torch.full_like(batches[index], 3e4)  # a range float16 holds, with its scale
        return batches

    return overflow


def _state(model):
    return {key: tensor.clone() for key, tensor in model.state_dict().items()}


def _fake_quantizers(model):
    return [module for module in model.modules() if isinstance(module, FakeQuantization)]


@pytest.mark.parametrize(
    "recipe, build, dtype, spoil, bad_index",
    [
        (TrtFakeQuantizedModel, _small_net, torch.float32, _poisoned(1, float("inf")), 1),
        (OpenvinoFakeQuantizedModel, _small_net, torch.float32, _poisoned(1, float("nan")), 1),
        (STMFakeQuantizedModel, _small_net, torch.float32, _poisoned(2, float("-inf")), 2),
        (TrtFakeQuantizedModel, _summing_net, torch.float16, _overflowing(0), 0),
        (OpenvinoFakeQuantizedModel, _resnet18, torch.float32, _poisoned(1, float("nan")), 1),
        (TrtFakeQuantizedModel, _normalising_net_in_training, torch.float32, _poisoned(1, float("nan")), 1),
    ],
    ids=[
        "tensorrt-inf-pixel",
        "openvino-nan-pixel",
        "stm-minus-inf-in-the-last-batch",
        "tensorrt-float16-overflow-inside-the-model-in-the-first-batch",
        "openvino-resnet18-nan-pixel",
        "tensorrt-nan-pixel-keeps-the-running-statistics-of-a-model-in-training",
    ],
)
def test_a_non_finite_batch_is_refused_and_every_range_stays_as_before_it(recipe, build, dtype, spoil, bad_index):
    float_model = build()
    batches = spoil([torch.randn(2, 3, 16, 16, generator=torch.Generator().manual_seed(i)).to(dtype) for i in range(3)])
    reference = recipe(float_model).to(dtype)
    if bad_index:
        calibrate_quantized_model(reference, [(batch,) for batch in batches[:bad_index]])
    model = recipe(float_model).to(dtype)
    with pytest.raises(NonFiniteCalibrationError) as info:
        calibrate_quantized_model(model, [(batch,) for batch in batches])
    message = str(info.value)
    names = [name for name, module in model.named_modules() if isinstance(module, FakeQuantization)]
    match = re.match(
        rf"Cannot calibrate on batch {bad_index} of the data loader \(calibration step {bad_index + 1} of 3\), "
        r"fake quantizer '([^']+)': A calibration step of \w+FakeQuantization found (NaN|infinite|NaN and infinite) values",
        message,
    )
    assert match and match.group(1) in names, message
    assert message.endswith("Every quantizer's range is as it was before this batch")
    assert isinstance(info.value, ValueError) and info.value.quantizer is dict(model.named_modules())[match.group(1)]
    assert isinstance(info.value.__cause__, NonFiniteCalibrationError)
    if dtype is torch.float16:
        assert torch.isfinite(batches[bad_index]).all()
        assert match.group(1) != names[0]  # quantizers before it had calibrated on the batch
    expected = reference.state_dict()
    assert all(torch.equal(tensor, expected[key]) for key, tensor in model.state_dict().items())
    quantizers = _fake_quantizers(model)
    assert [q.is_calibrated for q in quantizers] == [q.is_calibrated for q in _fake_quantizers(reference)]
    assert all((q.calibration_enabled, q.quantization_enabled) == (False, True) for q in quantizers)
    assert torch.is_grad_enabled()
    if bad_index == 0:  # nothing was calibrated
        with pytest.raises(RuntimeError, match="fake quantizers are not calibrated"):
            export_onnx(model, batches[1])
    # The clean batches calibrate it, to finite outputs.
    calibrate_quantized_model(model, [(batch,) for index, batch in enumerate(batches) if index != bad_index])
    with torch.no_grad():
        assert torch.isfinite(model(batches[(bad_index + 1) % 3])).all()


class _Interrupt(Exception):
    pass


@pytest.mark.parametrize("error", [KeyboardInterrupt, _Interrupt], ids=["keyboard-interrupt", "model-error"])
def test_an_interrupted_batch_leaves_every_range_as_before_it(error):
    float_model = _small_net()
    # The second batch is wider: every activation range it reaches grows.
    batches = [(torch.randn(2, 3, 16, 16, generator=torch.Generator().manual_seed(i)) * (i + 1) * 10,) for i in range(2)]
    model = TrtFakeQuantizedModel(float_model)
    calibrate_quantized_model(model, batches[:1])
    before = _state(model)
    calls = []

    def interrupt(module, args, output):
        calls.append(module)
        if len(calls) == 2:  # inside the second batch, after its first quantizers calibrated
            raise error()

    model.ravenmoss.transformed_modules.get_submodule("fq_1").register_forward_hook(interrupt)
    with pytest.raises(error):
        calibrate_quantized_model(model, batches)
    assert all(torch.equal(tensor, before[key]) for key, tensor in model.state_dict().items())
    assert all((q.calibration_enabled, q.quantization_enabled) == (False, True) for q in _fake_quantizers(model))
