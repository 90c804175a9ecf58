"""Operations over the batch-norm layers of a model.

Detection, reset and momentum control; replacement of every batch norm;
sharing of affine parameters between the last batch norms of the candidate
operations of a search block; re-estimation of running statistics on data.

All functions change the model they are given in place.
"""

import logging
import warnings
from copy import deepcopy
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import torch
import torch.nn as nn
from torch.nn.modules.batchnorm import _BatchNorm as BatchNorm
from torch.utils.data import DataLoader
from tqdm.auto import tqdm

from nuvra.utils.common import RunningStatistics, TrainingFlags, first_non_finite, get_submodule
from nuvra.utils.trembask import DataLoaderSampleToModelInputs, default_sample_to_model_inputs

__all__ = [
    "is_bn",
    "reset_bn",
    "model_reset_bn",
    "model_set_bn_momentum",
    "tune_bn_stats",
    "share_affine_for_last_batchnorms",
    "make_sync_bn",
    "make_base_bn",
    "remove_bn",
    "replace_batch_norms",
    "replace_batch_norms_wrapper",
]

_LOGGER = logging.getLogger(__name__)


class _DefaultParameter:
    pass


# --- detection, reset, momentums -------------------------------------------


def is_bn(module: Any) -> bool:
    """Checks whether torch.nn.Module is a BatchNorm instance or not.

    Args:
        module: Any object.

    Returns:
        True for instances of PyTorch's batch-norm base class (``BatchNorm1d``,
        ``BatchNorm2d``, ``BatchNorm3d``, ``SyncBatchNorm`` and subclasses).

    >>> is_bn(torch.nn.BatchNorm2d(4)), is_bn(torch.nn.GroupNorm(2, 4))
    (True, False)
    """
    return isinstance(module, BatchNorm)


def reset_bn(module: nn.Module) -> None:
    """Resets module running stats if module is a batch norm layer.

    Args:
        module: Any module; only batch norms are touched.
    """
    if is_bn(module):
        module.reset_running_stats()


def model_reset_bn(model: nn.Module) -> None:
    """Resets running stats in all batch norm layers.

    Args:
        model: The model whose batch norms restart from empty statistics.
    """
    model.apply(reset_bn)


def model_set_bn_momentum(model: nn.Module, momentum: Optional[float] = None) -> None:
    """Sets momentum value in all batch norm layers.

    Args:
        model: The model to change.
        momentum: Value to set in all batch norm layers; None (the default)
            selects the cumulative average.

    Raises:
        TypeError: If ``momentum`` is neither None nor a ``float``.

    >>> bn = torch.nn.BatchNorm2d(4)
    >>> model_set_bn_momentum(bn, 0.5)
    >>> bn.momentum
    0.5
    """

    def _set_bn_momentum(module):
        if is_bn(module):
            module.momentum = momentum

    model.apply(_set_bn_momentum)


def model_get_bn_momentums(model: nn.Module) -> Iterator[Optional[float]]:
    """Get momentum values from all batch norm layers.

    Args:
        model: The model to read.

    Returns:
        A one-pass iterator over the momentums, in ``model.modules()`` order,
        captured at the call; hand it to :func:`model_set_bn_momentums`.
    """
    return iter([module.momentum for module in model.modules() if is_bn(module)])


def model_set_bn_momentums(model: nn.Module, momentums: Iterator[Optional[float]]) -> None:
    """Set momentum values in all batch norm layers.

    Args:
        model: The model to change.
        momentums: An iterator of batch norm momentums, one per batch norm in
            ``model.modules()`` order, as :func:`model_get_bn_momentums` gives.

    Raises:
        TypeError: If ``momentums`` is not an iterator.
        StopIteration: If ``momentums`` runs out before the batch norms do.
    """
    for module in model.modules():
        if is_bn(module):
            module.momentum = next(momentums)


# --- replacement -------------------------------------------------------------


def _add_kwarg_parameter(original_bn: BatchNorm, kwargs: dict, parameter_name: str, parameter: Any) -> None:
    if parameter != _DefaultParameter:
        kwargs[parameter_name] = parameter
    else:
        kwargs[parameter_name] = getattr(original_bn, parameter_name)


