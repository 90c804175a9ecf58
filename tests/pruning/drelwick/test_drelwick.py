import collections
import re
import warnings

import pytest
import torch

from nuvra.pruning.drelwick.pirrasco import DefaultChannelsSelectorConstraint, DummyChannelsSelectorConstraint
from nuvra.pruning.drelwick.scbo_drelwick import SCBOPruningLabelSelector
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import TOY_SIZE, LatencyRecorder, calibrate, ids, n_parameters, toy_cnn, toy_macs

SHORTCUT_CALLS = 2  # the unpruned and the most pruned model


def _constant(model):
    return 1.0


def _selector(target_latency, latency, n_search_steps=8, **kwargs):
    kwargs.setdefault("n_startup_points", 4)
    kwargs.setdefault("batch_size", 2)
    kwargs.setdefault("device", "cpu")
    kwargs.setdefault("verbose", False)
    kwargs.setdefault("seed", 0)
    kwargs.setdefault("scbo_kwargs", {"n_candidates": 100})
    return SCBOPruningLabelSelector(target_latency, latency, n_search_steps, **kwargs)


def _gates(*sizes):
    """One tuple of fresh labels per gate size."""
    gates, next_id = [], 0
    for size in sizes:
        gates.append(tuple(Label(next_id + i, True) for i in range(size)))
        next_id += size
    return gates


def _kept_share(selector, wessorin, labels):
    _, scores = selector.extract_labels_info(wessorin=wessorin)
    return 1.0 - sum(scores[label] for label in labels) / sum(scores.values())


def _pruned(model, wessorin, labels):
    return prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False)


# --- construction and settings ---------------------------------------------------------------


def test_constructor_stores_and_forwards_settings():
    scbo_kwargs = {"n_candidates": 1000, "ferrenquay_kwargs": {}}
    first = SCBOPruningLabelSelector(10, _constant, None, scbo_kwargs=scbo_kwargs)
    second = SCBOPruningLabelSelector(10, _constant, 20, 5, 3, verbose=False, handle_ctrl_c=True, seed=7)
    assert type(first.target_latency) is float and first.target_latency == 10.0
    assert first._latency_calculation_function is _constant and first._search_step_cb is None
    assert first._dtype is torch.double and first._scbo._dtype is torch.double
    if not torch.cuda.is_available():
        assert first._device == "cpu" == first._scbo._device
    # Every selector gets its own default constraint, with the default settings.
    constraint = first._channels_constraint
    assert type(constraint) is DefaultChannelsSelectorConstraint and constraint is not second._channels_constraint
    assert (constraint._absolute_min_channels, constraint._relative_min_channels, constraint._fixed_step) == (16, 0.25, None)
    assert first.n_search_steps is None and first._scbo.n_candidates == 1000 and first.verbose is True
    assert (second.n_search_steps, second.n_startup_points, second.batch_size) == (20, 5, 3)
    assert (second.verbose, second._scbo.handle_ctrl_c, second._scbo._seed) == (False, True, 7)
    assert scbo_kwargs == {"n_candidates": 1000, "ferrenquay_kwargs": {}}


