import logging
from collections import OrderedDict

import optuna
import pytest

from nuvra.pruning.drelwick import base as drelwick_base
from nuvra.pruning.drelwick.optuna_drelwick.vosmerel import GenericOptunaPruningLabelSelector
from nuvra.pruning.drelwick.pirrasco import DefaultChannelsSelectorConstraint
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import toy_macs

LOGGER_NAME = "nuvra.pruning.drelwick.optuna_drelwick.vosmerel"


def _latency(model):
    return 1.0


def _selector(**kwargs):
    settings = dict(target_latency=5, latency_calculation_function=_latency, n_search_steps=10)
    settings.update(kwargs)
    return GenericOptunaPruningLabelSelector(**settings)


@pytest.fixture(autouse=True)
def _quiet_optuna():
    optuna.logging.set_verbosity(optuna.logging.WARNING)


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        pytest.param({"n_search_steps": 0}, ValueError, '"n_search_steps" must be > 0', id="steps-zero"),
        pytest.param({"n_search_steps": -3}, ValueError, '"n_search_steps" must be > 0', id="steps-negative"),
        pytest.param({"n_search_steps": True}, TypeError, r"'n_search_steps'.*expected int, got bool", id="steps-bool"),
        pytest.param({"n_search_steps": 10.0}, TypeError, r"'n_search_steps'.*got float", id="steps-float"),
        pytest.param({"target_latency": 0}, ValueError, '"target_latency" must be > 0', id="target-zero"),
        pytest.param({"target_latency": -2.5}, ValueError, '"target_latency" must be > 0', id="target-negative"),
        pytest.param({"target_latency": float("nan")}, ValueError, '"target_latency" must be > 0', id="target-nan"),
        pytest.param({"target_latency": "fast"}, TypeError, None, id="target-no-float"),
        pytest.param({"latency_penalty": None}, TypeError, None, id="penalty-no-float"),
        pytest.param({"latency_penalty": float("nan")}, ValueError, '^"latency_penalty" must be a finite number, got nan$',
                     id="penalty-nan"),
        pytest.param({"study_kwargs": OrderedDict()}, TypeError, r"'study_kwargs'.*expected dict", id="dict-subclass"),
        pytest.param({"optimize_kwargs": [("n_trials", 3)]}, TypeError, r"'optimize_kwargs'", id="optimize-not-dict"),
    ],
)
def test_constructor_refuses(kwargs, error, match):
    with pytest.raises(error, match=match):
        _selector(**kwargs)


def test_settings_defaults_and_setters():
    selector = _selector(latency_penalty=2)
    assert (selector.target_latency, type(selector.target_latency), selector._latency_penalty) == (5.0, float, 2.0)
    assert isinstance(selector._channels_constraint, DefaultChannelsSelectorConstraint)
    other = _selector()
    assert other._channels_constraint is not selector._channels_constraint
    assert other._study_kwargs == {} and other._study_kwargs is not selector._study_kwargs
    for name, value, error in [("n_search_steps", 0, ValueError), ("n_search_steps", True, TypeError),
                               ("target_latency", -1.0, ValueError), ("target_latency", float("nan"), ValueError)]:
        with pytest.raises(error):
            setattr(selector, name, value)
    assert (selector.n_search_steps, selector.target_latency) == (10, 5.0)
    selector.n_search_steps, selector.target_latency = 3, 7
    assert (selector.n_search_steps, selector.target_latency) == (3, 7.0)


@pytest.mark.parametrize(
    "study_kwargs, direction",
    [
        pytest.param(None, optuna.study.StudyDirection.MAXIMIZE, id="default-maximises"),
        pytest.param({"direction": "minimize"}, optuna.study.StudyDirection.MINIMIZE, id="caller-overrides"),
    ],
)
def test_create_study(study_kwargs, direction):
    selector = _selector(study_kwargs=study_kwargs)
    first, second = selector._create_study(None, None), selector._create_study(None, None)
    assert first.direction == direction and first is not second


