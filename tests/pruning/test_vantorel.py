import logging

import optuna
import pytest
import torch
import torchvision
from torch import nn

from nuvra.pruning import vantorel
from nuvra.pruning.drelwick.pirrasco import DummyChannelsSelectorConstraint
from nuvra.pruning.labels import Label
from nuvra.pruning.vantorel import (
    vantorel_model,
    vantorel_model_equal,
    vantorel_model_global_wrt_metric_drop,
    vantorel_model_optimal,
)
from nuvra.utils.trembask import default_sample_to_model_inputs, default_sample_to_n_samples
from tests.conftest import requires_cuda
from tests.pruning.drelwick.helpers import TOY_SIZE, ids, n_parameters, toy_cnn


def _loss(output, sample):
    return nn.functional.cross_entropy(output, sample[1])


def _batches(size, n_batches=2, channels=3):
    return [(torch.randn(2, channels, size, size), torch.randint(0, 10, (2,))) for _ in range(n_batches)]


class UntouchableLoader:
    def __len__(self):
        raise AssertionError("the data loader was read")

    def __iter__(self):
        raise AssertionError("the data loader was read")


class ScriptedSelector:
    def __init__(self, labels):
        self.labels, self.calls = labels, []

    def select(self, **kwargs):
        self.calls.append(kwargs)
        return self.labels


@pytest.fixture
def spies(monkeypatch):
    """Replaces calibration, pruning and batch-norm tuning; records their keyword calls."""
    calls = {"wessorin": object(), "pruned": nn.Linear(1, 1)}

    def recorder(name, result):
        def record(**kwargs):
            calls[name] = kwargs
            return result

        return record

    monkeypatch.setattr(vantorel, "calibrate_model_for_pruning", recorder("calibrate", calls["wessorin"]))
    monkeypatch.setattr(vantorel, "prune_model", recorder("prune", calls["pruned"]))
    monkeypatch.setattr(vantorel, "tune_bn_stats", recorder("tune", None))
    return calls


L = {i: Label(i, True) for i in range(10)}
MODEL = nn.Linear(2, 2)
LOADER = [0]


def _adapter(sample):
    return (sample,), {}


@pytest.mark.parametrize(
    "kwargs, calibrate_settings, tune_settings",
    [
        pytest.param({}, {"n_steps": None, "epochs": 1}, None, id="defaults-no-tuning"),
        pytest.param(
            {"calibration_steps": 50, "calibration_epochs": 3, "finetune_bn": True},
            {"n_steps": 50, "epochs": 3},
            {"n_steps": 50, "epochs": 3},
            id="steps-and-epochs-passed-on-unchanged",
        ),
        pytest.param({"finetune_bn": 1}, {}, {"n_steps": None, "epochs": 1}, id="truthy-finetune"),
        pytest.param(
            {"show_tqdm": True, "entry_point": "head.forward", "sample_to_model_inputs": _adapter},
            {"show_tqdm": True, "entry_point": "head.forward", "sample_to_model_inputs": _adapter},
            None,
            id="calibration-settings",
        ),
    ],
)
def test_vantorel_model_calls(spies, kwargs, calibrate_settings, tune_settings):
    selector = ScriptedSelector([L[7], L[3], L[7], L[1]])
    result = vantorel_model(selector, MODEL, LOADER, _loss, **kwargs)
    assert result is spies["pruned"]
    expected_calibrate = dict(
        model=MODEL, dataloader=LOADER, loss_function=_loss, n_steps=None, epochs=1,
        sample_to_n_samples=default_sample_to_n_samples, sample_to_model_inputs=default_sample_to_model_inputs,
        show_tqdm=False, entry_point="forward",
    )
    expected_calibrate.update(calibrate_settings)
    assert spies["calibrate"] == expected_calibrate
    assert selector.calls == [{"model": MODEL, "wessorin": spies["wessorin"]}]
    assert spies["prune"] == {"model": MODEL, "wessorin": spies["wessorin"], "prune_labels": [L[1], L[3], L[7]],
                              "inplace": False}
    if tune_settings is None:
        assert "tune" not in spies
    else:
        expected_tune = dict(model=spies["pruned"], dataloader=LOADER, reset_bns=True, set_momentums_none=True,
                             sample_to_model_inputs=expected_calibrate["sample_to_model_inputs"], **tune_settings)
        assert spies["tune"] == expected_tune


