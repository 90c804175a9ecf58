"""Multi-process training on ``torch.distributed``: one process per device.

Rank queries and role decorators, averaged or broadcast tensors, models,
gradients and optimiser states, batch gathering in sampler order, named and
stack barriers, cross-process equality checks, checkpoints, single- versus
multi-process divergence checks, master-broadcast data loading, result
collection, the start of a run, and an uncaught-exception hook that ends the
sibling processes of a failed one instead of leaving them waiting.

Every collective runs synchronously on the default process group. Tensors
that take part in one are staged through the group's device (the current GPU
for NCCL, the CPU for the other back ends) when they live elsewhere.
"""

import copy
import functools
import hashlib
import logging
import os
import sys
from datetime import timedelta
from typing import Any, Callable, Generator, List, Optional, Tuple

import numpy as np
import torch
import torch.distributed as dist
import torch.distributed.constants
import torch.nn as nn
from tqdm.auto import tqdm

from nuvra.distributed import _feed
from nuvra.distributed._collective_tensors import (
    broadcast_from_master,
    group_device,
    optimizer_state_tensors,
    staged,
    to_compute_device,
)
from nuvra.distributed._comparison import as_numpy, divergence_message, max_abs_difference
from nuvra.distributed._exception_hook import ExceptionHandler, host_identity, open_process_handle
from nuvra.distributed._results import merge_results
from nuvra.utils.arguments import check_count
from nuvra.utils.common import compare_model_with_checkpoint, is_floating_tensor, load, save
from nuvra.utils.run import prepare_cuda, prepare_seed

dist_sum_op = dist.ReduceOp.SUM

# Read once: the time-out of a process group when the caller gives none.
_DEFAULT_TIMEOUT = torch.distributed.constants.default_pg_timeout

# Every message of this module goes through the root logger.
_ROOT_LOGGER = logging.getLogger()

_INT64_MIN_VALUE = -9223372036854775808
_N_INT64_VALUES = 0x10000000000000000


class DistributedRuntimeException(Exception):
    """Base runtime exception for different exceptions related to PyTorch distributed program execution."""


class NamedBarrierViolationException(DistributedRuntimeException):
    """Exception which is raised when named_barrier conditions are not satisfied."""


class TensorProcessDifferenceException(DistributedRuntimeException):
    """Exception which is raised when tensor differs across processes."""


class ModelDivergenceException(DistributedRuntimeException):
    """Exception which is raised when single-gpu and multi-gpu training produces different models."""


class TensorDivergenceException(DistributedRuntimeException):
    """Exception which is raised when single-gpu and multi-gpu training produces different tensors."""


# --- device of barrier tensors ------------------------------------------------


def _get_dist_device() -> torch.device:
    """The current GPU when CUDA is available, else the CPU, whatever the back end."""
    if torch.cuda.is_available():
        return torch.device("cuda:" + str(torch.cuda.current_device()))
    return torch.device("cpu")


# --- barrier keys and call locations -------------------------------------------


def _unique_stack_locator() -> str:
    """Renders the interpreter's call stack as "file:line" lines, innermost first.

    The innermost line is that of the interpreted code that called into this
    module (compiled functions push no frames), so calls on different lines
    give different texts.
    """
    try:
        frame = sys._getframe(0)
    except ValueError:  # called with no interpreted frame at all
        return ""
    lines = []
    while frame is not None:
        lines.append(frame.f_code.co_filename + ":" + str(frame.f_lineno))
        frame = frame.f_back
    return "\n".join(lines)


def _int64_hash(string: str) -> int:
    """Maps a text to a signed 64-bit key through its SHA-1 digest.

    >>> _int64_hash("abc")
    -553728982423381859
    """
    name_hash_int = int(hashlib.sha1(string.encode("utf-8")).hexdigest(), 16)
    return name_hash_int % _N_INT64_VALUES + _INT64_MIN_VALUE


# --- single- versus multi-process comparison of arrays ------------------------


def _compare_numpy_arrays(array_1: np.ndarray, array_2: np.ndarray, eps: float = 1e-6) -> float:
    """Largest absolute difference over the largest magnitude of the two arrays plus ``eps``.

    >>> _compare_numpy_arrays(np.array([1.0, 2.0]), np.array([1.0, 1.5]))
    0.24999988079071045
    """
    array_1 = np.asarray(array_1).astype(np.float32)
    array_2 = np.asarray(array_2).astype(np.float32)
    difference = np.max(np.abs(array_1 - array_2))
    peak = np.max(np.abs(array_1))
    peak_2 = np.max(np.abs(array_2))
    if peak_2 > peak:
        peak = peak_2
    return float(difference / (peak + eps))


def _compare_numpy_with_file(numpy_array: np.ndarray, numpy_array_path, eps: float = 1e-6) -> float:
    reference = np.load(numpy_array_path, allow_pickle=False)
    difference = _compare_numpy_arrays(numpy_array, reference, eps=eps)
    _ROOT_LOGGER.debug("Max tensor difference: " + str(difference))
    return difference


