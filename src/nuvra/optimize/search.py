"""Optimisers of the architecture-search phase and the evolutionary search.

A search optimiser wraps the user's optimiser over the architecture
parameters of a search space. In the user's loop, :meth:`step` runs one
search step (architecture mode, a random architecture, optional batch-norm
re-estimation, the closure with the space in evaluation mode, the update and
the rescale of the blocks), :meth:`modify_loss` adds the latency term to the
loss the closure back-propagates, and :meth:`prepare_validation_model` fixes
the architecture to evaluate.
"""

import copy
import math
import numbers
import warnings
from abc import abstractmethod
from contextlib import contextmanager
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

import optuna
import torch
from optuna.trial import FrozenTrial, Trial, TrialState
from torch.utils.data import DataLoader

from nuvra.experimental.kelmira import tune_search_space_bns
from nuvra.latency import check_latency_value, fits_latency_budget, stored_latency_dtype
from nuvra.models import SearchSpaceModel
from nuvra.optimize.base import BaseSearchSpaceOptimizer, Loss
from nuvra.optimize.kessaroon import clip_negative, make_gradient_ascent, mdmm_upper_bound_lagrangian
from nuvra.utils.common import (
    Number,
    RunningStatistics,
    TrainingFlags,
    first_non_finite,
    printed_type_name,
    wrap_into_list,
)
from nuvra.utils.search.drovessa import get_best_arch
from nuvra.utils.search.tessarine import init_search_space_distribution
from nuvra.utils.train import safe_eval_ctx
from nuvra.utils.trembask import DataLoaderSampleToModelInputs, default_sample_to_model_inputs

__all__ = [
    "BaseSearchOptimizer",
    "BNSearchOptimizer",
    "SearchOptimizer",
    "WeightedLatencyLossSearchOptimizer",
    "FixedLatencySearchOptimizer",
    "EvolutionSearch",
]

def _checked_architecture(architecture: Any) -> Optional[list]:
    if architecture is not None and type(architecture) is not list:
        raise TypeError(f"Expected list, got {printed_type_name(architecture)}")
    return architecture


# State-dict entries of the fixed-latency optimiser beside the wrapped optimiser's.
_MULTIPLIER_KEY = "latency_lagrangian_multiplier"
_INITIALISED_KEY = "initialised"


def _checked_multiplier(value: Any) -> float:
    # A saved multiplier: a one-element real tensor or a real number, finite
    # and not negative (the multiplier is clipped at zero after every step).
    if isinstance(value, torch.Tensor) and value.dtype != torch.bool and not value.is_complex():
        if value.numel() != 1:
            raise ValueError(
                f"Expected one number for the state entry '{_MULTIPLIER_KEY}', "
                f"got a tensor of shape {tuple(value.shape)}"
            )
        number = float(value.item())
    elif isinstance(value, numbers.Real) and not isinstance(value, bool):
        number = float(value)
    else:
        raise TypeError(
            f"Expected a real number for the state entry '{_MULTIPLIER_KEY}', got {printed_type_name(value)}"
        )
    if not math.isfinite(number) or number < 0.0:
        raise ValueError(
            f"Expected a finite number of at least 0 for the state entry '{_MULTIPLIER_KEY}', got {number}"
        )
    return number


class _UpdateSnapshot:
    # The values of the wrapped optimiser's parameters and its per-parameter
    # state (moments, step counts) before an update, for an update that is
    # refused after it was taken. The parameter groups are left alone: they
    # stay the very mappings the caller and any scheduler hold.

    def __init__(self, optimizer: torch.optim.Optimizer) -> None:
        self._optimizer = optimizer
        self._values = [
            (parameter, parameter.detach().clone()) for group in optimizer.param_groups for parameter in group["params"]
        ]
        self._state = {parameter: _copied_state(state) for parameter, state in optimizer.state.items()}

    def restore(self) -> None:
        with torch.no_grad():
            for parameter, value in self._values:
                parameter.copy_(value)
        state = self._optimizer.state
        state.clear()
        state.update(self._state)


def _copied_state(state: Dict[Any, Any]) -> Dict[Any, Any]:
    # Optimisers update their state tensors in place: clones keep the values
    # of before the update, at a fraction of a deep copy's cost.
    return {
        key: value.detach().clone() if isinstance(value, torch.Tensor) else copy.deepcopy(value)
        for key, value in state.items()
    }


def _all_finite(tensors: List[torch.Tensor]) -> bool:
    # One host synchronisation per device, not one per tensor.
    by_device: Dict[torch.device, List[torch.Tensor]] = {}
    for tensor in tensors:
        by_device.setdefault(tensor.device, []).append(tensor.detach().reshape(-1))
    return all(bool(torch.isfinite(torch.cat(flat)).all()) for flat in by_device.values())


