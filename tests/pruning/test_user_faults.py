"""The pruning road under bad input: each refusal names its cause and leaves the user's model as it was."""

import copy
import time

import optuna
import pytest
import torch
import torchvision
from torch import nn

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import GlobalLatencyPruningLabelSelector, KnapsackPruningLabelSelector
from nuvra.pruning.drelwick.optuna_drelwick import TPEOptunaPruningLabelSelector
from nuvra.pruning.prune import prune_model
from nuvra.pruning.vantorel import (
    vantorel_model_equal,
    vantorel_model_global_wrt_metric_drop,
    vantorel_model_optimal,
)
from tests.pruning.drelwick.helpers import n_parameters

SIZE = 8


def _net():
    """Two convolutions with batch norms, in training mode, one layer frozen."""
    model = nn.Sequential(
        nn.Conv2d(3, 24, 3, padding=1), nn.BatchNorm2d(24), nn.ReLU(),
        nn.Conv2d(24, 32, 3, padding=1), nn.BatchNorm2d(32), nn.ReLU(),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, 10),
    ).train()
    model[0].weight.requires_grad_(False)
    return model


def _data(n_batches=2, size=SIZE):
    return [(torch.randn(4, 3, size, size), torch.randint(0, 10, (4,))) for _ in range(n_batches)]


def _loss(output, sample):
    return nn.functional.cross_entropy(output, sample[1])


def _snapshot(model, x):
    state = {name: tensor.clone() for name, tensor in model.state_dict().items()}
    modes = {name: module.training for name, module in model.named_modules()}
    flags = {name: p.requires_grad for name, p in model.named_parameters()}
    with torch.no_grad():
        output = copy.deepcopy(model).eval()(x)
    return state, modes, flags, output, set(vars(model))


def _assert_unchanged(model, before, x):
    state, modes, flags, output, attributes = _snapshot(model, x)
    assert state.keys() == before[0].keys() and all(torch.equal(state[k], before[0][k]) for k in state)
    assert (modes, flags, attributes) == before[1:3] + (before[4],)
    assert torch.equal(output, before[3])


def _forward_in_training_mode(model):
    """What a careless timing function does: runs the model as it is handed over."""
    model(torch.randn(2, 3, SIZE, SIZE))
    return n_parameters(model)


def _raising_after_a_forward(model):
    _forward_in_training_mode(model)
    raise RuntimeError("timer failed")


def _optimal(latency=n_parameters, target=1000.0, **kwargs):
    return lambda model, data: vantorel_model_optimal(model, data, _loss, latency, target, n_search_steps=2,
                                                      verbose=False, **kwargs)


def _record_then(action):
    """Calibrates a copy (the record's own model), then hands the user's model and the record to ``action``."""

    def run(model, data):
        return action(model, calibrate_model_for_pruning(model, data, _loss))

    return run


def _under(context, call):
    """``call`` run inside ``context()``, as a user's evaluation code would wrap it."""

    def run(model, data):
        with context():
            return call(model, data)

    return run


def _metric_drop(validation, drop=0.01):
    return lambda model, data: vantorel_model_global_wrt_metric_drop(model, data, _loss, validation, drop, 4, 12, 4)


def _nan_once_pruned(model):
    return 1.0 if n_parameters(model) == n_parameters(_net()) else float("nan")


def _foreign_labels(model, wessorin):
    other = calibrate_model_for_pruning(copy.deepcopy(model), _data(), _loss)
    labels = other.prunable_groups[0].labels[:1]
    assert int(labels[0]) in {int(label) for label in wessorin.prunable_groups[0].labels}
    return prune_model(model=model, wessorin=wessorin, prune_labels=labels)