def test_given_device_and_constraint_are_kept():
    constraint = DummyChannelsSelectorConstraint()
    device = torch.device("cpu")
    selector = SCBOPruningLabelSelector(1.0, _constant, 10, channels_constraint=constraint, device=device)
    assert selector._channels_constraint is constraint and selector._device is device


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        pytest.param((1.0, _constant), {}, TypeError, None, id="missing-n_search_steps"),
        pytest.param(("fast", _constant, 10), {}, TypeError, None, id="target-not-a-number"),
        pytest.param((1.0, _constant, True), {}, TypeError, "'n_search_steps'", id="n_search_steps-bool"),
        pytest.param((1.0, _constant, 10), {"n_startup_points": 2.0}, TypeError, "'n_startup_points'", id="startup-float"),
        pytest.param((1.0, _constant, 10), {"batch_size": 4.0}, TypeError, "'batch_size'", id="batch-float"),
        pytest.param((1.0, _constant, 10), {"batch_size": True}, TypeError, "got bool", id="batch-bool"),
        pytest.param((1.0, _constant, 10), {"batch_size": None}, TypeError, "'batch_size'", id="batch-none"),
        pytest.param((1.0, _constant, 10), {"seed": 1.5}, TypeError, "'seed'", id="seed-float"),
        pytest.param(
            (1.0, _constant, 10), {"scbo_kwargs": collections.OrderedDict()}, TypeError, "'scbo_kwargs'", id="kwargs-subclass"
        ),
        pytest.param((1.0, _constant, 10), {"scbo_kwargs": {"batch_size": 8}}, TypeError, "batch_size", id="kwargs-repeat"),
        pytest.param((1.0, _constant, 10), {"scbo_kwargs": {"seed": 0}}, TypeError, "seed", id="kwargs-repeat-seed"),
        pytest.param((1.0, _constant, 10), {"scbo_kwargs": {"n_trials": 3}}, TypeError, "n_trials", id="kwargs-unknown"),
        pytest.param((1.0, _constant, 10), {"batch_size": 0}, ValueError, "batch_size must be  int > 0", id="batch-zero"),
        pytest.param((1.0, _constant, 0), {}, ValueError, "n_search_steps must be None or int > 0", id="budget-zero"),
        pytest.param(
            (1.0, _constant, 10), {"n_startup_points": -1}, ValueError, "n_startup_points must be None or int > 0",
            id="startup-negative",
        ),
    ],
)
def test_constructor_errors(args, kwargs, error, message):
    with pytest.raises(error, match=None if message is None else re.escape(message)):
        SCBOPruningLabelSelector(*args, **kwargs)


_NO_CUDA_DEVICE = torch.device("cuda", 99)


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        pytest.param({"dtype": torch.int64}, ValueError, '"dtype" must be torch.float32 or torch.float64, got torch.int64',
                     id="dtype-integer"),
        pytest.param({"dtype": torch.float16}, ValueError, '"dtype" must be torch.float32 or torch.float64, got torch.float16',
                     id="dtype-half"),
        pytest.param({"dtype": torch.bfloat16}, ValueError,
                     '"dtype" must be torch.float32 or torch.float64, got torch.bfloat16', id="dtype-bfloat16"),
        pytest.param({"dtype": "double"}, TypeError,
                     "Argument 'dtype' has incorrect type (expected torch.dtype, got str)", id="dtype-name"),
        pytest.param({"device": "meta"}, ValueError,
                     '"device" must be "cpu" or a CUDA device such as "cuda" or "cuda:0", got \'meta\'', id="device-meta"),
        pytest.param({"device": "gpu"}, ValueError,
                     '"device" must be "cpu" or a CUDA device such as "cuda" or "cuda:0", got \'gpu\'', id="device-unknown-name"),
        pytest.param({"device": 0}, TypeError,
                     "Argument 'device' has incorrect type (expected str or torch.device, got int)", id="device-index"),
        pytest.param({"device": _NO_CUDA_DEVICE}, ValueError, f'"device" {_NO_CUDA_DEVICE!r} cannot be used: ',
                     id="device-cuda-out-of-reach"),
        pytest.param({"target_latency": float("nan")}, ValueError, '"target_latency" must not be NaN', id="target-nan"),
    ],
)
def test_settings_the_search_cannot_use_are_refused_before_anything_runs(kwargs, error, message):
    latency = LatencyRecorder(_constant)
    scbo_kwargs = {"n_candidates": 100, "ferrenquay_kwargs": {}}
    settings = dict(target_latency=1.0, latency_calculation_function=latency, n_search_steps=10, scbo_kwargs=scbo_kwargs)
    with pytest.raises(error, match="^" + re.escape(message)):
        SCBOPruningLabelSelector(**{**settings, **kwargs})
    assert latency.values == [] and scbo_kwargs == {"n_candidates": 100, "ferrenquay_kwargs": {}}


@pytest.mark.skipif(torch.cuda.is_available(), reason="needs a machine without CUDA")
def test_cuda_is_refused_without_cuda():
    with pytest.raises(ValueError, match="^\"device\" 'cuda' cannot be used: CUDA is not available$"):
        SCBOPruningLabelSelector(1.0, _constant, 10, device="cuda")