# --- uncaught-exception handling ------------------------------------------------


def _init_exception_handling() -> None:
    """Installs the uncaught-exception hook; collective in a distributed run.

    Every process gathers the ids and hosts of all processes of the run; the
    hook signals the other processes on this process's host.
    """
    current_process_pid = os.getpid()
    current_process_rank = dist.get_rank() if is_dist() else 0
    other_ranks = []
    other_pids = []
    if is_dist():
        own = torch.tensor(
            [current_process_pid, _int64_hash(host_identity())], dtype=torch.int64, device=group_device()
        )
        own_host = own[1].item()
        for rank, entry in enumerate(collect_all(own)):
            pid, host = entry.tolist()
            if rank != current_process_rank and host == own_host:
                other_ranks.append(rank)
                other_pids.append(pid)
    handles = [open_process_handle(pid) for pid in other_pids]
    handler = ExceptionHandler(other_ranks, other_pids, handles, _exception_location)
    previous = getattr(sys.excepthook, "__self__", None)
    sys.excepthook = handler.handle_exception
    if isinstance(previous, ExceptionHandler):
        previous.close()


def _exception_location() -> str:
    # The role and ranks of a failing process, read when it fails.
    if not is_dist():
        return ""
    if is_master():
        worker_type = "global master"
    elif is_local_master():
        worker_type = "local node master"
    else:
        worker_type = "slave"
    return (
        " on " + worker_type + " (global_rank=" + str(dist.get_rank()) + ", local_rank=" + str(get_local_rank()) + ")"
    )


# --- rank queries -----------------------------------------------------------------


def get_world_size() -> int:
    """The number of processes in the default group; 1 without a group.

    >>> get_world_size()
    1
    """
    if dist.is_initialized():
        return dist.get_world_size()
    return 1


def get_local_rank() -> int:
    """The process's index on its node (``LOCAL_RANK``); 0 without a group.

    Raises:
        KeyError: If a group exists and ``LOCAL_RANK`` is not set.

    >>> get_local_rank()
    0
    """
    if dist.is_initialized():
        return int(os.environ["LOCAL_RANK"])
    return 0


def is_dist() -> bool:
    """Whether the run has a default group of more than one process.

    >>> is_dist()
    False
    """
    return get_world_size() > 1


def is_master() -> bool:
    """Whether this process is the global master (rank 0); True without a group.

    >>> is_master()
    True
    """
    if not dist.is_initialized():
        return True
    return dist.get_rank() == 0


def is_local_master() -> bool:
    """Whether this process is the master of its node; True without a group.

    >>> is_local_master()
    True
    """
    return get_local_rank() == 0


# --- role decorators --------------------------------------------------------------


def _role_guard(fn: Callable[..., None], runs_here: Callable[[], bool], message: str) -> Callable[..., None]:
    # The role is asked at each call, so decorating before a group exists is right.
    @functools.wraps(fn)
    def wrapper(*args, **kwargs) -> None:
        if not runs_here():
            return None
        if fn(*args, **kwargs) is not None:
            raise RuntimeError(message)
        return None

    return wrapper


def master_only(fn: Callable[..., None]) -> Callable[..., None]:
    """Runs a procedure only in the global master (or in a single-process run).

    Args:
        fn: A procedure that returns nothing.

    Returns:
        A wrapper taking any arguments and returning None; elsewhere it does
        nothing.

    Raises:
        RuntimeError: "Master-only procedures must not return anything", when
            the procedure returns anything but None (after it has run).

    >>> master_only(lambda: print("written"))()
    written
    """
    return _role_guard(fn, is_master, "Master-only procedures must not return anything")


def dist_only(fn: Callable[..., None]) -> Callable[..., None]:
    """Runs a procedure only in a distributed run (more than one process).

    Args:
        fn: A procedure that returns nothing.

    Returns:
        A wrapper taking any arguments and returning None; in a
        single-process run it does nothing.

    Raises:
        RuntimeError: "Distributed-only procedures must not return anything",
            when the procedure returns anything but None (after it has run).

    >>> dist_only(lambda: print("never"))()
    """
    return _role_guard(fn, is_dist, "Distributed-only procedures must not return anything")


# --- synchronisation ------------------------------------------------------------


def collect_all(data: torch.Tensor) -> List[torch.Tensor]:
    """Collects data from all GPUs and returns list of collected tensors.

    Args:
        data: This process's tensor; the same shape and dtype on every process.

    Returns:
        One tensor per process, indexed by global rank, on the device of
        ``data``; in a single process, ``[data]`` itself.

    >>> t = torch.ones(2)
    >>> collect_all(t)[0] is t
    True
    """
    world_size = get_world_size()
    if world_size == 1:
        return [data]
    sent = staged(data)
    collected_data = [torch.empty_like(sent) for _ in range(world_size)]
    dist.all_gather(collected_data, sent)
    if sent is not data:
        collected_data = [tensor.to(data.device) for tensor in collected_data]
    return collected_data


