"""The pruning calibrator: entry-point replacement, frozen parameters, gated calls and the exit step."""

import copy

import numpy as np
import pytest
import torch
from torch import nn

from nuvra.pruning.prune import prune_model
from nuvra.pruning.silvanrow import PruningCalibrator


def _chain():
    return nn.Sequential(nn.Conv2d(3, 8, 3), nn.BatchNorm2d(8), nn.ReLU(), nn.Conv2d(8, 6, 3), nn.ReLU(), nn.Conv2d(6, 2, 1))


class _Nested(nn.Module):
    """``features`` holds a linear layer whose outputs are split by integer attributes."""

    def __init__(self):
        super().__init__()
        self.features = nn.Module()
        self.features.fc1 = nn.Linear(6, 12)
        self.features.n_groups = 3
        self.features.group_size = 4
        self.features.fc2 = nn.Linear(4, 5)
        self.features.forward = self._features_forward
        self.head = nn.Linear(5, 2)

    def _features_forward(self, x):
        features = self.features
        y = features.fc1(x).relu().reshape(x.shape[0], features.n_groups, features.group_size)
        return features.fc2(y).sum(1)

    def forward(self, x):
        return self.head(self.features(x))


def _applied_gate_names(record):
    return [name for entry in record.gate_apply_info for names in (entry.input_gates, entry.output_gates)
            for name in names.values()]


@pytest.fixture
def model():
    return _chain().eval()


@pytest.fixture
def x():
    return torch.randn(2, 3, 10, 10)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"model": None}, TypeError, "Expected prunable_model to be of type torch.nn.Module"),
        ({"model": len}, TypeError, "Expected prunable_model to be of type torch.nn.Module"),
        ({"model": nn.ReLU()}, ValueError, "Expected prunable_model to have at least one parameter"),
        ({"entry_point": None}, TypeError, "Argument 'entry_point' has incorrect type (expected str, got NoneType)"),
        ({"max_prunable_labels": True}, TypeError, "Argument 'max_prunable_labels' has incorrect type (expected int, got bool)"),
        ({"max_prunable_labels": np.int64(3)}, TypeError, "Argument 'max_prunable_labels' has incorrect type (expected int, got numpy.int64)"),
        ({"entry_point": ""}, ValueError, "entry_point is an empty string"),
        ({"entry_point": "run"}, ValueError, 'No such function "run" in the model passed to PruningCalibrator'),
        ({"entry_point": "x.run"}, ValueError, 'No such module "x" in the model passed to PruningCalibrator'),
        ({"entry_point": "0.x.run"}, ValueError, 'No such module "x" in submodule "0" of the model passed to PruningCalibrator'),
        ({"entry_point": "0.weight.run"}, ValueError, 'No such function "run" in submodule "0.weight" of the model passed to PruningCalibrator'),
        ({"entry_point": "0..run"}, ValueError, 'No such module "" in submodule "0" of the model passed to PruningCalibrator'),
        ({"entry_point": "forward."}, ValueError, 'No such function "" in submodule "forward" of the model passed to PruningCalibrator'),
        ({"entry_point": "training"}, ValueError, '"training" of the model passed to PruningCalibrator is a bool, not a method: entry_point must name a method such as "forward"'),
        ({"entry_point": "_modules"}, ValueError, '"_modules" of the model passed to PruningCalibrator is a dict, not a method: entry_point must name a method such as "forward"'),
        ({"entry_point": "0"}, ValueError, '"0" of the model passed to PruningCalibrator is a submodule, not a method: entry_point must name a method such as "forward"'),
        ({"entry_point": "1.training"}, ValueError, '"training" of submodule "1" of the model passed to PruningCalibrator is a bool, not a method: entry_point must name a method such as "forward"'),
    ],
    ids=lambda value: value if isinstance(value, str) else None,
)
def test_constructor_refuses(model, kwargs, error, message):
    arguments = {"model": model, **kwargs}
    with pytest.raises(error) as info:
        PruningCalibrator(**arguments)
    assert str(info.value) == message


def test_calibrated_calls_leave_outputs_and_the_model_as_they_were(model, x):
    model[3].weight.requires_grad_(False)
    flags = [p.requires_grad for p in model.parameters()]
    with torch.no_grad():
        expected = model(x)
    calibrator = PruningCalibrator(model)
    with calibrator as replacement:
        assert calibrator.wessorin is None
        assert not any(p.requires_grad for p in model.parameters())
        output = model(x)
        torch.testing.assert_close(output.as_subclass(torch.Tensor), expected)
        torch.testing.assert_close(replacement(model, x).as_subclass(torch.Tensor), expected)
        output.square().sum().backward()
    record = calibrator.wessorin
    assert record is not None and record.prunable_groups
    assert "forward" not in vars(model) and model.forward.__func__ is nn.Sequential.forward
    assert [p.requires_grad for p in model.parameters()] == flags
    assert all(p.grad is None for p in model.parameters())
    assert all(gate.weight.grad is not None for g in record.gate_container.values() for gate in g.channel_group_gates)


