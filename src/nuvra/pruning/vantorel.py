"""One-call channel pruning: calibrate, select, prune and optionally re-estimate batch norms.

Every entry function estimates the importance of the model's prunable channels
on the caller's data, lets a label selector choose the channels to remove and
builds a new, smaller model; the given model keeps all its channels.

Prepare the model as close to its inference use as possible before the call
(for example, switch it to evaluation mode when inference needs that, such as
a model with dropout layers), calibrate on validation-like data without
augmentation but with the inference preprocessing, and wrap the call in
``torch.autograd.set_detect_anomaly(True)`` when the backward pass fails.
"""

import logging
import math
import numbers
import warnings
from typing import Any, Callable, NamedTuple, Optional

import numpy as np
import torch
from torch.utils.data import DataLoader

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import (
    ChannelsSelectorConstraint,
    GlobalPruningLabelSelectorByChannels,
    OptimalPruningLabelSelector,
    PruningLabelSelector,
    UniformPruningLabelSelector,
)
from nuvra.pruning.drelwick.base import checked_target_latency
from nuvra.pruning.prune import prune_model
from nuvra.utils.batch_norm import tune_bn_stats
from nuvra.utils.common import Number, first_non_finite
from nuvra.utils.trembask import (
    DataLoaderSampleToModelInputs,
    DataLoaderSampleToNSamples,
    default_sample_to_model_inputs,
    default_sample_to_n_samples,
)

_LOGGER = logging.getLogger(__name__)


class _SharedSettings(NamedTuple):
    # The settings every entry function takes last, as it received them.
    finetune_bn: bool
    calibration_steps: Optional[int]
    calibration_epochs: int
    sample_to_n_samples: DataLoaderSampleToNSamples
    sample_to_model_inputs: DataLoaderSampleToModelInputs
    show_tqdm: bool
    entry_point: str


def _calibrate(model, dataloader, loss_function, settings: _SharedSettings):
    return calibrate_model_for_pruning(
        model=model,
        dataloader=dataloader,
        loss_function=loss_function,
        n_steps=settings.calibration_steps,
        epochs=settings.calibration_epochs,
        sample_to_n_samples=settings.sample_to_n_samples,
        sample_to_model_inputs=settings.sample_to_model_inputs,
        show_tqdm=settings.show_tqdm,
        entry_point=settings.entry_point,
    )


def _pruned_copy(model, wessorin, labels):
    # The selection, de-duplicated and in label order, pruned into a new model.
    return prune_model(model=model, wessorin=wessorin, prune_labels=sorted(set(labels)), inplace=False)


def _reestimate_bn(pruned_model, dataloader, settings: _SharedSettings):
    # Fresh cumulative batch-norm statistics over the calibration data.
    tune_bn_stats(
        model=pruned_model,
        dataloader=dataloader,
        reset_bns=True,
        set_momentums_none=True,
        n_steps=settings.calibration_steps,
        epochs=settings.calibration_epochs,
        sample_to_model_inputs=settings.sample_to_model_inputs,
    )


def _checked_metric(metric, what: str):
    # Only a number compares with the allowed drop: anything else would fail
    # in the comparison, after calibration and a first candidate.
    is_array = isinstance(metric, (torch.Tensor, np.ndarray))
    if not (isinstance(metric, numbers.Real) or is_array and math.prod(metric.shape) == 1):
        shape = f" of shape {tuple(metric.shape)}" if is_array else ""
        raise TypeError(
            f"validation_function must return a number or a one-element tensor, got {type(metric).__name__}"
            f"{shape} for {what}"
        )
    # A NaN or infinite metric makes every comparison with the allowed drop
    # false, so the search would accept every candidate.
    value = first_non_finite(metric)
    if value is not None:
        raise ValueError(f"validation_function returned a non-finite metric ({value}) for {what}")
    return metric


def _prune_with(drelwick, model, dataloader, loss_function, settings: _SharedSettings) -> torch.nn.Module:
    # Calibrate, select, prune into a new model, optionally re-estimate its batch norms.
    wessorin = _calibrate(model, dataloader, loss_function, settings)
    labels = drelwick.select(model=model, wessorin=wessorin)
    pruned_model = _pruned_copy(model, wessorin, labels)
    if settings.finetune_bn:
        _reestimate_bn(pruned_model, dataloader, settings)
    return pruned_model