@torch.no_grad()
def average_tensor(tensor: torch.Tensor, divider: int = 1) -> None:
    """Averages tensor across all distributed processes and additionally divides it by divider argument.

    Works in place; in a single process only the division by ``divider``
    happens.

    Args:
        tensor: A floating-point tensor, the same shape on every process.
        divider: Further divisor of the mean, a count of at least 1.

    Raises:
        TypeError: If ``tensor`` is not floating-point, or ``divider`` is not
            an ``int`` (before anything is done).
        ValueError: If ``divider`` is below 1 (before anything is done).

    >>> t = torch.tensor([4.0])
    >>> average_tensor(t, 4)
    >>> t
    tensor([1.])
    """
    check_count("divider", divider)
    if not is_floating_tensor(tensor):
        raise TypeError("average_tensor needs a floating-point tensor, got " + str(tensor.dtype))
    _average_in_place(tensor, get_world_size(), divider)


def _average_in_place(
    tensor: torch.Tensor, world_size: int, divider: int = 1, device: Optional[torch.device] = None
) -> None:
    # The work of average_tensor under the caller's ``no_grad``, the group's
    # size (and device, unless None) looked up by the caller: a walk over
    # many tensors looks them up once.
    sent = tensor
    if world_size != 1:
        sent = staged(tensor, device)
        dist.all_reduce(sent, op=dist_sum_op)
    averaging_divider = world_size * divider
    if averaging_divider != 1:
        sent.div_(float(averaging_divider))
    if sent is not tensor:
        tensor.copy_(sent)


@dist_only
def sync_tensor(tensor: torch.Tensor, reduce: bool = True) -> None:
    """Synchronizes torch.Tensor across all distributed processes.

    Two ways: global averaging (``reduce`` true, floating-point tensors only)
    or broadcasting from the global master process with index 0 (every other
    case). Works in place; does nothing in a single-process run.

    Args:
        tensor: The tensor, the same shape and dtype on every process.
        reduce: Average floating-point tensors instead of broadcasting them.
    """
    if reduce and is_floating_tensor(tensor):
        average_tensor(tensor)
        return
    broadcast_from_master(tensor)


@dist_only
def sync_optimizer(optimizer: torch.optim.Optimizer, reduce: bool = True) -> None:
    """Synchronizes optimizer states across all distributed processes.

    Every tensor of every parameter's state (step counters included) is
    synchronised with :func:`sync_tensor`; other values stay as they are.

    Args:
        optimizer: The optimiser; its state holds the same entries in the
            same order on every process.
        reduce: Average floating-point state tensors instead of broadcasting.
    """
    for item in optimizer_state_tensors(optimizer):
        sync_tensor(item, reduce=reduce)


@dist_only
def sync_model_gradients(model: nn.Module) -> None:
    """Synchronizes model parameter gradients across all distributed processes.

    Existing gradients are averaged in place; parameters without a gradient
    are skipped.

    Args:
        model: The model; gradients exist on the same parameters everywhere.
    """
    trainable_params = [parameter for parameter in model.parameters() if parameter.grad is not None]
    # What sync_tensor does to each gradient, with the group's size and
    # device looked up and autograd switched off once for the whole walk.
    world_size = get_world_size()
    device = group_device()
    with torch.no_grad():
        for parameter in trainable_params:
            gradient = parameter.grad
            if is_floating_tensor(gradient):
                _average_in_place(gradient, world_size, device=device)
            else:
                broadcast_from_master(gradient)


@dist_only
def sync_model(
    model: nn.Module,
    sync_parameters: bool = True,
    sync_buffers: bool = True,
    reduce_parameters: bool = True,
    reduce_buffers: bool = True,
) -> None:
    """Synchronizes model parameters and buffers across distributed processes.

    Afterwards every worker process holds an identical copy of the model:
    floating-point tensors are averaged when their reduce flag is set, every
    other tensor is copied from the global master.

    Args:
        model: The model, of the same structure on every process.
        sync_parameters: Synchronise the parameters.
        sync_buffers: Synchronise the buffers (after the parameters).
        reduce_parameters: Average floating-point parameters.
        reduce_buffers: Average floating-point buffers.
    """
    if sync_parameters:
        for parameter in model.parameters():
            sync_tensor(parameter, reduce=reduce_parameters)
    if sync_buffers:
        for buffer in model.buffers():
            sync_tensor(buffer, reduce=reduce_buffers)


# --- batch gathering ------------------------------------------------------------


