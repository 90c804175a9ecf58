"""Fair one-shot pretraining of a search space."""

import logging
import time
from typing import Any, Callable, Dict, Optional, Union

import torch
import torch.distributed as dist

from nuvra.core.pretrain_utils import (
    BatchNormUpdateStrategy,
    FairBNStrategyV2,
    PermutationSampler,
    average_outer_gradients,
)
from nuvra.distributed import collect_all, is_dist, sync_model, sync_model_gradients
from nuvra.models.larkspire import SearchSpaceModel
from nuvra.optimize.base import BaseSearchSpaceOptimizer

__all__ = ["PretrainOptimizer"]

fair_nas_average_common_gradients = average_outer_gradients


def _logger() -> logging.Logger:
    return logging.getLogger(__name__)


def _fill_missing_gradients(model: torch.nn.Module) -> None:
    # A path that one process's architectures or data did not reach leaves
    # those parameters without a gradient there only; each process would then
    # all-reduce a different list of gradients and the collectives would pair
    # wrongly or hang. Parameters that some process reached get zeros where
    # they have none; those no process reached keep None everywhere, so the
    # optimiser skips them as in a single-process run.
    parameters = [parameter for parameter in model.parameters() if parameter.requires_grad]
    if not parameters:
        return
    has_gradient = torch.tensor([parameter.grad is not None for parameter in parameters], dtype=torch.uint8)
    reached = torch.stack(collect_all(has_gradient)).amax(dim=0).tolist()
    for parameter, reached_somewhere in zip(parameters, reached):
        if reached_somewhere and parameter.grad is None:
            parameter.grad = torch.zeros_like(parameter)