def _non_finite_update_message(position: int, parameter: torch.Tensor, value: float) -> str:
    message = (
        f"the update of the wrapped optimizer made the architecture parameter of search block {position} "
        f"non-finite ({value}): the step is refused and no parameter is updated"
    )
    if parameter.dtype == torch.float16:
        # Adam's default eps (1e-8) is 0 in float16: an entry whose gradient
        # is 0 (an operation the step did not sample) becomes 0 / 0.
        message += (
            "; in float16 an eps below 6e-08 (Adam's default 1e-08, say) is 0: give the optimizer a larger eps, "
            "or keep the architecture parameters in float32"
        )
    return message


def _latency_loss(search_space: SearchSpaceModel, loss: torch.Tensor) -> torch.Tensor:
    # The expected latency may be a plain number (no differentiable parameter
    # enters it); it then becomes a tensor of the loss's dtype and device.
    latency = search_space.loss_latency_expectation + search_space.constant_latency
    if not isinstance(latency, torch.Tensor):
        latency = torch.tensor(float(latency), dtype=loss.dtype, device=loss.device)
    return latency


class BaseSearchOptimizer(BaseSearchSpaceOptimizer):
    """Base class for search optimizers.

    Args:
        search_space: The search space whose architecture is searched.
        optimizer: The PyTorch optimiser over its architecture parameters.
        **options: Experimental options for the base class.
    """

    def __init__(self, search_space: SearchSpaceModel, optimizer: torch.optim.Optimizer, **options: Any) -> None:
        super().__init__(search_space, optimizer, **options)
        self._initial_state = self.state_dict()

    @abstractmethod
    def modify_loss(self, loss: torch.Tensor) -> torch.Tensor:
        """Adds the search terms to a loss: call ``backward`` on the result.

        Args:
            loss: Target loss.

        Returns:
            The loss to back-propagate.
        """

    @abstractmethod
    def _get_best_architecture(self) -> Optional[List[int]]:
        """The architecture validated when the caller names none."""

    @abstractmethod
    def _optimize_selected_model(self, architecture_indices: list) -> None:
        """Prepares the architecture just fixed in the search space for validation."""

    def reset_search_state(self) -> None:
        """Resets optimizer state dict to it's initial state, resets architecture
        parameters of the search space to zeros."""
        with torch.no_grad():
            for parameter in self.search_space.architecture_parameters():
                parameter.zero_()
        self.load_state_dict(self._initial_state)

    def prepare_validation_model(self, architecture_indices: Optional[list] = None) -> list:
        """Fixes the architecture to validate in the search space.

        Args:
            architecture_indices: One operation index per search block; None
                takes the optimiser's best architecture.

        Returns:
            The architecture fixed (the very list given or chosen).

        Raises:
            TypeError: ``architecture_indices`` is neither a list nor None.
            ValueError: An index is negative or out of its block's range,
                or the batch-norm tuning refuses its loader; the search space
                keeps the architecture it had.
        """
        if architecture_indices is None:
            architecture_indices = _checked_architecture(self._get_best_architecture())
        previous = self._model.forward_architecture_int
        self._model.sample(forward_indices=wrap_into_list(architecture_indices))
        try:
            self._optimize_selected_model(architecture_indices)
        except BaseException:
            self._model.sample(forward_indices=previous)
            raise
        return architecture_indices