@torch.no_grad()
def restore_original_batch_ordering(tensor: torch.Tensor, n_processes: Optional[int] = None) -> torch.Tensor:
    """Permutes input tensor in batch dimension to restore original ordering after pytorch's DistributedSampler.

    Works only if shuffling was disabled for the distributed sampler.

    Args:
        tensor: Rows of rank 0, then of rank 1, ... along dimension 0; shape
            ``(n_processes * B, ...)``.
        n_processes: Number of processes that produced the rows; defaults to
            ``get_world_size()``.

    Returns:
        A new tensor whose row ``q`` is sample ``q`` of the block.

    Raises:
        ValueError: If ``n_processes`` is below 1, the batch size is not a
            multiple of it, or ``tensor`` has no dimensions.

    >>> restore_original_batch_ordering(torch.arange(6), 2)
    tensor([0, 3, 1, 4, 2, 5])
    """
    if n_processes is None:
        n_processes = get_world_size()
    check_count("n_processes", n_processes)
    _check_batch_dimension(tensor, "restore_original_batch_ordering")
    full_bs = tensor.shape[0]
    if full_bs % n_processes != 0:
        raise ValueError(
            "Batch size " + str(full_bs) + " is not divisible by the number of processes " + str(n_processes)
        )
    small_bs = full_bs // n_processes
    result_indices = torch.arange(full_bs, device=tensor.device).view(n_processes, small_bs).t().reshape(-1)
    return tensor[result_indices]


@torch.no_grad()
def dist_batch_concat(tensor: torch.Tensor, restore_ordering: bool = False) -> torch.Tensor:
    """Gathers tensors with batch dimension across all processes, and concatenates them over it.

    Under a single-GPU setup it simply returns the tensor it was given.

    Args:
        tensor: This process's batch, shape ``(B, ...)``, the same on every
            process.
        restore_ordering: Put the rows back into the order a distributed
            sampler without shuffling dealt them out.

    Returns:
        Shape ``(world_size * B, ...)``: rank 0's rows first, or the original
        sample order.

    Raises:
        ValueError: In a multi-process run, on every process: the processes'
            tensors differ in shape or dtype (a last batch of another size),
            or they have no dimensions.

    >>> t = torch.arange(3)
    >>> dist_batch_concat(t, restore_ordering=True) is t
    True
    """
    if not is_dist():
        return tensor
    _check_pieces_agree(tensor, "dist_batch_concat")
    # Every process holds a tensor of this shape now: all refuse it alike.
    _check_batch_dimension(tensor, "dist_batch_concat")
    result = torch.cat(collect_all(tensor), dim=0)
    if restore_ordering:
        result = restore_original_batch_ordering(result)
    return result


def _check_batch_dimension(tensor: torch.Tensor, caller: str) -> None:
    # Rows are taken along dimension 0, which a 0-dimensional tensor lacks.
    if tensor.dim() == 0:
        raise ValueError(
            caller + " needs a tensor whose dimension 0 is the batch, got a 0-dimensional tensor: "
            "give the values of a batch as a tensor of shape (batch size, ...)"
        )


def _check_pieces_agree(tensor: torch.Tensor, caller: str) -> None:
    # An all-gather of tensors whose sizes differ between processes is no
    # error the back end raises: gloo ends the process, and the siblings are
    # left waiting or ended with it. Each process first sends a key of its
    # tensor's shape and dtype; where the keys differ, every process learns
    # what each one holds and raises the same error.
    described = str(tuple(tensor.shape)) + " " + str(tensor.dtype)
    key = torch.tensor(_int64_hash(described), dtype=torch.int64, device=group_device())
    keys = [int(item) for item in collect_all(key)]
    if len(set(keys)) == 1:
        return
    descriptions = [None] * get_world_size()
    dist.all_gather_object(descriptions, described)
    raise ValueError(
        caller
        + " needs a tensor of one shape and dtype on every process, got "
        + ", ".join("rank " + str(rank) + ": " + text for rank, text in enumerate(descriptions))
    )


# --- barriers ---------------------------------------------------------------------


@dist_only
def named_barrier(name: str) -> None:
    """Meets every process of the group and checks that all came with the same name.

    Does nothing in a single-process run.

    Args:
        name: The barrier's name.

    Raises:
        NamedBarrierViolationException: "named_barrier failed: " and this
            process's name, on every process, when the names differ.
    """
    barrier_tensor = torch.as_tensor(_int64_hash(name), dtype=torch.int64, device=_get_dist_device())
    barrier_values = list({tensor.item() for tensor in collect_all(barrier_tensor)})
    if len(barrier_values) > 1:
        raise NamedBarrierViolationException("named_barrier failed: " + name)


@dist_only
def stack_barrier(name: Optional[str] = None) -> None:
    """A named barrier whose name is the caller's call stack ("file:line" per frame).

    Processes that reach the barrier from different lines, or through
    different callers, are caught. Does nothing in a single-process run.

    Args:
        name: Put before the call location, separated by a line feed.

    Raises:
        NamedBarrierViolationException: As :func:`named_barrier`.
    """
    call_location = _unique_stack_locator()
    if name is None:
        barrier_name = call_location
    else:
        barrier_name = name + "\n" + call_location
    named_barrier(barrier_name)


# --- cross-process checks ---------------------------------------------------------