@pytest.mark.parametrize(
    "call, error, message",
    [
        pytest.param(lambda m, d: vantorel_model_equal(m, d, lambda out, s: _loss(out, s) * float("nan")),
                     ValueError, r"^loss_function returned a non-finite loss \(nan\) at calibration step 1$",
                     id="nan-loss"),
        pytest.param(_under(torch.no_grad, lambda m, d: vantorel_model_equal(m, d, _loss)), RuntimeError,
                     r"needs gradient recording .* under torch\.no_grad\(\)", id="equal-under-no-grad"),
        pytest.param(_under(torch.inference_mode, _optimal()), RuntimeError,
                     r"needs gradient recording .* under torch\.inference_mode\(\)", id="optimal-under-inference-mode"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, lambda out, s: _loss(out.detach(), s)), RuntimeError,
                     "^loss_function returned a loss that does not require grad at calibration step 1",
                     id="detached-loss"),
        pytest.param(_metric_drop(lambda model: 1.0, drop=float("nan")), ValueError,
                     '^"maximal_acceptable_metric_drop" must not be NaN', id="nan-allowed-drop"),
        pytest.param(_metric_drop(lambda model: torch.tensor(float("nan"))), ValueError,
                     r"^validation_function returned a non-finite metric \(nan\) for the user's model$",
                     id="nan-baseline-metric"),
        pytest.param(_metric_drop(lambda model: None), TypeError,
                     "^validation_function must return a number or a one-element tensor, got NoneType for the user's "
                     "model$", id="metric-none"),
        pytest.param(_metric_drop(lambda model: torch.ones(2) * n_parameters(model)), TypeError,
                     r"^validation_function must return a number or a one-element tensor, got Tensor of shape \(2,\) "
                     "for the user's model$", id="metric-two-elements"),
        pytest.param(_metric_drop(_nan_once_pruned), ValueError,
                     r"^validation_function returned a non-finite metric \(nan\) for the model with 4 pruned channels$",
                     id="nan-candidate-metric"),
        pytest.param(lambda m, d: vantorel_model_equal(torch.compile(copy.deepcopy(m)), d, _loss), TypeError,
                     r"^PruningCalibrator cannot calibrate a torch.compile'd model", id="compiled-model"),
        pytest.param(lambda m, d: vantorel_model_equal(torch.jit.script(copy.deepcopy(m)), d, _loss), TypeError,
                     r"^PruningCalibrator cannot calibrate a TorchScript module", id="scripted-model"),
        pytest.param(lambda m, d: vantorel_model_equal(torch.jit.trace(copy.deepcopy(m).eval(), d[0][0]), d, _loss),
                     TypeError, r"^PruningCalibrator cannot calibrate a TorchScript module", id="traced-model"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, lambda out, s: 1.0), TypeError,
                     "^loss_function must return a one-element tensor, got float at calibration step 1$",
                     id="loss-a-float"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, lambda out, s: out.square()), ValueError,
                     r"^loss_function must return a one-element tensor, got shape \(4, 10\) at calibration step 1$",
                     id="loss-per-element"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, sample_to_n_samples=lambda s: 0), ValueError,
                     "^sample_to_n_samples must return a count > 0, got 0 at calibration step 1$", id="zero-count"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, sample_to_n_samples=lambda s: torch.tensor(float("inf"))),
                     ValueError, r"^sample_to_n_samples must return a finite count, got tensor\(inf\) at calibration step 1$",
                     id="infinite-count"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, sample_to_model_inputs=lambda s: s[0]), ValueError,
                     r"^sample_to_model_inputs must return a pair \(positional arguments, keyword arguments\), "
                     "got Tensor at calibration step 1$", id="inputs-not-a-pair"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, entry_point="__call__"), ValueError,
                     '^entry_point "__call__" was never reached by the model\'s calls, so calibration gathered no '
                     "pruning information", id="entry-point-never-reached"),
        pytest.param(lambda m, d: vantorel_model_equal(m, [], _loss), ValueError,
                     "^Cannot run calibration steps over an empty data loader$", id="empty-loader"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, calibration_epochs=0), ValueError,
                     "^epochs must be > 0 when n_steps is None, got 0", id="no-epoch"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, pruning_ratio=-0.2), ValueError,
                     r'^"pruning_ratio" must be in \[0, 1\), got -0.2$', id="negative-ratio"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, pruning_ratio=1), ValueError,
                     r'^"pruning_ratio" must be in \[0, 1\), got 1.0$', id="ratio-one"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, pruning_ratio=float("nan")), ValueError,
                     r'^"pruning_ratio" must be in \[0, 1\), got nan$', id="nan-ratio"),
        pytest.param(lambda m, d: vantorel_model_equal(m, d, _loss, pruning_ratio=None), TypeError,
                     '^"pruning_ratio" must be a number, got None$', id="ratio-none"),
        pytest.param(_optimal(target="fast"), ValueError, "^\"target_latency\" must be a number, got 'fast'$",
                     id="target-string"),
        pytest.param(_optimal(target=None), TypeError, '^"target_latency" must be a number, got None$',
                     id="target-none"),
        pytest.param(_optimal(latency=lambda model: None), TypeError,
                     "^latency_calculation_function returned None; it must return a number$", id="latency-none"),
        pytest.param(_optimal(latency=lambda model: float("nan")), ValueError,
                     "^latency_calculation_function returned NaN$", id="latency-nan"),
        pytest.param(_optimal(latency=lambda model: torch.tensor(float("-inf"))), ValueError,
                     "^latency_calculation_function returned -inf; it must return a finite number$",
                     id="latency-infinite"),
        pytest.param(_optimal(latency=_raising_after_a_forward), RuntimeError, "^timer failed$",
                     id="latency-raises-after-a-forward"),
        pytest.param(_record_then(lambda m, w: prune_model(model=m, wessorin=w, prune_labels=[], inplace="no")),
                     TypeError, r"^Argument 'inplace' has incorrect type \(expected bool, got str\)$",
                     id="inplace-string"),
        pytest.param(_record_then(_foreign_labels), ValueError,
                     "^prune_labels holds labels that are not those of wessorin", id="labels-of-another-record"),
        pytest.param(_record_then(lambda m, w: prune_model(model=m, wessorin=w, prune_labels=w.prunable_groups[0].labels)),
                     ValueError, r"^prune_labels removes every channel of prunable group #0 \(24 labels: \[\d+-\d+\]\)",
                     id="whole-group"),
        pytest.param(lambda m, d: vantorel_model_equal(m, _data(size=5)[:1] + [(torch.randn(4, 5, SIZE, SIZE), None)],
                                                       _loss), RuntimeError, "channels", id="forward-error"),
    ],
)
def test_refusals_name_their_cause_and_leave_the_model(capfd, call, error, message):
    model, data, x = _net(), _data(), torch.randn(2, 3, SIZE, SIZE)
    before = _snapshot(model, x)
    capfd.readouterr()
    with pytest.raises(error, match=message):
        call(model, data)
    _assert_unchanged(model, before, x)
    # Errors are raised, never also printed.
    assert capfd.readouterr().err == ""