def test_groups_without_gradients_become_unprunable_and_a_second_use_works(model, x):
    with torch.no_grad():
        expected = model(x)
    calibrator = PruningCalibrator(model)
    with pytest.warns(UserWarning) as warned:
        with calibrator:
            model(x)
    assert [str(w.message) for w in warned] == [
        "Nothing in the model is prunable, so pruning will leave it as it is: no labels reached a gate: "
        "the loss gave no gate a gradient"
    ]
    record = calibrator.wessorin
    assert record.prunable_groups == [] and record.prunable_group_gate_names == []
    assert len(record.gate_container) == 0 and record.gate_names_by_locations == {}
    assert record.unprunable_groups[-1].labels and _applied_gate_names(record)

    # The moved groups' gates are gone; a later use must not look them up.
    with calibrator:
        with torch.no_grad():
            output = model(x)
    assert calibrator.wessorin is record and not _applied_gate_names(record)
    torch.testing.assert_close(output.as_subclass(torch.Tensor), expected)


def test_a_second_use_keeps_the_gates_of_groups_that_stayed(model, x):
    calibrator = PruningCalibrator(model)
    with calibrator:
        model(x).square().sum().backward()
    record = calibrator.wessorin
    assert len(record.prunable_groups) > 1
    # Take the gradient of one group away, as a group would that the loss
    # never reached, and let the next exit move it.
    (moved_name,) = record.prunable_group_gate_names[0]
    moved = record.gate_container[moved_name].channel_group_gates[0]
    kept = [record.gate_container[names[0]].channel_group_gates[0] for names in record.prunable_group_gate_names[1:]]
    kept_grads = [gate.weight.grad.clone() for gate in kept]
    moved.weight.grad = None
    with pytest.warns(UserWarning, match="did not receive gradients"):
        with calibrator:
            pass
    assert moved_name not in record.gate_container and moved_name in _applied_gate_names(record)

    with calibrator:
        model(x).square().sum().backward()
    assert moved_name not in _applied_gate_names(record)
    assert set(_applied_gate_names(record)) == set(record.gate_container)
    for gate, grad in zip(kept, kept_grads):
        torch.testing.assert_close(gate.weight.grad, 2 * grad)


def test_gradients_accumulate_over_entries_without_a_new_trace(model, x):
    calibrator = PruningCalibrator(model)
    for _ in range(2):
        with calibrator:
            model(x).square().sum().backward()
    record = calibrator.wessorin
    gate = next(iter(record.gate_container.values())).channel_group_gates[0]
    single = PruningCalibrator(copy.deepcopy(model))
    with single:
        single._model(x).square().sum().backward()
    other = next(iter(single.wessorin.gate_container.values())).channel_group_gates[0]
    torch.testing.assert_close(gate.weight.grad, 2 * other.weight.grad)


def test_submodule_entry_point_prefixes_links_and_integers():
    model = _Nested().eval()
    x = torch.randn(2, 6)
    calibrator = PruningCalibrator(model, entry_point="features.forward")
    with calibrator:
        model(x).square().sum().backward()
    record = calibrator.wessorin
    links = {link for node in record.get_parameter_nodes() for link in node.links_to_tensor_in_model}
    assert links == {"features.fc1.weight", "features.fc1.bias", "features.fc2.weight", "features.fc2.bias"}
    assert set(record.int_pruners) == {"features.n_groups", "features.group_size"}
    assert model.features.forward == model._features_forward

    group = next(g for g in record.prunable_groups if len(g.labels) == 3)
    pruned = prune_model(model=model, wessorin=record, prune_labels=group.labels[:1])
    assert pruned.features.n_groups == 2 and pruned.features.fc1.out_features == 8
    assert pruned(x).shape == (2, 2)


def test_a_failed_first_call_is_raised_once_and_retried(model, x, capfd):
    calibrator = PruningCalibrator(model)
    with calibrator:
        with pytest.raises(RuntimeError) as info:
            model(torch.randn(2, 5, 10, 10))
        assert calibrator.wessorin is None
        # The convolution's own error, printed nowhere.
        assert "channels" in str(info.value) and capfd.readouterr() == ("", "")
        model(x).sum().backward()
    assert calibrator.wessorin is not None


def test_decorated_function_builds_once(model, x):
    calibrator = PruningCalibrator(model)

    @calibrator
    def step():
        model(x).square().sum().backward()
        return calibrator.wessorin

    first = step()
    assert step() is first and "forward" not in vars(model)


def test_nested_entry_keeps_the_outer_flags(model, x):
    calibrator = PruningCalibrator(model)
    with calibrator:
        with calibrator:
            model(x).sum().backward()
        assert not any(p.requires_grad for p in model.parameters())
    assert all(p.requires_grad for p in model.parameters()) and "forward" not in vars(model)


class _ReadOnlyEntry(nn.Sequential):
    @property
    def run(self):
        return self.forward


def test_an_entry_point_that_cannot_be_replaced_leaves_the_gradient_flags(x):
    model = _ReadOnlyEntry(nn.Conv2d(3, 8, 3), nn.ReLU(), nn.Conv2d(8, 2, 1))
    model[0].bias.requires_grad_(False)
    flags = [p.requires_grad for p in model.parameters()]
    with pytest.raises(AttributeError):
        with PruningCalibrator(model, entry_point="run"):
            pass
    assert [p.requires_grad for p in model.parameters()] == flags and "run" not in vars(model)


def test_exit_without_a_call_warns_and_keeps_no_record(model):
    calibrator = PruningCalibrator(model)
    with pytest.warns(UserWarning, match="No pruning information was gathered"):
        with calibrator:
            pass
    assert calibrator.wessorin is None and all(p.requires_grad for p in model.parameters())
