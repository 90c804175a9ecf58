"""The pruning calibration driver: channel importances from the user's data.

:func:`calibrate_model_for_pruning` runs batches of a data loader through the
model inside a :class:`~nuvra.pruning.silvanrow.PruningCalibrator` and
back-propagates the user's loss, scaled by each batch's instance count, so
the gradients of the gate weights add up to the importance of every prunable
channel group. No optimiser step is taken and no gradient is zeroed.
"""

import itertools
import logging
import sys
from contextlib import contextmanager
from collections.abc import Mapping
from typing import Any, Callable, Iterator, Optional, Tuple

import torch
from torch.nn.modules.batchnorm import _BatchNorm
from torch.nn.modules.dropout import _DropoutNd
from torch.nn.modules.instancenorm import _InstanceNorm
from torch.utils.data import DataLoader
from tqdm.auto import tqdm

from nuvra.pruning.silvanrow import PruningCalibrator
from nuvra.pruning.wessorin import ModelPruningInfo
from nuvra.utils.common import first_non_finite
from nuvra.utils.trembask import (
    DataLoaderSampleToModelInputs,
    DataLoaderSampleToNSamples,
    default_sample_to_model_inputs,
    default_sample_to_n_samples,
)

_LOGGER = logging.getLogger(__name__)


def _stochastic_module_types() -> Tuple[type, ...]:
    # Modules whose training mode updates statistics or draws random masks.
    found = [_BatchNorm, _InstanceNorm, _DropoutNd]
    try:
        from torchvision.ops import DropBlock2d, DropBlock3d, StochasticDepth
    except ImportError:  # pragma: no cover - torchvision is a dependency
        pass
    else:
        found.extend([StochasticDepth, DropBlock2d, DropBlock3d])
    # A model can only hold timm's modules once timm was imported.
    timm_layers = sys.modules.get("timm.layers")
    for name in ("DropPath", "DropBlock2d"):
        module_type = getattr(timm_layers, name, None)
        if isinstance(module_type, type):
            found.append(module_type)
    return tuple(found)


@contextmanager
def _statistics_frozen(model: torch.nn.Module) -> Iterator[None]:
    """Puts normalisation and dropout layers in evaluation mode for a block.

    Calibration must not move batch-norm running statistics, and random
    dropout masks would add noise to the gate gradients. Every module's own
    flag is put back afterwards; the model's other modules keep their mode.
    """
    stochastic_types = _stochastic_module_types()
    changed = [module for module in model.modules() if isinstance(module, stochastic_types) and module.training]
    for module in changed:
        module.training = False
    try:
        yield
    finally:
        for module in changed:
            module.training = True


def _model_inputs(inputs: Any, step: int) -> Tuple[tuple, Mapping]:
    # A callback that hands back the batch itself would otherwise be unpacked
    # row by row into arguments and keywords.
    if not isinstance(inputs, (tuple, list)) or len(inputs) != 2:
        raise ValueError(
            "sample_to_model_inputs must return a pair (positional arguments, keyword arguments), got "
            f"{type(inputs).__name__} at calibration step {step}"
        )
    if not isinstance(inputs[1], Mapping):
        raise TypeError(
            "sample_to_model_inputs must return a mapping of keyword arguments as the second item of its pair, "
            f"got {type(inputs[1]).__name__} at calibration step {step}"
        )
    return inputs[0], inputs[1]


def _check_loss(loss: Any, step: int) -> None:
    if not isinstance(loss, torch.Tensor):
        raise TypeError(
            f"loss_function must return a one-element tensor, got {type(loss).__name__} at calibration step {step}"
        )
    if loss.numel() != 1:
        raise ValueError(
            f"loss_function must return a one-element tensor, got shape {tuple(loss.shape)} at calibration "
            f"step {step}"
        )
    _check_finite(loss, step)


def _instance_count(count: Any, step: int) -> Any:
    # The count weighs the batch's gradients; zero would drop it, a
    # negative count would subtract it from the importances and an infinite
    # one would leave infinite or NaN importances on every gate.
    if not count > 0:
        raise ValueError(f"sample_to_n_samples must return a count > 0, got {count!r} at calibration step {step}")
    if first_non_finite(count) is not None:
        raise ValueError(f"sample_to_n_samples must return a finite count, got {count!r} at calibration step {step}")
    return count