def test_nan_target_set_later_is_refused_and_the_target_kept():
    selector = SCBOPruningLabelSelector(-2, _constant, 10)
    with pytest.raises(ValueError, match='^"target_latency" must not be NaN$'):
        selector.target_latency = float("nan")
    assert selector.target_latency == -2.0


def test_startup_count_not_below_budget_warns():
    with pytest.warns(UserWarning, match="n_startup_points >= n_search_steps"):
        selector = SCBOPruningLabelSelector(1.0, _constant, 4, n_startup_points=4)
    assert (selector.n_search_steps, selector.n_startup_points) == (4, 4)


def test_properties_forward_to_the_optimiser():
    selector = SCBOPruningLabelSelector(1.0, _constant, 10)
    selector.batch_size = 8
    selector.n_search_steps = None
    selector.n_startup_points = 3
    selector.verbose = False
    scbo = selector._scbo
    assert (scbo.batch_size, scbo.n_search_steps, scbo.n_startup_points, scbo.verbose) == (8, None, 3, False)
    assert (selector.batch_size, selector.n_search_steps, selector.n_startup_points, selector.verbose) == (8, None, 3, False)


@pytest.mark.parametrize(
    "name, value, error, message",
    [
        pytest.param("batch_size", 2.0, TypeError, "'value'", id="batch-float"),
        pytest.param("batch_size", None, TypeError, "'value'", id="batch-none"),
        pytest.param("n_search_steps", False, TypeError, "got bool", id="budget-bool"),
        pytest.param("n_startup_points", 1.0, TypeError, "'value'", id="startup-float"),
        pytest.param("batch_size", 0, ValueError, "batch_size must be  int > 0", id="batch-zero"),
        pytest.param("n_search_steps", -3, ValueError, "n_search_steps must be None or int > 0", id="budget-negative"),
    ],
)
def test_property_setter_errors(name, value, error, message):
    selector = SCBOPruningLabelSelector(1.0, _constant, 10)
    with pytest.raises(error, match=re.escape(message)):
        setattr(selector, name, value)


@pytest.mark.parametrize("name", ["batch_size", "n_search_steps", "n_startup_points"])
def test_integer_getters_refuse_other_types(name):
    selector = SCBOPruningLabelSelector(1.0, _constant, 10)
    setattr(selector._scbo, "_" + name, 2.5)
    with pytest.raises(TypeError, match="Expected int, got float"):
        getattr(selector, name)


# --- point to labels -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "size, share, expected",
    [
        pytest.param(32, 0.5, 16, id="at-high-bound"),
        pytest.param(128, 0.3, 36, id="step-4-grid"),
        pytest.param(65, 0.2, 12, id="step-4-just-above-64"),
        pytest.param(64, 0.2, 12, id="step-1"),
        pytest.param(100, 0.29, 28, id="truncation-not-rounding"),
        pytest.param(20, 0.99, 4, id="capped-at-high"),
        pytest.param(16, 1.0, 0, id="small-gate-never-pruned"),
        pytest.param(128, 0.0, 0, id="zero-share"),
    ],
)
def test_point_to_labels_under_default_constraint(size, share, expected):
    selector = SCBOPruningLabelSelector(1.0, _constant, 10)
    (gate,) = _gates(size)
    labels = selector._search_space_point_to_labels(
        search_space_point=torch.tensor([share], dtype=torch.double), labels_by_gates=[gate]
    )
    assert labels == list(gate[:expected])


