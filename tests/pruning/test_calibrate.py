"""The calibration driver: step counting, loss scaling, restored models and the resnet18 road."""

import copy
import logging
import warnings

import pytest
import torch
import torch.nn.functional as F
import torchvision
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.prune import prune_model
from tests.utils.container_kinds import CONTAINER_KINDS, assert_same_kind, leaves


def _batches(n, batch_size=2, size=8):
    return [(torch.randn(batch_size, 3, size, size), torch.randint(0, 2, (batch_size,))) for _ in range(n)]


def _small():
    return nn.Sequential(
        nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU(), nn.Dropout(0.5), nn.Conv2d(8, 2, 1),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(),
    )


def _cross_entropy(output, sample):
    return F.cross_entropy(output, sample[1])


def _gate_grads(wessorin):
    return [gate.weight.grad for g in wessorin.gate_container.values() for gate in g.channel_group_gates]


def test_resnet18_calibration(caplog):
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    flags = {name: p.requires_grad for name, p in model.named_parameters()}
    with caplog.at_level(logging.INFO, logger="nuvra"):
        wessorin = calibrate_model_for_pruning(model, _batches(4, size=32), _cross_entropy)
    assert [r.getMessage() for r in caplog.records if r.name == "nuvra.pruning.calibrate"] == [
        "Calibrating channels for pruning for 1.000 epochs (4 steps).",
        "Calibration finished.",
    ]
    assert wessorin.prunable_groups
    (fc_bias,) = [node for node in wessorin.get_parameter_nodes() if node.links_to_tensor_in_model == ["fc.bias"]]
    class_labels = set(wessorin.channel_labels_by_nodes[fc_bias][0])
    assert len(class_labels) == 10
    assert not any(class_labels & set(group.labels) for group in wessorin.prunable_groups)
    assert all(grad is not None for grad in _gate_grads(wessorin))
    assert "forward" not in vars(model)
    assert {name: p.requires_grad for name, p in model.named_parameters()} == flags


@pytest.mark.parametrize(
    "n_batches, n_steps, epochs, n_runs, line",
    [
        (5, 12, 1, 12, "1 epochs (12 steps)"),
        (5, None, 2, 10, "2.000 epochs (10 steps)"),
        (5, 5, 3, 5, "3 epochs (5 steps)"),
        (5, 3, 1, 3, "1 epochs (3 steps)"),
    ],
    ids=["passes-and-a-slice", "epochs", "one-full-pass", "slice"],
)
def test_step_counting(caplog, n_batches, n_steps, epochs, n_runs, line):
    runs = []

    def loss_function(output, sample):
        runs.append(sample)
        return output.square().mean()

    with caplog.at_level(logging.INFO, logger="nuvra"), warnings.catch_warnings():
        warnings.simplefilter("error")
        calibrate_model_for_pruning(_small(), _batches(n_batches), loss_function, n_steps=n_steps, epochs=epochs)
    assert len(runs) == n_runs
    assert caplog.records[0].getMessage() == f"Calibrating channels for pruning for {line}."


def test_loss_is_scaled_by_the_instance_count_and_may_end_in_sqrt():
    batches = _batches(2, batch_size=4)
    model = _small().eval()
    scaled, unscaled = (
        calibrate_model_for_pruning(
            copy.deepcopy(model), batches, lambda output, sample: output.square().mean().sqrt(), **kwargs
        )
        for kwargs in ({}, {"sample_to_n_samples": lambda sample: 1})
    )
    for a, b in zip(_gate_grads(scaled), _gate_grads(unscaled)):
        torch.testing.assert_close(a, 4 * b)


class _TokenClassifier(nn.Module):
    """Token ids and an attention mask in, two logits out."""

    def __init__(self):
        super().__init__()
        self.embedding = nn.Embedding(20, 8)
        self.head = nn.Linear(8, 2)

    def forward(self, input_ids, attention_mask):
        hidden = self.embedding(input_ids) * attention_mask.unsqueeze(-1)
        return self.head(hidden.mean(1))


def test_samples_of_several_inputs_without_their_count_are_refused_naming_the_callback():
    # ((input_ids, attention_mask), labels): the inputs callback is the
    # user's, the count is left to the default.
    samples = [((torch.randint(0, 20, (4, 6)), torch.ones(4, 6)), torch.randint(0, 2, (4,))) for _ in range(2)]
    model = _TokenClassifier().eval()
    flags = {name: p.requires_grad for name, p in model.named_parameters()}
    options = {"sample_to_model_inputs": lambda sample: (sample[0], {})}
    with pytest.raises(AttributeError, match=r"that element \(tuple\) has no shape: pass sample_to_n_samples, "):
        calibrate_model_for_pruning(model, samples, _cross_entropy, **options)
    assert "forward" not in vars(model)
    assert {name: p.requires_grad for name, p in model.named_parameters()} == flags
    wessorin = calibrate_model_for_pruning(model, samples, _cross_entropy, sample_to_n_samples=lambda s: len(s[1]), **options)
    assert wessorin.prunable_groups and all(grad is not None for grad in _gate_grads(wessorin))


