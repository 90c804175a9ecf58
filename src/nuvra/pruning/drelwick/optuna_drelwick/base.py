"""Base of the label selectors that search with an Optuna study.

:class:`OptunaPruningLabelSelector` runs one study per ``select`` call through
three hooks of its subclass (the study, the objective and the keyword arguments
of ``Study.optimize``) and turns the chosen trial into labels with the
objective's ``trial_to_pruning_labels``.

The chosen trial is the best completed trial that meets the target latency,
that is whose "log" user attribute records a ``latency_diff`` of at most 0.
When no trial meets it, the best trial overall is chosen with a warning.  A
study whose objective records no latency difference at all gets its best
trial.  A latency selector whose chosen trial lands more than 2 % below its
target says so in a warning.

Start-up trials: a sampler's own first trials are drawn at random in every
parameter at once, so on a model of a dozen gates or more they prune about a
third of every gate and land far below a mild target (one that keeps most of
the model); the search then rarely climbs back up to it.  The first trials
after the first one therefore prune the same share of every parameter's
range, and bisect that share on the latency difference the objective logs, so
that the study holds a point just below the target early on.  They are trials
of the study like any other and count towards its number of trials.
"""

import threading
import warnings
from abc import abstractmethod
from collections.abc import Mapping
from contextlib import contextmanager
from typing import Any, Dict, Iterator, List, Optional

import optuna
import torch
from optuna.distributions import FloatDistribution, IntDistribution
from optuna.study import StudyDirection
from optuna.trial import FrozenTrial, TrialState

from nuvra.pruning.drelwick.base import LatencyPruningLabelSelector, PruningLabelSelector, warn_if_far_below_target
from nuvra.pruning.labels import Label

__all__ = ["OptunaPruningLabelSelector"]


def _latency_diff(trial: FrozenTrial) -> Optional[float]:
    """The trial's pruned latency minus the target, when the objective logged it."""
    log = trial.user_attrs.get("log")
    if not isinstance(log, Mapping) or "latency_diff" not in log:
        return None
    return log["latency_diff"]


def _best_of(trials: List[FrozenTrial], direction: StudyDirection) -> FrozenTrial:
    # ``max``/``min`` keep the first of equal values: the earliest trial wins.
    if direction == StudyDirection.MINIMIZE:
        return min(trials, key=lambda trial: trial.value)
    return max(trials, key=lambda trial: trial.value)


def _select_trial(study: optuna.Study) -> FrozenTrial:
    """Picks the trial whose pruning a selector returns.

    Args:
        study: a single-objective study after its optimisation.

    Returns:
        The best completed trial whose latency meets the target, else the best
        completed trial (with a warning when trials recorded their latency).

    Raises:
        RuntimeError: no trial of the study completed.
    """
    completed = study.get_trials(deepcopy=False, states=(TrialState.COMPLETE,))
    if not completed:
        raise RuntimeError("No trial of the pruning search completed, so no pruning can be selected")
    direction = study.direction
    diffs = [_latency_diff(trial) for trial in completed]
    meeting = [trial for trial, diff in zip(completed, diffs) if diff is not None and diff <= 0]
    if meeting:
        return _best_of(meeting, direction)
    best = _best_of(completed, direction)
    if any(diff is not None for diff in diffs):
        warnings.warn(
            f"None of the {len(completed)} completed search trials meets the target latency; "
            f"selecting the best trial (#{best.number}), whose latency exceeds the target by "
            f"{_latency_diff(best)}"
        )
    return best


# Bisection steps of the start-up trials (at most a quarter of the study's
# trials): 2 ** -8 of every parameter's range is finer than the channel step
# of the default constraint on gates of up to 512 channels.
_STARTUP_STEPS = 8


def _warn_if_far_below_target(trial: FrozenTrial, target_latency: float) -> None:
    diff = _latency_diff(trial)
    if diff is not None:
        warn_if_far_below_target(diff, target_latency)