def test_point_to_labels_walks_gates_in_step():
    selector = SCBOPruningLabelSelector(1.0, _constant, 10, channels_constraint=DummyChannelsSelectorConstraint())
    gates = _gates(4, 10, 6)
    # A short point leaves the later gates alone; extra coordinates are ignored.
    assert ids(selector._search_space_point_to_labels([0.5, 0.3], gates)) == [0, 1, 4, 5, 6]
    assert ids(selector._search_space_point_to_labels([0.0, 0.0, 0.5, 0.9], gates)) == [14, 15, 16]
    assert selector._search_space_point_to_labels(torch.ones(2), []) == []
    # A label shared by two gates is taken from each.
    shared = [gates[0], gates[0]]
    assert ids(selector._search_space_point_to_labels([0.5, 0.5], shared)) == [0, 1, 0, 1]
    with pytest.raises(TypeError, match="'labels_by_gates'"):
        selector._search_space_point_to_labels([0.5], tuple(gates))


# --- selection -------------------------------------------------------------------------------


def test_target_met_by_the_unpruned_model_prunes_nothing(calibrated_toy):
    model, wessorin = calibrated_toy
    latency = LatencyRecorder(toy_macs)
    assert _selector(toy_macs(model), latency).select(model=model, wessorin=wessorin) == []
    assert len(latency.values) == 1


class _NoGates(SCBOPruningLabelSelector):
    @staticmethod
    def extract_labels_info(wessorin, sort_labels=True, drop_shared_gates=False):
        return [], {}


def test_no_gates_returns_nothing_without_searching(calibrated_toy):
    model, wessorin = calibrated_toy
    latency = LatencyRecorder(toy_macs)
    assert _NoGates(0.5 * toy_macs(model), latency, 8, verbose=False).select(model=model, wessorin=wessorin) == []
    assert len(latency.values) == SHORTCUT_CALLS


def test_resnet18_selection_meets_target(calibrated_resnet18):
    model, wessorin = calibrated_resnet18
    n_before = n_parameters(model)
    target = 0.6 * n_before
    latency = LatencyRecorder(n_parameters)
    scbo_kwargs = {"n_candidates": 100, "ferrenquay_kwargs": {}}
    torch.manual_seed(0)
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        labels = _selector(target, latency, scbo_kwargs=scbo_kwargs).select(model=model, wessorin=wessorin)
    assert not any("No evaluated point meets" in str(warning.message) for warning in record)
    assert labels and n_parameters(_pruned(model, wessorin, labels)) <= target
    assert len(latency.values) == SHORTCUT_CALLS + 8
    assert n_parameters(model) == n_before
    # What the search derives stays out of the caller's settings.
    assert scbo_kwargs == {"n_candidates": 100, "ferrenquay_kwargs": {}}


def test_callback_sees_new_best_points_and_is_removed(calibrated_resnet18):
    model, wessorin = calibrated_resnet18
    target = 0.6 * n_parameters(model)
    calls = []

    def record(labels, best_index, best_y, best_latency):
        calls.append((labels, best_index, best_y, best_latency))
        return False

    selector = _selector(target, n_parameters, n_search_steps=10)
    selector.set_search_step_cb(record)
    torch.manual_seed(0)
    selector.select(model=model, wessorin=wessorin)
    assert selector._scbo._search_step_cb is None
    # Called before every batch whose best point is new: the first time with the best start-up point.
    assert 1 <= len(calls) <= 3 and calls[0][1] < 4
    assert len({best_index for _, best_index, _, _ in calls}) == len(calls)
    for labels, _, best_y, best_latency in calls:
        assert best_y == pytest.approx(_kept_share(selector, wessorin, labels))
        assert best_latency == pytest.approx(n_parameters(_pruned(model, wessorin, labels)))

    selector.set_search_step_cb(None)
    calls.clear()
    selector.select(model=model, wessorin=wessorin)
    assert calls == []


@pytest.mark.parametrize("result", [True, 1], ids=["true", "truthy"])
def test_true_callback_result_stops_the_search(calibrated_resnet18, result):
    model, wessorin = calibrated_resnet18
    latency = LatencyRecorder(n_parameters)
    passed = []
    selector = _selector(0.6 * n_parameters(model), latency, n_search_steps=20)
    selector.set_search_step_cb(lambda labels, *_: passed.append(labels) or result)
    labels = selector.select(model=model, wessorin=wessorin)
    assert len(passed) == 1 and labels == passed[0]
    assert len(latency.values) == SHORTCUT_CALLS + 4  # start-up points only
    assert selector._scbo._search_step_cb is None


