"""Every selector given a copied, pickled or saved record selects what it
selects from the record itself, and refuses a record without importances."""

import copy
import pickle
import warnings

import optuna
import pytest
import torch

from nuvra.pruning.prune import prune_model
from nuvra.pruning.wessorin import get_wessorin
from tests.pruning.drelwick.helpers import SELECTORS, TOY_SIZE, ids, toy_macs
from tests.utils.checkpoints import saved_and_loaded

_TARGET_SHARE = 0.6

_COPIES = {
    "deepcopy": copy.deepcopy,
    "pickle": lambda record: pickle.loads(pickle.dumps(record)),
    "torch-save-weights-only": saved_and_loaded,
}


def _select(make, model, record):
    optuna.logging.set_verbosity(optuna.logging.WARNING)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return make(_TARGET_SHARE * toy_macs(model)).select(model=model, wessorin=record)


@pytest.mark.parametrize("copy_record", list(_COPIES.values()), ids=list(_COPIES))
@pytest.mark.parametrize("make", list(SELECTORS.values()), ids=list(SELECTORS))
def test_a_copied_record_selects_what_the_record_does(calibrated_toy, make, copy_record):
    model, record = calibrated_toy
    copied = copy_record(record)
    expected = _select(make, model, record)
    selected = _select(make, model, copied)
    assert expected and sorted(ids(selected)) == sorted(ids(expected))
    # The copy's labels are its own, so it prunes the model as the record does.
    pruned = prune_model(model=model, wessorin=copied, prune_labels=selected)
    assert toy_macs(pruned) == toy_macs(prune_model(model=model, wessorin=record, prune_labels=expected))


def test_a_copy_keeps_the_gradients_apart_from_the_record(calibrated_toy):
    _, record = calibrated_toy
    copied = copy.deepcopy(record)
    for original, twin in zip(record.gate_container.values(), copied.gate_container.values()):
        for gate, gate_copy in zip(original.channel_group_gates, twin.channel_group_gates):
            assert gate_copy.weight.grad is not gate.weight.grad
            torch.testing.assert_close(gate_copy.weight.grad, gate.weight.grad, rtol=0, atol=0)


@pytest.mark.parametrize("make", list(SELECTORS.values()), ids=list(SELECTORS))
def test_a_record_without_importances_is_refused(calibrated_toy, make):
    model, _ = calibrated_toy
    uncalibrated = get_wessorin(model, (torch.randn(1, 3, TOY_SIZE, TOY_SIZE),), {})
    with pytest.raises(ValueError, match='"wessorin" holds no channel importances'):
        _select(make, model, uncalibrated)


@pytest.mark.parametrize("not_a_record", [None, "record", {}], ids=["none", "name", "dict"])
@pytest.mark.parametrize("make", list(SELECTORS.values()), ids=list(SELECTORS))
def test_what_is_no_record_is_refused_before_any_measurement(calibrated_toy, make, not_a_record):
    model, record = calibrated_toy
    measured = []
    selector = make(_TARGET_SHARE * toy_macs(model))
    selector._latency_calculation_function = measured.append
    with pytest.raises(TypeError, match="Expected wessorin to be of type ModelPruningInfo, got "):
        selector.select(model=model, wessorin=not_a_record)
    assert measured == []
