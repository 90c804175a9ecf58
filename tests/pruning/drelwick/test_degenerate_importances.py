"""Selectors given importances that rank nothing: all zero (a loss whose
gradient reaches no gate), zero in some gates only, NaN or infinite."""

import copy
import warnings

import optuna
import pytest
import torch
import torchvision

from nuvra.pruning.prune import prune_model
from nuvra.pruning.vantorel import vantorel_model_global_wrt_metric_drop, vantorel_model_optimal
from nuvra.utils.module_replacement import replace_with_prunable_modules
from tests.pruning.drelwick.helpers import (
    SELECTORS,
    TOY_SIZE,
    LatencyRecorder,
    calibrate,
    ids,
    n_parameters,
    toy_cnn,
    toy_macs,
)

_TARGET_SHARE = 0.6
# The selectors that rank the labels of different gates against each other.
_RANKING_ACROSS_GATES = {"global", "global-latency"}
_ALIKE = "weighs every channel alike and takes each gate's channels in their order, since every channel importance"


def _zero_head_toy():
    # A zero-initialised head passes no gradient back: every importance is 0.
    torch.manual_seed(0)
    model = toy_cnn()
    torch.nn.init.zeros_(model[-1].weight)
    return model


@pytest.fixture(scope="module")
def zero_head_toy():
    model = _zero_head_toy()
    record = calibrate(model, TOY_SIZE)
    gates = [gate for channel_gate in record.gate_container.values() for gate in channel_gate.channel_group_gates]
    assert gates and all(gate.weight.grad is not None and not gate.weight.grad.any() for gate in gates)
    return model, record


def _selector(name, model):
    """The selector, measuring with a latency function that records what it measured."""
    latency = LatencyRecorder(toy_macs)
    selector = SELECTORS[name](_TARGET_SHARE * toy_macs(model))
    if hasattr(selector, "_latency_calculation_function"):
        selector._latency_calculation_function = latency
    return selector, latency


def _select(name, model, record):
    """The selection and the messages of the warnings given."""
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    selector, _ = _selector(name, model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        labels = selector.select(model=model, wessorin=record)
    return labels, [str(warning.message) for warning in caught]


def _with_grads(record, edit):
    copied = copy.deepcopy(record)
    for index, channel_gate in enumerate(copied.gate_container.values()):
        for group_gate in channel_gate.channel_group_gates:
            edit(index, group_gate.weight.grad)
    return copied


@pytest.mark.parametrize("name", list(SELECTORS))
def test_importances_that_are_all_zero_are_refused_or_weighed_alike(zero_head_toy, name):
    model, record = zero_head_toy
    if name in _RANKING_ACROSS_GATES:
        selector, latency = _selector(name, model)
        with pytest.raises(ValueError, match="cannot select: it ranks the channels of the whole model") as error:
            selector.select(model=model, wessorin=record)
        assert "the loss's gradient reaches no gate" in str(error.value)
        assert "calibrate a trained model, in float32 if it is in half precision" in str(error.value)
        assert latency.values == []
        return
    labels, messages = _select(name, model, record)
    assert sum(_ALIKE in message for message in messages) == 1
    assert labels
    if name == "uniform":
        # Half of every gate, the first ones in the gate's own order.
        for group in record.prunable_groups:
            assert set(ids(labels)) & set(ids(group.labels)) == set(ids(group.labels[: len(group.labels) // 2]))
    else:
        pruned = prune_model(model=model, wessorin=record, prune_labels=labels)
        assert toy_macs(pruned) <= _TARGET_SHARE * toy_macs(model)


@pytest.mark.parametrize("name", list(SELECTORS))
def test_a_gate_of_zero_importances_among_others_is_pruned_first(calibrated_toy, name):
    model, record = calibrated_toy
    zeroed = _with_grads(record, lambda index, grad: grad.zero_() if index == 0 else None)
    labels, messages = _select(name, model, zeroed)
    assert not any(_ALIKE in message for message in messages)
    first_gate = zeroed.prunable_groups[0].labels
    if name.startswith("global"):
        # Every label of the zero gate but the one each gate keeps goes first.
        assert set(ids(first_gate[:-1])) <= set(ids(labels))
    else:
        assert labels


@pytest.mark.parametrize("value", [float("nan"), float("inf")], ids=["nan", "inf"])
@pytest.mark.parametrize("name", list(SELECTORS))
def test_a_non_finite_importance_is_refused_before_any_measurement(calibrated_toy, name, value):
    model, record = calibrated_toy
    spoiled = _with_grads(record, lambda index, grad: grad.__setitem__(0, value) if index == 1 else None)
    selector, latency = _selector(name, model)
    with pytest.raises(ValueError, match=rf'^"wessorin" holds a non-finite channel importance \({value}\)'):
        selector.select(model=model, wessorin=spoiled)
    assert latency.values == []


def test_metric_drop_pruning_refuses_importances_that_are_all_zero():
    model = _zero_head_toy()
    data = [(torch.randn(2, 3, TOY_SIZE, TOY_SIZE), torch.randint(0, 10, (2,)))]
    validated = []
    with pytest.raises(ValueError, match="GlobalPruningLabelSelectorByChannels cannot select"):
        vantorel_model_global_wrt_metric_drop(
            model, data, lambda output, sample: torch.nn.functional.cross_entropy(output, sample[1]),
            validation_function=lambda candidate: validated.append(candidate) or 1.0,
            maximal_acceptable_metric_drop=0.1, minimal_channels_to_prune=4, maximal_channels_to_prune=8,
            channel_step_to_search=4,
        )
    # Only the baseline was measured, on the model itself.
    assert validated == [model]


def test_a_vision_transformer_with_its_zero_initialised_head_prunes_to_a_latency_target():
    torch.manual_seed(0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        model = replace_with_prunable_modules(
            torchvision.models.VisionTransformer(
                image_size=16, patch_size=8, num_layers=1, num_heads=2, hidden_dim=16, mlp_dim=32, num_classes=10
            ).eval()
        )
    data = [(torch.randn(2, 3, 16, 16), torch.randint(0, 10, (2,)))]
    target = 0.95 * n_parameters(model)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        pruned = vantorel_model_optimal(
            model, data, lambda output, sample: torch.nn.functional.cross_entropy(output, sample[1]),
            latency_calculation_function=n_parameters, target_latency=target, n_search_steps=12, verbose=False,
            seed=0,
        )
    assert sum(_ALIKE in str(warning.message) for warning in caught) == 1
    assert n_parameters(pruned) <= target
    assert pruned(data[0][0]).shape == (2, 10)
