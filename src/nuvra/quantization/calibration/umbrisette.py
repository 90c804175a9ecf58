"""Calibration of a fake-quantized model: a context that puts every fake
quantizer into calibration mode and back, and a loop that runs a data loader
through the model in it, without gradients."""

from contextlib import ContextDecorator
from itertools import islice
from typing import Any, Dict, List, Optional, Tuple

import torch
from torch.utils.data import DataLoader
from tqdm.auto import tqdm

from nuvra.quantization.calibration.functions import NonFiniteCalibrationError
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.utils.common import iterate_by_submodules
from nuvra.utils.trembask import DataLoaderSampleToModelInputs, default_sample_to_model_inputs


class calibration_context(ContextDecorator):
    """Switches a fake-quantized model into calibration mode (fake
    quantization off, calibration on) and, on exit, gives every fake
    quantizer back the two mode flags it had on entry.

    The fake quantizers are those the model holds when the context is made.
    Entries may nest or repeat (as a decorator): each exit restores the flags
    of its own entry.

    Args:
        quantized_model: A fake-quantized model (with ``enable_quantization_mode``
            and ``enable_calibration_mode``).

    >>> from nuvra.quantization.qnn.welkenfold import WELKENFOLD
    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> class Model(torch.nn.Module):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.fq = WELKENFOLD.create(quantization_type=QuantizationType(), tensor_info=None)
    ...     def enable_quantization_mode(self, mode):
    ...         self.fq.quantization_enabled = mode
    ...     def enable_calibration_mode(self, mode):
    ...         self.fq.calibration_enabled = mode
    >>> model = Model()
    >>> with calibration_context(model):
    ...     model.fq.calibration_enabled, model.fq.quantization_enabled
    (True, False)
    >>> model.fq.calibration_enabled, model.fq.quantization_enabled
    (False, True)
    """

    def __init__(self, quantized_model):
        self._quantized_model = quantized_model
        self._fq_layers = list(iterate_by_submodules(root_module=quantized_model, submodule_class=FakeQuantization))
        self._prev_calibration: List[bool] = []
        self._prev_quantization: List[bool] = []
        self._outer_entries: List[tuple] = []

    def __enter__(self) -> "calibration_context":
        self._outer_entries.append((self._prev_calibration, self._prev_quantization))
        self._prev_calibration = [fq.calibration_enabled for fq in self._fq_layers]
        self._prev_quantization = [fq.quantization_enabled for fq in self._fq_layers]
        self._quantized_model.enable_quantization_mode(False)
        self._quantized_model.enable_calibration_mode(True)
        return self

    def __exit__(self, exc_type, exc_value, exc_tb) -> None:
        for fq, calibration, quantization in zip(self._fq_layers, self._prev_calibration, self._prev_quantization):
            fq.calibration_enabled = calibration
            fq.quantization_enabled = quantization
        self._prev_calibration, self._prev_quantization = self._outer_entries.pop()


def _saved_ranges(quantizers: List[FakeQuantization]) -> List[dict]:
    # Every quantizer's state dict, copied (a calibration step replaces the
    # range, but a calibration function may change it in place): its range,
    # and in the metadata whether it is calibrated.
    saved = []
    for quantizer in quantizers:
        state = quantizer.state_dict()
        for key, value in state.items():
            if isinstance(value, torch.Tensor):
                state[key] = value.clone()
        saved.append(state)
    return saved


def _restore_ranges(quantizers: List[FakeQuantization], saved: List[dict]) -> None:
    for quantizer, state in zip(quantizers, saved):
        quantizer.load_state_dict(state)


def _training_statistics(quantized_model) -> List[Tuple[torch.Tensor, torch.Tensor]]:
    # What a batch changes besides the ranges: the buffers of modules in
    # training mode (the running statistics of a batch norm left a float
    # operation), each with a copy of its value.
    if not isinstance(quantized_model, torch.nn.Module):
        return []
    return [
        (buffer, buffer.clone())
        for module in quantized_model.modules()
        if module.training and not isinstance(module, FakeQuantization)
        for buffer in module.buffers(recurse=False)
    ]


def _refused_batch(
    error: NonFiniteCalibrationError, names: Dict[int, str], index: int, step: int, total: int
):
    # The quantizer's refusal, naming the batch and the quantizer's place in the model.
    name = names.get(id(error.quantizer), type(error.quantizer).__name__)
    return NonFiniteCalibrationError(
        f"Cannot calibrate on batch {index} of the data loader (calibration step {step} of {total}), "
        f"fake quantizer {name!r}: {error}. Every quantizer's range is as it was before this batch",
        error.quantizer,
    )