def _transfer_class_attribute(src: Any, dest: Any, param_name: str) -> None:
    src_value = getattr(src, param_name, None)
    dest_value = getattr(dest, param_name, None)
    if src_value is not None and dest_value is not None:
        setattr(dest, param_name, src_value)


_TRANSFERRED_STATE = ("weight", "bias", "running_mean", "running_var", "num_batches_tracked")


def make_base_bn(*args, **kwargs) -> nn.Module:
    """Creates a new batch norm layer of the same type as the old one.

    Made to be passed as ``bn_constructor`` of :func:`replace_batch_norms`.

    Args:
        *args: The batch-norm class, then its constructor's positional arguments.
        **kwargs: Keyword arguments of the batch-norm class.

    Returns:
        The new batch norm.
    """
    bn_class, *bn_args = args
    return bn_class(*bn_args, **kwargs)


def make_sync_bn(*args, **kwargs) -> nn.SyncBatchNorm:
    """Creates a ``SyncBatchNorm`` layer based on the old batch norm.

    Made to be passed as ``bn_constructor`` of :func:`replace_batch_norms`.

    Args:
        *args: The old batch-norm class (ignored), then ``SyncBatchNorm``'s
            positional arguments.
        **kwargs: Keyword arguments of ``SyncBatchNorm``.

    Returns:
        The new ``SyncBatchNorm``.
    """
    sync_bn = nn.SyncBatchNorm(*args[1:], **kwargs)
    sync_bn.ddp_gpu_size = 1
    return sync_bn


def remove_bn(*args, **kwargs) -> nn.Identity:
    """Creates an identity that can stand where the old batch norm stood.

    Made to be passed as ``bn_constructor`` of :func:`replace_batch_norms`.

    Returns:
        A ``torch.nn.Identity``; all arguments are ignored.
    """
    return nn.Identity(*args, **kwargs)


def replace_batch_norms(
    module: nn.Module,
    bn_constructor: Optional[Callable[..., nn.Module]] = None,
    eps=_DefaultParameter,
    momentum=_DefaultParameter,
    affine=_DefaultParameter,
    track_running_stats=_DefaultParameter,
    **kwargs,
) -> nn.Module:
    """Replaces every batch norm of a module tree, in place.

    Common uses: remove all batch norms (:func:`remove_bn`), switch to
    ``torch.nn.SyncBatchNorm`` (:func:`make_sync_bn`), or change some
    hyper-parameters of the existing batch norms (:func:`make_base_bn`).
    Affine parameters and running statistics (and ``num_batches_tracked``)
    are handed over, as the same tensor objects, wherever the replacement
    has a slot for them.

    Args:
        module: Module to replace batch norms in.
        bn_constructor: Called as ``bn_constructor(bn_class, num_features,
            eps=..., momentum=..., affine=..., track_running_stats=..., **kwargs)``
            for every batch norm; returns its replacement.
        eps: New eps; when not given, the old batch norm's.
        momentum: New momentum (a float or None); when not given, the old one's.
        affine: New affine flag; when not given, the old one's.
        track_running_stats: New running-statistics flag; when not given, the old one's.
        **kwargs: Passed to ``bn_constructor`` (a deep copy per batch norm).

    Returns:
        ``module`` itself, or its replacement when ``module`` is a batch norm.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4))
    >>> replace_batch_norms(model, remove_bn)[1]
    Identity()
    """
    output = module
    if is_bn(module):
        bn_kwargs = deepcopy(kwargs)
        _add_kwarg_parameter(module, bn_kwargs, "eps", eps)
        _add_kwarg_parameter(module, bn_kwargs, "momentum", momentum)
        _add_kwarg_parameter(module, bn_kwargs, "affine", affine)
        _add_kwarg_parameter(module, bn_kwargs, "track_running_stats", track_running_stats)
        output = bn_constructor(type(module), module.num_features, **bn_kwargs)
        with torch.no_grad():
            for name in _TRANSFERRED_STATE:
                _transfer_class_attribute(module, output, name)
    for name, child in module.named_children():
        output.add_module(
            name,
            replace_batch_norms(child, bn_constructor, eps, momentum, affine, track_running_stats, **kwargs),
        )
    return output


