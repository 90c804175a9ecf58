"""Tensors on their way into and out of collectives.

A collective takes tensors on the default group's device: the current GPU
for NCCL, the CPU for the other back ends. Tensors that live elsewhere, or
are not dense, are staged through a copy there and written back afterwards.
"""

from typing import Generator, Optional

import torch
import torch.distributed as dist

__all__ = ["group_device", "staged", "write_back", "broadcast_from_master", "to_compute_device", "optimizer_state_tensors"]


def group_device() -> torch.device:
    """The device on which the default group's collectives take tensors."""
    # NCCL takes GPU tensors only; gloo and MPI are fed from host memory.
    if dist.is_initialized() and dist.get_backend() == "nccl":
        return torch.device("cuda", torch.cuda.current_device())
    return torch.device("cpu")


def staged(tensor: torch.Tensor, device: Optional[torch.device] = None) -> torch.Tensor:
    """The tensor itself when a collective can take it as it is, else a copy
    on the group's device (``device``, when the caller has looked it up
    already), dense unless the tensor is sparse."""
    if device is None:
        device = group_device()
    # A sparse tensor (an embedding's gradient) has no contiguity to ask
    # about: the back end takes its layout as it is, or refuses it.
    strided = tensor.layout == torch.strided
    if tensor.device.type == device.type and (not strided or tensor.is_contiguous()):
        return tensor
    moved = tensor.detach().to(device)
    return moved.contiguous() if strided else moved


@torch.no_grad()
def write_back(tensor: torch.Tensor, staged_tensor: torch.Tensor) -> None:
    """Copies a collective's result from the staged copy into ``tensor``."""
    if staged_tensor is not tensor:
        tensor.copy_(staged_tensor)


# Out of autograd: a parameter broadcast in place would otherwise carry the
# collective into the next backward pass.
@torch.no_grad()
def broadcast_from_master(tensor: torch.Tensor) -> None:
    """Overwrites ``tensor`` in place with the global master's copy."""
    staged_tensor = staged(tensor)
    dist.broadcast(staged_tensor, src=0)
    write_back(tensor, staged_tensor)


def to_compute_device(tensor: torch.Tensor) -> torch.Tensor:
    """Batches are handed out on the current GPU where there is one."""
    return tensor.cuda() if torch.cuda.is_available() else tensor


def optimizer_state_tensors(optimizer: torch.optim.Optimizer) -> Generator[torch.Tensor, None, None]:
    """The tensors of an optimiser's state, in the order every process walks
    them: group after group, parameter after parameter, in the state's own
    order; values that are not tensors (counts kept as numbers) are passed
    over."""
    for group in optimizer.param_groups:
        for parameter in group["params"]:
            for item in optimizer.state[parameter].values():
                if isinstance(item, torch.Tensor):
                    yield item
