"""Progress of an architecture search written to a TensorBoard writer.

Call :func:`log_begin` once before training, :func:`log_step` after each
optimiser step, :func:`log_train_end` at the end of each training epoch and
:func:`log_validation_end` after each validation, with your own writer (for
example ``torch.utils.tensorboard.SummaryWriter``). Search optimisers get
heat-maps of the latency table and of the architecture probabilities, the
expected latency, the latency loss weight or the Lagrange multiplier, and the
validated architecture with its log probability and latency; the pretraining
optimiser and any other optimiser get nothing written.
"""

from typing import Any, Callable, List, Union

import numpy as np
import torch
from torch.optim import Optimizer

from nuvra.latency import extract_latency_container
from nuvra.optimize import FixedLatencySearchOptimizer, PretrainOptimizer, SearchOptimizer, WeightedLatencyLossSearchOptimizer
from nuvra.utils.common import cast_to_numpy
from nuvra.visualization import plot_latency_heatmap, plot_probability_heatmap

__all__ = ["log_begin", "log_step", "log_train_end", "log_validation_end"]

OptimizerClass = Union[Optimizer, PretrainOptimizer, SearchOptimizer]


def _block_probabilities(search_space: Any) -> List[np.ndarray]:
    return [cast_to_numpy(block).astype(np.float64).reshape(-1) for block in search_space.architecture_probabilities]


def _scalar(value: Any) -> float:
    # Scalars go to the writer as plain floats: it turns tensors into NumPy
    # arrays, which a bfloat16 tensor cannot become.
    return float(value.detach()) if isinstance(value, torch.Tensor) else float(value)


def _probability_table(blocks: List[np.ndarray]) -> np.ndarray:
    # Blocks of fewer operations are padded with NaN (blank cells).
    width = max((len(block) for block in blocks), default=0)
    table = np.full((len(blocks), width), np.nan)
    for row, block in zip(table, blocks):
        row[: len(block)] = block
    return table


def _dispatch(logger: Any, optimizer: Any, pretrain_function: Callable, search_function: Callable, *arguments: Any) -> None:
    # Nothing without a writer; the two families are tested independently.
    if logger is None:
        return
    if isinstance(optimizer, PretrainOptimizer):
        pretrain_function(logger, optimizer, *arguments)
    if isinstance(optimizer, SearchOptimizer):
        search_function(logger, optimizer, *arguments)


def log_begin(logger, optimizer: OptimizerClass) -> None:
    """Appends initial information about statistics to tensorboard.

    Args:
        logger: SummaryWriter or None; None means no logging.
        optimizer: Optimizer or PretrainOptimizer or SearchOptimizer.

    >>> log_begin(SummaryWriter("runs/search"), search_optimizer)  # doctest: +SKIP
    """
    _dispatch(logger, optimizer, log_pretrain_begin, log_search_begin)


def log_step(logger, optimizer: OptimizerClass, step: int) -> None:
    """Appends per-step information about statistics to tensorboard.

    Args:
        logger: SummaryWriter or None; None means no logging.
        optimizer: Optimizer or PretrainOptimizer or SearchOptimizer.
        step: Global step of the entries.

    Raises:
        TypeError: ``step`` is not an int.
    """
    _dispatch(logger, optimizer, log_pretrain_step, log_search_step, step)


def log_train_end(logger, optimizer: OptimizerClass, epoch: int) -> None:
    """Appends training information about statistics to tensorboard.

    Args:
        logger: SummaryWriter or None; None means no logging.
        optimizer: Optimizer or PretrainOptimizer or SearchOptimizer.
        epoch: Global step of the entries.

    Raises:
        TypeError: ``epoch`` is not an int.
    """
    _dispatch(logger, optimizer, log_pretrain_train_end, log_search_train_end, epoch)


def log_validation_end(logger, optimizer: OptimizerClass, epoch: int) -> None:
    """Appends validation information about statistics to tensorboard.

    Args:
        logger: SummaryWriter or None; None means no logging.
        optimizer: Optimizer or PretrainOptimizer or SearchOptimizer.
        epoch: Global step of the entries.

    Raises:
        TypeError: ``epoch`` is not an int.
    """
    _dispatch(logger, optimizer, log_pretrain_validation_end, log_search_validation_end, epoch)


def log_pretrain_begin(logger, optimizer: PretrainOptimizer) -> None:
    """Appends initial information about pretrain to tensorboard (nothing so far).

    Args:
        logger: SummaryWriter.
        optimizer: PretrainOptimizer.
    """


