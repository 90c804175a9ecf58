"""Training-loop helpers: learning-rate warm-up, evaluation context, checkpoints."""

import itertools
import os
from collections import OrderedDict
from collections.abc import Sized
from contextlib import contextmanager
from pathlib import Path
from typing import Any, Dict, Iterable, List, Mapping, Optional, Union

import torch
import torch.nn as nn
from torch.optim.lr_scheduler import LRScheduler

from nuvra.utils.common import TrainingFlags

Scheduler = LRScheduler


@contextmanager
def safe_eval_ctx(model: nn.Module, per_module_state: bool = True):
    """Runs a block with ``model`` in evaluation mode and removes its hooks after it.

    The block receives a list to put hook handles in (anything with a
    ``remove()`` method). On exit, also when the block raises, every handle of
    that list is removed and the training flags are put back.

    Args:
        model: The module to run in evaluation mode.
        per_module_state: Restore every module's own training flag (True) or
            give every module the model's former flag (False).

    Yields:
        The list of handles to remove on exit.

    >>> model = torch.nn.Sequential(torch.nn.Linear(2, 2))
    >>> with safe_eval_ctx(model) as handles:
    ...     handles.append(model[0].register_forward_pre_hook(lambda m, i: None))
    ...     _ = model(torch.ones(1, 2))
    >>> model.training, len(model[0]._forward_pre_hooks)
    (True, 0)
    """
    flags = TrainingFlags(model) if per_module_state else None
    saved_mode = model.training
    handles = []
    model.eval()
    try:
        yield handles
    finally:
        for handle in handles:
            handle.remove()
        if flags is not None:
            flags.restore()
        else:
            model.train(mode=saved_mode)


def split_into_groups(iterable: Iterable, group_size: int, length: Optional[int] = None, drop_last: bool = False):
    """Creates an iterator over groups of samples from an iterable.

    Groups are lazy slices of one shared iterator: read each group to its end
    before asking for the next one. Nothing is copied or buffered.

    Args:
        iterable: Source of the items.
        group_size: Number of items in each group.
        length: Length of ``iterable``; needed when it has no ``__len__`` or its
            own length is not to be used.
        drop_last: Drop the last, incomplete group.

    Yields:
        ``length // group_size`` slices of ``group_size`` items, then, unless
        ``drop_last``, the shared iterator with whatever remains.

    Raises:
        ValueError: If ``length`` is None and ``iterable`` has no ``__len__``.

    >>> [list(group) for group in split_into_groups(range(5), 2)]
    [[0, 1], [2, 3], [4]]
    """
    iterator = iter(iterable)
    if length is None:
        if not isinstance(iterable, Sized):
            raise ValueError("`iterable` must have `__len__` or `length` must be specified")
        length = len(iterable)
    n_full_groups, remainder = divmod(length, group_size)
    for _ in range(n_full_groups):
        yield itertools.islice(iterator, group_size)
    if not drop_last and remainder > 0:
        yield iterator


def init_exp_dir(rank, exp_dir: Union[str, Path]) -> Union[str, Path]:
    """Initializes the experiment directory in the master process.

    Args:
        rank: Rank of the current process; the master has rank 0, also in a
            single-process run.
        exp_dir: Path of the directory that holds the experiment's logs and
            checkpoints; created with its parents on rank 0.

    Returns:
        ``exp_dir`` itself, on every rank.

    >>> init_exp_dir(1, "/nonexistent/never-created")
    '/nonexistent/never-created'
    """
    if rank == 0:
        os.makedirs(exp_dir, exist_ok=True)
    return exp_dir


def create_checkpoint(
    epoch: int,
    model: nn.Module,
    optimizer: torch.optim.Optimizer,
    scheduler: Optional[Scheduler] = None,
) -> Dict[str, Union[OrderedDict, int]]:
    """Creates a checkpoint of training.

    Args:
        epoch: Current epoch number.
        model: Model whose state dict goes in under "model".
        optimizer: Optimizer whose state dict goes in under "optimizer".
        scheduler: Scheduler whose state dict goes in under "lr_scheduler";
            None leaves it out.

    Returns:
        The checkpoint dictionary; save it with ``torch.save`` and read it back
        with ``torch.load(..., weights_only=True)``.

    >>> model = torch.nn.Linear(2, 2)
    >>> list(create_checkpoint(0, model, torch.optim.SGD(model.parameters(), lr=0.1)))
    ['epoch', 'model', 'optimizer']
    """
    checkpoint = {"epoch": epoch, "model": model.state_dict(), "optimizer": optimizer.state_dict()}
    if scheduler:
        checkpoint["lr_scheduler"] = scheduler.state_dict()
    return checkpoint


