"""Label selector that searches per-gate pruning shares with SCBO.

The search space is the unit cube with one coordinate per gate: a coordinate is
the share of that gate's channels to prune.  The optimiser maximises the share
of the total label score that the pruned model keeps, subject to the measured
latency minus the target latency being at most 0.
"""

import warnings
from typing import Any, Callable, Dict, List, Optional, Tuple, Union

import torch
from torch import nn

from nuvra.pruning.drelwick.base import (
    LatencyPruningLabelSelector,
    candidate_latency,
    importance_weights,
    warn_if_far_below_target,
)
from nuvra.pruning.drelwick.pirrasco import ChannelsSelectorConstraint, DefaultChannelsSelectorConstraint
from nuvra.pruning.drelwick.scbo_drelwick.ferrenquay import SCBOState
from nuvra.pruning.drelwick.scbo_drelwick.scbo import SCBO
from nuvra.pruning.labels import Label
from nuvra.pruning.prune import prune_model
from nuvra.pruning.wessorin import ModelPruningInfo
from nuvra.utils.common import argument_type_error, printed_type_name

# The floating types the search fits its Gaussian processes in; half
# precision has no Cholesky decomposition.
_SEARCH_DTYPES = (torch.float32, torch.float64)
_SEARCH_DEVICE_MESSAGE = '"device" must be "cpu" or a CUDA device such as "cuda" or "cuda:0", got {!r}'


def _check_search_dtype(dtype: Any) -> None:
    if not isinstance(dtype, torch.dtype):
        raise argument_type_error("dtype", "torch.dtype", printed_type_name(dtype))
    if dtype not in _SEARCH_DTYPES:
        raise ValueError(f'"dtype" must be torch.float32 or torch.float64, got {dtype}')


def _check_search_device(device: Any) -> None:
    # Every tensor of the search lives there and is read back on the host:
    # a device without data (meta) or one this process cannot reach would
    # fail only once the search runs.
    if not isinstance(device, (str, torch.device)):
        raise argument_type_error("device", "str or torch.device", printed_type_name(device))
    try:
        parsed = torch.device(device)
    except RuntimeError as e:
        raise ValueError(_SEARCH_DEVICE_MESSAGE.format(device)) from e
    if parsed.type not in ("cpu", "cuda"):
        raise ValueError(_SEARCH_DEVICE_MESSAGE.format(device))
    if parsed.type == "cuda":
        if not torch.cuda.is_available():
            raise ValueError(f'"device" {device!r} cannot be used: CUDA is not available')
        n_devices = torch.cuda.device_count()
        if parsed.index is not None and parsed.index >= n_devices:
            raise ValueError(f'"device" {device!r} cannot be used: {n_devices} CUDA device(s) available')