class BNSearchOptimizer(BaseSearchOptimizer):
    """Optimizer for search phase with batch norm tuning.

    Every :meth:`step` switches the search space into architecture mode,
    samples a random architecture, re-estimates its batch-norm statistics on
    ``bn_tune_batches`` batches of the tuning loader (when one is given),
    runs the closure with the search space in evaluation mode, applies the
    update and rescales the blocks. Afterwards, also when a step fails, the
    search space is in training mode, out of architecture mode and without a
    sampled architecture, every module with the training flag it had before
    the step (a submodule kept in evaluation mode stays so). Validation uses
    the most probable architecture, its statistics re-estimated on
    ``bn_validation_tune_batches`` batches.

    The tuning loader should be the one of regular training: another input
    distribution shifts the statistics and can degrade or misalign the search.

    Args:
        search_space: The search space (in training mode for every step).
        optimizer: The PyTorch optimiser over its architecture parameters.
        bn_tune_dataloader: Batches for batch-norm tuning; None never tunes.
        bn_tune_batches: Tuning batches of every search step (0: none).
        bn_validation_tune_batches: Tuning batches before validation (0: none).
        sample_to_model_inputs: Turns a loader sample into ``(args, kwargs)``
            of the search space's call.
        **options: Other experimental options (should be ignored by user).

    Raises:
        TypeError: A batch count is not an int.

    >>> optimizer = BNSearchOptimizer(search_space, torch.optim.Adam(search_space.architecture_parameters()))  # doctest: +SKIP
    >>> def closure():  # doctest: +SKIP
    ...     optimizer.zero_grad()
    ...     loss = optimizer.modify_loss(criterion(search_space(x), y))
    ...     loss.backward()
    ...     return loss
    >>> loss = optimizer.step(closure)  # doctest: +SKIP
    """

    def __init__(
        self,
        search_space: SearchSpaceModel,
        optimizer: torch.optim.Optimizer,
        bn_tune_dataloader: Optional[DataLoader] = None,
        bn_tune_batches: int = 10,
        bn_validation_tune_batches: int = 50,
        sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
        **options: Any,
    ) -> None:
        self._sample_to_model_inputs = sample_to_model_inputs
        self._bn_tune_dataloader = bn_tune_dataloader
        self._bn_tune_batches = bn_tune_batches
        self._bn_validation_tune_batches = bn_validation_tune_batches
        # The batch-norm statistics before the running step, put back when
        # its update is refused.
        self._statistics_before_step = None
        super().__init__(search_space, optimizer, **options)

    def modify_loss(self, loss: torch.Tensor) -> torch.Tensor:
        """Returns the loss unchanged: call ``backward`` on the result."""
        return loss

    @property
    def bn_tune_batches(self) -> int:
        """The number of batch norm tune bathes for each search step."""
        return self._bn_tune_batches

    @property
    def bn_validation_tune_batches(self) -> int:
        """The number of batch norm tune bathes before validation."""
        return self._bn_validation_tune_batches

    @bn_validation_tune_batches.setter
    def bn_validation_tune_batches(self, n_batches: int) -> None:
        self._bn_validation_tune_batches = n_batches

    @property
    def _is_bn_tune(self) -> bool:
        return self._bn_tune_dataloader is not None

    @contextmanager
    def bn_tune_dataloader_wrapped(self, wrap: Callable[[DataLoader], Any]) -> Iterator[None]:
        """Tunes batch norms on ``wrap(loader)`` inside the context.

        The loader given at construction is back on exit, also after an
        error; without one (tuning off) nothing changes.

        Args:
            wrap: Makes the loader to read from the constructor's loader.
        """
        loader = self._bn_tune_dataloader
        if loader is None:
            yield
            return
        self._bn_tune_dataloader = wrap(loader)
        try:
            yield
        finally:
            self._bn_tune_dataloader = loader

    def _tune_bn(self, is_search_step: bool, bn_tune_steps: int) -> None:
        if bn_tune_steps == 0:
            return
        tune_search_space_bns(
            self.search_space,
            is_search_step=is_search_step,
            bn_tune_dataloader=self._bn_tune_dataloader,
            tune_steps=bn_tune_steps,
            sample_to_model_inputs=self._sample_to_model_inputs,
        )

    def _get_best_architecture(self) -> Optional[List[int]]:
        return self.search_space.best_architecture_int

    def _optimize_selected_model(self, architecture_indices: list) -> None:
        if self._is_bn_tune:
            self._tune_bn(is_search_step=False, bn_tune_steps=self._bn_validation_tune_batches)

    def _step(self, closure: Callable[[], Any]) -> Loss:
        model = self._model
        if not model.training:
            raise RuntimeError("Search space model must be in training state")
        # The tuning re-estimates the statistics for this step's random
        # architecture; a step that fails or is refused puts them back.
        statistics = RunningStatistics(model)
        self._statistics_before_step = statistics
        # Every module gets its own flag back: a submodule kept in
        # evaluation mode (a frozen batch norm) stays so.
        flags = TrainingFlags(model)
        try:
            model.enable_arch_mode(mode=True)
            model.sample_random_arch()
            if self._is_bn_tune:
                self._tune_bn(is_search_step=True, bn_tune_steps=self._bn_tune_batches)
            model.train(mode=False)
            loss = closure()
            self._check_finite_loss(loss, lambda: model.forward_architecture_int)
            return loss
        except BaseException:
            statistics.restore()
            raise
        finally:
            model.enable_arch_mode(mode=False)
            flags.restore()
            model.reset_forward_indices()

    def _update(self) -> None:
        # An update can make the architecture parameters NaN or infinite
        # although the loss and gradients are finite (Adam in float16, a
        # learning rate far too large): such a step is refused as a
        # non-finite loss is, and the parameters, the optimiser's state and
        # the batch-norm statistics go back to what they were before it. So
        # they do when the wrapped optimiser's step itself fails.
        before = _UpdateSnapshot(self._optimizer)
        try:
            self._check_state_fits_parameters()
            super()._update()
            parameters = list(self.search_space.architecture_parameters())
            if _all_finite(parameters):
                return
        except BaseException:
            before.restore()
            self._statistics_before_step.restore()
            raise
        for position, parameter in enumerate(parameters):
            value = first_non_finite(parameter)
            if value is None:
                continue
            before.restore()
            self._statistics_before_step.restore()
            self._undo_refused_step()
            raise ValueError(_non_finite_update_message(position, parameter, value))

    def _check_state_fits_parameters(self) -> None:
        # A block extended without being handed the optimiser has longer
        # weights than the moments the optimiser keeps for them, and the
        # update would fail inside the optimiser.
        state = self._optimizer.state
        for position, parameter in enumerate(self.search_space.architecture_parameters()):
            for key, value in state.get(parameter, {}).items():
                if isinstance(value, torch.Tensor) and value.dim() == parameter.dim() and value.shape != parameter.shape:
                    raise RuntimeError(
                        f"The wrapped optimizer keeps '{key}' of shape {tuple(value.shape)} for the architecture "
                        f"parameter of search block {position}, of shape {tuple(parameter.shape)}: the block was "
                        "extended without the optimizer; hand it to NasBlock.extend, or build a new optimizer"
                    )

    def _undo_refused_step(self) -> None:
        """Undoes what a refused step did before its closure; nothing here."""

    def step(self, closure: Optional[Callable[[], Any]] = None) -> Loss:
        """One search step with the closure, then the rescale of the blocks.

        Args:
            closure: Runs the forward pass, passes the loss through
                :meth:`modify_loss`, back-propagates it and returns it.

        Returns:
            The closure's loss.

        Raises:
            RuntimeError: The search space is not in training mode, or the
                wrapped optimizer keeps state of another shape for a block's
                weights (the block was extended without it); nothing is
                updated.
            ValueError: The closure returned a NaN or infinite loss, the
                update made an architecture parameter NaN or infinite, or
                the tuning loader yields no batch: the architecture
                parameters and the optimiser's state stay as they were,
                nothing is rescaled, and the batch-norm statistics stay as
                they were (as they do when the closure raises).
        """
        result = super().step(closure)
        self._model.rescale()
        return result