def vantorel_model(
    drelwick: PruningLabelSelector,
    model: torch.nn.Module,
    dataloader: DataLoader,
    loss_function: Callable[[Any, Any], torch.Tensor],
    finetune_bn: bool = False,
    calibration_steps: Optional[int] = None,
    calibration_epochs: int = 1,
    sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
    show_tqdm: bool = False,
    entry_point: str = "forward",
) -> torch.nn.Module:
    """Prunes a model with the given label selector.

    Calibrates ``model`` on ``dataloader`` (in place; its entry method and
    gradient flags are restored afterwards), asks ``drelwick`` for the labels
    to prune, and builds a new model without them.  Prepare the model as close
    to inference use as possible (for example ``model.eval()`` when it has
    dropout), calibrate on validation-like data without augmentation, and wrap
    the call in ``torch.autograd.set_detect_anomaly(True)`` when the backward
    pass fails.

    Args:
        drelwick: channel selector; its ``select(model=..., wessorin=...)``
            returns the labels to prune.
        model: model to prune; never pruned in place.
        dataloader: data for channel-importance estimation (and batch-norm
            re-estimation).
        loss_function: takes the model output and the data-loader sample and
            returns a scalar loss tensor.
        finetune_bn: re-estimate the running statistics of every batch norm of
            the pruned model on ``dataloader``.
        calibration_steps: total number of calibration steps; None runs the
            whole data loader ``calibration_epochs`` times.  The batch-norm
            re-estimation runs this many steps per epoch.
        calibration_epochs: number of calibration (and re-estimation) epochs.
        sample_to_n_samples: number of instances in a data-loader sample.
        sample_to_model_inputs: maps a sample to the model's ``(args, kwargs)``.
        show_tqdm: show a progress bar during calibration.
        entry_point: the model method to calibrate: a method name ("forward",
            "forward_train") or a dotted path to a submodule's method
            ("head.predict_features").

    Returns:
        The pruned model, a new module.

    Raises:
        TypeError: ``calibration_steps`` is neither None nor exactly an int,
            ``calibration_epochs`` is not exactly an int, or ``entry_point``
            not exactly a str; raised before the data loader is read.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 32, 3), torch.nn.ReLU(), torch.nn.Conv2d(32, 4, 3))
    >>> loader = [(torch.randn(2, 3, 8, 8), torch.randint(0, 4, (2,)))]
    >>> loss = lambda output, sample: torch.nn.functional.cross_entropy(output.mean(dim=(2, 3)), sample[1])
    >>> vantorel_model(UniformPruningLabelSelector(0.25), model, loader, loss)[0].out_channels
    24
    """
    settings = _SharedSettings(
        finetune_bn, calibration_steps, calibration_epochs, sample_to_n_samples, sample_to_model_inputs, show_tqdm,
        entry_point,
    )
    return _prune_with(drelwick, model, dataloader, loss_function, settings)


