import os
import re
import subprocess
import sys
import warnings

import optuna
import pytest

from nuvra.pruning.drelwick.optuna_drelwick.dorringale import TPEOptunaPruningLabelSelector
from nuvra.pruning.drelwick.optuna_drelwick.ferrowynd import DefaultLabelSelectorObjective
from nuvra.pruning.drelwick.optuna_drelwick.vosmerel import GenericOptunaPruningLabelSelector
from nuvra.pruning.drelwick.pirrasco import DefaultChannelsSelectorConstraint
from nuvra.pruning.drelwick.rosquintel import OptimalPruningLabelSelector
from nuvra.pruning.prune import prune_model
from tests.pruning.drelwick.helpers import LatencyRecorder, n_parameters, toy_macs


def _latency(model):
    return 1.0


@pytest.fixture(autouse=True)
def _quiet_optuna():
    optuna.logging.set_verbosity(optuna.logging.WARNING)


@pytest.mark.parametrize("cls", [TPEOptunaPruningLabelSelector, OptimalPruningLabelSelector])
def test_presets(cls):
    selector = cls(5, _latency, 10, latency_penalty=1)
    assert isinstance(selector, GenericOptunaPruningLabelSelector)
    assert list(selector._study_kwargs) == ["direction", "sampler"]
    assert selector._study_kwargs["direction"] == "maximize"
    assert isinstance(selector._study_kwargs["sampler"], optuna.samplers.TPESampler)
    assert selector._optimize_kwargs == {"n_jobs": 1, "show_progress_bar": False}
    assert (selector.target_latency, selector._latency_penalty, selector.verbose) == (5.0, 1.0, True)
    assert isinstance(selector._channels_constraint, DefaultChannelsSelectorConstraint)
    # Every study of a selector gets its one sampler; selectors do not share one.
    studies = [selector._create_study(None, None) for _ in range(2)]
    assert studies[0].sampler is studies[1].sampler is selector._study_kwargs["sampler"]
    twins = [cls(5, _latency, 10, seed=0) for _ in range(2)]
    assert twins[0]._study_kwargs["sampler"] is not twins[1]._study_kwargs["sampler"]
    assert cls(5, _latency, 10, n_jobs=-1)._optimize_kwargs["n_jobs"] == -1  # one job per CPU


def test_optimal_selector_is_the_tpe_selector_under_another_name():
    assert OptimalPruningLabelSelector.__bases__ == (TPEOptunaPruningLabelSelector,)
    assert OptimalPruningLabelSelector.__doc__ is None


@pytest.mark.parametrize(
    "cls, summary",
    [
        (GenericOptunaPruningLabelSelector, "General version of optuna label selector."),
        (TPEOptunaPruningLabelSelector, "Optuna label selector based on TPE optuna sampler."),
        (DefaultLabelSelectorObjective, "Default version of label selector objective."),
    ],
)
def test_class_summaries_with_parameters_documented_on_the_constructor(cls, summary):
    assert cls.__doc__ == summary
    assert "Args:" in cls.__init__.__doc__


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        pytest.param({"n_jobs": True}, TypeError, r"'n_jobs'.*expected int, got bool", id="jobs-bool"),
        pytest.param({"n_jobs": 2.0}, TypeError, r"'n_jobs'.*expected int, got float", id="jobs-float"),
        pytest.param({"n_search_steps": 100.0}, TypeError, r"'n_search_steps'.*got float", id="steps-float"),
        pytest.param({"seed": 1.5}, TypeError, r"'seed'.*expected int, got float", id="seed-float"),
        pytest.param({"n_search_steps": 1.0, "n_jobs": 1.0}, TypeError, "'n_search_steps'", id="steps-checked-first"),
        pytest.param({"latency_penalty": None, "n_jobs": 1.0}, TypeError, "real number", id="floats-before-types"),
        pytest.param({"target_latency": -1}, ValueError, '"target_latency" must be > 0', id="target-negative"),
        pytest.param({"n_jobs": 0}, ValueError, '^"n_jobs" must be >= 1, or -1 for one job per CPU, got 0$', id="jobs-zero"),
        pytest.param({"n_jobs": -2}, ValueError, "got -2$", id="jobs-below-minus-one"),
        pytest.param({"latency_penalty": float("inf")}, ValueError, '^"latency_penalty" must be a finite number, got inf$',
                     id="penalty-infinite"),
        pytest.param({"batch_size": 4}, TypeError, "batch_size", id="unknown-keyword"),
    ],
)
def test_constructor_refuses(kwargs, error, match):
    settings = dict(target_latency=5, latency_calculation_function=_latency, n_search_steps=10)
    settings.update(kwargs)
    with pytest.raises(error, match=match):
        TPEOptunaPruningLabelSelector(**settings)


