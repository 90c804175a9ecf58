"""Model state files: writing, loading and comparing state dicts."""

import contextlib
import math
from pathlib import Path
from typing import Any, Dict, Iterator, List, Mapping, Union

import torch

from nuvra.utils.atomic_files import write_file_atomically

__all__ = ["save", "load", "compare_model_with_checkpoint"]


def _unwrap_parallel(model: torch.nn.Module) -> torch.nn.Module:
    # Data-parallel wrappers prefix every state name with "module."; files
    # hold the names of the wrapped model, so they load with or without one.
    if isinstance(model, (torch.nn.parallel.DistributedDataParallel, torch.nn.DataParallel)):
        return model.module
    return model


def save(model: torch.nn.Module, path: Union[str, Path]) -> None:
    """Writes a model's state dict to a file, atomically.

    The state goes to a temporary file in the destination folder, which then
    replaces ``path`` in one rename: a reader never sees a partly written
    file, and a failed write leaves an existing file as it was. A
    data-parallel wrapper is looked through, so the names are those of the
    wrapped model.

    Args:
        model: The model whose parameters and buffers are written.
        path: The destination file; its folder must exist.

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "model.pth")
    >>> save(torch.nn.Linear(2, 2), path)
    >>> sorted(torch.load(path, weights_only=True))
    ['bias', 'weight']
    """
    write_file_atomically(path, lambda file: torch.save(_unwrap_parallel(model).state_dict(), file))


def _read_state(path: Union[str, Path], cpu: bool) -> Dict[str, Any]:
    # Only tensors and plain containers are unpickled.
    return torch.load(path, map_location="cpu" if cpu else None, weights_only=True)


def _misfits(current: Mapping[str, Any], stored: Mapping[str, Any]) -> List[str]:
    # The entries that load_state_dict refuses whatever ``strict`` says, which
    # it reports only after copying every entry that fits.
    misfits = []
    for name, tensor in current.items():
        if name not in stored or not isinstance(tensor, torch.Tensor) or torch.nn.parameter.is_lazy(tensor):
            continue
        value = stored[name]
        if not isinstance(value, torch.Tensor):
            misfits.append(f"{name} holds a {type(value).__name__} in the checkpoint, a tensor in the model")
        elif value.shape != tensor.shape and not (tensor.dim() == 0 and value.dim() == 1):
            # (A one-dimensional entry loads into a zero-dimensional tensor.)
            misfits.append(
                f"{name} has shape {tuple(value.shape)} in the checkpoint and {tuple(tensor.shape)} in the model"
            )
    return misfits


@contextlib.contextmanager
def _restored_on_error(current: Mapping[str, Any]) -> Iterator[None]:
    # Puts the values of the model's tensors back when the body fails.
    saved = {name: tensor.detach().clone() for name, tensor in current.items() if isinstance(tensor, torch.Tensor)}
    try:
        yield
    except BaseException:
        with torch.no_grad():
            for name, value in saved.items():
                current[name].copy_(value)
        raise


def load(model: torch.nn.Module, path: Union[str, Path], cpu: bool = True, strict: bool = True):
    """Loads a state dict written by :func:`save` into a model, in place.

    A load that fails leaves the model as it was: entries whose shapes do not
    fit are refused before anything is copied, and with ``strict`` a model
    whose names differ from the file's is restored when loading refuses them
    (hooks of its modules may still accept them, as batch norms accept a
    state without their batch counters).

    Args:
        model: The model to load into; a data-parallel wrapper is looked
            through.
        path: The state file.
        cpu: Place the loaded tensors on the CPU while loading (they are then
            copied to the devices of the model's own tensors).
        strict: Require the file's names to match the model's exactly.

    Returns:
        The missing and unexpected names, as ``torch.nn.Module.load_state_dict``
        reports them.

    Raises:
        RuntimeError: If an entry's shape differs from the model's (naming
            the entry and both shapes), or, with ``strict``, if names do not
            match.
        pickle.UnpicklingError: If the file holds objects other than tensors
            and plain containers.

    >>> import os, tempfile
    >>> path = os.path.join(tempfile.mkdtemp(), "model.pth")
    >>> save(torch.nn.Linear(2, 2), path)
    >>> load(torch.nn.Linear(2, 2), path)
    <All keys matched successfully>
    """
    target = _unwrap_parallel(model)
    stored = _read_state(path, cpu)
    current = target.state_dict(keep_vars=True)
    misfits = _misfits(current, stored)
    if misfits:
        raise RuntimeError(f"Checkpoint {path} does not fit the model, nothing was loaded: " + "; ".join(misfits))
    # The copy that restores the model is made only when a strict load may
    # refuse its names.
    names_differ = strict and set(current) != set(stored)
    with _restored_on_error(current) if names_differ else contextlib.nullcontext():
        return target.load_state_dict(stored, strict=strict)


def _relative_difference(current: torch.Tensor, reference: torch.Tensor, eps: float) -> float:
    # Complex tensors keep their imaginary parts; everything else compares in float64.
    wide = torch.complex128 if current.is_complex() or reference.is_complex() else torch.float64
    current = current.detach().to(device="cpu", dtype=wide)
    reference = reference.to(device="cpu", dtype=wide)
    if current.numel() == 0:
        return 0.0
    difference = (current - reference).abs().max().item()
    peak = max(current.abs().max().item(), reference.abs().max().item())
    return difference / (peak + eps)


def compare_model_with_checkpoint(
    model: torch.nn.Module, checkpoint_path: Union[str, Path], eps: float = 1e-6
) -> float:
    """Measures how far a model's state is from a state dict stored in a file.

    For every tensor of the state the difference is the largest absolute
    element difference divided by the largest absolute value of the two
    tensors plus ``eps``; the result is the largest of these over all tensors.

    Args:
        model: The model; a data-parallel wrapper is looked through.
        checkpoint_path: A file holding a state dict (as :func:`save` or
            ``torch.save(model.state_dict(), ...)`` write it).
        eps: Added to the magnitude, so that all-zero tensors compare.

    Returns:
        A non-negative fraction, 0.0 for an identical state; NaN when a
        tensor of either state holds NaN.

    Raises:
        ValueError: If the model and the file hold tensors of different names
            or shapes.

    >>> import os, tempfile
    >>> model = torch.nn.Linear(2, 2)
    >>> path = os.path.join(tempfile.mkdtemp(), "model.pth")
    >>> save(model, path)
    >>> compare_model_with_checkpoint(model, checkpoint_path=path)
    0.0
    """
    current = _unwrap_parallel(model).state_dict()
    reference = _read_state(checkpoint_path, cpu=True)
    missing = [name for name in current if name not in reference]
    unexpected = [name for name in reference if name not in current]
    if missing or unexpected:
        raise ValueError(
            f"Model and checkpoint hold different tensors: missing in checkpoint {missing}, "
            f"not in model {unexpected}"
        )
    result = 0.0
    for name, tensor in current.items():
        stored = reference[name]
        if not isinstance(tensor, torch.Tensor) or not isinstance(stored, torch.Tensor):
            continue
        if tensor.shape != stored.shape:
            raise ValueError(
                f"Model and checkpoint shapes differ for {name}: {tuple(tensor.shape)} and {tuple(stored.shape)}"
            )
        difference = _relative_difference(tensor, stored, eps)
        if math.isnan(difference):
            return difference
        result = max(result, difference)
    return result