def _check_finite(loss: Any, step: int) -> None:
    # A NaN or infinite loss would leave NaN on every gate gradient, and the
    # selectors would still rank channels by it.
    value = first_non_finite(loss)
    if value is not None:
        raise ValueError(f"loss_function returned a non-finite loss ({value}) at calibration step {step}")


def _check_finite_importances(wessorin: Optional[ModelPruningInfo]) -> None:
    # A finite loss can still leave infinite or NaN gradients on the gates of
    # a half-precision model (a gradient beyond the dtype's range, or summed
    # there over the batches), and the selectors would rank channels by them.
    if wessorin is None:
        return
    for name, channel_gate in wessorin.gate_container.items():
        for group_gate in channel_gate.channel_group_gates:
            grad = group_gate.weight.grad
            value = None if grad is None else first_non_finite(grad)
            if value is not None:
                raise ValueError(
                    f'Pruning calibration left a non-finite channel importance ({value}) on gate "{name}": its '
                    f"gradients overflow {grad.dtype}, so the channels cannot be ranked; calibrate a float32 copy "
                    "of the model or scale the loss down"
                )


def _check_gradient_recording() -> None:
    # The gate gradients are the whole result: under ``no_grad`` or
    # ``inference_mode`` every group would come out unprunable and a pruning
    # built on it would silently keep every channel.
    if torch.is_inference_mode_enabled():
        context = "torch.inference_mode()"
    elif not torch.is_grad_enabled():
        context = "torch.no_grad() (gradient recording is off)"
    else:
        return
    raise RuntimeError(
        "Pruning calibration needs gradient recording to measure channel importance, but it was called under "
        + context
        + "; call it outside that block"
    )


def _check_loss_reaches_gates(loss: Any, calibrator: PruningCalibrator, step: int) -> bool:
    """Whether the loss can be back-propagated into the gates.

    A model without gated groups has nothing to back-propagate into; a loss
    detached from the gates of a model that has some would leave every group
    without gradient and be reported as success.
    """
    if loss.requires_grad:
        return True
    wessorin = calibrator.wessorin
    if wessorin is not None and len(wessorin.gate_container) > 0:
        raise RuntimeError(
            f"loss_function returned a loss that does not require grad at calibration step {step}: it must be "
            "computed from the model's output with gradient recording on, or no channel gets an importance"
        )
    return False


