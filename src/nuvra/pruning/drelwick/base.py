"""Base class of the label selectors and the latency-bounds shortcut.

A label selector turns a calibrated model's :class:`ModelPruningInfo` into the
list of channel labels to remove.  Every selector reads the calibration result
through :meth:`PruningLabelSelector.extract_labels_info`:

* one entry per gate, the gate of a prunable label group, in the order of the
  record's prunable groups; groups whose gate received no gradient, or whose
  gate no longer sits in the gate container, are left out (a record none of
  whose gates has a gradient, one never calibrated, is refused);
* the score of a label is the magnitude of its gate weight's accumulated
  gradient (``|dL/dg|``, first-order importance of the channel); a lower score
  marks a less important channel; a record with a NaN or infinite score is
  refused;
* a record whose scores are all zero (the loss's gradient reached no gate)
  ranks nothing: a selector that ranks the labels of different gates against
  each other refuses it, any other weighs every label alike, with a warning
  (:meth:`PruningLabelSelector._check_importances`);
* by default each gate's labels are sorted by ascending score, so selectors that
  prune a prefix of a gate remove the least important channels first.

The last label of each gate's tuple (with sorted tuples the gate's highest
scored label) counts as most important and is never selected, so no group is
emptied.
"""

import copy
import logging
import math
import warnings
from abc import ABC, abstractmethod
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Set, Tuple

import torch

from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from nuvra.pruning.wessorin import ModelPruningInfo

__all__ = [
    "LabelsByGates",
    "LabelsScore",
    "LatencyPruningLabelSelector",
    "PruningLabelSelector",
    "get_least_pruned_labels",
    "get_most_pruned_labels",
    "importance_weights",
    "prune_count_grid",
    "maybe_select_by_latency_bounds",
    # latency measurement of the latency-aware selectors
    "checked_target_latency",
    "candidate_latency",
    "measure_model_latency",
    "warn_if_far_below_target",
]

_LOGGER = logging.getLogger(__name__)

LabelsByGates = List[Tuple[Label, ...]]
LabelsScore = Dict[Label, float]


def _check_record(wessorin) -> None:
    # As the pruning step refuses it, before any latency is measured.
    if not isinstance(wessorin, ModelPruningInfo):
        raise TypeError(f"Expected wessorin to be of type ModelPruningInfo, got {type(wessorin).__name__}")


def _find_group_gates(wessorin) -> List[Tuple[object, torch.nn.Module]]:
    """Pairs every prunable group with its shared gate, in group order.

    A group's shared gate is attached to the channel gates of the container; it
    is found by the identity of its label list (the gate keeps the group's own
    list), else by equal labels.  Groups whose gate sits in no channel gate of
    the container are left out.
    """
    by_identity = {}
    by_labels = {}
    for channel_gate in wessorin.gate_container.values():
        for group_gate in channel_gate.channel_group_gates:
            by_identity.setdefault(id(group_gate.labels), group_gate)
            by_labels.setdefault(tuple(group_gate.labels), group_gate)
    pairs = []
    for group in wessorin.prunable_groups:
        gate = by_identity.get(id(group.labels))
        if gate is None:
            gate = by_labels.get(tuple(group.labels))
        if gate is not None:
            pairs.append((group, gate))
    return pairs


# A record whose gates hold no gradient would select nothing, without a word.
_NO_IMPORTANCES = (
    '"wessorin" holds no channel importances: none of its prunable groups\' gates has a gradient. '
    "Pass the record that calibrate_model_for_pruning returned (copies, pickles and torch.save files of it "
    "keep the importances), not one built by get_wessorin alone"
)


def _check_finite_scores(labels_score: Dict[Label, float]) -> None:
    # Records calibrated outside calibrate_model_for_pruning (a calibrator
    # used directly, an edited or half-precision record) may hold them; no
    # ranking, sum or share of such scores means anything.
    value = next((score for score in labels_score.values() if not math.isfinite(score)), None)
    if value is not None:
        raise ValueError(
            f'"wessorin" holds a non-finite channel importance ({value}): its gates\' gradients cannot rank '
            "the channels; calibrate again with calibrate_model_for_pruning (of a float32 copy of a half-precision "
            "model), which refuses such gradients"
        )