def _calibrate_on_batch(
    quantized_model, quantizers: List[FakeQuantization], model_args, model_kwargs
) -> None:
    # One calibration step, all or nothing: a step that fails (a batch with
    # NaN or infinite values, an error of the model, an interruption) leaves
    # every range, and the statistics of a model in training mode, as they
    # were before it.
    saved = _saved_ranges(quantizers)
    statistics = _training_statistics(quantized_model)
    try:
        quantized_model(*model_args, **model_kwargs)
    except BaseException:
        _restore_ranges(quantizers, saved)
        for buffer, value in statistics:
            buffer.copy_(value)
        raise


def calibrate_quantized_model(
    quantized_model,
    dataloader: DataLoader,
    n_steps: Optional[int] = None,
    epochs: int = 1,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
    verbose: int = 0,
) -> None:
    """Calibrates the quantization thresholds of a fake-quantized model on data.

    The data loader runs through the model for ``n_steps`` steps (whole passes
    and a partial one), or ``epochs`` whole passes when ``n_steps`` is None,
    with every fake quantizer calibrating and none quantizing, and gradient
    recording off. Afterwards each fake quantizer has its mode flags back;
    the model's train/eval mode is not touched. A batch is calibrated on as
    a whole or not at all: one that fails (a ``NaN`` or an infinite value
    reaching a fake quantizer, an error of the model, an interruption)
    leaves every range as it was before it, and in a model left in training
    mode the running statistics its batch norms keep too.

    Args:
        quantized_model: The fake-quantized model.
        dataloader: Samples; its length is the number of steps of an epoch.
        n_steps: The number of calibration steps, or None.
        epochs: The number of whole passes when ``n_steps`` is None.
        sample_to_model_inputs: Turns a sample into ``(args, kwargs)`` of the
            model; by default the sample's first element (or the sample
            itself, when it is a tensor) is the only argument.
        verbose: 0 silent, 1 progress bars, 2 or more also a start and an end line.

    Raises:
        TypeError: ``n_steps``, ``epochs`` or ``verbose`` is not an ``int``
            (``n_steps`` may be None).
        ValueError: The data loader is empty, before anything runs, or
            yields no batch.
        NonFiniteCalibrationError: A batch would make a fake quantizer's
            range non-finite (a ValueError; the message names the batch and
            the quantizer).

    >>> from nuvra.quantization.qnn.welkenfold import WELKENFOLD
    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> class Model(torch.nn.Module):
    ...     def __init__(self):
    ...         super().__init__()
    ...         self.fq = WELKENFOLD.create(quantization_type=QuantizationType(), tensor_info=None)
    ...     def enable_quantization_mode(self, mode):
    ...         self.fq.quantization_enabled = mode
    ...     def enable_calibration_mode(self, mode):
    ...         self.fq.calibration_enabled = mode
    ...     def forward(self, x):
    ...         return self.fq(x)
    >>> model = Model()
    >>> loader = [(torch.full((2,), float(i)),) for i in range(1, 5)]
    >>> calibrate_quantized_model(model, loader, n_steps=6, verbose=2)
    Calibrating quantization thresholds for 1.500 epochs (6 steps).
    Calibration finished.
    >>> model.fq.threshold.item()
    4.0
    """
    steps_in_epoch = len(dataloader)
    if steps_in_epoch == 0:
        # Returning would leave every threshold at its initial value as if
        # the model had been calibrated.
        raise ValueError(
            f"calibrate_quantized_model got an empty dataloader (length 0, n_steps={n_steps}, epochs={epochs}): "
            "there is no data to calibrate the quantization thresholds on"
        )
    remaining_steps = n_steps if n_steps is not None else steps_in_epoch * epochs
    if verbose >= 2:
        if n_steps is not None:
            epochs_text = f"{n_steps / steps_in_epoch:.3f}"
        else:
            epochs_text = str(epochs)
        print(f"Calibrating quantization thresholds for {epochs_text} epochs ({remaining_steps} steps).")
    total_steps, step = remaining_steps, 0
    with torch.no_grad(), calibration_context(quantized_model) as context:
        quantizers = context._fq_layers
        while remaining_steps > 0:
            samples: Any = dataloader
            if remaining_steps < steps_in_epoch:
                samples = islice(dataloader, remaining_steps)
            progress = tqdm(samples, total=min(remaining_steps, steps_in_epoch), disable=verbose == 0)
            for index, sample in enumerate(progress):
                step += 1
                model_args, model_kwargs = sample_to_model_inputs(sample)
                try:
                    _calibrate_on_batch(quantized_model, quantizers, model_args, model_kwargs)
                except NonFiniteCalibrationError as e:
                    names = {id(module): name for name, module in quantized_model.named_modules()}
                    raise _refused_batch(e, names, index, step, total_steps) from e
            remaining_steps -= steps_in_epoch
    if total_steps > 0 and step == 0:
        # A loader whose length promised batches but that yielded none
        # calibrated nothing, as an empty one would not.
        raise ValueError(
            f"calibrate_quantized_model got a dataloader of length {steps_in_epoch} that yielded no batch in "
            f"{total_steps} steps: there is no data to calibrate the quantization thresholds on"
        )
    if verbose >= 2:
        print("Calibration finished.")