@torch.no_grad()
def check_tensor_same_over_processes(tensor: torch.Tensor) -> Tuple[bool, int, float]:
    """Compares rank 0's copy of a tensor with every other process's copy.

    Args:
        tensor: This process's copy, the same shape and dtype everywhere.

    Returns:
        ``(same, index, difference)``: whether all copies equal rank 0's, the
        rank of the first that does not (0 when all agree), and the largest
        absolute element difference to it (0.0 when all agree). NaN never
        equals anything.

    >>> check_tensor_same_over_processes(torch.ones(2))
    (True, 0, 0.0)
    """
    tensors = collect_all(tensor)
    tensor_i = tensors[0]
    for j, tensor_j in enumerate(tensors[1:]):
        same = torch.all(torch.eq(tensor_i, tensor_j)).item()
        if not same:
            difference = max_abs_difference(tensor_i, tensor_j)
            return False, j + 1, difference
    return True, 0, 0.0


@torch.no_grad()
def check_tensor_same_or_raise(tensor: Optional[torch.Tensor], prefix: str = "Check:") -> None:
    """Raises when a tensor differs across processes; None is skipped.

    Args:
        tensor: This process's copy, or None (no collective).
        prefix: Starts the second line of the message.

    Raises:
        TensorProcessDifferenceException: On every process, when a copy
            differs from rank 0's.

    >>> check_tensor_same_or_raise(None)
    """
    if tensor is None:
        return None
    same, tensor_index, difference = check_tensor_same_over_processes(tensor)
    if not same:
        raise TensorProcessDifferenceException(
            "Tensor differs over processes\n"
            + prefix
            + " difference found in [0, "
            + str(tensor_index)
            + "] pair, and equals "
            + str(difference)
            + "."
        )
    return None


@dist_only
def check_distributed_states(
    model: nn.Module,
    optimizer: Optional[torch.optim.Optimizer] = None,
    check_model_buffers: bool = True,
    check_model_parameters: bool = True,
    check_model_gradients: bool = True,
    check_optimizer_states: bool = False,
) -> None:
    """Checks that buffers, parameters, gradients and optimiser states agree across processes.

    Does nothing in a single-process run. The first difference raises.

    Args:
        model: The model, of the same structure on every process.
        optimizer: The optimiser whose state tensors are checked.
        check_model_buffers: Check the buffers.
        check_model_parameters: Check the parameters.
        check_model_gradients: Check the existing gradients.
        check_optimizer_states: Check the optimiser's state tensors.

    Raises:
        ValueError: If ``check_optimizer_states`` is true and ``optimizer`` is
            None.
        TensorProcessDifferenceException: At the first tensor that differs.
    """
    if check_optimizer_states and optimizer is None:
        raise ValueError("Optimizer should not be None when check_optimizer_states is True")
    if check_model_buffers:
        for buffer in model.buffers():
            check_tensor_same_or_raise(buffer, "Buffer")
    if check_model_parameters:
        for parameter in model.parameters():
            check_tensor_same_or_raise(parameter, "Parameter")
    if check_model_gradients:
        for parameter in model.parameters():
            check_tensor_same_or_raise(parameter.grad, "Gradient")
    if check_optimizer_states:
        for value in optimizer_state_tensors(optimizer):
            check_tensor_same_or_raise(value, "Optimizer buffer")


# --- divergence checks ------------------------------------------------------------


@master_only
def multigpu_model_check(model: nn.Module, exp_dir, step_number: int, expected_difference: float = 0.1) -> None:
    """Saves the model during single-GPU training and compares with it during multi-GPU training.

    This function is used in multi-gpu tests.

    Args:
        model: The model; a ``DistributedDataParallel`` wrapper is removed.
        exp_dir: Test experiment directory.
        step_number: Current iteration number (should be unique in both
            single- and multi-gpu setup).
        expected_difference: Maximal possible difference between models to
            allow. Greater values will result to exception raise.

    Raises:
        ModelDivergenceException: If actual difference with checkpoint is
            larger than `expected_difference`. Default value is 0.1. A
            difference that is not a number (NaN) is a divergence too.
    """
    if isinstance(model, nn.parallel.DistributedDataParallel):
        model = model.module
    folder = os.path.join(exp_dir, "saved_single_gpu_model_checkpoints")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "checkpoint-" + str(step_number) + ".pth")
    if not is_dist():
        torch.save(model.state_dict(), path)
        return
    difference = compare_model_with_checkpoint(model, checkpoint_path=path, eps=1e-6)
    # NaN compares false with everything: it is a divergence.
    if not difference <= expected_difference:
        raise ModelDivergenceException(
            divergence_message(difference, "expected distance not greater than", expected_difference)
        )


def multigpu_batch_tensor_check(
    tensor: torch.Tensor, exp_dir, step_number: int, expected_difference: float = 0.1, subfolder_name=None
) -> None:
    """Saves a batch tensor during single-GPU training and compares with it during multi-GPU training.

    In a multi-process run the batches of all processes are gathered in the
    order the distributed sampler dealt them out (a collective step).

    This function is used in multi-gpu tests.

    Args:
        tensor: This process's batch tensor, shape ``(B, ...)``.
        exp_dir: Test experiment directory.
        step_number: Current iteration number (should be unique in both
            single- and multi-gpu setup).
        expected_difference: Maximal possible difference between models to
            allow. Greater values will result to exception raise.
        subfolder_name: Folder name in `exp_dir` to use for single-gpu
            checkpoint saving.

    Raises:
        TensorDivergenceException: If actual difference with saved tensor is
            larger than `expected_difference`. Default value is 0.1. A
            difference that is not a number (NaN) is a divergence too.
    """
    distributed = is_dist()
    if distributed:
        tensor = dist_batch_concat(tensor, restore_ordering=True)
    if subfolder_name is None:
        subfolder_name = "saved_single_gpu_batch_tensors"
    folder = os.path.join(exp_dir, subfolder_name)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "array-" + str(step_number) + ".npy")
    array = as_numpy(tensor)
    if not distributed:
        np.save(path, array)
        return
    difference = _compare_numpy_with_file(array, path)
    if not difference <= expected_difference:
        raise TensorDivergenceException(
            divergence_message(difference, "expected distance should not be greater than", expected_difference)
        )