class _ApplyAndRestoreLR:
    def __init__(self, optimizer: torch.optim.Optimizer, new_lr: List[float]):
        self.optimizer = optimizer
        self.new_lr = new_lr
        self.saved_lr = [group["lr"] for group in optimizer.param_groups]

    def _apply_lr(self, lr_to_apply: List[float]) -> None:
        for group, lr in zip(self.optimizer.param_groups, lr_to_apply):
            group["lr"] = lr

    def __enter__(self):
        self._apply_lr(self.new_lr)

    def __exit__(self, *args, **kwargs):
        self._apply_lr(self.saved_lr)


class WarmupScheduler(Scheduler):
    """Scales the values of a learning-rate scheduler linearly for ``warmup_steps`` iterations.

    After ``n`` calls of :meth:`step` every parameter group runs at the wrapped
    scheduler's rate times ``min(n / warmup_steps, 1)``. The wrapped scheduler
    always steps on its own, unscaled rates.

    Notes:
        The wrapper replaces the wrapped scheduler in the training loop: call
        the wrapper's ``step()`` instead of the wrapped scheduler's. Its state
        dict holds the wrapped scheduler's state dict, so a checkpoint loads
        with ``torch.load(..., weights_only=True)``.

    Args:
        scheduler: The base scheduler that does the basic learning-rate scaling.
        warmup_steps: Number of warm-up iterations (those whose scale factor is
            below 1). Default: 1000.

    Raises:
        ValueError: If ``warmup_steps`` is negative.

    >>> model = torch.nn.Linear(2, 2)
    >>> optimizer = torch.optim.SGD(model.parameters(), lr=1.0)
    >>> scheduler = WarmupScheduler(torch.optim.lr_scheduler.LambdaLR(optimizer, lambda e: 1.0), 4)
    >>> optimizer.param_groups[0]["lr"]
    0.0
    """

    def __init__(self, scheduler: Scheduler, warmup_steps: int = 1000):
        if warmup_steps < 0:
            raise ValueError("warmup_steps must be >= 0")
        self.warmup_steps = warmup_steps
        self.scheduler = scheduler
        super().__init__(self.scheduler.optimizer)

    def get_lr(self) -> List[float]:
        """The rates for the current ``last_epoch``: the wrapped scheduler's, scaled."""
        if self.warmup_steps == 0:
            return self.scheduler.get_last_lr()
        scale = min(self.last_epoch / self.warmup_steps, 1.0)
        return [lr * scale for lr in self.scheduler.get_last_lr()]

    def step(self, epoch: Optional[int] = None) -> None:
        """Steps the wrapped scheduler on its unscaled rates, then applies the scaled ones.

        Args:
            epoch: Passed on to the wrapped scheduler's and the base class's step.
        """
        if self._step_count != 0:
            with _ApplyAndRestoreLR(self.optimizer, self.scheduler.get_last_lr()):
                self.scheduler.step(epoch)
        super().step(epoch)

    def state_dict(self) -> Dict[str, Any]:
        """The wrapper's state, with the wrapped scheduler's own state dict under "scheduler"."""
        state = {key: value for key, value in self.__dict__.items() if key not in ("optimizer", "scheduler")}
        state["scheduler"] = self.scheduler.state_dict()
        return state

    def load_state_dict(self, state_dict: Mapping[str, Any]) -> None:
        """Restores the wrapper and the wrapped scheduler from :meth:`state_dict`.

        Args:
            state_dict: A record made by :meth:`state_dict`.
        """
        state = dict(state_dict)
        scheduler_state = state.pop("scheduler")
        self.__dict__.update(state)
        self.scheduler.load_state_dict(scheduler_state)