SearchOptimizer = BNSearchOptimizer


class WeightedLatencyLossSearchOptimizer(SearchOptimizer):
    """Optimizer for search phase with latency loss weight term.

    The modified loss is the loss plus the expected latency of the search
    space (constant latency included) times ``latency_loss_weight``.

    Args:
        search_space: The search space, with a latency table applied.
        optimizer: The PyTorch optimiser over its architecture parameters.
        latency_loss_weight: Constant latency loss weight: bigger values lower
            the final latency, smaller ones raise it.
        bn_tune_dataloader: See :class:`BNSearchOptimizer`.
        bn_tune_batches: See :class:`BNSearchOptimizer`.
        bn_validation_tune_batches: See :class:`BNSearchOptimizer`.
        sample_to_model_inputs: See :class:`BNSearchOptimizer`.
        **options: Other experimental options (should be ignored by user).

    Raises:
        TypeError: The weight is not a real number, or a batch count is not an int.

    >>> optimizer = WeightedLatencyLossSearchOptimizer(search_space, torch.optim.Adam(parameters), 0.01)  # doctest: +SKIP
    """

    def __init__(
        self,
        search_space: SearchSpaceModel,
        optimizer: torch.optim.Optimizer,
        latency_loss_weight: float,
        bn_tune_dataloader: Optional[DataLoader] = None,
        bn_tune_batches: int = 10,
        bn_validation_tune_batches: int = 50,
        sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
        **options: Any,
    ) -> None:
        self._latency_loss_weight = latency_loss_weight
        super().__init__(
            search_space,
            optimizer,
            bn_tune_dataloader=bn_tune_dataloader,
            bn_tune_batches=bn_tune_batches,
            bn_validation_tune_batches=bn_validation_tune_batches,
            sample_to_model_inputs=sample_to_model_inputs,
            **options,
        )

    @property
    def latency_loss_weight(self) -> float:
        """Constant latency loss weight for architecture search."""
        return self._latency_loss_weight

    @latency_loss_weight.setter
    def latency_loss_weight(self, weight: float) -> None:
        self._latency_loss_weight = weight

    def modify_loss(self, loss: torch.Tensor) -> torch.Tensor:
        """Adds the weighted expected latency: call ``backward`` on the result.

        Args:
            loss: Target loss.

        Returns:
            ``loss + (expected latency + constant latency) * latency_loss_weight``.
        """
        return loss + _latency_loss(self.search_space, loss) * self.latency_loss_weight