# --- checkpoints ------------------------------------------------------------------


def save_checkpoint(model: nn.Module, model_path) -> None:
    """Saves checkpoint (state_dict) in distributed setting (only from master process).

    The other processes wait at a barrier until the master has written it.

    Args:
        model: The model whose state dict is written.
        model_path: The checkpoint file.
    """
    if is_master():
        save(model, model_path)
    if dist.is_initialized():
        dist.barrier()


def load_checkpoint(model: nn.Module, model_path, cpu: bool = True, strict: bool = True) -> None:
    """Loads state_dict into model from saved checkpoint in distributed setting.

    Every process loads; none returns before all have loaded.

    Args:
        model: The model to load into, in place.
        model_path: The checkpoint file.
        cpu: Whether to store loaded checkpoint on CPU or not. Default value is True.
        strict: Whether to use strict loading. Default value is True.
    """
    load(model, model_path, cpu=cpu, strict=strict)
    if dist.is_initialized():
        dist.barrier()


def synchronize_model_with_checkpoint(model: nn.Module) -> None:
    """Synchronizes model between workers by saving and loading state_dict.

    The global master's state is broadcast to every process; nothing is
    written to disk. Does nothing without a group of several processes.

    Args:
        model: The model, of the same structure on every process.

    Raises:
        RuntimeError: On every process, if the models' states differ in
            names, shapes or dtypes.
    """
    if not dist.is_initialized() or get_world_size() == 1:
        return
    state = model.state_dict()
    layout = "\n".join(
        name + ":" + (str(tuple(value.shape)) + str(value.dtype) if isinstance(value, torch.Tensor) else "object")
        for name, value in state.items()
    )
    keys = torch.tensor(_int64_hash(layout), dtype=torch.int64, device=group_device())
    if len({key.item() for key in collect_all(keys)}) > 1:
        raise RuntimeError("Model states differ in names, shapes or dtypes across processes")
    for value in state.values():
        if isinstance(value, torch.Tensor):
            broadcast_from_master(value)
    extra_names = [name for name, value in state.items() if not isinstance(value, torch.Tensor)]
    if extra_names:
        extra_values = [[state[name] for name in extra_names]]
        dist.broadcast_object_list(extra_values, src=0)
        state.update(zip(extra_names, extra_values[0]))
    if not is_master():
        # Tensors a state-dict hook made anew do not alias the model's own.
        model.load_state_dict(state)


# --- master-broadcast data loading ------------------------------------------------

def _extract_data_from_local_queue(
    queue, use_tqdm: bool = True
) -> Generator[Tuple[int, torch.Tensor, torch.Tensor], None, None]:
    for step_number, sample in enumerate(tqdm(queue, disable=not use_tqdm)):
        images, labels = _feed.unpack_sample(sample, step_number)
        yield step_number, to_compute_device(images), to_compute_device(labels)


def _extract_data_from_shared_queue(
    queue, use_tqdm: bool = True
) -> Generator[Tuple[int, torch.Tensor, torch.Tensor], None, None]:
    # Only the master reads ``queue``; ahead of each batch it broadcasts the
    # header of the feed protocol.
    master = is_master()
    distributed = is_dist()
    device = group_device()
    queue_len, no_length = 0, None
    if master:
        try:
            queue_len = len(queue)
        except TypeError as error:
            # A loader without a length (a generator): the other processes
            # learn it from the length sent, instead of waiting for one.
            queue_len, no_length = _feed.NO_LENGTH, error
    if distributed:
        queue_len_tensor = torch.tensor([queue_len], dtype=torch.int32, device=device)
        dist.broadcast(queue_len_tensor, 0)
        queue_len = int(queue_len_tensor.item())
    if queue_len == _feed.NO_LENGTH:
        raise TypeError(_feed.NO_LENGTH_MESSAGE) from no_length
    if master:
        progress_bar = tqdm(total=queue_len, disable=not use_tqdm)
        queue_iter = iter(queue)
    for step_number in range(queue_len):
        if master:
            header, images, labels, failure = _feed.read_master_batch(queue_iter, step_number)
        else:
            header, failure = _feed.idle_header(), None
        if distributed:
            header_tensor = torch.tensor(header, dtype=torch.int64, device=device)
            dist.broadcast(header_tensor, 0)
            header = header_tensor.tolist()
        _feed.raise_for_status(header, step_number, queue_len, failure)
        if distributed:
            if master:
                images_sent, labels_sent = staged(images), staged(labels)
            else:
                images_sent, labels_sent = _feed.receive_buffers(header, device)
            dist.broadcast(images_sent, 0)
            dist.broadcast(labels_sent, 0)
            if not master:
                images, labels = images_sent, labels_sent
        if master:
            progress_bar.update()
        yield step_number, to_compute_device(images), to_compute_device(labels)


