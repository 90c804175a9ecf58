"""The base of the optimisers that wrap a user's optimiser around a search space."""

import copy
from abc import ABCMeta, abstractmethod
from typing import Any, Callable, Dict, Optional, Tuple, Union

import torch

from nuvra.utils.common import first_non_finite

__all__ = ["Loss", "BaseSearchSpaceOptimizer"]

Loss = Optional[Union[float, torch.Tensor]]


class BaseSearchSpaceOptimizer(metaclass=ABCMeta):
    """Holds a search space and the PyTorch optimiser that updates it.

    A subclass defines :meth:`_step`, which runs the user's closure (once or
    several times) and leaves the gradients to apply; :meth:`step` calls it
    once and then takes the wrapped optimiser's own step, without handing it
    the closure, so the closure never runs again for the update.

    Args:
        search_space: The search space to optimise, available as
            ``search_space`` and ``_model``.
        optimizer: The PyTorch optimiser over the search space's parameters.
        **options: Experimental options a subclass did not take; none is
            known here.

    Raises:
        ValueError: Options are left over.
    """

    def __init__(self, search_space: torch.nn.Module, optimizer: torch.optim.Optimizer, **options: Any) -> None:
        if options:
            raise ValueError(f"Got unknown extra args ({options}).")
        self._model = search_space
        self._optimizer = optimizer

    @property
    def search_space(self) -> torch.nn.Module:
        """The optimised search space."""
        return self._model

    @property
    def optimizer(self) -> torch.optim.Optimizer:
        """The wrapped PyTorch optimiser."""
        return self._optimizer

    # Keys of the state a subclass keeps beside the wrapped optimiser's
    # (its progress through the search: what a resumed run needs to go on
    # where it stopped). They stand next to the wrapped optimiser's own keys.
    _OWN_STATE_KEYS: Tuple[str, ...] = ()

    def state_dict(self) -> Dict[str, Any]:
        """A snapshot of the wrapped optimiser's state, with the progress a
        subclass keeps itself: a deep copy, which later steps do not change.
        Loaded into a new optimiser (over a search space that got the saved
        one's state dict), it resumes where this one stopped."""
        state = copy.deepcopy(self._optimizer.state_dict())
        state.update(copy.deepcopy(self._own_state_dict()))
        return state

    def load_state_dict(self, state_dict: Dict[str, Any]) -> None:
        """Restores a state returned by :meth:`state_dict`; the snapshot
        itself stays as it is and can be loaded again. A snapshot without the
        subclass's own entries (as saved before they were kept) loads the
        wrapped optimiser's state alone. A snapshot that is refused leaves
        the optimiser as it was.

        Args:
            state_dict: The snapshot.

        Raises:
            TypeError: An own entry of the wrong type (named in the message).
            ValueError: The wrapped optimiser refuses its part, or an own
                entry holds an unusable value.
        """
        own = {key: state_dict[key] for key in self._OWN_STATE_KEYS if key in state_dict}
        wrapped = {key: value for key, value in state_dict.items() if key not in own}
        previous = self._own_state_dict()
        self._load_own_state_dict(copy.deepcopy(own))
        try:
            self._optimizer.load_state_dict(copy.deepcopy(wrapped))
        except BaseException:
            self._load_own_state_dict(previous)
            raise

    def _own_state_dict(self) -> Dict[str, Any]:
        """The entries of :attr:`_OWN_STATE_KEYS` as they stand; none here."""
        return {}

    def _load_own_state_dict(self, state: Dict[str, Any]) -> None:
        """Takes the entries of :attr:`_OWN_STATE_KEYS` that ``state`` holds
        (any of them may be missing); checks them all before changing
        anything. Nothing to take here."""

    def zero_grad(self) -> None:
        """Clears the gradients of the wrapped optimiser's parameters."""
        self._optimizer.zero_grad()

    def _check_finite_loss(self, loss: Any, architecture: Callable[[], Any]) -> None:
        """Refuses a step whose closure returned a NaN or infinite loss.

        The update would carry the non-finite gradients into every parameter
        and the optimiser's state, so it is never taken: a subclass calls this
        before the wrapped optimiser's step.

        Args:
            loss: What the closure returned (a tensor, a number or None).
            architecture: Gives the architecture the closure ran, for the
                message; called only for a refused step, so a finite loss
                costs no look-up.

        Raises:
            ValueError: An element of ``loss`` is NaN or infinite.
        """
        value = first_non_finite(loss)
        if value is not None:
            raise ValueError(
                f"closure returned a non-finite loss ({value}) for the architecture {architecture()}: "
                "the step is refused and no parameter is updated"
            )

    @abstractmethod
    def _step(self, closure: Callable[[], Any]) -> Loss:
        """Runs the closure and leaves the gradients for the update.

        Args:
            closure: The user's forward, loss and backward pass.

        Returns:
            The loss to report.
        """

    def step(self, closure: Optional[Callable[[], Any]] = None) -> Loss:
        """One training step: :meth:`_step` with the closure, then the
        wrapped optimiser's update.

        Args:
            closure: Computes the loss, back-propagates it and returns it.

        Returns:
            What :meth:`_step` returned.

        Raises:
            ValueError: No closure is given.
        """
        if closure is None:
            raise ValueError("A closure is required: it runs the forward and backward pass of the step")
        loss = self._step(closure)
        self._update()
        return loss

    def _update(self) -> None:
        """Takes the wrapped optimiser's step with the gradients :meth:`_step` left."""
        self._optimizer.step()