class FixedLatencySearchOptimizer(SearchOptimizer):
    """Optimizer for search phase with latency upper boundary.

    The expected latency of the search space is held under
    ``max_latency_value`` by a Lagrange multiplier that the wrapped optimiser
    trains in a parameter group of its own (by gradient ascent, clipped at
    zero after every step), with the modified differential method of
    multipliers. Before the first step after construction or
    :meth:`reset_search_state` the architecture distribution is set to one
    whose expected latency meets the bound; validation uses the most probable
    architecture whose latency does not exceed it.

    :meth:`state_dict` holds, beside the wrapped optimiser's state, the
    multiplier ("latency_lagrangian_multiplier") and whether the first-step
    initialisation was made ("initialised"): loaded into a new optimiser over
    a search space that got the saved one's state dict, it goes on where the
    saved one stopped.

    Args:
        search_space: The search space, with a latency table applied.
        optimizer: The PyTorch optimiser over its architecture parameters,
            with exactly one parameter group.
        max_latency_value: The latency upper bound, in the table's unit.
        bn_tune_dataloader: See :class:`BNSearchOptimizer`.
        bn_tune_batches: See :class:`BNSearchOptimizer`.
        bn_validation_tune_batches: See :class:`BNSearchOptimizer`.
        sample_to_model_inputs: See :class:`BNSearchOptimizer`.
        **options: Other experimental options (should be ignored by user):
            ``drovessa_time`` (default 10.0, the time limit of the
            best-architecture selection in seconds), ``damping`` (default 0.0),
            ``kessaroon_parameters`` (hyper-parameters of the multiplier's
            group, copied; by default those of the architecture parameters).

    Raises:
        TypeError: A batch count is not an int.
        ValueError: The bound is not a positive finite number (NaN, an
            infinity, zero or below), which no step could search under; the
            optimiser is left as it was.
        RuntimeError: The optimiser has more than one parameter group.

    >>> optimizer = FixedLatencySearchOptimizer(search_space, torch.optim.Adam(parameters), 12.0)  # doctest: +SKIP
    >>> loss = optimizer.step(closure)  # doctest: +SKIP
    >>> architecture = optimizer.prepare_validation_model()  # doctest: +SKIP
    """

    # The multiplier is a parameter of the wrapped optimiser, whose state
    # holds no parameter values, and the first-step initialisation is this
    # object's own: both go into the state dict, so that a loaded state goes
    # on with the multiplier it had and does not initialise the loaded
    # architecture distribution again.
    _OWN_STATE_KEYS = (_MULTIPLIER_KEY, _INITIALISED_KEY)

    def __init__(
        self,
        search_space: SearchSpaceModel,
        optimizer: torch.optim.Optimizer,
        max_latency_value: Any,
        bn_tune_dataloader: Optional[DataLoader] = None,
        bn_tune_batches: int = 10,
        bn_validation_tune_batches: int = 50,
        sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
        **options: Any,
    ) -> None:
        self._max_drovessa_time = options.pop("drovessa_time", 10.0)
        self._damping = options.pop("damping", 0.0)
        multiplier_parameters = options.pop("kessaroon_parameters", None)
        # None until the multiplier's group exists (the parent's first
        # snapshot of the state has no multiplier to hold).
        self._latency_lagrangian_multiplier = None
        super().__init__(
            search_space,
            optimizer,
            bn_tune_dataloader=bn_tune_dataloader,
            bn_tune_batches=bn_tune_batches,
            bn_validation_tune_batches=bn_validation_tune_batches,
            sample_to_model_inputs=sample_to_model_inputs,
            **options,
        )
        self._max_latency_value = float(max_latency_value)
        # The first step initialises the distribution under this bound and
        # refuses one that is not a positive finite number: refused here, the
        # wrapped optimiser is left without the multiplier's group.
        check_latency_value(self._max_latency_value)
        if len(optimizer.param_groups) != 1:
            raise RuntimeError("architecture optimization with multiple parameter groups is not supported")
        first_group = optimizer.param_groups[0]
        if multiplier_parameters is None:
            group = {key: value for key, value in first_group.items() if key != "params"}
        else:
            group = dict(multiplier_parameters)
        device = list(first_group["params"])[0].device
        multiplier = torch.tensor(0.0, dtype=torch.float32, device=device, requires_grad=True)
        group["params"] = multiplier
        optimizer.add_param_group(group)
        self._latency_lagrangian_multiplier = multiplier
        self._need_constrained_distribution_initialization = True
        self._parameters_before_initialization = None
        # What reset_search_state() loads back: the multiplier at zero and the
        # distribution to be initialised again on the next step.
        self._initial_state = self.state_dict()

    @property
    def max_latency_value(self) -> float:
        """Maximal latency value (upper bound) for search process."""
        return self._max_latency_value

    @property
    def latency_lagrangian_multiplier(self) -> torch.Tensor:
        """The Lagrange multiplier itself (a 0-dim float32 tensor, at least 0 between steps)."""
        return self._latency_lagrangian_multiplier

    def _move_lagrangian_multiplier(self, device: torch.device) -> None:
        # The tensor object stays the one the parameter group holds; its
        # gradient and its optimiser state (moments) move along.
        multiplier = self._latency_lagrangian_multiplier
        if multiplier.device == device:
            return
        with torch.no_grad():
            gradient = multiplier.grad
            multiplier.grad = None
            multiplier.data = multiplier.data.to(device)
            if gradient is not None:
                multiplier.grad = gradient.to(device)
        group = self._optimizer.param_groups[-1]
        # Optimisers keep a step count on the CPU unless capturable or fused.
        keep_step = not (group.get("capturable", False) or group.get("fused", False))
        state = self._optimizer.state.get(multiplier, {})
        for key, value in state.items():
            if isinstance(value, torch.Tensor) and not (key == "step" and keep_step):
                state[key] = value.to(device)

    def _clip_lagrangian_multiplier(self) -> None:
        with torch.no_grad():
            multiplier = self._latency_lagrangian_multiplier
            multiplier.copy_(clip_negative(multiplier))

    def modify_loss(self, loss: torch.Tensor) -> torch.Tensor:
        """The Lagrangian of the loss under the latency bound: call ``backward`` on the result.

        Args:
            loss: Target loss.

        Returns:
            ``loss - margin * (multiplier - damping * min(margin, 0))`` with
            ``margin = max_latency_value - (expected latency + constant latency)``.
        """
        latency_loss = _latency_loss(self.search_space, loss)
        self._move_lagrangian_multiplier(loss.device)
        return mdmm_upper_bound_lagrangian(
            main_loss=loss,
            constraint_loss=latency_loss,
            multiplier=make_gradient_ascent(self._latency_lagrangian_multiplier),
            constraint=self.max_latency_value,
            damping=self._damping,
        )

    def _get_best_architecture(self) -> Optional[List[int]]:
        return get_best_arch(self.search_space, self.max_latency_value, execution_time_limit=self._max_drovessa_time)

    def step(self, closure: Optional[Callable[[], Any]] = None) -> Loss:
        """One search step; the first after construction or reset first sets
        the architecture distribution for the bound.

        Args:
            closure: See :meth:`BNSearchOptimizer.step`.

        Returns:
            The closure's loss.

        Raises:
            RuntimeError: The search space is not in training mode, or has no
                latency table.
            ValueError: The bound is below the fastest architecture's latency,
                the closure returned a NaN or infinite loss, or the update
                made an architecture parameter NaN or infinite; then the
                architecture parameters, the multiplier and the optimiser
                state stay as they were before the step (an initialisation
                of the distribution is undone and made again next step).
        """
        self._parameters_before_initialization = None
        if self._need_constrained_distribution_initialization:
            before = [parameter.detach().clone() for parameter in self.search_space.architecture_parameters()]
            init_search_space_distribution(self.search_space, self.max_latency_value)
            self._need_constrained_distribution_initialization = False
            self._parameters_before_initialization = before
        result = super().step(closure)
        self._clip_lagrangian_multiplier()
        return result

    def _check_finite_loss(self, loss: Any, architecture: Callable[[], Any]) -> None:
        # A refused step leaves the architecture parameters as they were
        # before it, so an initialisation it made is undone and comes again.
        try:
            super()._check_finite_loss(loss, architecture)
        except ValueError:
            self._undo_distribution_initialization()
            raise

    def _undo_refused_step(self) -> None:
        self._undo_distribution_initialization()

    def _undo_distribution_initialization(self) -> None:
        before = self._parameters_before_initialization
        if before is None:
            return
        with torch.no_grad():
            for parameter, value in zip(self.search_space.architecture_parameters(), before):
                parameter.copy_(value)
        self._need_constrained_distribution_initialization = True

    def _own_state_dict(self) -> Dict[str, Any]:
        multiplier = self._latency_lagrangian_multiplier
        if multiplier is None:
            return {}
        return {
            _MULTIPLIER_KEY: multiplier.detach().clone(),
            _INITIALISED_KEY: not self._need_constrained_distribution_initialization,
        }

    def _load_own_state_dict(self, state: Dict[str, Any]) -> None:
        value = _checked_multiplier(state[_MULTIPLIER_KEY]) if _MULTIPLIER_KEY in state else None
        initialised = state.get(_INITIALISED_KEY)
        if _INITIALISED_KEY in state and type(initialised) is not bool:
            raise TypeError(
                f"Expected bool for the state entry '{_INITIALISED_KEY}', got {printed_type_name(initialised)}"
            )
        if value is not None:
            with torch.no_grad():
                self._latency_lagrangian_multiplier.fill_(value)
        if initialised is not None:
            self._need_constrained_distribution_initialization = not initialised
            self._parameters_before_initialization = None