# Why a record's importances are all zero, and what to do about it.
_ZERO_IMPORTANCES = (
    "every channel importance in \"wessorin\" is zero: the loss's gradient reaches no gate (a zero-initialised "
    "head, say) or vanishes in half precision, so the importances rank no channel; calibrate a trained model, "
    "in float32 if it is in half precision"
)


def _all_zero(labels_score: Dict[Label, float]) -> bool:
    return len(labels_score) > 0 and not any(score > 0.0 for score in labels_score.values())


def importance_weights(labels_score: LabelsScore) -> LabelsScore:
    """The scores a selector weighs the labels by.

    Args:
        labels_score: the scores of :meth:`PruningLabelSelector.extract_labels_info`.

    Returns:
        ``labels_score`` itself, or, when every score is zero (no importance
        to weigh), a new dict giving every label 1.0: the labels then count
        alike, so a search keeps as many of them as it can.
    """
    if _all_zero(labels_score):
        return dict.fromkeys(labels_score, 1.0)
    return labels_score


def _gate_scores(gate: torch.nn.Module) -> Optional[List[float]]:
    grad = gate.weight.grad
    if grad is None:
        return None
    scores = grad.detach().abs().flatten().to(device="cpu", dtype=torch.float64).tolist()
    if len(scores) != len(gate.labels):
        raise RuntimeError(
            f"A gate's gradient does not have one value per label of its group, got {len(scores)} values "
            f"for {len(gate.labels)} labels"
        )
    return scores


# How far below its target a searched latency may land without a warning.
_CLOSE_BELOW_TARGET = 0.02
# Why a search's selection lies below its target, and what may bring it closer.
_SEARCH_FAR_BELOW_REASON = (
    "no searched configuration came closer without exceeding it; more search steps (n_search_steps) may land closer"
)


def warn_if_far_below_target(latency_diff: float, target_latency: float, reason: str = _SEARCH_FAR_BELOW_REASON) -> None:
    """Warns when a selection lands more than 2 % below its target.

    Args:
        latency_diff: the selected pruning's latency minus the target; a
            selection above the target (a positive difference) is left to
            the selector's own warning.
        target_latency: the latency budget.
        reason: the end of the message: why the selection lies there, and
            what may bring it closer.
    """
    if latency_diff > 0 or latency_diff >= -_CLOSE_BELOW_TARGET * abs(target_latency):
        return
    latency = target_latency + latency_diff
    warnings.warn(
        f"The selected pruning lands {-latency_diff / abs(target_latency):.1%} below the target latency "
        f"(latency = {latency}, target = {target_latency}): {reason}"
    )


def checked_target_latency(value, positive: bool = True) -> float:
    """A latency selector's target as a float; refused unless above 0 (NaN
    too), or, when ``positive`` is false, when it is NaN, which no latency
    meets or misses."""
    try:
        converted = float(value)
    except (TypeError, ValueError) as e:
        raise type(e)(f'"target_latency" must be a number, got {value!r}') from e
    if positive and not converted > 0.0:
        raise ValueError('"target_latency" must be > 0')
    if math.isnan(converted):
        raise ValueError('"target_latency" must not be NaN')
    return converted


def _checked_latency(value) -> float:
    """A latency function's result as a float; None, non-numbers, NaN and
    infinities are refused (no search can weigh or rank an infinite cost)."""
    if value is None:
        raise TypeError("latency_calculation_function returned None; it must return a number")
    try:
        latency = float(value)
    except (TypeError, ValueError) as e:
        raise TypeError(f"latency_calculation_function must return a number, got {value!r}") from e
    if math.isnan(latency):
        raise ValueError("latency_calculation_function returned NaN")
    if math.isinf(latency):
        raise ValueError(f"latency_calculation_function returned {latency}; it must return a finite number")
    return latency


def candidate_latency(latency_calculation_function: Callable[[torch.nn.Module], float], candidate) -> float:
    """Measures a model that the selector built and owns (a pruned copy), in evaluation mode."""
    candidate.eval()
    return _checked_latency(latency_calculation_function(candidate))


def measure_model_latency(latency_calculation_function: Callable[[torch.nn.Module], float], model) -> float:
    """Measures the user's own model on an evaluation-mode copy.

    A latency function that runs forward passes would otherwise move the
    model's batch-norm statistics or see it in training mode; the user's model
    is never handed to it, so it stays exactly as it was, also when the
    function raises.
    """
    return candidate_latency(latency_calculation_function, copy.deepcopy(model))