def extract_data_from_queue(
    queue, data_parallel: bool, use_tqdm: bool = True
) -> Generator[Tuple[int, torch.Tensor, torch.Tensor], None, None]:
    """Yields ``(step_number, images, labels)`` from a data loader in every setup.

    With a process group and ``data_parallel`` false, only the global master
    reads ``queue`` and broadcasts each batch (images of shape
    ``(N, C, H, W)`` in float32, labels of shape ``(N,)`` in int64), so every
    process yields the same batch; otherwise each process reads its own
    ``queue``. Batches are handed out on the current GPU where there is one.

    Args:
        queue: An iterable of ``(images, labels)`` pairs of tensors (tuples
            or lists) with a length (read by the master in the shared mode);
            other processes' ``queue`` is never read in the shared mode.
        data_parallel: Every process reads its own loader.
        use_tqdm: Show a progress bar.

    Returns:
        The generator; nothing is read before its first item is requested.

    Raises:
        RuntimeError: In the shared mode on every process, when the master's
            loader ends before its length or fails.
        TypeError: In the shared mode on every process, when the master's
            loader has no length (a generator).
        ValueError: For a sample that is no pair of tensors (in the shared
            mode on every process), or in the shared mode on every process
            when the master's batch is not of the shapes and dtypes above.

    >>> loader = [(torch.zeros(2, 3), torch.tensor([0, 1]))]
    >>> [step for step, images, labels in extract_data_from_queue(loader, data_parallel=True, use_tqdm=False)]
    [0]
    """
    if dist.is_initialized() and not data_parallel:
        return _extract_data_from_shared_queue(queue, use_tqdm)
    return _extract_data_from_local_queue(queue, use_tqdm)


# --- start of a run ---------------------------------------------------------------


def init_process_group(
    backend: Optional[str] = None, init_method: str = "env://", timeout: timedelta = _DEFAULT_TIMEOUT
) -> None:
    """Creates the default process group when the launcher asks for several processes.

    Installs the cross-process exception hook in every case (a collective in
    a distributed run).

    Args:
        backend: "nccl", "gloo" or "mpi"; None takes NCCL when CUDA is
            available, else gloo.
        init_method: URL telling how processes find each other.
        timeout: Time-out of the group's operations.

    Raises:
        DistributedRuntimeException: For an unknown back end, or when a run
            of several processes lacks ``torch.distributed``, ``LOCAL_RANK``
            or the chosen back end.
        ValueError: If ``WORLD_SIZE`` or ``LOCAL_RANK`` is no integer text, or
            ``LOCAL_RANK`` is negative.

    >>> init_process_group("NCCL")
    Traceback (most recent call last):
    ...
    nuvra.distributed.calmonte.DistributedRuntimeException: Unknown distributed backend: NCCL
    """
    if backend is None:
        backend = "nccl" if torch.cuda.is_available() else "gloo"
    prefix = "Unable to initialize process group because"
    supported_backends = ("nccl", "gloo", "mpi")
    if backend not in supported_backends:
        raise DistributedRuntimeException("Unknown distributed backend: " + backend)
    if "WORLD_SIZE" in os.environ and int(os.environ["WORLD_SIZE"]) > 1:
        if not dist.is_available():
            raise DistributedRuntimeException(prefix + " torch.distributed is not available")
        if "LOCAL_RANK" not in os.environ:
            raise DistributedRuntimeException(
                prefix + ' "LOCAL_RANK" variable is not defined as environment variable'
            )
        # A negative index would name no device (NCCL would quietly share
        # the current one) and no node master.
        local_rank = int(os.environ["LOCAL_RANK"])
        check_count("LOCAL_RANK", local_rank, lowest=0)
        availability = (dist.is_nccl_available, dist.is_gloo_available, dist.is_mpi_available)
        if not availability[supported_backends.index(backend)]():
            raise DistributedRuntimeException(prefix + ' backend "' + backend + '" is not available')
        if backend == "nccl":
            torch.cuda.set_device(local_rank)
            torch.cuda.init()
        dist.init_process_group(backend=backend, init_method=init_method, timeout=timeout)
    _init_exception_handling()