def test_training_mode_calibration_keeps_batch_norm_statistics_and_modes():
    model = _small().train()
    before = {name: buffer.clone() for name, buffer in model.named_buffers()}
    modes = []

    def loss_function(output, sample):
        modes.append({type(module).__name__: module.training for module in model.modules()})
        return _cross_entropy(output, sample)

    batches = _batches(3)
    wessorin = calibrate_model_for_pruning(model, batches, loss_function)
    assert all(torch.equal(buffer, before[name]) for name, buffer in model.named_buffers())
    assert all(module.training for module in model.modules())
    # Batch norm and dropout ran in evaluation mode, the rest as the caller left it.
    assert modes == [{"Sequential": True, "Conv2d": True, "BatchNorm2d": False, "ReLU": True, "Dropout": False,
                      "AdaptiveAvgPool2d": True, "Flatten": True}] * 3
    # Without random dropout masks a second calibration gives the same importances.
    again = calibrate_model_for_pruning(copy.deepcopy(model), batches, _cross_entropy)
    for first, second in zip(_gate_grads(wessorin), _gate_grads(again)):
        assert torch.equal(first, second)


class _FunctionalBatchNormInTraining(nn.Module):
    # Writes the batch's statistics into its buffers in every mode.
    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 3)
        self.register_buffer("mean", torch.rand(4))
        self.register_buffer("var", torch.rand(4) + 0.5)
        self.head = nn.Conv2d(4, 2, 1)

    def forward(self, x):
        return self.head(torch.relu(F.batch_norm(self.conv(x), self.mean, self.var, None, None, True, 0.5)))


def test_a_forward_writing_its_buffers_sees_each_batch_once():
    # Calibration runs the model as it is, and the trace of the first batch
    # is no extra batch.
    model = _FunctionalBatchNormInTraining().eval()
    plain = copy.deepcopy(model)
    batches = _batches(3)
    with torch.no_grad():
        for images, _ in batches:
            plain(images)
    calibrate_model_for_pruning(model, batches, lambda output, sample: output.square().mean())
    for name, buffer in model.named_buffers():
        torch.testing.assert_close(buffer, plain.get_buffer(name))


def test_an_error_of_the_loss_restores_the_model(caplog):
    model = _small()
    calls = []

    def failing(output, sample):
        calls.append(1)
        if len(calls) == 3:
            raise ArithmeticError("third batch")
        return output.square().mean()

    with caplog.at_level(logging.INFO, logger="nuvra"), pytest.raises(ArithmeticError, match="third batch"):
        calibrate_model_for_pruning(model, _batches(5), failing)
    assert "forward" not in vars(model) and all(p.requires_grad for p in model.parameters())
    assert model[1].training and "Calibration finished." not in caplog.text


@pytest.mark.parametrize(
    "kwargs, batches, error, message",
    [
        ({"epochs": 2.5}, 2, TypeError, "Argument 'epochs' has incorrect type (expected int, got float)"),
        ({"epochs": True}, 2, TypeError, "Argument 'epochs' has incorrect type (expected int, got bool)"),
        ({"n_steps": 2.0}, 2, TypeError, "Argument 'n_steps' has incorrect type (expected int, got float)"),
        ({"entry_point": "head.forward"}, 2, ValueError, 'No such module "head" in the model passed to PruningCalibrator'),
        ({"n_steps": 3}, 0, ValueError, "Cannot run calibration steps over an empty data loader"),
        ({}, 0, ValueError, "Cannot run calibration steps over an empty data loader"),
        ({"epochs": 0}, 2, ValueError, "epochs must be > 0 when n_steps is None, got 0: calibration would run no step"),
        ({"n_steps": 0}, 2, ValueError, "n_steps must be > 0, got 0: calibration would run no step"),
        ({"n_steps": -1}, 0, ValueError, "n_steps must be > 0, got -1: calibration would run no step"),
    ],
    ids=["epochs-float", "epochs-bool", "steps-float", "entry-point", "empty-loader-with-steps", "empty-loader",
         "no-epoch", "no-step", "negative-steps"],
)
def test_refused_calls(caplog, kwargs, batches, error, message):
    model = _small()
    with caplog.at_level(logging.INFO, logger="nuvra"), pytest.raises(error) as info:
        calibrate_model_for_pruning(model, _batches(batches), _cross_entropy, **kwargs)
    assert str(info.value) == message
    assert "forward" not in vars(model) and all(p.requires_grad for p in model.parameters())
    if error is ValueError and "entry_point" not in kwargs:
        # Refused before anything is logged or the model is touched.
        assert not caplog.records