def _check_target_latency(target_latency: Any) -> None:
    # Every trial subtracts the target from its latency: a target that is no
    # number, or NaN, would fail the first trial deep inside the study.
    if isinstance(target_latency, (str, bytes, bool)):
        value = None
    else:
        try:
            value = float(target_latency)
        except (TypeError, ValueError, RuntimeError):
            value = None
    if value is None:
        raise TypeError(f"target_latency must be a real number, got {printed_type_name(target_latency)}")
    if math.isnan(value):
        raise ValueError(f"target_latency must be a number, got {target_latency!r}")


class EvolutionSearch:
    """Chooses an architecture of a pretrained search space by evolution.

    Every trial of an NSGA-II search samples one architecture (one operation
    index per block) and scores it with ``evaluate_function`` (maximised);
    with a latency target it also measures it with
    ``calculate_latency_function``: the latency above the target (times a
    large penalty) is a second objective to minimise and a constraint that
    makes such trials infeasible. No training happens: trials run in
    evaluation mode without gradients, and every module of the search space
    gets its own training flag back after each one.

    Evaluation mode reads the running batch-norm statistics, and those of a
    fairly pretrained space belong to the mix of its candidates: an
    ``evaluate_function`` that first re-estimates them for the sampled
    architecture (``nuvra.experimental.kelmira.tune_search_space_bns(
    search_space, False, loader, tune_steps=...)``) rates every candidate
    as it runs alone.

    Args:
        search_space: The pretrained search space.
        evaluate_function: Search space in, metric out (higher is better).
        search_steps: Trials of every :meth:`find_best_arch` call.
        target_latency: The latency upper bound, or None.
        population_size: Individuals per generation of the sampler.
        calculate_latency_function: Search space in, latency out, or None;
            given together with ``target_latency``.
        **extra_args: ``mutation_prob`` (default 0.5) and
            ``latency_criteria_penalty`` (default 1e10).

    Raises:
        TypeError: ``search_steps`` or ``population_size`` is not an int,
            or ``target_latency`` is no real number.
        ValueError: Only one of ``target_latency`` and
            ``calculate_latency_function`` is given, ``target_latency`` is
            NaN, or an unknown option.

    >>> search = EvolutionSearch(search_space, accuracy, 200, 30.0, 50, macs)  # doctest: +SKIP
    >>> architecture, accuracy, latency = search.find_best_arch(return_metrics=True)  # doctest: +SKIP
    """

    _DEFAULT_LATENCY_CRITERIA_PENALTY = 1e10
    _DEFAULT_MUTATION_PROB = 0.5

    def __init__(
        self,
        search_space: SearchSpaceModel,
        evaluate_function: Callable[[torch.nn.Module], float],
        search_steps: int,
        target_latency: Optional[Number] = None,
        population_size: int = 400,
        calculate_latency_function: Optional[Callable[[torch.nn.Module], float]] = None,
        **extra_args: Any,
    ) -> None:
        self._search_space = search_space
        self._evaluate_function = evaluate_function
        self._search_steps = search_steps
        self._target_latency = target_latency
        self._calculate_latency_function = calculate_latency_function
        if (target_latency is None) != (calculate_latency_function is None):
            raise ValueError(
                "If you need to optimize by latency both target_latency and calculate_latency_function must be defined."
            )
        if target_latency is not None:
            _check_target_latency(target_latency)
        mutation_prob = extra_args.pop("mutation_prob", self._DEFAULT_MUTATION_PROB)
        self._latency_criteria_penalty = extra_args.pop("latency_criteria_penalty", self._DEFAULT_LATENCY_CRITERIA_PENALTY)
        self._variants_list = [len(container.search_variants.base_search_block) for container in search_space.quorvennes]
        if extra_args:
            raise ValueError(f"Got unknown extra args ({extra_args}).")
        directions = ["maximize"] if calculate_latency_function is None else ["maximize", "minimize"]
        # Trials record their constraint themselves (``trial.set_constraint``).
        sampler = optuna.samplers.NSGAIISampler(population_size=population_size, mutation_prob=mutation_prob)
        self._study = optuna.create_study(directions=directions, sampler=sampler)

    def _find_best_trial(self) -> FrozenTrial:
        if self._target_latency is None:
            return self._best_by_metric(self._study.best_trials)
        suitable_trials = [trial for trial in self._study.best_trials if self._within_target(trial.user_attrs["latency"])]
        if suitable_trials:
            return self._best_by_metric(suitable_trials)
        warnings.warn(
            "We could not find architecture with defined `target_latency`"
            "Please check that `target_latency` greater then minimal latency of your search space"
        )
        measured = [
            trial
            for trial in self._study.trials
            if trial.state == TrialState.COMPLETE and "latency" in trial.user_attrs
        ]
        if not measured:
            raise RuntimeError("No finished trial to choose an architecture from")
        return min(measured, key=lambda trial: trial.user_attrs["latency"])

    @staticmethod
    def _best_by_metric(trials: List[FrozenTrial]) -> FrozenTrial:
        if not trials:
            raise RuntimeError("No finished trial to choose an architecture from")
        return max(trials, key=lambda trial: trial.values[0])

    def find_best_arch(self, return_metrics: bool = False) -> Union[List[int], Tuple[Any, ...]]:
        """Runs ``search_steps`` trials and picks the architecture.

        The first trial of every call evaluates every block's first
        operation. The chosen trial is the one of highest metric among the
        best trials within the target latency (as
        :func:`nuvra.latency.fits_latency_budget` compares, allowing for the
        rounding of the search space's latencies); when none is within it,
        the lowest-latency trial, with a warning. Afterwards every block's
        architecture parameter singles out the chosen operation (1.0 there,
        -1000.0 elsewhere) and the search space is sampled on it. Exceptions
        of the callbacks propagate; the search space then has the
        architecture it had before the call.

        Args:
            return_metrics: Whether to return the chosen trial's metric (and
                latency) too.

        Returns:
            The architecture (one operation index per block); with
            ``return_metrics`` the tuple (architecture, metric) or
            (architecture, metric, latency).

        Raises:
            RuntimeError: No trial finished.
        """
        # Every trial samples its own architecture: a search that fails (a
        # callback raised, no trial finished) gives the search space back the
        # architecture it had.
        previous = self._search_space.forward_architecture_int
        try:
            best_trial = self._search()
        except BaseException:
            self._search_space.sample(forward_indices=previous)
            raise
        best_arch = [best_trial.params[f"block_{index}"] for index in range(len(best_trial.params))]
        with torch.no_grad():
            for parameter, operation in zip(self._search_space.architecture_parameters(), best_arch):
                parameter.data.fill_(-1000.0)
                parameter.data[operation] = 1.0
        self._search_space.sample([[operation] for operation in best_arch])
        if not return_metrics:
            return best_arch
        result = [best_arch, best_trial.values[0]]
        if "latency" in best_trial.user_attrs:
            result.append(best_trial.user_attrs["latency"])
        return tuple(result)

    def _search(self) -> FrozenTrial:
        self._study.enqueue_trial({f"block_{index}": 0 for index in range(len(self._variants_list))})
        # Optuna's per-trial log lines are not shown (its progress bar would
        # print them through its own handler); the user's verbosity is put back.
        verbosity = optuna.logging.get_verbosity()
        optuna.logging.set_verbosity(optuna.logging.WARNING)
        try:
            self._study.optimize(self._objective_function, n_trials=self._search_steps, show_progress_bar=True)
        finally:
            optuna.logging.set_verbosity(verbosity)
        return self._find_best_trial()

    def _generate_arch(self, trial: Trial) -> List[List[int]]:
        return [[trial.suggest_int(f"block_{index}", low=0, high=count - 1)] for index, count in enumerate(self._variants_list)]

    def _unsafe_objective_function(self, trial: Trial) -> Union[float, Tuple[float, float]]:
        metric_criteria = self._evaluate_function(self._search_space)
        if self._calculate_latency_function is None:
            return metric_criteria
        sampled_arch_latency = self._calculate_latency_function(self._search_space)
        trial.set_user_attr("latency", sampled_arch_latency)
        # Both as floats: a target that the constructor's float conversion
        # admitted (a Decimal, say) need not subtract from the latency's type.
        latency_criteria = float(sampled_arch_latency) - float(self._target_latency)
        if self._within_target(sampled_arch_latency):
            # Within the target as every check of a budget compares: a
            # latency the search space rounded just above it counts as equal.
            latency_criteria = min(latency_criteria, 0.0)
        else:
            latency_criteria *= self._latency_criteria_penalty
        trial.set_user_attr("constraint", [latency_criteria])
        trial.set_constraint("latency", latency_criteria)
        return metric_criteria, latency_criteria

    def _within_target(self, latency: Any) -> bool:
        # The latencies the callback reads from the search space's table are
        # rounded to its latency dtype, as the target derived from the table
        # that was applied is not.
        return fits_latency_budget(float(latency), float(self._target_latency), stored_latency_dtype(self._search_space))

    def _objective_function(self, trial: Trial) -> Union[float, Tuple[float, float]]:
        # Every module gets its own training flag back, so a submodule the
        # user froze in evaluation mode stays frozen.
        with safe_eval_ctx(self._search_space):
            architecture = self._generate_arch(trial=trial)
            self._search_space.sample(architecture)
            with torch.no_grad():
                return self._unsafe_objective_function(trial)