class _Failure(Exception):
    pass


def _failing_latency(after_calls):
    latency = LatencyRecorder(toy_macs)

    def measure(model):
        if len(latency.values) == after_calls:
            raise _Failure()
        return latency(model)

    return measure


@pytest.mark.parametrize(
    "where",
    ["latency-in-startup", "latency-in-batch", "callback"],
)
def test_failure_during_search_propagates_and_clears_the_callback(calibrated_toy, where):
    model, wessorin = calibrated_toy
    after_calls = {"latency-in-startup": SHORTCUT_CALLS + 1, "latency-in-batch": SHORTCUT_CALLS + 5}.get(where)
    latency = toy_macs if after_calls is None else _failing_latency(after_calls)
    selector = _selector(0.5 * toy_macs(model), latency)

    def callback(*_):
        if where == "callback":
            raise _Failure()
        return False

    selector.set_search_step_cb(callback)
    with pytest.raises(_Failure):
        selector.select(model=model, wessorin=wessorin)
    assert selector._scbo._search_step_cb is None


def test_interrupt_in_first_batch_returns_a_startup_point(calibrated_toy):
    model, wessorin = calibrated_toy
    latency = LatencyRecorder(toy_macs)

    def measure(pruned):
        if len(latency.values) == SHORTCUT_CALLS + 4:
            raise KeyboardInterrupt
        return latency(pruned)

    selector = _selector(0.5 * toy_macs(model), measure, handle_ctrl_c=True)
    labels = selector.select(model=model, wessorin=wessorin)
    assert toy_macs(_pruned(model, wessorin, labels)) in latency.values[SHORTCUT_CALLS:]


def test_missed_target_warns_by_how_much(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.5 * toy_macs(model)
    offset = 1e6
    latency = LatencyRecorder(toy_macs)

    def measure(pruned):
        # The shortcut sees true values, so a search runs; no candidate then meets the target.
        value = latency(pruned)
        return value if len(latency.values) <= SHORTCUT_CALLS else value + offset

    with pytest.warns(UserWarning, match="No evaluated point meets the target latency") as record:
        labels = _selector(target, measure).select(model=model, wessorin=wessorin)
    miss = toy_macs(_pruned(model, wessorin, labels)) + offset - target
    assert any(f"misses it by {miss}" in str(warning.message) for warning in record)


def test_a_result_far_below_the_target_is_warned_about(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.95 * toy_macs(model)
    with pytest.warns(UserWarning, match=r"^The selected pruning lands \d+\.\d% below the target latency") as warned:
        labels = _selector(target, toy_macs, n_search_steps=6).select(model=model, wessorin=wessorin)
    landed = toy_macs(_pruned(model, wessorin, labels))
    (message,) = [str(w.message) for w in warned if "selected pruning" in str(w.message)]
    assert float(re.search(r"lands (\d+\.\d)%", message).group(1)) == pytest.approx(100 * (1 - landed / target), abs=0.06)


def test_single_precision_search_meets_the_target(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.6 * toy_macs(model)
    selector = _selector(target, toy_macs, dtype=torch.float32)
    torch.manual_seed(0)
    labels = selector.select(model=model, wessorin=wessorin)
    assert selector._scbo._dtype is torch.float32
    assert labels and toy_macs(_pruned(model, wessorin, labels)) <= target


def test_scores_that_are_all_zero_weigh_labels_alike():
    torch.manual_seed(0)
    model = toy_cnn(widths=(40, 48))
    wessorin = calibrate(model, TOY_SIZE, n_batches=1)
    for channel_gate in wessorin.gate_container.values():
        for group_gate in channel_gate.channel_group_gates:
            group_gate.weight.grad.zero_()
    target = 0.7 * toy_macs(model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = _selector(target, toy_macs).select(model=model, wessorin=wessorin)
    # The one warning says that the channels weigh alike; the search lands close.
    (warning,) = caught
    assert str(warning.message).startswith("SCBOPruningLabelSelector weighs every channel alike")
    assert labels and toy_macs(_pruned(model, wessorin, labels)) <= target