class PruningLabelSelector(ABC):
    """Base class of every label selector.

    Subclasses implement :meth:`select`.  The base keeps no state: its
    constructor takes no argument and sets nothing.
    """

    # Whether the selector ranks the labels of different gates against each
    # other, which scores that are all zero cannot do.
    _ranks_across_gates = False

    def __init__(self):
        pass

    @abstractmethod
    def select(self, model: torch.nn.Module, wessorin) -> List[Label]:
        """Chooses the labels to prune.

        Args:
            model: the calibrated model; not changed.
            wessorin: its ``ModelPruningInfo``; not changed.

        Returns:
            The labels to remove.
        """

    @staticmethod
    def extract_labels_info(
        wessorin, sort_labels: bool = True, drop_shared_gates: bool = False
    ) -> Tuple[LabelsByGates, LabelsScore]:
        """Reads the gates' labels and the calibration scores of a record.

        Args:
            wessorin: a calibrated ``ModelPruningInfo``.
            sort_labels: order each gate's labels by ascending score (ties keep
                the group's label order); otherwise keep the group's order.
            drop_shared_gates: leave out every gate that shares a label with an
                earlier gate, so that each label belongs to one gate only and
                pruning a gate's labels touches no other gate.

        Returns:
            ``(labels_by_gates, labels_score)``: a list with one tuple of labels
            per gate, and a dict from every label of those tuples to its score
            (for a label in several gates, the sum of its gates' scores).

        Raises:
            TypeError: ``wessorin`` is not a ``ModelPruningInfo``.
            ValueError: the record has prunable groups but none of their gates
                holds a gradient (it was never calibrated), or a score is NaN
                or infinite.
        """
        _check_record(wessorin)
        gate_labels = []
        labels_score = {}
        seen = set()
        n_scored = 0
        for _, gate in _find_group_gates(wessorin):
            scores = _gate_scores(gate)
            if scores is None:
                continue
            n_scored += 1
            labels = tuple(gate.labels)
            if drop_shared_gates and not seen.isdisjoint(labels):
                continue
            seen.update(labels)
            for label, score in zip(labels, scores):
                labels_score[label] = labels_score.get(label, 0.0) + score
            gate_labels.append(labels)
        if n_scored == 0 and len(wessorin.prunable_groups) > 0:
            raise ValueError(_NO_IMPORTANCES)
        _check_finite_scores(labels_score)
        if sort_labels:
            labels_by_gates = [tuple(sorted(labels, key=labels_score.__getitem__)) for labels in gate_labels]
        else:
            labels_by_gates = gate_labels
        return labels_by_gates, labels_score

    def _check_importances(self, wessorin) -> None:
        """Refuses, or warns about, a record whose importances are all zero.

        Selectors call it first, before anything is measured.  A selector
        that ranks the labels of different gates against each other has
        nothing to rank them by; any other can still choose (a share of each
        gate, or as many labels as a latency target leaves), taking each
        gate's labels in their order.

        Args:
            wessorin: the ``ModelPruningInfo`` handed to ``select``.

        Raises:
            TypeError: ``wessorin`` is not a ``ModelPruningInfo``.
            ValueError: as :meth:`extract_labels_info`, or every score is
                zero and the selector ranks the labels of different gates
                against each other.
        """
        _, labels_score = self.extract_labels_info(wessorin, sort_labels=False)
        if not _all_zero(labels_score):
            return
        name = type(self).__name__
        if self._ranks_across_gates:
            raise ValueError(
                f"{name} cannot select: it ranks the channels of the whole model by their importance, but "
                + _ZERO_IMPORTANCES
            )
        warnings.warn(
            f"{name} weighs every channel alike and takes each gate's channels in their order, since "
            + _ZERO_IMPORTANCES
        )

    def get_most_important_labels(self, labels_by_gates: Sequence[Sequence[Label]]) -> Set[Label]:
        """Returns the labels that no selector prunes.

        Args:
            labels_by_gates: one sequence of labels per gate, as
                :meth:`extract_labels_info` gives them.

        Returns:
            The last label of every non-empty gate (the highest scored one when
            the gates are sorted), so every gate keeps at least one channel.
        """
        return {gate_labels[-1] for gate_labels in labels_by_gates if len(gate_labels) > 0}