@pytest.mark.parametrize(
    "labels, expected",
    [
        pytest.param((L[9], L[2], L[2]), [2, 9], id="tuple"),
        pytest.param({L[5], L[0]}, [0, 5], id="set"),
        pytest.param([], [], id="empty"),
    ],
)
def test_selection_is_deduplicated_and_sorted(spies, labels, expected):
    vantorel_model(ScriptedSelector(labels), MODEL, LOADER, _loss)
    assert type(spies["prune"]["prune_labels"]) is list and ids(spies["prune"]["prune_labels"]) == expected


class SelectorRecorder:
    def __init__(self, *args, **kwargs):
        SelectorRecorder.made = (args, kwargs)

    def select(self, model, wessorin):
        return []


@pytest.mark.parametrize("ratio, expected", [(1, 1.0), ("0.25", 0.25), (0.5, 0.5)])
def test_equal_builds_a_uniform_selector(spies, monkeypatch, ratio, expected):
    monkeypatch.setattr(vantorel, "UniformPruningLabelSelector", SelectorRecorder)
    vantorel_model_equal(MODEL, LOADER, _loss, ratio, calibration_steps=4)
    assert SelectorRecorder.made == ((expected,), {}) and type(SelectorRecorder.made[0][0]) is float
    assert spies["calibrate"]["n_steps"] == 4


@pytest.mark.parametrize(
    "kwargs, expected_extra",
    [
        pytest.param({}, {}, id="defaults"),
        pytest.param(
            {"seed": 0, "n_jobs": 2, "n_search_steps": 7}, {"seed": 0, "n_jobs": 2}, id="extras-reach-selector"
        ),
    ],
)
def test_optimal_builds_the_selector(spies, monkeypatch, kwargs, expected_extra):
    monkeypatch.setattr(vantorel, "OptimalPruningLabelSelector", SelectorRecorder)
    vantorel_model_optimal(MODEL, LOADER, _loss, n_parameters, 5, finetune_bn=True, **kwargs)
    args, made = SelectorRecorder.made
    assert args == ()
    assert list(made) == ["latency_calculation_function", "target_latency", "channels_constraint", "n_search_steps",
                          *expected_extra, "show_progress_bar"]
    assert made["show_progress_bar"] is False
    assert made["latency_calculation_function"] is n_parameters and made["channels_constraint"] is None
    assert (made["target_latency"], type(made["target_latency"])) == (5.0, float)
    assert made["n_search_steps"] == kwargs.get("n_search_steps", 200)
    assert spies["tune"]["model"] is spies["pruned"]


def _raise_if_called(model):
    raise AssertionError("the validation function was called")


