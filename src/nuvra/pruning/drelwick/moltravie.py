"""Latency-targeted label selection as an iterated 0/1 knapsack.

Each iteration cuts every gate into chunks of labels (the items), values each
item by its share of the total score and weighs it by an estimated latency
saving measured on the model as pruned so far, and solves a mixed-integer
program with CBC: remove the items of least total score whose savings cover
the latency still missing.  Iterations go on until one adds no label.
"""

import logging
import numbers
import warnings
from typing import Callable, NamedTuple, Optional, Tuple

import pulp
import torch

from nuvra.pruning.drelwick.base import (
    LatencyPruningLabelSelector,
    candidate_latency,
    importance_weights,
    measure_model_latency,
    warn_if_far_below_target,
)
from nuvra.pruning.drelwick.pirrasco import ChannelsSelectorConstraint, DummyChannelsSelectorConstraint
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from nuvra.pruning.wessorin import ModelPruningInfo
from nuvra.utils.cbc import solve_with_cbc
from nuvra.utils.common import argument_type_error, printed_type_name

_LOGGER = logging.getLogger(__name__)

_KnapsackItem = NamedTuple(
    "_KnapsackItem",
    [("lp_variable", pulp.LpVariable), ("labels", Tuple[Label, ...]), ("score", float), ("latency", float)],
)
_KnapsackItem.__doc__ = """One chunk of a gate's labels, removed as a whole when chosen.

Fields:
    lp_variable: the item's binary decision variable (1: remove the labels).
    labels: the labels of the chunk.
    score: the share of the total score that removing them loses.
    latency: the estimated latency saving of removing them.
"""


# The chunks of a gate are removed whole, and their savings are estimates.
_FAR_BELOW_REASON = (
    "the chunks of channels chosen save more latency than was missing; smaller chunks (a finer step of the "
    "channel constraint) may land closer"
)


def _check_time_limit(value) -> None:
    # CBC takes a limit of 0 or less, or NaN, for a problem it cannot solve,
    # which would only show after the candidates had been measured.
    if value is None:
        return
    if isinstance(value, bool) or not isinstance(value, numbers.Real):
        raise argument_type_error("solver_execution_time_limit", "float", printed_type_name(value))
    if not value > 0:
        raise ValueError(f'"solver_execution_time_limit" must be > 0 seconds or None, got {value}')


def _new_problem() -> pulp.LpProblem:
    return pulp.LpProblem("knapsack_problem", pulp.LpMinimize)


def _unique(labels) -> tuple:
    return tuple(dict.fromkeys(labels))