def vantorel_model_equal(
    model: torch.nn.Module,
    dataloader: DataLoader,
    loss_function: Callable[[Any, Any], torch.Tensor],
    pruning_ratio: Number = 0.5,
    finetune_bn: bool = False,
    calibration_steps: Optional[int] = None,
    calibration_epochs: int = 1,
    sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
    show_tqdm: bool = False,
    entry_point: str = "forward",
) -> torch.nn.Module:
    """Prunes the same share of channels in every prunable gate.

    Runs :func:`vantorel_model` with ``UniformPruningLabelSelector(pruning_ratio)``;
    the same preparation advice applies (evaluation mode where inference needs
    it, validation-like data without augmentation, anomaly detection when the
    backward pass fails).

    Args:
        model: model to prune; never pruned in place.
        dataloader: data for channel-importance estimation.
        loss_function: takes the model output and the sample, returns a scalar
            loss tensor.
        pruning_ratio: share of the prunable channels to remove in each gate,
            in ``[0, 1)``; 0.5 typically reduces FLOPs and parameters about
            fourfold.
        finetune_bn: re-estimate batch-norm statistics of the pruned model.
        calibration_steps: as in :func:`vantorel_model`.
        calibration_epochs: as in :func:`vantorel_model`.
        sample_to_n_samples: as in :func:`vantorel_model`.
        sample_to_model_inputs: as in :func:`vantorel_model`.
        show_tqdm: show a progress bar during calibration.
        entry_point: as in :func:`vantorel_model`.

    Returns:
        The pruned model, a new module.

    Raises:
        TypeError: an argument of the wrong type (see :func:`vantorel_model`),
            or a ratio without a float conversion.
        ValueError: a ratio string that is no number, or a ratio outside
            ``[0, 1)`` or NaN.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 32, 3), torch.nn.ReLU(), torch.nn.Conv2d(32, 4, 3))
    >>> loader = [(torch.randn(2, 3, 8, 8), torch.randint(0, 4, (2,)))]
    >>> loss = lambda output, sample: torch.nn.functional.cross_entropy(output.mean(dim=(2, 3)), sample[1])
    >>> vantorel_model_equal(model, loader, loss, pruning_ratio=0.5)[0].out_channels
    16
    """
    try:
        ratio = float(pruning_ratio)
    except (TypeError, ValueError) as e:
        raise type(e)(f'"pruning_ratio" must be a number, got {pruning_ratio!r}') from e
    drelwick = UniformPruningLabelSelector(ratio)
    settings = _SharedSettings(
        finetune_bn, calibration_steps, calibration_epochs, sample_to_n_samples, sample_to_model_inputs, show_tqdm,
        entry_point,
    )
    return _prune_with(drelwick, model, dataloader, loss_function, settings)


def vantorel_model_optimal(
    model: torch.nn.Module,
    dataloader: DataLoader,
    loss_function: Callable[[Any, Any], torch.Tensor],
    latency_calculation_function: Callable[[torch.nn.Module], float],
    target_latency: Number,
    finetune_bn: bool = False,
    calibration_steps: Optional[int] = None,
    calibration_epochs: int = 1,
    sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
    show_tqdm: bool = False,
    channels_selection_constraint: Optional[ChannelsSelectorConstraint] = None,
    n_search_steps: int = 200,
    entry_point: str = "forward",
    **kwargs,
) -> torch.nn.Module:
    """Prunes a model to a latency target with a multivariate TPE search.

    Builds an ``OptimalPruningLabelSelector``, which searches the number of
    channels to prune in every gate, and runs :func:`vantorel_model` with it.
    The search's first trials bisect one share of every gate's range, so mild
    targets are reached as well as harsh ones; a result more than 2 % below
    the target comes with a warning that says how far below it is.
    The same preparation advice applies (evaluation mode where inference needs
    it, validation-like data without augmentation, anomaly detection when the
    backward pass fails).

    Args:
        model: model to prune; never pruned in place.
        dataloader: data for channel-importance estimation.
        loss_function: takes the model output and the sample, returns a scalar
            loss tensor.
        latency_calculation_function: measures the speed of a model as a float
            (FLOPs, MACs, CPU or GPU inference time or any other criterion).
        target_latency: target latency, in the units of
            ``latency_calculation_function``'s result.
        finetune_bn: re-estimate batch-norm statistics of the pruned model.
        calibration_steps: as in :func:`vantorel_model`.
        calibration_epochs: as in :func:`vantorel_model`.
        sample_to_n_samples: as in :func:`vantorel_model`.
        sample_to_model_inputs: as in :func:`vantorel_model`.
        show_tqdm: show a progress bar during calibration and one for the
            search (unless ``show_progress_bar`` is given).
        channels_selection_constraint: per-gate low, high and step of the
            number of pruned channels; None lets the selector use
            ``DefaultChannelsSelectorConstraint``.
        n_search_steps: number of sampled pruning configurations.
        entry_point: as in :func:`vantorel_model`.
        **kwargs: further keyword arguments of the selector: ``latency_penalty``,
            ``n_jobs``, ``show_progress_bar``, ``verbose`` and ``seed``.

    Returns:
        The pruned model, a new module.

    Raises:
        TypeError: an argument of the wrong type, ``channels_constraint`` given
            through ``kwargs`` or a keyword the selector does not take; raised
            before calibration starts.
        ValueError: ``target_latency`` or ``n_search_steps`` not > 0, or a
            ``target_latency`` string that is no number.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 32, 3), torch.nn.ReLU(), torch.nn.Conv2d(32, 4, 3))
    >>> loader = [(torch.randn(2, 3, 8, 8), torch.randint(0, 4, (2,)))]
    >>> loss = lambda output, sample: torch.nn.functional.cross_entropy(output.mean(dim=(2, 3)), sample[1])
    >>> n_parameters = lambda model: float(sum(p.numel() for p in model.parameters()))
    >>> pruned = vantorel_model_optimal(
    ...     model, loader, loss, latency_calculation_function=n_parameters, target_latency=0.8 * n_parameters(model),
    ...     n_search_steps=20, verbose=False, seed=0,
    ... )
    >>> n_parameters(pruned) <= 0.8 * n_parameters(model)
    True
    """
    selector_kwargs = {
        "latency_calculation_function": latency_calculation_function,
        "target_latency": checked_target_latency(target_latency),
        "channels_constraint": channels_selection_constraint,
        "n_search_steps": n_search_steps,
    }
    for key, value in kwargs.items():
        if key in selector_kwargs:
            raise TypeError("function() got multiple values for keyword argument '" + key + "'")
        selector_kwargs[key] = value
    # One progress bar for the search too, unless the caller chose otherwise.
    selector_kwargs.setdefault("show_progress_bar", bool(show_tqdm))
    drelwick = OptimalPruningLabelSelector(**selector_kwargs)
    settings = _SharedSettings(
        finetune_bn, calibration_steps, calibration_epochs, sample_to_n_samples, sample_to_model_inputs, show_tqdm,
        entry_point,
    )
    return _prune_with(drelwick, model, dataloader, loss_function, settings)