def init_torch(
    seed: Optional[int] = None,
    cuda_optimize_for_speed: bool = False,
    cuda_reproducible: bool = False,
    backend: Optional[str] = None,
    init_method: str = "env://",
    timeout: timedelta = _DEFAULT_TIMEOUT,
) -> None:
    """Prepares seeding and the CUDA libraries, then starts the run (:func:`init_process_group`).

    Args:
        seed: Seed of the interpreter's random module, NumPy and PyTorch;
            None seeds nothing.
        cuda_optimize_for_speed: Let cuDNN pick the fastest algorithms
            (benchmark on, determinism off); needs CUDA.
        cuda_reproducible: Make cuDNN deterministic (benchmark off,
            determinism on); needs CUDA.
        backend: Passed on to :func:`init_process_group`.
        init_method: Passed on to :func:`init_process_group`.
        timeout: Passed on to :func:`init_process_group`.

    Raises:
        RuntimeError: If both CUDA flags are set, or one is set without CUDA.

    >>> init_torch(seed=0, cuda_optimize_for_speed=True, cuda_reproducible=True)
    Traceback (most recent call last):
    ...
    RuntimeError: "cuda_optimize_for_speed" and "cuda_reproducible" options are mutually exclusive
    """
    if cuda_optimize_for_speed and cuda_reproducible:
        raise RuntimeError('"cuda_optimize_for_speed" and "cuda_reproducible" options are mutually exclusive')
    if cuda_optimize_for_speed:
        prepare_cuda(benchmark=True, deterministic=False)
    if cuda_reproducible:
        prepare_cuda(benchmark=False, deterministic=True)
    if seed is not None:
        prepare_seed(seed)
    if hasattr(torch.backends, "cudnn"):
        torch.backends.cudnn.enabled = True
    else:
        _ROOT_LOGGER.warning("CUDNN backend is not available")
    if not torch.cuda.is_available():
        _ROOT_LOGGER.warning("Cuda is not available")
    init_process_group(backend, init_method, timeout)


# --- shared initialiser and result collection ------------------------------------


def shared_initializer(init_fn: Callable[..., Any]) -> Callable[..., Tuple[Any, int]]:
    """Runs an initialiser (of a data loader, say) in the master only and shares its length.

    Args:
        init_fn: Builds an object with a length.

    Returns:
        A wrapper returning ``(loader, size)``: the initialiser's result and
        its length in the master, None and the master's length elsewhere. In
        a distributed run every process must call it (a broadcast). When the
        initialiser fails in the master, or gives an object without a length,
        the master raises that error and every other process a
        ``RuntimeError``, instead of waiting for the length.

    >>> shared_initializer(lambda: [1, 2, 3])()
    ([1, 2, 3], 3)
    """

    @functools.wraps(init_fn)
    def wrapper(*args, **kwargs):
        loader = None
        size = 0
        failure = None
        if is_master():
            try:
                loader = init_fn(*args, **kwargs)
                size = len(loader)
            except Exception as error:
                # The others wait for the length: they are sent a failure
                # instead, and every process raises.
                if not is_dist():
                    raise
                failure, size = error, _feed.NO_LENGTH
        if is_dist():
            size_t = torch.tensor([size], dtype=torch.int32, device=group_device())
            dist.broadcast(size_t, 0)
            size = int(size_t.item())
        if failure is not None:
            raise failure
        if size == _feed.NO_LENGTH:
            raise RuntimeError(
                "The master's initialiser failed or gave an object without a length; its error is raised there"
            )
        return loader, size

    return wrapper


class ResultHandler:
    """Class which collects results of every process and merges them in the global master.

    Every process hands its result to :meth:`write_result` (a collective in
    a distributed run: every process calls it, one with nothing to
    contribute passes None); the master then merges them with
    :meth:`collect_results`.

    >>> handler = ResultHandler()
    >>> handler.write_result([[1], [2]])
    >>> handler.collect_results()
    >>> handler.merged_results
    [[1], [2]]
    """

    def __init__(self):
        self._results = None
        self._merged_results = None

    def write_result(self, result: Any) -> None:
        """Sends this process's result to the master, replacing the one it sent before.

        Args:
            result: Any picklable object; a sequence of lists to be merged.
        """
        if is_dist():
            gathered = [None] * get_world_size() if is_master() else None
            dist.gather_object(result, gathered, dst=0)
        else:
            gathered = [copy.deepcopy(result)]
        if is_master():
            self._results = gathered

    @master_only
    def collect_results(self) -> None:
        """Merges the results the processes sent (in the master only), in rank order.

        The first result that is not None is extended element by element by
        the following ones; elements beyond its length are added to it. The
        sent results are used up.

        Raises:
            TypeError: Results that are no sequences of lists (a lone result
                is taken as it is); nothing has been changed then, and the
                results can be collected again.
        """
        results = self._results if self._results is not None else []
        self._merged_results = merge_results(results)
        self._results = None

    @property
    def merged_results(self) -> Any:
        """The merged result in the master after :meth:`collect_results`; None elsewhere."""
        return self._merged_results


# --- master-only checkpoint files -------------------------------------------------

torch_save = master_only(torch.save)


def torch_load(*args, **kwargs) -> Any:
    """``torch.load`` in the global master only, always with ``weights_only=True``.

    Returns:
        The loaded object in the master, None in every other process.
    """
    if not is_master():
        return None
    kwargs["weights_only"] = True
    return torch.load(*args, **kwargs)