@pytest.mark.parametrize(
    "make_selector",
    [
        pytest.param(lambda latency, target: GlobalLatencyPruningLabelSelector(target, latency), id="bisection"),
        pytest.param(lambda latency, target: KnapsackPruningLabelSelector(target, latency, max_iterations=2),
                     id="knapsack"),
        pytest.param(lambda latency, target: TPEOptunaPruningLabelSelector(target, latency, 3, verbose=False, seed=0),
                     id="tpe"),
    ],
)
def test_latency_functions_get_evaluation_mode_models_only(make_selector):
    model, x = _net(), torch.randn(2, 3, SIZE, SIZE)
    wessorin = calibrate_model_for_pruning(model, _data(), _loss)
    before = _snapshot(model, x)
    seen = []

    def latency(candidate):
        seen.append((candidate is model, any(module.training for module in candidate.modules())))
        return _forward_in_training_mode(candidate)

    make_selector(latency, 0.7 * n_parameters(model)).select(model=model, wessorin=wessorin)
    assert seen and set(seen) == {(False, False)}
    _assert_unchanged(model, before, x)


def _cpu_time(model):
    x = torch.randn(1, 3, 16, 16)
    start = time.perf_counter()
    with torch.no_grad():
        model(x)
    return time.perf_counter() - start