def vantorel_model_global_wrt_metric_drop(
    model: torch.nn.Module,
    dataloader: DataLoader,
    loss_function: Callable[[Any, Any], torch.Tensor],
    validation_function: Callable[[torch.nn.Module], float],
    maximal_acceptable_metric_drop: Number,
    minimal_channels_to_prune: int = 100,
    maximal_channels_to_prune: int = 300,
    channel_step_to_search: int = 10,
    finetune_bn: bool = False,
    calibration_steps: Optional[int] = None,
    calibration_epochs: int = 1,
    sample_to_n_samples: DataLoaderSampleToNSamples = default_sample_to_n_samples,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
    show_tqdm: bool = False,
    entry_point: str = "forward",
) -> torch.nn.Module:
    """Prunes as many globally least important channels as a metric-drop limit allows.

    Measures ``validation_function`` on the model (the baseline), calibrates
    once, then prunes ``minimal_channels_to_prune``,
    ``minimal_channels_to_prune + channel_step_to_search``, ... channel labels
    of lowest importance over the whole network (up to
    ``maximal_channels_to_prune``), each candidate built afresh from the model.
    The search stops at the first count whose metric falls below the baseline
    by more than ``maximal_acceptable_metric_drop``; the last candidate within
    the limit is returned (the first candidate, with a warning, when already
    the first count exceeds it).  During the search the model waits on the
    CPU and each candidate visits the model's device only to be measured; the
    model is moved back to its device at the end, also when the search fails.
    Prepare the model as for :func:`vantorel_model`.

    Args:
        model: model to prune; the device of its first parameter is where the
            candidates are measured and the result is returned.
        dataloader: data for calibration and batch-norm re-estimation.
        loss_function: calibration loss: takes the model output and the
            sample, returns a scalar loss tensor.
        validation_function: takes a model and returns its metric (a number or
            a one-element tensor); larger is better.
        maximal_acceptable_metric_drop: largest allowed decrease of the metric
            below the baseline, in the metric's units.
        minimal_channels_to_prune: first number of labels to prune (> 0).
        maximal_channels_to_prune: last number to try, when it lies on the step
            grid; at least ``minimal_channels_to_prune``.
        channel_step_to_search: increment between tried numbers (> 0).
        finetune_bn: re-estimate batch-norm statistics of every candidate
            before measuring it.
        calibration_steps: as in :func:`vantorel_model`.
        calibration_epochs: as in :func:`vantorel_model`.
        sample_to_n_samples: as in :func:`vantorel_model`.
        sample_to_model_inputs: as in :func:`vantorel_model`.
        show_tqdm: show a progress bar during calibration.
        entry_point: as in :func:`vantorel_model`.

    Returns:
        The pruned model, a new module on the model's device.

    Raises:
        TypeError: an argument of the wrong type, or an allowed drop without a
            float conversion, raised before the validation function runs; or
            a metric that is no number or one-element tensor, the model then
            back on its device.
        ValueError: an allowed drop string that is no number or NaN, a step
            not above 0, or a minimal count above the maximal one (no count
            to try), raised before the validation function runs; or a NaN or
            infinite metric, the model then back on its device; or every
            channel importance is zero (the loss's gradient reaches no gate),
            so no channel ranks below another, raised before any candidate
            is built.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 32, 3), torch.nn.ReLU(), torch.nn.Conv2d(32, 4, 3))
    >>> loader = [(torch.randn(2, 3, 8, 8), torch.randint(0, 4, (2,)))]
    >>> loss = lambda output, sample: torch.nn.functional.cross_entropy(output.mean(dim=(2, 3)), sample[1])
    >>> pruned = vantorel_model_global_wrt_metric_drop(
    ...     model, loader, loss, validation_function=lambda model: 1.0, maximal_acceptable_metric_drop=0.01,
    ...     minimal_channels_to_prune=4, maximal_channels_to_prune=12, channel_step_to_search=4,
    ... )
    >>> pruned[0].out_channels
    20
    """
    maximal_acceptable_metric_drop = float(maximal_acceptable_metric_drop)
    if math.isnan(maximal_acceptable_metric_drop):
        raise ValueError('"maximal_acceptable_metric_drop" must not be NaN: no metric drop compares with it')
    if channel_step_to_search <= 0:
        raise ValueError(f"channel_step_to_search must be > 0, got {channel_step_to_search}")
    if minimal_channels_to_prune > maximal_channels_to_prune:
        raise ValueError(
            f"minimal_channels_to_prune must be <= maximal_channels_to_prune, got {minimal_channels_to_prune} and "
            f"{maximal_channels_to_prune}: no channel count would be tried"
        )
    baseline_metric = _checked_metric(validation_function(model), "the user's model")
    _LOGGER.info(f"Baseline metric of user model is: {baseline_metric}")
    baseline_model_device = next(model.parameters()).device
    settings = _SharedSettings(
        finetune_bn, calibration_steps, calibration_epochs, sample_to_n_samples, sample_to_model_inputs, show_tqdm,
        entry_point,
    )
    wessorin = _calibrate(model, dataloader, loss_function, settings)
    model = model.cpu()
    prev_pruned_model = None
    try:
        for n_channels in range(minimal_channels_to_prune, maximal_channels_to_prune + 1, channel_step_to_search):
            _LOGGER.info(f"Current pruned channels: {n_channels}")
            drelwick = GlobalPruningLabelSelectorByChannels(n_channels)
            pruned_model = _pruned_copy(model, wessorin, drelwick.select(model=model, wessorin=wessorin))
            pruned_model = pruned_model.to(device=baseline_model_device)
            if finetune_bn:
                _reestimate_bn(pruned_model, dataloader, settings)
            p_metric = _checked_metric(
                validation_function(pruned_model), f"the model with {n_channels} pruned channels"
            )
            pruned_model = pruned_model.cpu()
            _LOGGER.info(f"Metric after pruning: {p_metric}")
            if baseline_metric - p_metric > maximal_acceptable_metric_drop:
                if prev_pruned_model is None:
                    warnings.warn(
                        f"Pruning {n_channels} channels, the smallest count tried, already drops the metric by "
                        f"more than {maximal_acceptable_metric_drop} (from {baseline_metric} to {p_metric}); "
                        f"returning that model"
                    )
                    prev_pruned_model = pruned_model
                break
            prev_pruned_model = pruned_model
    finally:
        model.to(device=baseline_model_device)
    return prev_pruned_model.to(device=baseline_model_device)