@pytest.mark.parametrize(
    "optimize_kwargs, n_trials, has_callback, extra",
    [
        pytest.param(None, 10, True, {}, id="defaults"),
        pytest.param({"callbacks": []}, 10, False, {}, id="callbacks-replaced"),
        pytest.param({"n_trials": 5}, 5, True, {}, id="n-trials-replaced"),
        pytest.param({"n_jobs": 2}, 10, True, {"n_jobs": 2}, id="key-added"),
    ],
)
def test_prepare_optimize_kwargs(optimize_kwargs, n_trials, has_callback, extra):
    selector = _selector(optimize_kwargs=optimize_kwargs)
    prepared = selector._prepare_optimize_kwargs()
    assert prepared["n_trials"] == n_trials
    assert prepared["callbacks"] == ([selector._default_logging_callback] if has_callback else [])
    assert {key: prepared[key] for key in extra} == extra


def test_optimize_kwargs_are_held_by_reference():
    optimize_kwargs = {}
    selector = _selector(optimize_kwargs=optimize_kwargs)
    optimize_kwargs["n_trials"] = 2
    assert selector._prepare_optimize_kwargs()["n_trials"] == 2


def _study_with(values, user_attrs=None, failed_last=False):
    study = optuna.create_study(direction="maximize")
    for value in values:
        study.add_trial(optuna.trial.create_trial(value=value, user_attrs=user_attrs or {}))
    if failed_last:
        study.add_trial(optuna.trial.create_trial(state=optuna.trial.TrialState.FAIL))
    return study


@pytest.mark.parametrize(
    "values, user_attrs, failed_last, verbose, expected",
    [
        pytest.param([0.1] * 7 + [0.5], {"log": {"a": 1, "b": 2}}, False, True,
                     "The best value updated (trial #7): value=0.5; a=1; b=2", id="best-with-log"),
        pytest.param([0.1] * 7 + [0.5], None, False, True, "The best value updated (trial #7): value=0.5", id="no-log"),
        pytest.param([0.5], {"log": {}}, False, True, "The best value updated (trial #0): value=0.5; ", id="empty-log"),
        pytest.param([0.5], None, False, False, "The best value updated (trial #0): value=0.5", id="not-verbose"),
        pytest.param([0.5, 0.1], None, False, True, None, id="not-best"),
        pytest.param([], None, True, True, None, id="no-completed-trial"),
        pytest.param([0.5], None, True, True, None, id="failed-trial"),
    ],
)
def test_logging_callback(values, user_attrs, failed_last, verbose, expected, caplog, capsys):
    study = _study_with(values, user_attrs, failed_last)
    selector = _selector(verbose=True)
    selector.verbose = verbose
    with caplog.at_level(logging.INFO, logger=LOGGER_NAME):
        selector._default_logging_callback(study, study.trials[-1])
    logged = [record.getMessage() for record in caplog.records if record.name == LOGGER_NAME]
    assert logged == ([] if expected is None else [expected])
    assert capsys.readouterr().out == (expected + "\n" if expected is not None and verbose else "")


class CountingSelector(GenericOptunaPruningLabelSelector):
    studies = 0

    def _create_study(self, model, wessorin):
        CountingSelector.studies += 1
        return super()._create_study(model, wessorin)


def test_select_returns_the_shortcut_answer_without_a_study(calibrated_toy):
    model, wessorin = calibrated_toy
    selector = CountingSelector(2 * toy_macs(model), toy_macs, 3)
    assert selector.select(model=model, wessorin=wessorin) == []
    assert CountingSelector.studies == 0


def test_select_refuses_a_non_list_answer(calibrated_toy, monkeypatch):
    model, wessorin = calibrated_toy
    monkeypatch.setattr(drelwick_base, "maybe_select_by_latency_bounds", lambda **kwargs: tuple())
    with pytest.raises(TypeError, match="Expected list, got tuple"):
        _selector().select(model=model, wessorin=wessorin)


def test_select_searches_to_the_target(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.6 * toy_macs(model)
    selector = _selector(target_latency=target, latency_calculation_function=toy_macs, n_search_steps=8, verbose=False,
                         study_kwargs={"sampler": optuna.samplers.RandomSampler(seed=0)})
    labels = selector.select(model=model, wessorin=wessorin)
    assert type(labels) is list and labels
    assert toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False)) <= target
