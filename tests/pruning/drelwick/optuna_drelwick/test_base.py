import warnings

import optuna
import pytest

from nuvra.pruning.drelwick.optuna_drelwick.base import OptunaPruningLabelSelector


class ScriptedObjective:
    """Trial i returns ``values[i]`` and logs ``diffs[i]`` as its latency difference (None: no log)."""

    def __init__(self, values, diffs):
        self.values, self.diffs = values, diffs

    def trial_to_pruning_labels(self, trial):
        return ("trial", trial.number)

    def __call__(self, trial):
        diff = self.diffs[trial.number]
        if diff is not None:
            trial.set_user_attr("log", {"normalized_score": 1.0, "latency_diff": diff})
        value = self.values[trial.number]
        if isinstance(value, Exception):
            raise value
        return value


class ScriptedSelector(OptunaPruningLabelSelector):
    def __init__(self, values, diffs, direction="maximize", optimize_kwargs=None):
        self.objective = ScriptedObjective(values, diffs)
        self.direction = direction
        self.optimize_kwargs = {"n_trials": len(values)} if optimize_kwargs is None else optimize_kwargs

    def _create_study(self, model, wessorin):
        return optuna.create_study(direction=self.direction)

    def _create_objective(self, model, wessorin):
        return self.objective

    def _prepare_optimize_kwargs(self):
        return self.optimize_kwargs


@pytest.fixture(autouse=True)
def _quiet_optuna():
    optuna.logging.set_verbosity(optuna.logging.WARNING)


@pytest.mark.parametrize(
    "values, diffs, direction, expected",
    [
        pytest.param([0.9, 0.5, 0.7], [3.0, -1.0, 0.0], "maximize", 2, id="best-meeting-target-not-best-overall"),
        pytest.param([0.5, 0.9, 0.9], [-1.0, -2.0, -3.0], "maximize", 1, id="tie-keeps-earliest"),
        pytest.param([0.9, 0.5, 0.7], [-1.0, -1.0, 5.0], "minimize", 1, id="minimising-study"),
        pytest.param([0.2, 0.4], [None, None], "maximize", 1, id="no-latency-logged-best-trial"),
        pytest.param([0.9, 0.3], [float("nan"), -1.0], "maximize", 1, id="nan-diff-does-not-meet"),
    ],
)
def test_select_prefers_trials_meeting_the_target(values, diffs, direction, expected):
    selector = ScriptedSelector(values, diffs, direction)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert selector.select(model=None, wessorin=None) == ["trial", expected]


def test_select_warns_and_takes_best_trial_when_none_meets_the_target():
    selector = ScriptedSelector([0.1, 0.8, 0.3], [1.0, 2.0, 0.5])
    with pytest.warns(UserWarning, match="None of the 3 completed search trials meets the target latency"):
        assert selector.select(model=None, wessorin=None) == ["trial", 1]


def test_failed_trials_are_skipped_and_no_completed_trial_is_an_error():
    catching = {"catch": (RuntimeError,)}
    selector = ScriptedSelector([RuntimeError("boom"), 0.4], [None, -1.0], optimize_kwargs={"n_trials": 2, **catching})
    assert selector.select(model=None, wessorin=None) == ["trial", 1]
    selector = ScriptedSelector([RuntimeError("boom")], [None], optimize_kwargs={"n_trials": 1, **catching})
    with pytest.raises(RuntimeError, match="No trial of the pruning search completed"):
        selector.select(model=None, wessorin=None)


def test_optimize_kwargs_must_be_a_dict():
    selector = ScriptedSelector([0.1], [None], optimize_kwargs=[("n_trials", 1)])
    with pytest.raises(TypeError, match="must return a dict"):
        selector.select(model=None, wessorin=None)


def test_the_base_is_abstract():
    with pytest.raises(TypeError):
        OptunaPruningLabelSelector()