def log_pretrain_step(logger, optimizer: PretrainOptimizer, step: int) -> None:
    """Appends per-step information about pretrain to tensorboard (nothing so far).

    Args:
        logger: SummaryWriter.
        optimizer: PretrainOptimizer.
        step: Global step.
    """


def log_pretrain_train_end(logger, optimizer: PretrainOptimizer, epoch: int) -> None:
    """Appends training information about pretrain to tensorboard (nothing so far).

    Args:
        logger: SummaryWriter.
        optimizer: PretrainOptimizer.
        epoch: Global step.
    """


def log_pretrain_validation_end(logger, optimizer: PretrainOptimizer, epoch: int) -> None:
    """Appends validation information about pretrain to tensorboard (nothing so far).

    Args:
        logger: SummaryWriter.
        optimizer: PretrainOptimizer.
        epoch: Global step.
    """


def log_search_begin(logger, optimizer: SearchOptimizer) -> None:
    """Appends initial information about search to tensorboard: the latency
    heat-map ("search/operation_latencies") and the latency loss weight
    ("search/latency_loss_weight", step 0).

    Args:
        logger: SummaryWriter.
        optimizer: SearchOptimizer.
    """
    search_space = optimizer.search_space
    if search_space.latency_type is not None:
        latency_figure = plot_latency_heatmap(extract_latency_container(search_space))
        logger.add_figure("search/operation_latencies", latency_figure)
    if isinstance(optimizer, WeightedLatencyLossSearchOptimizer):
        logger.add_scalar("search/latency_loss_weight", _scalar(optimizer.latency_loss_weight), global_step=0)


def _log_search_training(logger, optimizer: SearchOptimizer, step: int, is_per_batch: bool) -> None:
    search_space = optimizer.search_space
    prefix = "batch_" if is_per_batch else ""
    heatmap_figure = plot_probability_heatmap(_probability_table(_block_probabilities(search_space)))
    logger.add_figure(f"search/{prefix}probabilities", heatmap_figure, global_step=step)
    if search_space.latency_type is not None:
        latency = _scalar(search_space.latency_expectation) + search_space.constant_latency
        logger.add_scalar(f"search/{prefix}latency_expectation", latency, global_step=step)
    if isinstance(optimizer, FixedLatencySearchOptimizer):
        multiplier = _scalar(optimizer.latency_lagrangian_multiplier)
        logger.add_scalar(f"search/{prefix}lagrangian_multiplier", multiplier, global_step=step)


def log_search_step(logger, optimizer: SearchOptimizer, step: int) -> None:
    """Appends per-step information about search to tensorboard: the
    probability heat-map, the expected latency and the Lagrange multiplier
    (tags "search/batch_...").

    Args:
        logger: SummaryWriter.
        optimizer: SearchOptimizer.
        step: Global step.
    """
    _log_search_training(logger, optimizer, step, is_per_batch=True)


def log_search_train_end(logger, optimizer: SearchOptimizer, epoch: int) -> None:
    """Appends training information about search to tensorboard: the entries
    of :func:`log_search_step` under tags without "batch_", at the epoch.

    Args:
        logger: SummaryWriter.
        optimizer: SearchOptimizer.
        epoch: Global step.
    """
    _log_search_training(logger, optimizer, epoch, is_per_batch=False)


def log_search_validation_end(logger, optimizer: SearchOptimizer, epoch: int) -> None:
    """Appends validation information about search to tensorboard: the
    validated architecture ("search/validation_architecture"), its log
    probability and, with a latency table, its latency.

    Args:
        logger: SummaryWriter.
        optimizer: SearchOptimizer.
        epoch: Global step.

    Raises:
        RuntimeError: The search space has no architecture selected (as
            after a search step); nothing is written.
    """
    search_space = optimizer.search_space
    # Blocks without forward indices would add nothing to the log
    # probability and the latency: refused before any entry is written.
    validation_architecture = search_space.selected_architecture_int
    logger.add_text("search/validation_architecture", f"{validation_architecture}", global_step=epoch)
    # Block by block: blocks may hold different numbers of operations.
    blocks = _block_probabilities(search_space)
    log_probability = np.sum([np.log(block[operation]).sum() for block, operation in zip(blocks, validation_architecture)])
    logger.add_scalar("search/validation_architecture_log_probability", log_probability, global_step=epoch)
    if search_space.latency_type is None:
        return
    latency_container = extract_latency_container(search_space)
    latencies = [np.asarray(block, dtype=np.float64) for block in latency_container.operations_latencies]
    operations_latency = np.sum([block[operation].sum() for block, operation in zip(latencies, validation_architecture)])
    latency = latency_container.constant_latency + operations_latency
    logger.add_scalar("search/validation_architecture_latency", latency, global_step=epoch)