class LatencyPruningLabelSelector(PruningLabelSelector):
    """Base of the selectors that choose labels under a latency target.

    Subclasses store their latency function as ``_latency_calculation_function``
    and their target through the ``target_latency`` property, and start their
    ``select`` with :meth:`_select_by_latency_bounds`.
    """

    _target_latency: float
    # Whether the target must be above 0; otherwise any number but NaN is taken.
    _positive_target_only = True
    # Whether the latency-bounds shortcut is bounded by the selector's own
    # ``_channels_constraint`` (else: all but one label of each gate).
    _bounds_use_channels_constraint = False

    @property
    def target_latency(self) -> float:
        """The latency budget, in the units of the latency function."""
        return self._target_latency

    @target_latency.setter
    def target_latency(self, value: float) -> None:
        self._target_latency = checked_target_latency(value, self._positive_target_only)

    def _select_by_latency_bounds(self, model: torch.nn.Module, wessorin) -> Optional[List[Label]]:
        """:func:`maybe_select_by_latency_bounds` with this selector's latency
        function, target and, where it applies, channel constraint.

        The record's importances are checked first
        (:meth:`PruningLabelSelector._check_importances`), before anything is
        measured.

        Raises:
            TypeError: the shortcut gave neither None nor a list.
            ValueError: as :meth:`PruningLabelSelector._check_importances`.
        """
        self._check_importances(wessorin)
        selection = maybe_select_by_latency_bounds(
            model=model,
            wessorin=wessorin,
            latency_calculation_function=self._latency_calculation_function,
            target_latency=self.target_latency,
            channels_constraint=self._channels_constraint if self._bounds_use_channels_constraint else None,
        )
        if selection is not None and type(selection) is not list:
            raise TypeError(f"Expected list, got {type(selection).__name__}")
        return selection