def replace_batch_norms_wrapper(
    model: nn.Module, remove_batch_norm: bool = False, use_sync: bool = False, **kwargs
) -> nn.Module:
    """Replaces batch norms with ``SyncBatchNorm``, removes them, or changes their parameters.

    Args:
        model: Model to replace batch norms in.
        remove_batch_norm: Replace every batch norm with ``torch.nn.Identity``;
            takes precedence over ``use_sync``.
        use_sync: Replace batch norms with ``torch.nn.SyncBatchNorm``.
        **kwargs: Passed to :func:`replace_batch_norms` (``eps``, ``momentum``,
            ``affine``, ``track_running_stats``, or constructor keywords).

    Returns:
        The model with every batch norm replaced.

    >>> model = torch.nn.Sequential(torch.nn.BatchNorm1d(4))
    >>> replace_batch_norms_wrapper(model, remove_batch_norm=True)[0]
    Identity()
    """
    bn_constructor = make_sync_bn if use_sync else make_base_bn
    if remove_batch_norm:
        bn_constructor = remove_bn
    return replace_batch_norms(model, bn_constructor, **kwargs)


# --- last batch norms of candidate operations -------------------------------

_BN_NOT_FOUND_WARNING = (
    "Unable to find last batch norm layer\n"
    "You probably have batch norm layers which can not be found in the search operation. "
    "This may happen when you use lists or tuples with nn.Module's as nn.Module attributes."
)


def _get_last_batch_norm(
    operation: nn.Module, operation_args: Tuple, operation_kwargs: Dict[str, Any]
) -> Tuple[Optional[BatchNorm], Optional[str], Optional[torch.Tensor]]:
    last_bn = None
    last_bn_output = None
    last_bn_name = None

    def _update_last_batch_norm(_module, _input_tensor, _output_tensor):
        nonlocal last_bn, last_bn_output
        last_bn = _module
        last_bn_output = _output_tensor

    operation_copy = deepcopy(operation)
    all_handles = [
        module.register_forward_hook(_update_last_batch_norm) for module in operation_copy.modules() if is_bn(module)
    ]
    with torch.no_grad():
        operation_copy(*operation_args, **operation_kwargs)
    for handle in all_handles:
        handle.remove()

    if last_bn is not None:
        for name, module in operation_copy.named_modules():
            if module is last_bn:
                last_bn_name = name
        if last_bn_name is None:
            warnings.warn(_BN_NOT_FOUND_WARNING, RuntimeWarning)
            return None, None, None
        last_bn = get_submodule(operation, last_bn_name)
    return last_bn, last_bn_name, last_bn_output


def _check_last_bns_num_features(last_bns: List[BatchNorm]) -> bool:
    return all(bn.num_features == next_bn.num_features for bn, next_bn in zip(last_bns[:-1], last_bns[1:]))


def _group_by_last_bns_num_features(
    last_bns: List[BatchNorm],
    operations_with_affine: List[nn.Module],
    last_bn_names_with_affine: List[str],
    last_bn_output: List[torch.Tensor],
) -> Tuple[Dict[int, list], Dict[int, list], Dict[int, list], Dict[int, list]]:
    last_bns_groups = {num_features: [] for num_features in {bn.num_features for bn in last_bns}}
    operations_with_affine_groups = deepcopy(last_bns_groups)
    last_bn_names_with_affine_groups = deepcopy(last_bns_groups)
    last_bn_output_groups = deepcopy(last_bns_groups)
    for bn, operation, name, output in zip(last_bns, operations_with_affine, last_bn_names_with_affine, last_bn_output):
        last_bns_groups[bn.num_features].append(bn)
        operations_with_affine_groups[bn.num_features].append(operation)
        last_bn_names_with_affine_groups[bn.num_features].append(name)
        last_bn_output_groups[bn.num_features].append(output)
    return last_bns_groups, operations_with_affine_groups, last_bn_names_with_affine_groups, last_bn_output_groups


# --- sharing affine parameters -----------------------------------------------