class SCBOPruningLabelSelector(LatencyPruningLabelSelector):
    """Label selector based on SCBO algorithm.

    Each evaluated point is pruned into a new model (the given model is never
    changed) and measured with the latency function; the labels of the best
    point are returned.

    Args:
        target_latency: latency the pruned model must not exceed, in the units
            of ``latency_calculation_function``.
        latency_calculation_function: takes a model and returns its cost as a
            float (FLOPs, MACs, CPU/GPU time...); lower is faster.
        n_search_steps: number of configurations the search evaluates; None
            runs until the optimiser considers the search converged.
        n_startup_points: configurations sampled for the start-up step; None
            means twice the number of gates, at most ``n_search_steps - 1``.
        batch_size: configurations evaluated per search step.
        channels_constraint: per-gate bounds on the number of pruned channels;
            None means a new ``DefaultChannelsSelectorConstraint()``.
        device: device of the optimiser's tensors, "cpu" or an available CUDA
            device (a name or a ``torch.device``); None means "cuda" when
            CUDA is available, else "cpu".
        dtype: floating type of the optimiser's tensors, ``torch.float32`` or
            ``torch.float64``.
        verbose: show the optimiser's progress bars and print its summary lines.
        handle_ctrl_c: a keyboard interrupt during the search ends it early and
            normally instead of propagating.
        seed: seed of the optimiser's start-up design; None leaves it random.
        scbo_kwargs: further optimiser settings (``n_candidates``,
            ``max_cholesky_size``, ``constraint_centered_trust_region``,
            ``ferrenquay_kwargs``); copied on entry.

    Raises:
        TypeError: an argument of the wrong type, or a ``scbo_kwargs`` key that
            repeats a named setting or that the optimiser does not take.
        ValueError: a batch size, budget or start-up count that is not above 0,
            a NaN ``target_latency``, a ``dtype`` other than float32 and
            float64, or a ``device`` that is neither the CPU nor an available
            CUDA device.

    Example:
        >>> selector = SCBOPruningLabelSelector(
        ...     target_latency=0.5 * count_macs(model),
        ...     latency_calculation_function=count_macs,
        ...     n_search_steps=200,
        ...     verbose=False,
        ... )  # doctest: +SKIP
        >>> labels = selector.select(model=model, wessorin=wessorin)  # doctest: +SKIP
    """

    # The target is a plain number here: only converted to a float.
    _positive_target_only = False
    _bounds_use_channels_constraint = True

    def __init__(
        self,
        target_latency: float,
        latency_calculation_function: Callable[[nn.Module], float],
        n_search_steps: Optional[int],
        n_startup_points: Optional[int] = None,
        batch_size: int = 4,
        channels_constraint: Optional[ChannelsSelectorConstraint] = None,
        device: Optional[Union[str, torch.device]] = None,
        dtype: torch.dtype = torch.double,
        verbose: bool = True,
        handle_ctrl_c: bool = False,
        seed: Optional[int] = None,
        scbo_kwargs: Optional[Dict[str, Any]] = None,
    ):
        _check_search_dtype(dtype)
        if device is not None:
            _check_search_device(device)
        if channels_constraint is None:
            channels_constraint = DefaultChannelsSelectorConstraint()
        if device is None:
            device = "cuda" if torch.cuda.is_available() else "cpu"
        self._latency_calculation_function = latency_calculation_function
        self._channels_constraint = channels_constraint
        self.target_latency = float(target_latency)
        self._device = device
        self._dtype = dtype
        self._search_step_cb = None
        # A private copy: nothing the optimiser does reaches the caller's dict.
        scbo_kwargs = {} if scbo_kwargs is None else dict(scbo_kwargs)
        self._scbo = SCBO(
            n_search_steps=n_search_steps,
            n_startup_points=n_startup_points,
            batch_size=batch_size,
            device=self._device,
            dtype=self._dtype,
            verbose=verbose,
            handle_ctrl_c=handle_ctrl_c,
            seed=seed,
            **scbo_kwargs,
        )

    @property
    def batch_size(self) -> int:
        """Configurations evaluated per search step."""
        return self._scbo.batch_size

    @batch_size.setter
    def batch_size(self, value: int) -> None:
        self._scbo.batch_size = value

    @property
    def n_search_steps(self) -> Optional[int]:
        """Number of configurations a search evaluates, or None for no budget."""
        return self._scbo.n_search_steps

    @n_search_steps.setter
    def n_search_steps(self, value: Optional[int]) -> None:
        self._scbo.n_search_steps = value

    @property
    def n_startup_points(self) -> Optional[int]:
        """Start-up configurations, or None for twice the number of gates."""
        return self._scbo.n_startup_points

    @n_startup_points.setter
    def n_startup_points(self, value: Optional[int]) -> None:
        self._scbo.n_startup_points = value

    @property
    def verbose(self) -> bool:
        """Whether the optimiser shows progress bars and prints summary lines."""
        return self._scbo.verbose

    @verbose.setter
    def verbose(self, value: bool) -> None:
        self._scbo.verbose = value

    def set_search_step_cb(self, search_step_cb: Optional[Callable[[List[Label], int, float, float], bool]]) -> None:
        """Set the step callback, or remove it with None.

        During ``select``, at the start of every search step at which the best
        point has changed since the last call, the callback receives the labels
        of the new best point, its index among all evaluated points, its kept
        share of the total score and its measured latency.  A true result ends
        the search.

        Args:
            search_step_cb: the callback, or None.
        """
        self._search_step_cb = search_step_cb

    def _search_space_point_to_labels(
        self, search_space_point: torch.Tensor, labels_by_gates: List[Tuple[Label, ...]]
    ) -> List[Label]:
        """Labels that a point of the unit cube prunes.

        Args:
            search_space_point: one coordinate in ``[0, 1]`` per gate, shape
                ``(n_gates,)``; extra coordinates are ignored and gates past its
                end lose nothing.
            labels_by_gates: one tuple of labels per gate, in pruning order.

        Returns:
            A new list: for every gate, the first ``int(share * n)`` of its ``n``
            labels, moved onto the channel constraint's grid.
        """
        labels = []
        for suggested_ratio, gate_labels in zip(search_space_point, labels_by_gates):
            number_of_channels = len(gate_labels)
            if number_of_channels == 0:
                continue
            prune_n = int(suggested_ratio * number_of_channels)
            prune_n = self._channels_constraint.apply(prune_n=prune_n, number_of_channels=number_of_channels)
            labels.extend(gate_labels[:prune_n])
        return labels

    def select(self, model: nn.Module, wessorin: ModelPruningInfo) -> List[Label]:
        """Chooses the labels to prune under the latency target.

        Args:
            model: the calibrated model; not changed.
            wessorin: its ``ModelPruningInfo``; not changed.

        Returns:
            The labels of the best point found, gate by gate.  When no
            evaluated point meets the target, those of the point that misses it
            least, with a warning that says by how much; a best point more
            than 2 % below the target comes with a warning too.

        Raises:
            TypeError: the latency-bounds shortcut gave neither None nor a list.
            RuntimeError: the optimiser returned no point.
        """
        shortcut = self._select_by_latency_bounds(model, wessorin)
        if shortcut is not None:
            return shortcut

        labels_by_gates, labels_score = self.extract_labels_info(wessorin=wessorin)
        if len(labels_by_gates) == 0:
            return []
        labels_score = importance_weights(labels_score)
        total_score = sum(labels_score.values())

        def evaluate_one_point_func(search_space_point):
            pruning_labels = self._search_space_point_to_labels(
                search_space_point=search_space_point, labels_by_gates=labels_by_gates
            )
            pruned_score = sum(labels_score[label] for label in pruning_labels)
            normalized_score = 1.0 - pruned_score / total_score
            suggested_model = prune_model(model=model, wessorin=wessorin, prune_labels=pruning_labels, inplace=False)
            latency = candidate_latency(self._latency_calculation_function, suggested_model)
            return normalized_score, latency - self.target_latency

        def evaluate_func(train_x):
            train_y, train_c = [], []
            for search_space_point in train_x:
                y, constraint = evaluate_one_point_func(search_space_point)
                train_y.append([y])
                train_c.append([constraint])
            return (
                torch.tensor(train_y, device=self._device, dtype=self._dtype),
                torch.tensor(train_c, device=self._device, dtype=self._dtype),
            )

        user_step_cb = self._search_step_cb
        if user_step_cb is not None:
            prev_best_index = None

            def scbo_search_step_cb(state: SCBOState):
                nonlocal prev_best_index
                if state.best_index == prev_best_index:
                    return False
                prev_best_index = state.best_index
                labels = self._search_space_point_to_labels(
                    search_space_point=state.best_x, labels_by_gates=labels_by_gates
                )
                return user_step_cb(labels, state.best_index, state.best_y, state.best_c + self.target_latency)

            self._scbo.set_search_step_cb(scbo_search_step_cb)
        try:
            best_x, _, best_c = self._scbo.search(dim=len(labels_by_gates), evaluate_func=evaluate_func)
        finally:
            self._scbo.set_search_step_cb(None)

        if best_x is None:
            raise RuntimeError("The search returned no point to select labels from")
        if best_c > 0:
            target_latency = self.target_latency
            relative = f" ({100.0 * best_c / abs(target_latency):.2f}% of it)" if target_latency != 0 else ""
            warnings.warn(
                f"No evaluated point meets the target latency {target_latency}: the returned selection "
                f"misses it by {best_c}{relative}",
                UserWarning,
            )
        else:
            warn_if_far_below_target(float(best_c), self.target_latency)
        return self._search_space_point_to_labels(search_space_point=best_x, labels_by_gates=labels_by_gates)