def test_a_training_resnet18_pruned_with_a_cpu_timer_keeps_its_state_bit_for_bit():
    model = torchvision.models.resnet18(weights=None, num_classes=10).train()
    data, x = _data(size=16), torch.randn(1, 3, 16, 16)
    before = _snapshot(model, x)
    # A target below any reachable time: the most pruned model is measured and chosen.
    pruned = vantorel_model_optimal(model, data, _loss, _cpu_time, 1e-9, n_search_steps=2, verbose=False)
    _assert_unchanged(model, before, x)
    assert pruned.training and n_parameters(pruned) < n_parameters(model)


@pytest.mark.parametrize(
    "model, loss, reason",
    [
        pytest.param(nn.Linear(6, 3), lambda out, s: out.square().mean(),
                     "every channel group reaches the model's output or its input", id="all-groups-reach-the-output"),
        pytest.param(nn.Sequential(nn.Linear(6, 8), nn.ReLU(), nn.Linear(8, 3)),
                     lambda out, s: torch.zeros((), requires_grad=True),
                     "no labels reached a gate: the loss gave no gate a gradient", id="loss-reaches-no-gate"),
    ],
)
def test_nothing_prunable_warns_once_and_says_why(model, loss, reason):
    data = [(torch.randn(2, 6),)] * 2
    with pytest.warns(UserWarning) as warned:
        pruned = vantorel_model_equal(model, data, loss, sample_to_n_samples=lambda sample: 2)
    (message,) = [str(w.message) for w in warned if "prunable" in str(w.message)]
    assert message.startswith("Nothing in the model is prunable, so pruning will leave it as it is: ")
    assert reason in message
    assert n_parameters(pruned) == n_parameters(model)


def test_the_search_is_quiet_and_shows_one_bar(capfd):
    verbosity = optuna.logging.get_verbosity()
    optuna.logging.set_verbosity(optuna.logging.INFO)
    try:
        model = _net().eval()
        vantorel_model_optimal(model, _data(), _loss, n_parameters, 0.6 * n_parameters(model), n_search_steps=3,
                               show_tqdm=True, verbose=False, seed=0)
        assert optuna.logging.get_verbosity() == optuna.logging.INFO
    finally:
        optuna.logging.set_verbosity(verbosity)
    err = capfd.readouterr().err
    assert "Trial 0" not in err and "A new study" not in err
    # The calibration bar (2 batches) and the search bar (3 trials).
    assert "2/2" in err and "3/3" in err


def _built_in_inference_mode():
    with torch.inference_mode():
        return _net()


def _converted_in_inference_mode():
    model = _net()
    with torch.inference_mode():
        return model.double().float()


def _statistics_set_in_inference_mode():
    model = _net()
    with torch.inference_mode():
        model[4].running_var = torch.ones(32)
    return model


@pytest.mark.parametrize(
    "build, name",
    [
        (_built_in_inference_mode, 'parameter "0.weight"'),
        (_converted_in_inference_mode, 'parameter "0.weight"'),
        (_statistics_set_in_inference_mode, 'buffer "4.running_var"'),
    ],
    ids=["model-built-in-inference-mode", "model-converted-in-inference-mode", "buffer-set-in-inference-mode"],
)
def test_models_holding_inference_tensors_are_refused_before_calibration(build, name):
    # Autograd can neither record through such tensors nor give their
    # gradient flags back, so the refusal comes before anything changes.
    model = build()
    flags = {key: p.requires_grad for key, p in model.named_parameters()}
    with pytest.raises(RuntimeError, match=f"^PruningCalibrator cannot record gradients through {name} of the model"):
        vantorel_model_equal(model, _data(), _loss)
    assert {key: p.requires_grad for key, p in model.named_parameters()} == flags
    assert "forward" not in vars(model)