def _share_affine_parameters(batch_norm_layers: List[BatchNorm]) -> None:
    base_bn = batch_norm_layers[0]
    for bn in batch_norm_layers[1:]:
        bn.weight = base_bn.weight
        bn.bias = base_bn.bias


def _discard_share_affine_parameters(batch_norm_layers: List[BatchNorm]) -> None:
    for bn in batch_norm_layers:
        bn.weight = nn.Parameter(bn.weight.detach().clone())
        bn.bias = nn.Parameter(bn.bias.detach().clone())


# --- operation output with a substituted batch-norm output -----------------


def _get_operation_output_with_substituted_bn_output(
    operation: nn.Module,
    operation_args: Tuple,
    operation_kwargs: Dict[str, Any],
    last_bn_name: str,
    template_bn_output: torch.Tensor,
) -> Any:
    def _substitute_bn_output(_module, _input_tensor, _output_tensor):
        return template_bn_output.clone()

    operation_copy = deepcopy(operation)
    last_bn = get_submodule(operation_copy, last_bn_name)
    last_bn.register_forward_hook(_substitute_bn_output)
    with torch.no_grad():
        operation_output = operation_copy(*operation_args, **operation_kwargs)
    return operation_output


# --- affine sharing for last batch norms -------------------------------------

_NO_BN_WARNING = (
    "Detected search block without batch norms. "
    "For better performance usage of batch norms in each search branch is recommended."
)
_SOME_WITHOUT_BN_WARNING = (
    "Detected search block with both operations with and without batch norms. "
    "This is not desirable when output_distribution_optimization is True."
)
_ONLY_NON_AFFINE_WARNING = (
    "Detected search block with only non-affine (affine=False) last batch norms. "
    "For better performance usage of batch norms with affine=True option is recommended."
)
_MIXED_AFFINE_WARNING = (
    "Detected search block in which different choice options have last batch norm layers with mixed affine "
    "parameter (which means that there is at least one last batch norm with affine=False and one with "
    "affine=True). This is not desirable when output_distribution_optimization is True."
)
_DIFFERENT_CHANNELS_WARNING = (
    "Detected search block in which different choice options have last batch norm layers with different number "
    "of channels. This is an unexpected behavior, and so the batch norm optimizations are disabled for this "
    "search block."
)
_DIFFERENT_TAILS_WARNING = (
    "To stabilize search space training, please ensure that all search operations within each search block have "
    "the same operations after the last batch normalization layer. This warning can also occur when you have "
    "trainable layers after last batch norm layer."
)


def _group_mask_closeness_generator(outputs: List[torch.Tensor], rtol: float = 0.0):
    already_checked_group_operations = [False] * len(outputs)
    i_start = 0
    while True:
        group_mask = [torch.allclose(outputs[i_start], output, rtol=rtol) for output in outputs]
        # An output that is close to nothing, not even itself (NaN), still
        # forms a group of its own, so every output is covered once.
        if outputs:
            group_mask[i_start] = True
        yield group_mask
        already_checked_group_operations = [
            checked or in_group for checked, in_group in zip(already_checked_group_operations, group_mask)
        ]
        if all(already_checked_group_operations):
            return
        i_start = already_checked_group_operations.index(False)