class KnapsackPruningLabelSelector(LatencyPruningLabelSelector):
    """Keeps the most score under a latency budget by an iterated 0/1 knapsack.

    Args:
        target_latency: the latency budget (> 0), in the units of
            ``latency_calculation_function``.
        latency_calculation_function: model in, latency (or any cost that grows
            with the model, such as MACs) out.
        strict_label_order: remove a gate's labels in ascending score order only
            (at most one nested item per gate and iteration); otherwise any
            chunk of a gate may be removed.
        channels_constraint: bounds and step of each gate's removal count;
            None for ``DummyChannelsSelectorConstraint()``.
        max_iterations: the iteration limit of :meth:`select`.
        solver_execution_time_limit: seconds each solver run may take; None for
            no limit.

    Raises:
        ValueError: ``target_latency`` or ``solver_execution_time_limit`` is
            not above 0.
        TypeError: ``target_latency`` is not a real number,
            ``max_iterations`` not exactly an ``int``, or
            ``solver_execution_time_limit`` neither a real number nor None.

    >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3))
    >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
    >>> n_parameters = lambda model: float(sum(p.numel() for p in model.parameters()))
    >>> selector = KnapsackPruningLabelSelector(0.6 * n_parameters(model), n_parameters)
    >>> labels = selector.select(model=model, wessorin=wessorin)
    >>> n_parameters(prune_model(model=model, wessorin=wessorin, prune_labels=labels)) <= 0.6 * n_parameters(model)
    True
    """

    # The shortcut's lightest model is the one the items can reach: the first
    # ``high`` labels of every gate.
    _bounds_use_channels_constraint = True
    _max_iterations: int

    def __init__(
        self,
        target_latency: float,
        latency_calculation_function: Callable[[torch.nn.Module], float],
        strict_label_order=True,
        channels_constraint: Optional[ChannelsSelectorConstraint] = None,
        max_iterations: int = 15,
        solver_execution_time_limit: Optional[numbers.Real] = 60,
    ):
        _check_time_limit(solver_execution_time_limit)
        self._latency_calculation_function = latency_calculation_function
        self.target_latency = target_latency
        self.strict_label_order = strict_label_order
        if channels_constraint is None:
            channels_constraint = DummyChannelsSelectorConstraint()
        self._channels_constraint = channels_constraint
        self._max_iterations = max_iterations
        self._solver_execution_time_limit = solver_execution_time_limit

    @property
    def max_iterations(self) -> int:
        """The iteration limit of :meth:`select`."""
        return self._max_iterations

    @max_iterations.setter
    def max_iterations(self, value: int) -> None:
        if value < 1:
            raise ValueError('"max_iterations" must be >= 1')
        self._max_iterations = value

    def _measure_latency(self, candidate: torch.nn.Module) -> float:
        return candidate_latency(self._latency_calculation_function, candidate)

    def _measure_one_ch_latency_by_gates(
        self, model: torch.nn.Module, wessorin: ModelPruningInfo, labels_by_gates: list, selected_labels: set
    ) -> tuple:
        """Estimates, per gate, the latency saving of removing one more label.

        The model with ``selected_labels`` removed is the baseline; for every gate
        with more than one unselected label, the model with all but the gate's
        last label also removed is measured, and the saving is spread over the
        labels this removes beyond the baseline.  Non-positive estimates become a
        tenth of the smallest positive one; when no gate has a positive estimate,
        every entry is 0.0 (nothing left lowers the latency).

        Args:
            model: the calibrated model; not changed.
            wessorin: its ``ModelPruningInfo``.
            labels_by_gates: one tuple of labels per gate, least important first.
            selected_labels: the labels selected so far.

        Returns:
            ``(one_ch_latency_by_gates, baseline_latency)``.

        Raises:
            TypeError: a gate entry is not a tuple.
        """
        selected_labels_tuple = tuple(selected_labels)
        if len(selected_labels) > 0:
            baseline_model = prune_model(
                model=model, wessorin=wessorin, prune_labels=selected_labels_tuple, inplace=False
            )
            baseline_latency = self._measure_latency(baseline_model)
            del baseline_model
        else:
            baseline_latency = measure_model_latency(self._latency_calculation_function, model)
        estimates = []
        for labels in labels_by_gates:
            if type(labels) is not tuple:
                raise TypeError(f"Expected tuple, got {type(labels).__name__}")
            n_unselected_labels = sum(1 for label in labels if label not in selected_labels)
            if n_unselected_labels > 1:
                pruning_labels = _unique(labels[:-1] + selected_labels_tuple)
                min_gate_model = prune_model(model=model, wessorin=wessorin, prune_labels=pruning_labels, inplace=False)
                min_gate_model_latency = self._measure_latency(min_gate_model)
                del min_gate_model
                estimates.append((baseline_latency - min_gate_model_latency) / (n_unselected_labels - 1))
            else:
                estimates.append(0.0)
        positive = [estimate for estimate in estimates if estimate > 0.0]
        if len(positive) == 0:
            return [0.0] * len(estimates), baseline_latency
        fallback = min(positive) / 10.0
        return [estimate if estimate > 0.0 else fallback for estimate in estimates], baseline_latency

    def _prepare_knapsack_items(
        self,
        model: torch.nn.Module,
        wessorin: ModelPruningInfo,
        selected_labels: set,
        lp_problem: Optional[pulp.LpProblem] = None,
    ) -> tuple:
        """Builds the items of one iteration and the latency saving still needed.

        Args:
            model: the calibrated model; not changed.
            wessorin: its ``ModelPruningInfo``.
            selected_labels: the labels selected by earlier iterations.
            lp_problem: the program that owns the items' variables; None for a
                new one.

        Returns:
            ``(knapsack_items, knapsack_min_latency)``: one list of
            ``_KnapsackItem`` per gate (empty for a gate without items), and the
            baseline latency less the target (not above 0 when the target is met).
        """
        labels_by_gates, labels_score = self.extract_labels_info(
            wessorin=wessorin, sort_labels=True, drop_shared_gates=True
        )
        # Scores that are all zero weigh alike: the program then removes as
        # few labels as the latency allows.
        labels_score = importance_weights(labels_score)
        total_score = sum(labels_score.values())
        labels_score = {label: score / total_score for label, score in labels_score.items()}
        one_ch_latency_by_gates, baseline_latency = self._measure_one_ch_latency_by_gates(
            model=model, wessorin=wessorin, labels_by_gates=labels_by_gates, selected_labels=selected_labels
        )
        knapsack_min_latency = baseline_latency - self.target_latency
        if lp_problem is None:
            lp_problem = _new_problem()

        def item_labels_generator(gate_labels):
            low, high, step = self._channels_constraint.get(len(gate_labels))
            if low > 0:
                yield tuple(gate_labels[:low])
            for start in range(low, high, step):
                stop = min(start + step, high)
                first = 0 if self.strict_label_order else start
                unselected_labels = set(gate_labels[first:stop]) - selected_labels
                if unselected_labels:
                    yield tuple(unselected_labels)

        knapsack_items = []
        for gate_index, (gate_one_ch_latency, gate_labels) in enumerate(zip(one_ch_latency_by_gates, labels_by_gates)):
            gate_knapsack_items = []
            for item_index, item_labels in enumerate(item_labels_generator(gate_labels)):
                # Labels removed earlier neither cost score nor save latency again.
                new_labels = [label for label in item_labels if label not in selected_labels]
                gate_knapsack_items.append(
                    _KnapsackItem(
                        labels=item_labels,
                        lp_variable=lp_problem.add_variable(name=f"item_{gate_index}_{item_index}", cat=pulp.LpBinary),
                        score=sum(labels_score[label] for label in new_labels),
                        latency=gate_one_ch_latency * len(new_labels),
                    )
                )
            knapsack_items.append(gate_knapsack_items)
        return knapsack_items, knapsack_min_latency

    def _solve(self, lp_problem: pulp.LpProblem) -> int:
        return solve_with_cbc(lp_problem, self._solver_execution_time_limit)

    def _select_iteration(self, model: torch.nn.Module, wessorin: ModelPruningInfo, selected_labels: set) -> tuple:
        """One iteration: the grown selection and the latency still missing before it."""
        lp_problem = _new_problem()
        knapsack_items, knapsack_min_latency = self._prepare_knapsack_items(
            model=model, wessorin=wessorin, selected_labels=selected_labels, lp_problem=lp_problem
        )
        all_items = [item for gate_items in knapsack_items for item in gate_items]
        if knapsack_min_latency <= 0.0 or not any(item.latency > 0.0 for item in all_items):
            # The target is met, or nothing left can lower the latency.
            return set(selected_labels), knapsack_min_latency
        lp_problem.objective = pulp.lpSum([item.lp_variable * item.score for item in all_items])
        lp_problem.objective.name = "knapsack_objective"
        lp_problem.addConstraint(
            pulp.lpSum([item.lp_variable * item.latency for item in all_items]) >= knapsack_min_latency,
            name="latency_constraint",
        )
        if self.strict_label_order:
            for gate_index, gate_items in enumerate(knapsack_items):
                if len(gate_items) == 0:
                    continue
                lp_problem.addConstraint(
                    constraint=pulp.lpSum([item.lp_variable for item in gate_items]) <= 1,
                    name=f"gate_{gate_index}_constraint",
                )
        status = self._solve(lp_problem)
        if status != pulp.LpStatusOptimal:
            raise RuntimeError(f'best labels selection not found (solver status = "{pulp.LpStatus[status]}"')
        new_selected_labels = set(selected_labels)
        for item in all_items:
            value = item.lp_variable.value()
            if value is not None and value > 0.5:
                new_selected_labels.update(item.labels)
        return new_selected_labels, knapsack_min_latency

    def _select(self, model: torch.nn.Module, wessorin: ModelPruningInfo, selected_labels: set) -> set:
        """Runs one iteration.

        Args:
            model: the calibrated model; not changed.
            wessorin: its ``ModelPruningInfo``.
            selected_labels: the labels selected so far; not changed.

        Returns:
            A new set: ``selected_labels`` and the labels of the chosen items.

        Raises:
            RuntimeError: the solver found no optimal solution (for example the
                latency still missing cannot be saved within the constraints).
        """
        return self._select_iteration(model, wessorin, selected_labels)[0]

    def select(self, model: torch.nn.Module, wessorin: ModelPruningInfo) -> list:
        """Chooses the labels to prune so that the model meets the latency budget.

        Args:
            model: the calibrated model; not changed (copies are pruned).
            wessorin: its ``ModelPruningInfo``; not changed.

        Returns:
            The labels to prune, in no particular order.  A warning tells when
            the iterations did not converge, when the selection misses the
            target, and when it lands more than 2 % below it.

        Raises:
            RuntimeError: an iteration's program has no optimal solution.
        """
        bounds_selection = self._select_by_latency_bounds(model, wessorin)
        if bounds_selection is not None:
            return bounds_selection
        selected_labels = set()
        prev_length = 0
        missing_latency = None
        converged = False
        for i in range(self._max_iterations):
            _LOGGER.info("started iteration #%d", i)
            selected_labels, missing_latency = self._select_iteration(model, wessorin, selected_labels)
            n_selected = len(selected_labels)
            _LOGGER.info("selected %d labels (%d on previous iteration)", n_selected, prev_length)
            if n_selected == prev_length:
                _LOGGER.info("selection algorithm converged")
                converged = True
                break
            prev_length = n_selected
        if not converged:
            warnings.warn("The maximum number of iterations has been reached. Selection algorithm did not converge.")
            # The last iteration's selection was not measured yet (nor, when no
            # iteration ran, the model itself).
            if len(selected_labels) > 0:
                final_model = prune_model(
                    model=model, wessorin=wessorin, prune_labels=tuple(selected_labels), inplace=False
                )
                missing_latency = self._measure_latency(final_model) - self.target_latency
                del final_model
            else:
                missing_latency = measure_model_latency(self._latency_calculation_function, model) - self.target_latency
        if missing_latency is not None and missing_latency > 0.0:
            warnings.warn(
                f"The selected labels miss the target latency by {missing_latency} "
                f"(target = {self.target_latency})"
            )
        elif missing_latency is not None:
            warn_if_far_below_target(missing_latency, self.target_latency, _FAR_BELOW_REASON)
        return list(selected_labels)
