import pytest
import torch
import torch.nn as nn
from torch.utils.data import DataLoader, TensorDataset

from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model, calibration_context
from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel
from nuvra.quantization.qnn.welkenfold import WELKENFOLD
from nuvra.quantization.utils.common import QuantizationType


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