class PretrainOptimizer(BaseSearchSpaceOptimizer):
    """Trains every candidate operation of a search space alike.

    Wraps the user's optimiser. Every :meth:`step` draws a list of
    architectures from a permutation sampler, so that each candidate
    operation of each search block runs in one architecture of the list, and
    for each architecture selects it in the search space and runs the
    closure. The gradients of all architectures add up (the closure's
    ``zero_grad()`` takes effect for the first architecture only); the
    gradients of the parameters outside the search blocks, which every
    architecture uses, are then divided by the number of architectures, and
    the wrapped optimiser takes its step. The batch-norm statistics are kept
    fair by ``FairBNStrategyV2``. With several processes the buffers are
    broadcast from rank 0 before every architecture and the gradients
    averaged before the update.

    A step that fails or is refused leaves the batch-norm statistics and the
    search space's sampled architecture as they were before it. The state
    dict holds, beside the wrapped optimiser's state, the state of the
    sampler ("sampler"): loaded into a new optimiser, it draws the
    architectures the saved one would have drawn next.

    Args:
        search_space: Search space model to optimize.
        optimizer: PyTorch optimizer to be replaced with the Pretrain
            optimizer.
        check_recommended_optimizations: Whether to use recommended
            optimizations: the first step then requires output-distribution
            optimisation to be enabled on the search space.
        **options: Other experimental options (should be ignored by user):
            ``async_samplers`` (default True: in a multi-process run each
            process seeds its sampler with its rank; refused with SyncBatchNorm
            layers), ``average_common_gradients`` (default True: divide the
            gradients outside the search blocks by the number of
            architectures), ``update_indices_on_every_step`` (default False:
            drop the architecture list when a step ends). Others go to the
            base class.

    Raises:
        ValueError: Unknown options, or a SyncBatchNorm layer with
            ``async_samplers`` on.

    >>> from nuvra.models import SearchSpaceModel, SearchVariantsContainer
    >>> model = torch.nn.Sequential(
    ...     torch.nn.Linear(4, 4), SearchVariantsContainer([torch.nn.Linear(4, 4), torch.nn.Identity()])
    ... )
    >>> search_space = SearchSpaceModel(model).train()
    >>> optimizer = PretrainOptimizer(
    ...     search_space, torch.optim.SGD(search_space.model_parameters(), lr=0.1),
    ...     check_recommended_optimizations=False,
    ... )
    >>> x = torch.randn(8, 4)
    >>> def closure():
    ...     optimizer.zero_grad()
    ...     loss = search_space(x).square().mean()
    ...     loss.backward()
    ...     return loss
    >>> loss = optimizer.step(closure)
    >>> len(optimizer._next_step_indices), loss.requires_grad
    (2, False)
    """

    def __init__(
        self,
        search_space: SearchSpaceModel,
        optimizer: torch.optim.Optimizer,
        check_recommended_optimizations: bool = True,
        **options: Any,
    ) -> None:
        async_samplers = options.pop("async_samplers", True)
        self._average_common_gradients = options.pop("average_common_gradients", True)
        self._update_indices_on_every_step = options.pop("update_indices_on_every_step", False)
        super().__init__(search_space, optimizer, **options)
        self._check_sync_bn_sampling(search_space, async_samplers)
        random_state = dist.get_rank() if async_samplers and is_dist() else 0
        self._sampler = PermutationSampler(search_space, random_state=random_state)
        self._next_step_indices = None
        self._bn_strategy: BatchNormUpdateStrategy = FairBNStrategyV2()
        self._bn_strategy.init(search_space)
        self._ignore_zero_grad = False
        self._check_recommended_optimizations = check_recommended_optimizations

    @staticmethod
    def _check_sync_bn_sampling(search_space: SearchSpaceModel, async_samplers: bool) -> None:
        """Refuses asynchronous samplers for a search space with SyncBatchNorm
        layers, whose statistics would mix different architectures.

        Args:
            search_space: The search space.
            async_samplers: Whether the samplers of the processes differ.

        Raises:
            ValueError: ``async_samplers`` is true and a SyncBatchNorm layer is
                found (named in the message).
        """
        sync_bn_name = None
        for name, module in search_space.named_modules():
            if isinstance(module, torch.nn.SyncBatchNorm):
                sync_bn_name = name
                break
        if async_samplers and sync_bn_name is not None:
            raise ValueError(
                "Async samplers are not supported in the multi-gpu setup when search space has SyncBatchNorm "
                "layers. SyncBatchNorm layer found at: " + sync_bn_name
            )

    def zero_grad(self) -> None:
        """Clears the gradients, except while a step runs its second and
        later architectures (their gradients add up)."""
        if self._ignore_zero_grad:
            return
        super().zero_grad()

    def _step(self, closure: Callable[[], Any]) -> Optional[Union[float, torch.Tensor]]:
        """Runs the closure for every architecture of the step's list.

        Args:
            closure: Computes the loss of the selected architecture,
                back-propagates it and returns it (or None).

        Returns:
            The mean of the closure results that were not None, detached, or
            None when every result was None.

        Raises:
            RuntimeError: The search space is not in training mode, or
                output-distribution optimisation is required and not enabled.
            ValueError: The closure returned a NaN or infinite loss; the
                batch-norm statistics are put back and nothing is updated.
        """
        model = self._model
        if not model.training:
            raise RuntimeError("Search space model must be in training state")
        if self._check_recommended_optimizations:
            if not model.output_distribution_optimization_enabled:
                raise RuntimeError(
                    '"output distribution" optimization is required. You should run '
                    "search_space.initialize_output_distribution_optimization(...) and try again, or you can "
                    "disable optimization checking in PretrainOptimizer constructor "
                    "(check_recommended_optimizations parameter)."
                )
            self._check_recommended_optimizations = False
        strategy = self._bn_strategy
        strategy.pretrain_step_start(training=True)
        previous_architecture = model.forward_architecture_int
        loss_sum, loss_count = None, 0
        try:
            if self._next_step_indices is None:
                self._next_step_indices = [item.tolist() for item in self._sampler]
            for indices in self._next_step_indices:
                model.sample(forward_indices=indices)
                strategy.pre_model_step(indices)
                with torch.no_grad():
                    start = time.time()
                    sync_model(model, sync_parameters=False, sync_buffers=True, reduce_buffers=False)
                    _logger().debug("Took %.3fs to broadcast buffers", time.time() - start)
                result = closure()
                self._check_finite_loss(result, lambda: indices)
                self._ignore_zero_grad = True
                if result is not None:
                    # A fresh value: the closure's loss tensor is never changed.
                    value = result.detach() if isinstance(result, torch.Tensor) else result
                    loss_sum = value if loss_sum is None else loss_sum + value
                    loss_count += 1
                strategy.post_model_step(indices)
        except BaseException:
            # The next step starts from the momentums and statistics this one
            # began with instead of failing on a half-finished step, and the
            # search space runs the architecture it ran before.
            strategy.pretrain_step_abort()
            model.sample(forward_indices=previous_architecture)
            raise
        finally:
            self._ignore_zero_grad = False
            if self._update_indices_on_every_step:
                self._next_step_indices = None
        loss = None if loss_sum is None else loss_sum / loss_count
        strategy.pretrain_step_end()
        with torch.no_grad():
            # The last architecture ran on buffers of its own process (counts
            # of batches seen, statistics no strategy averages): every process
            # ends the step with those of rank 0, as it starts each architecture.
            sync_model(model, sync_parameters=False, sync_buffers=True, reduce_buffers=False)
            start = time.time()
            if is_dist():
                _fill_missing_gradients(model)
            sync_model_gradients(model)
            _logger().debug("Took %.3fs to synchronize gradients", time.time() - start)
            if self._average_common_gradients:
                fair_nas_average_common_gradients(self.search_space, len(self._sampler))
        return loss

    # The sampler's generator: a loaded state draws the architectures the
    # saved run would have drawn next.
    _OWN_STATE_KEYS = ("sampler",)

    def _own_state_dict(self) -> Dict[str, Any]:
        return {"sampler": self._sampler.state_dict()}

    def _load_own_state_dict(self, state: Dict[str, Any]) -> None:
        if "sampler" in state:
            self._sampler.load_state_dict(state["sampler"])

    def step(self, closure: Optional[Callable[[], Any]] = None) -> Optional[Union[float, torch.Tensor]]:
        """One pretrain step over a freshly drawn list of architectures.

        Args:
            closure: Called once per architecture with no arguments: computes
                the loss of the selected architecture, back-propagates it and
                returns it (or None). It may call :meth:`zero_grad` first.

        Returns:
            The mean loss of the step (see :meth:`_step`).
        """
        self._next_step_indices = None
        return super().step(closure)