def share_affine_for_last_batchnorms(operations: List[nn.Module], *input_args, **input_kwargs) -> None:
    """Ties the affine parameters of the last batch norms of interchangeable candidates.

    Every candidate operation of a search block is probed on the block's
    inputs (on deep copies) to find its last batch norm. Candidates whose last
    batch norms are affine and of equal width are run with one template
    batch-norm output; those that then give the same output end up holding one
    ``weight`` and one ``bias`` object. Unsuitable blocks are reported with
    ``RuntimeWarning``.

    Args:
        operations: The candidate operations of one search block.
        *input_args: Positional inputs of the search block.
        **input_kwargs: Keyword inputs of the search block.

    Raises:
        TypeError: If ``operations`` is not a list.

    >>> def candidate():
    ...     return torch.nn.Sequential(torch.nn.Conv2d(3, 4, 1), torch.nn.BatchNorm2d(4), torch.nn.ReLU())
    >>> ops = [candidate(), candidate()]
    >>> share_affine_for_last_batchnorms(ops, torch.randn(2, 3, 4, 4))
    >>> ops[0][1].weight is ops[1][1].weight
    True
    """

    def _boolean_slicing(some_array, check_operation_flag):
        return [item for item, flag in zip(some_array, check_operation_flag) if flag]

    last_bns_info = [
        _get_last_batch_norm(operation=operation, operation_args=input_args, operation_kwargs=input_kwargs)
        for operation in operations
    ]
    found_bns = [bn for bn, _, _ in last_bns_info if bn is not None]
    if not found_bns:
        warnings.warn(_NO_BN_WARNING, RuntimeWarning)
        return None
    if len(found_bns) < len(last_bns_info):
        warnings.warn(_SOME_WITHOUT_BN_WARNING, RuntimeWarning)
    if not any(bn.affine for bn in found_bns):
        warnings.warn(_ONLY_NON_AFFINE_WARNING, RuntimeWarning)
        return None
    if not all(bn.affine for bn in found_bns):
        warnings.warn(_MIXED_AFFINE_WARNING, RuntimeWarning)

    operations_with_affine = []
    last_bns_with_affine = []
    last_bn_names_with_affine = []
    last_bn_output = []
    for operation, (bn, name, output) in zip(operations, last_bns_info):
        if bn is not None and bn.affine:
            operations_with_affine.append(operation)
            last_bns_with_affine.append(bn)
            last_bn_names_with_affine.append(name)
            last_bn_output.append(output)

    if not _check_last_bns_num_features(last_bns=last_bns_with_affine):
        warnings.warn(_DIFFERENT_CHANNELS_WARNING, RuntimeWarning)

    bns_groups, operations_groups, names_groups, outputs_groups = _group_by_last_bns_num_features(
        last_bns_with_affine, operations_with_affine, last_bn_names_with_affine, last_bn_output
    )
    for key in bns_groups:
        group_bns = bns_groups[key]
        template = outputs_groups[key][0]
        operation_outputs = [
            _get_operation_output_with_substituted_bn_output(
                operation,
                operation_args=input_args,
                operation_kwargs=input_kwargs,
                last_bn_name=name,
                template_bn_output=template,
            )
            for operation, name in zip(operations_groups[key], names_groups[key])
        ]
        n_groups = 0
        for group_mask in _group_mask_closeness_generator(operation_outputs):
            _share_affine_parameters(_boolean_slicing(group_bns, group_mask))
            n_groups += 1
        if n_groups > 1:
            warnings.warn(_DIFFERENT_TAILS_WARNING, RuntimeWarning)
    return None


# --- statistics re-estimation ------------------------------------------------


def _refuse_a_reset_without_re_estimation(dataloader: DataLoader, epochs: int) -> None:
    # Statistics that are reset and then never re-estimated are lost: such a
    # call is refused before anything changes.
    if epochs < 1:
        raise ValueError(
            f"epochs is {epochs} (below 1): the batch-norm statistics would be reset and never re-estimated"
        )
    if len(dataloader) == 0:
        raise ValueError(
            "dataloader is empty (length 0): the batch-norm statistics would be reset and never re-estimated"
        )


def _check_finite_statistics(model: nn.Module) -> None:
    # Statistics tuned on a batch with NaN or infinite values (in the data or
    # in the model's activations) would make every later output NaN.
    for name, module in model.named_modules():
        if not is_bn(module):
            continue
        for buffer_name in ("running_mean", "running_var"):
            buffer = getattr(module, buffer_name, None)
            value = None if buffer is None else first_non_finite(buffer)
            if value is not None:
                raise ValueError(
                    f'batch norm "{name}" has a non-finite {buffer_name} ({value}) after tuning: '
                    "a batch gave NaN or infinite values, so the statistics are put back as they were"
                )