@pytest.mark.filterwarnings("error::DeprecationWarning")
@pytest.mark.filterwarnings("error::FutureWarning")
@pytest.mark.filterwarnings("error::optuna.exceptions.ExperimentalWarning")
def test_seeded_search_repeats_and_meets_the_target(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.6 * toy_macs(model)
    results = [
        cls(target, toy_macs, 12, seed=0, verbose=False).select(model=model, wessorin=wessorin)
        for cls in (TPEOptunaPruningLabelSelector, OptimalPruningLabelSelector)
    ]
    assert results[0] == results[1] and results[0]
    assert toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=results[0], inplace=False)) <= target


@pytest.mark.parametrize("budget", [0.95, 0.9, 0.3], ids=["mild-0.95", "mild-0.9", "harsh-0.3"])
def test_search_lands_just_below_mild_and_harsh_targets(calibrated_resnet18, budget):
    # Random start-up trials prune about a third of each of resnet18's twelve
    # gates; a short search used to end far below a mild target (0.84 of 0.95).
    model, wessorin = calibrated_resnet18
    target = budget * n_parameters(model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        labels = TPEOptunaPruningLabelSelector(target, n_parameters, 40, seed=0, verbose=False).select(
            model=model, wessorin=wessorin
        )
    landed = n_parameters(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False))
    assert 0.98 * target <= landed <= target


def test_a_result_far_below_the_target_is_warned_about(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.95 * toy_macs(model)
    # Two trials: too few for start-up trials, so both are random ones far below the target.
    with pytest.warns(UserWarning, match=r"^The selected pruning lands \d+\.\d% below the target latency") as warned:
        labels = TPEOptunaPruningLabelSelector(target, toy_macs, 2, seed=0, verbose=False).select(
            model=model, wessorin=wessorin
        )
    landed = toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False))
    (message,) = [str(w.message) for w in warned if "selected pruning" in str(w.message)]
    assert float(re.search(r"lands (\d+\.\d)%", message).group(1)) == pytest.approx(100 * (1 - landed / target), abs=0.06)


class RecordingSelector(TPEOptunaPruningLabelSelector):
    def _create_study(self, model, wessorin):
        self.study = super()._create_study(model, wessorin)
        return self.study

    def _create_objective(self, model, wessorin):
        self.objective = super()._create_objective(model, wessorin)
        return self.objective


def test_parallel_trials_measure_their_own_candidates(calibrated_toy):
    model, wessorin = calibrated_toy
    target = 0.6 * toy_macs(model)
    latency = LatencyRecorder(toy_macs)
    selector = RecordingSelector(target, latency, 12, n_jobs=4, seed=0, verbose=False)
    labels = selector.select(model=model, wessorin=wessorin)
    trials = selector.study.get_trials(states=(optuna.trial.TrialState.COMPLETE,))
    assert len(trials) == 12
    # Parallel trials make the search order timing-dependent: whenever some
    # trial met the target, the answer is one that meets it.
    if any(trial.user_attrs["log"]["latency_diff"] <= 0 for trial in trials):
        assert toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=False)) <= target
    for trial in trials:
        trial_labels = selector.objective.trial_to_pruning_labels(trial)
        serial = toy_macs(prune_model(model=model, wessorin=wessorin, prune_labels=trial_labels, inplace=False))
        assert trial.user_attrs["log"]["latency_diff"] == serial - target


def test_package_exports_load_optuna_on_first_use():
    code = (
        "import sys\n"
        "import nuvra.pruning.drelwick, nuvra.pruning.drelwick.optuna_drelwick as package\n"
        "assert 'optuna' not in sys.modules\n"
        "from nuvra.pruning.drelwick import OptimalPruningLabelSelector\n"
        "assert OptimalPruningLabelSelector.__mro__[1] is package.TPEOptunaPruningLabelSelector\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