@pytest.mark.parametrize("bad", [float("nan"), float("inf")], ids=["nan", "inf"])
def test_a_non_finite_loss_is_refused_at_its_step(bad):
    model = _small()
    calls = []

    def loss_function(output, sample):
        calls.append(1)
        return output.square().mean() * (bad if len(calls) == 2 else 1.0)

    with pytest.raises(ValueError, match=rf"^loss_function returned a non-finite loss \({bad}\) at calibration step 2$"):
        calibrate_model_for_pruning(model, _batches(4), loss_function)
    assert len(calls) == 2 and "forward" not in vars(model)


def test_importances_that_overflow_a_half_precision_model_are_refused():
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(3, 16, 3, padding=1), nn.ReLU(), nn.Conv2d(16, 8, 3, padding=1)).half()
    batches = [((torch.randn(8, 3, 16, 16) * 1000).half(),)] * 3
    # The loss itself is finite: it is taken in float32.
    with pytest.raises(ValueError, match=r'^Pruning calibration left a non-finite channel importance \(inf\) on gate '
                                         r'"channel_gate_0": its gradients overflow torch.float16'):
        calibrate_model_for_pruning(model, batches, lambda output, sample: output.float().square().mean() * 10)
    assert "forward" not in vars(model) and all(p.requires_grad for p in model.parameters())


class _ContainerModel(nn.Module):
    """Takes its images in a container and returns two heads in one of the same kind."""

    def __init__(self, make):
        super().__init__()
        self.make = make
        self.stem, self.left, self.right = nn.Conv2d(3, 8, 3), nn.Conv2d(8, 4, 1), nn.Conv2d(8, 4, 1)

    def forward(self, images):
        hidden = sum(torch.relu(self.stem(x)) for x in leaves(images))
        return self.make(self.left(hidden), self.right(hidden))


@pytest.mark.parametrize("make", CONTAINER_KINDS)
def test_models_taking_and_returning_containers_calibrate(make):
    model = _ContainerModel(make)
    outputs = []

    def loss_function(output, sample):
        outputs.append(output)
        return sum(head.square().mean() for head in leaves(output))

    def sample_to_model_inputs(sample):
        return (make(sample[0], sample[0].flip(-1)),), {}

    wessorin = calibrate_model_for_pruning(
        model, _batches(2), loss_function, sample_to_model_inputs=sample_to_model_inputs
    )
    assert [group.n_labels for group in wessorin.prunable_groups] == [8]
    assert all(grad is not None for grad in _gate_grads(wessorin))
    expected = make(torch.zeros(2, 4, 6, 6), torch.zeros(2, 4, 6, 6))
    for output in outputs:
        assert_same_kind(output, expected)
    assert "forward" not in vars(model)


def test_googlenet_returning_a_named_tuple_in_training_mode_calibrates():
    model = torchvision.models.googlenet(weights=None, aux_logits=True, init_weights=False, num_classes=10).train()
    seen = []

    def loss_function(output, sample):
        seen.append(type(output))
        return sum(_cross_entropy(logits, sample) for logits in output)

    wessorin = calibrate_model_for_pruning(model, _batches(1, size=64), loss_function)
    assert seen == [torchvision.models.GoogLeNetOutputs] and wessorin.prunable_groups
    assert all(module.training for module in model.modules())


def test_googlenet_calibrated_in_evaluation_mode_prunes_into_a_model_that_trains():
    # Its auxiliary heads read inner feature maps in training mode only: the
    # channels they read stay.
    torch.manual_seed(0)
    model = torchvision.models.googlenet(weights=None, aux_logits=True, init_weights=False, num_classes=10).eval()
    wessorin = calibrate_model_for_pruning(model, _batches(1, size=64), _cross_entropy)
    assert wessorin.prunable_groups
    labels = [label for group in wessorin.prunable_groups for label in group.labels[1::2]]
    pruned = prune_model(model=model, wessorin=wessorin, prune_labels=labels).train()
    x = torch.randn(2, 3, 64, 64)
    with torch.no_grad():
        outputs = pruned(x)
    assert [output.shape for output in outputs] == [torch.Size([2, 10])] * 3