def calibrate_model_for_pruning(
    model: torch.nn.Module,
    dataloader: DataLoader,
    loss_function: Callable[[Any, Any], torch.Tensor],
    n_steps: Optional[int] = None,
    epochs: int = 1,
    sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
    show_tqdm: bool = False,
    entry_point: str = "forward",
    max_prunable_labels: int = 4096,
) -> ModelPruningInfo:
    """Measures the importance of every prunable channel group on a data loader.

    Each batch runs the model with the pruning gates applied and
    back-propagates ``loss_function(output, sample)`` multiplied by the
    batch's instance count; the model's parameters get no gradient. Batch
    norms, instance norms and dropout-like layers run in evaluation mode
    during calibration, so their running statistics stay as they were; their
    modes are restored afterwards. The model otherwise runs as it is: a
    forward that writes its buffers in any mode (a functional batch norm in
    training mode) writes them once per batch, as in any call of the model.

    Args:
        model: The model to calibrate; called as ``model(*args, **kwargs)``.
        dataloader: Source of samples; needs ``len()`` and is iterated
            afresh for every pass.
        loss_function: Takes (model output, sample) and returns a scalar loss.
        n_steps: Total number of batches (> 0); ``None`` runs ``epochs``
            passes.
        epochs: Number of passes when ``n_steps`` is ``None`` (> 0 then).
        sample_to_n_samples: Number of instances in a sample.
        sample_to_model_inputs: Turns a sample into ``(args, kwargs)``.
        show_tqdm: Whether to draw progress bars.
        entry_point: The model method to trace and replace, or a dotted path
            to a method of a submodule.
        max_prunable_labels: Leaf tensor dimensions larger than this get no
            labels, so they are never pruned.

    Returns:
        The pruning information, with groups whose gates got no gradient
        made unprunable, and those whose channels the model's other
        training mode joins otherwise (a layer that mode alone runs, like
        GoogLeNet's auxiliary heads in training mode), so that the pruned
        model runs in both modes. Its importances (the gates' gradients) survive
        ``copy.deepcopy``, pickling and ``torch.save``; a saved record loads
        with ``torch.load(..., weights_only=True)`` once
        ``nuvra.pruning.wessorin`` is imported.

    Raises:
        TypeError: ``n_steps``, ``epochs``, ``entry_point`` or
            ``max_prunable_labels`` has the wrong type, the loss is no
            tensor, the keyword arguments are no mapping, or the model is
            a ``torch.compile`` wrapper or a TorchScript module.
        ValueError: The settings run no step, the data loader is empty, the
            loss is NaN, infinite or not one element at some step, a gate's
            accumulated gradient (a channel importance) is NaN or infinite,
            an instance count is not a finite number above 0,
            ``sample_to_model_inputs`` gives no pair, the calibrator refuses
            the model or entry point, or the model's calls never reach the
            entry point (``"__call__"``, say).
        RuntimeError: Called under ``torch.no_grad()`` or
            ``torch.inference_mode()``, raised before the model is touched;
            a parameter or buffer of the model was made under
            ``torch.inference_mode()``; or the loss does not require grad
            although the model has gated channel groups. The model is left
            as it was.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3))
    >>> loader = [(torch.randn(2, 3, 8, 8),)]
    >>> wessorin = calibrate_model_for_pruning(model, loader, lambda output, sample: output.square().mean())
    >>> [group.n_labels for group in wessorin.prunable_groups]
    [8]
    """
    steps_in_epoch = len(dataloader)
    steps_from_epochs = n_steps is None
    if steps_from_epochs:
        if epochs <= 0:
            raise ValueError(f"epochs must be > 0 when n_steps is None, got {epochs}: calibration would run no step")
        n_steps = steps_in_epoch * epochs
    elif n_steps <= 0:
        raise ValueError(f"n_steps must be > 0, got {n_steps}: calibration would run no step")
    if steps_in_epoch == 0:
        raise ValueError("Cannot run calibration steps over an empty data loader")
    _check_gradient_recording()
    epochs_text = format(n_steps / steps_in_epoch, ".3f") if steps_from_epochs else str(epochs)
    _LOGGER.info("Calibrating channels for pruning for " + epochs_text + " epochs (" + str(n_steps) + " steps).")
    calibrator = PruningCalibrator(model=model, entry_point=entry_point, max_prunable_labels=max_prunable_labels)
    with _statistics_frozen(model), calibrator:
        step = 0
        remaining_steps = n_steps
        while remaining_steps > 0:
            if remaining_steps < steps_in_epoch:
                dataloader_ = itertools.islice(iter(dataloader), remaining_steps)
            else:
                dataloader_ = dataloader
            tqdm_iterator = tqdm(dataloader_, total=min(remaining_steps, steps_in_epoch), disable=not show_tqdm)
            for sample in tqdm_iterator:
                step += 1
                model_args, model_kwargs = _model_inputs(sample_to_model_inputs(sample), step)
                model_output = model(*model_args, **model_kwargs)
                loss = loss_function(model_output, sample)
                _check_loss(loss, step)
                # Not ``*=``: an in-place product would break the backward
                # pass of losses ending in ``exp`` or ``sqrt``.
                loss = loss * _instance_count(sample_to_n_samples(sample), step)
                if _check_loss_reaches_gates(loss, calibrator, step):
                    loss.backward()
            remaining_steps -= steps_in_epoch
        if calibrator.wessorin is None:
            # Every step called the model, yet the replaced method never ran.
            raise ValueError(
                f'entry_point "{entry_point}" was never reached by the model\'s calls, so calibration gathered no '
                'pruning information: name the method that the model\'s call runs, such as "forward"'
            )
    _check_finite_importances(calibrator.wessorin)
    _LOGGER.info("Calibration finished.")
    return calibrator.wessorin