def _run_batches(
    model: nn.Module,
    dataloader: DataLoader,
    n_steps: Optional[int],
    epochs: int,
    sample_to_model_inputs: DataLoaderSampleToModelInputs,
    verbose: int,
) -> int:
    # The forward passes of the tuning; returns how many ran.
    steps_in_epoch = len(dataloader)
    if n_steps is None:
        remaining_steps = steps_in_epoch * epochs
        epochs_figure = f"{remaining_steps / steps_in_epoch:.3f}"
    else:
        remaining_steps = n_steps
        epochs_figure = f"{epochs}"
    _LOGGER.info(f"BatchNorm tuning for {epochs_figure} epochs ({remaining_steps} steps).")
    disable = verbose == 0
    batches = 0
    with torch.no_grad():
        for _ in range(epochs):
            tqdm_iterator = tqdm(enumerate(dataloader), total=min(remaining_steps, steps_in_epoch), disable=disable)
            try:
                for step, sample in tqdm_iterator:
                    model_args, model_kwargs = sample_to_model_inputs(sample)
                    model(*model_args, **model_kwargs)
                    batches += 1
                    if n_steps is not None and step == n_steps - 1:
                        break
            finally:
                tqdm_iterator.close()
    return batches


def tune_bn_stats(
    model: nn.Module,
    dataloader: DataLoader,
    reset_bns: bool = False,
    set_momentums_none: bool = False,
    n_steps: Optional[int] = None,
    epochs: int = 1,
    sample_to_model_inputs: DataLoaderSampleToModelInputs = default_sample_to_model_inputs,
    verbose: int = 0,
) -> None:
    """Re-estimates the running statistics of the batch norms of a model.

    Runs batches forward in training mode without gradients, so every batch
    norm updates its running mean and variance; no parameter changes. With
    ``reset_bns`` and ``set_momentums_none`` the statistics become the plain
    average of the per-batch statistics. Tune on the data the model was
    trained on: a hold-out set may lower quality through distribution shift.

    Momentums and every module's own training flag (a batch norm kept in
    evaluation mode inside a model in training mode stays so) are put back
    on exit. When the data loader, the adapter or the model raises, the
    running statistics are put back as well: a failed call leaves the model
    as it was.

    Args:
        model: The model whose batch norms are updated.
        dataloader: Source of the batches; needs ``len()``.
        reset_bns: Reset all running statistics before tuning.
        set_momentums_none: Set all momentums to None (cumulative average) for
            the tuning and restore them afterwards.
        n_steps: Batches per epoch; None completes each epoch.
        epochs: Passes over the data loader.
        sample_to_model_inputs: Turns a data-loader item into ``(args, kwargs)``.
        verbose: 0 hides the progress bar; any other value shows it.

    Raises:
        TypeError: If ``n_steps``, ``epochs`` or ``verbose`` is not an ``int``.
        ValueError: If ``reset_bns`` is set and nothing would be re-estimated:
            ``epochs`` below 1 or an empty data loader (nothing is reset
            then), or a data loader that yields no batch (the statistics are
            put back); or if a running mean or variance is NaN or infinite
            after tuning (the statistics are put back).
        ZeroDivisionError: If the data loader is empty and ``n_steps`` is None.

    >>> model = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.BatchNorm1d(4)).eval()
    >>> tune_bn_stats(model, [(torch.randn(8, 3),)] * 2, reset_bns=True, set_momentums_none=True)
    >>> int(model[1].num_batches_tracked), model.training
    (2, False)
    """
    if reset_bns:
        _refuse_a_reset_without_re_estimation(dataloader, epochs)
    statistics = RunningStatistics(model)
    flags = TrainingFlags(model)
    prev_momentums = model_get_bn_momentums(model) if set_momentums_none else None
    try:
        if reset_bns:
            model_reset_bn(model)
        if set_momentums_none:
            model_set_bn_momentum(model, momentum=None)
        model.train(mode=True)
        batches = _run_batches(model, dataloader, n_steps, epochs, sample_to_model_inputs, verbose)
        if reset_bns and batches == 0:
            # A loader whose length promised batches that never came.
            raise ValueError(
                "dataloader yielded no batch: the batch-norm statistics were reset and not re-estimated, "
                "so they are put back as they were"
            )
        _check_finite_statistics(model)
    except BaseException:
        statistics.restore()
        raise
    finally:
        if set_momentums_none:
            model_set_bn_momentums(model, momentums=prev_momentums)
        flags.restore()