@pytest.mark.parametrize(
    "call, error, match",
    [
        pytest.param(lambda d: vantorel_model(ScriptedSelector([]), MODEL, d, _loss, calibration_epochs=2.0),
                     TypeError, r"'calibration_epochs' has incorrect type \(expected int, got float\)",
                     id="epochs-float"),
        pytest.param(lambda d: vantorel_model(ScriptedSelector([]), MODEL, d, _loss, calibration_epochs=True),
                     TypeError, r"'calibration_epochs'.*got bool", id="epochs-bool"),
        pytest.param(lambda d: vantorel_model_equal(MODEL, d, _loss, calibration_steps=10.0),
                     TypeError, r"'calibration_steps'.*got float", id="equal-steps-float"),
        pytest.param(lambda d: vantorel_model_equal(MODEL, d, _loss, entry_point=None),
                     TypeError, r"'entry_point'.*expected str, got NoneType", id="entry-point-none"),
        pytest.param(lambda d: vantorel_model_equal(MODEL, d, _loss, calibration_steps=1.0, entry_point=None),
                     TypeError, "'calibration_steps'", id="first-failing-check-reported"),
        pytest.param(lambda d: vantorel_model_equal(MODEL, d, _loss, pruning_ratio="half"),
                     ValueError, None, id="ratio-no-float"),
        pytest.param(lambda d: vantorel_model_optimal(MODEL, d, _loss, n_parameters, 5, n_search_steps=200.0),
                     TypeError, r"'n_search_steps'.*got float", id="optimal-steps-float"),
        pytest.param(lambda d: vantorel_model_optimal(MODEL, d, _loss, n_parameters, 5, calibration_epochs=True),
                     TypeError, "'calibration_epochs'", id="optimal-epochs-bool"),
        pytest.param(lambda d: vantorel_model_optimal(MODEL, d, _loss, n_parameters, 5,
                                                      channels_constraint=DummyChannelsSelectorConstraint()),
                     TypeError, r"^function\(\) got multiple values for keyword argument 'channels_constraint'$",
                     id="optimal-repeated-selector-keyword"),
        pytest.param(lambda d: vantorel_model_optimal(MODEL, d, _loss, n_parameters, 5, batch_size=4),
                     TypeError, "batch_size", id="optimal-unknown-keyword"),
        pytest.param(lambda d: vantorel_model_optimal(MODEL, d, _loss, n_parameters, 0),
                     ValueError, '"target_latency" must be > 0', id="optimal-target-zero"),
        pytest.param(lambda d: vantorel_model_global_wrt_metric_drop(MODEL, d, _loss, _raise_if_called, 0.1,
                                                                     minimal_channels_to_prune=100.0),
                     TypeError, r"'minimal_channels_to_prune'.*got float", id="drop-min-float"),
        pytest.param(lambda d: vantorel_model_global_wrt_metric_drop(MODEL, d, _loss, _raise_if_called, 0.1,
                                                                     channel_step_to_search=True),
                     TypeError, r"'channel_step_to_search'.*got bool", id="drop-step-bool"),
        pytest.param(lambda d: vantorel_model_global_wrt_metric_drop(MODEL, d, _loss, _raise_if_called, "a lot"),
                     ValueError, None, id="drop-limit-no-float"),
        pytest.param(lambda d: vantorel_model_global_wrt_metric_drop(MODEL, d, _loss, _raise_if_called, 0.1,
                                                                     channel_step_to_search=0),
                     ValueError, "channel_step_to_search must be > 0", id="drop-zero-step"),
        pytest.param(lambda d: vantorel_model_global_wrt_metric_drop(MODEL, d, _loss, _raise_if_called, 0.1,
                                                                     minimal_channels_to_prune=50,
                                                                     maximal_channels_to_prune=40),
                     ValueError, "no channel count would be tried", id="drop-empty-count-range"),
    ],
)
def test_argument_errors_come_before_the_data_is_read(call, error, match):
    with pytest.raises(error, match=match):
        call(UntouchableLoader())


@pytest.fixture(scope="module")
def resnet18():
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    model.conv1.weight.requires_grad_(False)
    return model, _batches(32)


def test_equal_returns_a_smaller_new_model_and_leaves_the_given_one(resnet18):
    model, data = resnet18
    shapes = {name: (p.shape, p.requires_grad) for name, p in model.named_parameters()}
    pruned = vantorel_model_equal(model, data, _loss, 0.5)
    assert pruned is not model and not model.training
    assert {name: (p.shape, p.requires_grad) for name, p in model.named_parameters()} == shapes
    assert "forward" not in vars(model)
    assert n_parameters(pruned) < 0.5 * n_parameters(model)
    assert pruned(torch.randn(1, 3, 32, 32)).shape == (1, 10)


def test_optimal_meets_a_parameter_target_and_repeats_with_a_seed(resnet18):
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    model, data = resnet18
    target = 0.5 * n_parameters(model)
    runs = [vantorel_model_optimal(model, data, _loss, n_parameters, target_latency=target, n_search_steps=20, seed=0,
                                   verbose=False) for _ in range(2)]
    assert n_parameters(runs[0]) <= target
    first, second = (run.state_dict() for run in runs)
    assert first.keys() == second.keys() and all(torch.equal(first[key], second[key]) for key in first)
    assert runs[0](torch.randn(1, 3, 32, 32)).shape == (1, 10)


class MoveRecorder(nn.Sequential):
    """Remembers its device moves."""

    def __init__(self, *layers):
        super().__init__(*layers)
        self.moves = []

    def cpu(self):
        self.moves.append("cpu")
        return super().cpu()

    def to(self, *args, **kwargs):
        self.moves.append(("to", str(kwargs.get("device"))))
        return super().to(*args, **kwargs)


@pytest.fixture(scope="module")
def wide_toy():
    """A toy network with 224 labels, so counts of 100 to 120 give distinct candidates."""
    torch.manual_seed(0)
    model = MoveRecorder(*toy_cnn((64, 96, 64)))
    return model, _batches(TOY_SIZE)


class ScriptedValidation:
    """Returns the scripted metrics in turn (the first is the baseline) and remembers each model's size."""

    def __init__(self, metrics, fail_at=None):
        self.metrics, self.fail_at, self.sizes = list(metrics), fail_at, []

    def __call__(self, model):
        if len(self.sizes) == self.fail_at:
            raise RuntimeError("validation failed")
        self.sizes.append(n_parameters(model))
        return self.metrics[len(self.sizes) - 1]