class _UniformStartup:
    """Study callback that enqueues the bisection start-up trials.

    Each start-up trial sets every parameter to the same share of its range
    (the distributions are those of the first completed trial); the share
    grows while the logged latency is above the target and shrinks once it
    meets it.  Trials run by other workers meanwhile are the sampler's own.
    Only integer and float parameters are bisected; an objective with others,
    or without a logged latency difference, gets no start-up trials.
    """

    def __init__(self, n_steps: int):
        self._n_steps = n_steps
        self._lock = threading.Lock()
        self._distributions = None
        self._low, self._high = 0.0, 1.0
        self._pending = None

    def _params(self, share: float) -> dict:
        params = {}
        for name, distribution in self._distributions.items():
            span = distribution.high - distribution.low
            if isinstance(distribution, IntDistribution):
                params[name] = distribution.low + round(share * (span // distribution.step)) * distribution.step
            elif distribution.step is not None:
                params[name] = distribution.low + round(share * span / distribution.step) * distribution.step
            else:
                params[name] = distribution.low + share * span
        return params

    def _enqueue(self, study: optuna.Study) -> None:
        share = (self._low + self._high) / 2
        params = self._params(share)
        self._pending = (params, share)
        study.enqueue_trial(params)

    def __call__(self, study: optuna.Study, trial: FrozenTrial) -> None:
        with self._lock:
            if self._n_steps <= 0:
                return
            if self._distributions is None:
                if trial.state != TrialState.COMPLETE or _latency_diff(trial) is None:
                    return
                distributions = trial.distributions
                if not distributions or not all(
                    isinstance(distribution, (IntDistribution, FloatDistribution)) and not distribution.log
                    for distribution in distributions.values()
                ):
                    self._n_steps = 0
                    return
                self._distributions = distributions
                self._enqueue(study)
                return
            if self._pending is None or trial.params != self._pending[0]:
                return
            share = self._pending[1]
            self._pending = None
            self._n_steps -= 1
            diff = _latency_diff(trial) if trial.state == TrialState.COMPLETE else None
            if diff is None:
                self._n_steps = 0
                return
            if diff > 0:
                self._low = share
            else:
                self._high = share
            if self._n_steps > 0:
                self._enqueue(study)


def _with_startup(optimize_kwargs: Dict[str, Any]) -> Dict[str, Any]:
    """``optimize_kwargs`` with the start-up callback added to its callbacks."""
    n_trials = optimize_kwargs.get("n_trials")
    n_steps = _STARTUP_STEPS if n_trials is None else min(_STARTUP_STEPS, n_trials // 4)
    if n_steps <= 0:
        return optimize_kwargs
    callbacks = optimize_kwargs.get("callbacks")
    return {**optimize_kwargs, "callbacks": [_UniformStartup(n_steps), *(callbacks or ())]}


@contextmanager
def _optuna_quiet() -> Iterator[None]:
    """Keeps Optuna's study and per-trial log lines back for a block.

    At Optuna's default verbosity (INFO) every trial logs a line; the search
    is shown by its progress bar and the selector's own messages instead.
    A caller who wants Optuna's lines sets its verbosity to DEBUG, which is
    left alone, and the verbosity is put back afterwards.
    """
    verbosity = optuna.logging.get_verbosity()
    if verbosity == optuna.logging.INFO:
        optuna.logging.set_verbosity(optuna.logging.WARNING)
    try:
        yield
    finally:
        optuna.logging.set_verbosity(verbosity)


class OptunaPruningLabelSelector(PruningLabelSelector):
    """Base of the Optuna label selectors.

    Subclasses supply :meth:`_create_study`, :meth:`_create_objective` and
    :meth:`_prepare_optimize_kwargs`; the base keeps no state of its own.
    """

    def select(self, model: torch.nn.Module, wessorin) -> List[Label]:
        """Runs a new study and returns the pruning of the chosen trial.

        Optuna's own log lines are held back while it runs unless its
        verbosity was set to DEBUG.  The first trials after the first one
        bisect a uniform share of every parameter's range (see the module's
        description); a latency selector warns when the chosen trial lands
        more than 2 % below its target.

        Args:
            model: the calibrated model; only read.
            wessorin: its ``ModelPruningInfo``; only read.

        Returns:
            The labels to prune, each once.

        Raises:
            TypeError: ``_prepare_optimize_kwargs`` gave no dict.
            RuntimeError: no trial completed.
        """
        with _optuna_quiet():
            study = self._create_study(model, wessorin)
            objective = self._create_objective(model, wessorin)
            optimize_kwargs = self._prepare_optimize_kwargs()
            if not isinstance(optimize_kwargs, dict):
                raise TypeError(f"_prepare_optimize_kwargs must return a dict, got {type(optimize_kwargs).__name__}")
            study.optimize(objective, **_with_startup(optimize_kwargs))
        trial = _select_trial(study)
        if isinstance(self, LatencyPruningLabelSelector):
            _warn_if_far_below_target(trial, self.target_latency)
        return list(objective.trial_to_pruning_labels(trial))

    @abstractmethod
    def _create_study(self, model: torch.nn.Module, wessorin) -> optuna.Study:
        """Returns a new study for one selection."""

    @abstractmethod
    def _create_objective(self, model: torch.nn.Module, wessorin) -> Any:
        """Returns the objective (a ``LabelSelectorObjective``) of one selection."""

    @abstractmethod
    def _prepare_optimize_kwargs(self) -> Dict[str, Any]:
        """Returns the keyword arguments of ``Study.optimize``."""