def prune_count_grid(channels_constraint, number_of_channels: int) -> Tuple[int, int, int]:
    """The grid of counts a search samples for a gate, as ``(low, top, step)``.

    A channel constraint admits the counts ``low, low + step, ...`` below its
    ``high``, and ``high`` itself: its ``apply`` rounds any count onto them.
    The grid runs from ``low`` in steps of ``step`` up to ``top``: ``high``
    when it lies on the grid, else the first grid count past it, which
    ``apply`` takes to ``high``.  So the ``apply`` of the grid's counts is
    every admitted count, the most pruned one (the one the latency-bounds
    shortcut measures) included.

    Args:
        channels_constraint: the selector's ``ChannelsSelectorConstraint``.
        number_of_channels: the gate's size.

    Returns:
        ``(low, top, step)``.

    Raises:
        ValueError: the constraint's triple for the gate is invalid.

    >>> from nuvra.pruning.drelwick.pirrasco import DefaultChannelsSelectorConstraint
    >>> constraint = DefaultChannelsSelectorConstraint()
    >>> prune_count_grid(constraint, 80), prune_count_grid(constraint, 100)  # high: 60 and 75
    ((0, 60, 4), (0, 76, 4))
    """
    low, high, step = channels_constraint.get(number_of_channels)
    n_steps = -(-(high - low) // step)  # rounded up
    return low, low + n_steps * step, step


def _prune_count_bounds(n_labels: int, channels_constraint) -> Tuple[int, int]:
    """The least and the most labels of a gate a selector may prune."""
    if channels_constraint is None:
        return 0, n_labels - 1
    low, high, _ = channels_constraint.get(n_labels)
    return low, high


def _gate_prefixes(labels_by_gates: Iterable[Sequence[Label]], channels_constraint, bound: int) -> List[Label]:
    # ``bound`` picks the least (0) or the most (1) pruned count of each gate.
    selected = {}
    for gate_labels in labels_by_gates:
        n_labels = len(gate_labels)
        if n_labels == 0:
            continue
        n_prune = _prune_count_bounds(n_labels, channels_constraint)[bound]
        for label in gate_labels[:n_prune]:
            selected.setdefault(label, None)
    return list(selected)


def get_most_pruned_labels(
    labels_by_gates: Iterable[Sequence[Label]], channels_constraint=None
) -> List[Label]:
    """The largest selection a latency selector may make.

    Args:
        labels_by_gates: one sequence of labels per gate, least important first.
        channels_constraint: a ``ChannelsSelectorConstraint`` whose ``high``
            bounds each gate's removal count; None allows all but one label.

    Returns:
        The first ``high`` labels of every gate, in gate order, each label once.
    """
    return _gate_prefixes(labels_by_gates, channels_constraint, 1)


def get_least_pruned_labels(
    labels_by_gates: Iterable[Sequence[Label]], channels_constraint=None
) -> List[Label]:
    """The smallest selection a latency selector may make.

    Args:
        labels_by_gates: one sequence of labels per gate, least important first.
        channels_constraint: a ``ChannelsSelectorConstraint`` whose ``low``
            each gate must lose at least; None allows pruning nothing.

    Returns:
        The first ``low`` labels of every gate, in gate order, each label once:
        empty unless the constraint demands removals.
    """
    return _gate_prefixes(labels_by_gates, channels_constraint, 0)


def maybe_select_by_latency_bounds(
    *,
    model: torch.nn.Module,
    wessorin,
    latency_calculation_function: Callable[[torch.nn.Module], float],
    target_latency: float,
    channels_constraint=None,
) -> Optional[List[Label]]:
    """Answers a latency target at once when a search cannot change the answer.

    The selections a selector may make run from the least pruned one
    (:func:`get_least_pruned_labels`: nothing, unless the constraint demands
    removals) to the most pruned one (:func:`get_most_pruned_labels`).  Measures
    the least pruned model (the model itself, on an evaluation-mode copy, when
    it prunes nothing): when it already meets the target (latency at most
    ``target_latency``) no search can keep more.  Otherwise measures the most
    pruned model: when even that one misses the target, it is the best any
    search can do.

    Args:
        model: the calibrated model; not changed.
        wessorin: its ``ModelPruningInfo``.
        latency_calculation_function: model in, latency (or any cost growing
            with the model's size) out.
        target_latency: the latency budget, in the function's units.
        channels_constraint: the selector's ``ChannelsSelectorConstraint``, or
            None for "from nothing up to all but one label of each gate".

    Returns:
        The least pruned selection (``[]`` without demanded removals) when it
        meets the target; the most pruned selection when its latency equals
        the target, or, with a warning, when even that misses it; None when a
        search is needed.

    Raises:
        TypeError: ``wessorin`` is not a ``ModelPruningInfo`` (before
            anything is measured).

    >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3))
    >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
    >>> n_parameters = lambda model: float(sum(p.numel() for p in model.parameters()))
    >>> maybe_select_by_latency_bounds(
    ...     model=model, wessorin=wessorin, latency_calculation_function=n_parameters, target_latency=1e6
    ... )
    []
    """
    _check_record(wessorin)
    target_latency = float(target_latency)
    labels_by_gates, _ = PruningLabelSelector.extract_labels_info(wessorin, sort_labels=True)
    least_pruned = get_least_pruned_labels(labels_by_gates, channels_constraint)
    if len(least_pruned) == 0:
        max_latency = measure_model_latency(latency_calculation_function, model)
    else:
        max_latency = _pruned_latency(model, wessorin, least_pruned, latency_calculation_function)
    if max_latency <= target_latency:
        _LOGGER.info(
            "the least pruned model already meets the target latency (%s <= %s)", max_latency, target_latency
        )
        return least_pruned
    most_pruned = get_most_pruned_labels(labels_by_gates, channels_constraint)
    if len(most_pruned) == len(least_pruned):
        warnings.warn(
            f"Nothing can be pruned and the model misses the target latency "
            f"(latency = {max_latency}, target = {target_latency})"
        )
        return most_pruned
    min_latency = _pruned_latency(model, wessorin, most_pruned, latency_calculation_function)
    if min_latency > target_latency:
        warnings.warn(
            f"Even the most pruned model misses the target latency "
            f"(latency = {min_latency}, target = {target_latency}); selecting it"
        )
        return most_pruned
    if min_latency == target_latency:
        # Only the lightest choice meets a target at its very latency; a
        # search might never sample it.
        return most_pruned
    return None


def _pruned_latency(model, wessorin, prune_labels: List[Label], latency_calculation_function) -> float:
    pruned_model = prune_model(model=model, wessorin=wessorin, prune_labels=prune_labels, inplace=False)
    return candidate_latency(latency_calculation_function, pruned_model)