T = torch.tensor


@pytest.mark.parametrize(
    "metrics, drop, counts, returned, warns",
    [
        pytest.param([0.80, 0.79, 0.77, 0.74], 0.05, None, 2, False, id="default-counts-stop-at-first-excess"),
        pytest.param([80, 75, 70], 5, (100, 300, 10), 1, False, id="equal-drop-accepted"),
        pytest.param([0.8, 0.9, 0.8, 0.8], 0.0, (100, 125, 10), 3, False, id="counts-used-up"),
        pytest.param([0.8, 0.5], "0.01", (100, 300, 10), 1, True, id="first-count-exceeds"),
        pytest.param([T(0.8), T(0.85)], 0.05, (110, 110, 10), 1, False, id="tensor-metrics-one-count"),
    ],
)
def test_metric_drop_search(wide_toy, caplog, recwarn, metrics, drop, counts, returned, warns):
    model, data = wide_toy
    n_model_parameters = n_parameters(model)
    validation = ScriptedValidation(metrics)
    count_kwargs = {} if counts is None else dict(
        minimal_channels_to_prune=counts[0], maximal_channels_to_prune=counts[1], channel_step_to_search=counts[2]
    )
    minimal, _, step = (100, 300, 10) if counts is None else counts
    with caplog.at_level(logging.INFO, logger=vantorel.__name__):
        result = vantorel_model_global_wrt_metric_drop(model, data, _loss, validation, drop, **count_kwargs)
    n_tried = len(metrics) - 1
    expected_lines = [f"Baseline metric of user model is: {metrics[0]}"]
    for index in range(n_tried):
        expected_lines.append(f"Current pruned channels: {minimal + index * step}")
        expected_lines.append(f"Metric after pruning: {metrics[index + 1]}")
    assert [record.getMessage() for record in caplog.records if record.name == vantorel.__name__] == expected_lines
    assert len(validation.sizes) == n_tried + 1 and len(set(validation.sizes)) == n_tried + 1
    assert n_parameters(result) == validation.sizes[returned] and result is not model
    assert any("already drops the metric" in str(w.message) for w in recwarn) == warns
    assert model.moves[-2:] == ["cpu", ("to", "cpu")] and n_parameters(model) == n_model_parameters


def test_metric_drop_reestimates_every_candidates_batch_norms(wide_toy, monkeypatch):
    model, data = wide_toy
    tuned = []

    def record_tuning(**kwargs):
        tuned.append(kwargs)

    monkeypatch.setattr(vantorel, "tune_bn_stats", record_tuning)

    def validation(candidate):
        # Every candidate is tuned right before it is measured; the baseline is not.
        assert (tuned[-1]["model"] is candidate) if candidate is not model else not tuned
        return 1.0

    vantorel_model_global_wrt_metric_drop(model, data, _loss, validation, 0.1, minimal_channels_to_prune=100,
                                          maximal_channels_to_prune=110, finetune_bn=True, calibration_steps=1,
                                          calibration_epochs=2)
    assert len(tuned) == 2
    for kwargs in tuned:
        assert {key: value for key, value in kwargs.items() if key != "model"} == dict(
            dataloader=data, reset_bns=True, set_momentums_none=True, n_steps=1, epochs=2,
            sample_to_model_inputs=default_sample_to_model_inputs,
        )


def test_metric_drop_moves_the_model_back_when_a_candidate_fails(wide_toy):
    model, data = wide_toy
    model.moves.clear()
    with pytest.raises(RuntimeError, match="validation failed"):
        vantorel_model_global_wrt_metric_drop(model, data, _loss, ScriptedValidation([0.8, 0.8], fail_at=2), 0.1,
                                              minimal_channels_to_prune=10, maximal_channels_to_prune=40)
    assert model.moves == ["cpu", ("to", "cpu")]


@requires_cuda
def test_metric_drop_returns_to_the_models_device():
    model = toy_cnn().cuda()
    data = [(x.cuda(), y.cuda()) for x, y in _batches(TOY_SIZE)]
    result = vantorel_model_global_wrt_metric_drop(model, data, _loss, lambda m: 1.0, 0.1,
                                                   minimal_channels_to_prune=2, maximal_channels_to_prune=4)
    assert {p.device.type for p in model.parameters()} == {p.device.type for p in result.parameters()} == {"cuda"}
