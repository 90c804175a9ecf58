"""Building the pruned model from pruning information and chosen labels.

Every tensor of the model that the traced graph uses has a parameter node in
the pruning information, with the dotted names under which the model holds it
and, per dimension, the channel label of every position. Pruning a set of
labels removes, along each dimension, the positions whose label is in the set
or is a child of a label in it; every tensor is sliced once and put back under
all of its names. The size attributes of the standard modules that own a
sliced tensor are derived again from the new shapes, and every traced integer
that counts channels (head counts, reshape sizes) gets the value its pruner
gives.

The given model and pruning information are only read unless ``inplace`` is
true, so one model and one record can be pruned from several threads at once.
"""

from typing import Dict, Iterable, List, Optional, Set, Tuple

import torch

from nuvra.pruning.labels import Label
from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.pruning.module_attributes import sync_module_attributes
from nuvra.pruning.wessorin import ModelPruningInfo
from nuvra.tensor_trace.tracing import ParameterNode
from nuvra.utils.common import check_argument_type, copy_keeping_modes, getattr_complex
from nuvra.utils.tensors import trainable_tensors

__all__ = ["prune_model"]

# Per dimension of one tensor: the positions to keep, or None to keep them all.
_KeptIndices = List[Optional[List[int]]]


def _labels_to_prune(wessorin: ModelPruningInfo, prune_labels: Iterable[Label]) -> Set[Label]:
    """The given labels, checked against the record, with their children."""
    if isinstance(prune_labels, (Label, str, bytes, torch.Tensor)) or not isinstance(prune_labels, Iterable):
        raise TypeError(f"prune_labels must be a list, tuple or set of labels, got {type(prune_labels).__name__}")
    requested = []
    for label in prune_labels:
        if not isinstance(label, Label):
            raise TypeError("prune_labels must hold Label objects, got " + type(label).__name__)
        requested.append(label)
    # Identifiers restart with every parse, so equal identifiers say nothing
    # about where a label comes from: only the record's own objects count.
    prunable = [label for group in wessorin.prunable_groups for label in group.labels]
    owned = {id(label) for label in prunable}
    foreign = [label for label in requested if id(label) not in owned]
    if foreign:
        prunable_ids = {int(label) for label in prunable}
        unknown = sorted({int(label) for label in foreign if int(label) not in prunable_ids})
        if unknown:
            shown = ", ".join(str(label_id) for label_id in unknown[:10])
            raise ValueError("prune_labels holds labels that no prunable group of wessorin has: " + shown)
        shown = ", ".join(str(label_id) for label_id in sorted({int(label) for label in foreign})[:10])
        raise ValueError(
            "prune_labels holds labels that are not those of wessorin (from another record or made anew), "
            "with identifiers " + shown
        )
    children_by_parent = wessorin.child_labels_by_parents
    to_prune = set()
    pending = list(requested)
    while pending:
        label = pending.pop()
        if label in to_prune:
            continue
        to_prune.add(label)
        pending.extend(children_by_parent.get(label, ()))
    _check_no_group_emptied(wessorin, to_prune)
    return to_prune


def _check_no_group_emptied(wessorin: ModelPruningInfo, to_prune: Set[Label]) -> None:
    # Without a single channel a group leaves zero-size tensors that fail at
    # the first forward pass.
    for index, group in enumerate(wessorin.prunable_groups):
        if group.labels and all(label in to_prune for label in group.labels):
            raise ValueError(
                f"prune_labels removes every channel of prunable group #{index} "
                f"({len(group.labels)} labels: {pretty_str_labels(group.labels)}); keep at least one of them"
            )


def _kept_indices(node: ParameterNode, wessorin: ModelPruningInfo, to_prune: Set[Label]) -> Optional[_KeptIndices]:
    """Positions to keep per dimension of a node's tensor; None when nothing goes."""
    tensor_labels = wessorin.channel_labels_by_nodes.get(node)
    if not tensor_labels or not to_prune:
        return None
    kept = []
    changed = False
    for dim_labels in tensor_labels:
        if dim_labels is None:
            kept.append(None)
            continue
        dim_kept = [index for index, label in enumerate(dim_labels) if label not in to_prune]
        if len(dim_kept) == len(dim_labels):
            kept.append(None)
        else:
            kept.append(dim_kept)
            changed = True
    return kept if changed else None


def _check_recorded_shape(tensor: torch.Tensor, node: ParameterNode, wessorin: ModelPruningInfo, link: str) -> None:
    tensor_labels = wessorin.channel_labels_by_nodes[node]
    if tensor.dim() != len(tensor_labels) or any(
        dim_labels is not None and len(dim_labels) != size for dim_labels, size in zip(tensor_labels, tensor.shape)
    ):
        raise RuntimeError(f'Tensor "{link}" does not have the shape recorded in the pruning information')


# Layouts a sliced tensor keeps (``index_select`` returns contiguous tensors).
_CHANNELS_LAST_BY_DIM = {4: torch.channels_last, 5: torch.channels_last_3d}


def _in_layout_of(original: torch.Tensor, sliced: Optional[torch.Tensor]) -> Optional[torch.Tensor]:
    """``sliced`` in the channels-last layout of ``original``, when it has one."""
    channels_last = _CHANNELS_LAST_BY_DIM.get(original.dim())
    if sliced is None or channels_last is None or original.is_contiguous():
        return sliced
    if original.is_contiguous(memory_format=channels_last):
        return sliced.contiguous(memory_format=channels_last)
    return sliced


def _slice(tensor: torch.Tensor, kept: _KeptIndices) -> torch.Tensor:
    # Ordinary tensors also under ``torch.inference_mode()``: a pruned model
    # is fine-tuned afterwards, which inference tensors do not allow.
    with trainable_tensors(), torch.no_grad():
        data = tensor.detach()
        grad = tensor.grad
        for dim, dim_kept in enumerate(kept):
            if dim_kept is None:
                continue
            index = torch.tensor(dim_kept, dtype=torch.long, device=data.device)
            data = torch.index_select(data, dim, index)
            if grad is not None:
                grad = torch.index_select(grad, dim, index)
        data = _in_layout_of(tensor, data)
        grad = _in_layout_of(tensor.grad, grad) if grad is not None else None
    return _like(tensor, data, grad)


def _like(original: torch.Tensor, data: torch.Tensor, grad: Optional[torch.Tensor]) -> torch.Tensor:
    """A new tensor over ``data`` of the original's kind and gradient flag."""
    if isinstance(original, torch.nn.Parameter):
        result = torch.nn.Parameter(data, requires_grad=original.requires_grad)
    else:
        result = data
        if original.requires_grad and data.is_floating_point():
            result.requires_grad_(True)
        if type(original) is not torch.Tensor:
            result = result.as_subclass(type(original))
    if grad is not None and result.requires_grad:
        result.grad = grad
    return result


def _check_same_tensor(tensors: List[torch.Tensor], links: List[str]) -> None:
    first = tensors[0]
    for tensor, link in zip(tensors[1:], links[1:]):
        if tensor is not first and (tensor.shape != first.shape or tensor.data_ptr() != first.data_ptr()):
            raise RuntimeError(
                f'The model holds different tensors at "{links[0]}" and "{link}", which the pruning information '
                "records as one"
            )


def _sliced_tensors(
    model: torch.nn.Module, wessorin: ModelPruningInfo, to_prune: Set[Label]
) -> List[Tuple[List[str], List[torch.Tensor], torch.Tensor]]:
    """For every tensor to slice: its links, the model's tensors there and the new tensor."""
    result = []
    for node in wessorin.get_parameter_nodes():
        kept = _kept_indices(node, wessorin, to_prune)
        if kept is None:
            continue
        links = list(node.links_to_tensor_in_model)
        if not links:
            continue
        try:
            tensors = [getattr_complex(model, link) for link in links]
        except AttributeError as e:
            raise RuntimeError(f'The model has no tensor "{links[0]}" of the pruning information') from e
        _check_same_tensor(tensors, links)
        _check_recorded_shape(tensors[0], node, wessorin, links[0])
        result.append((links, tensors, _slice(tensors[0], kept)))
    return result


def _split_link(link: str) -> Tuple[str, str]:
    if "." in link:
        owner, name = link.rsplit(".", 1)
        return owner, name
    return "", link


def _set_tensor(module: torch.nn.Module, name: str, tensor: torch.Tensor) -> None:
    # Registered tensors are written into their tables, so neither a
    # module's own ``__setattr__`` nor a property of the same name interferes.
    if name in module._parameters:
        module._parameters[name] = tensor
    elif name in module._buffers:
        module._buffers[name] = tensor
    else:
        object.__setattr__(module, name, tensor)


def _copy_with(model: torch.nn.Module, replacements: Dict[int, torch.Tensor]) -> torch.nn.Module:
    # The deep copy takes the sliced tensors in place of the originals (the
    # memo maps the originals' ids to them), so sliced weights are never
    # cloned and every reference to a sliced tensor, tied weights and
    # recurrent flat-weight lists included, ends on the new tensor.
    # ``copy.deepcopy`` only reads the given model; every module of the copy
    # is then in its source module's mode.
    memo = dict(replacements)
    return copy_keeping_modes(model, memo)


def _int_pruner_values(
    model: torch.nn.Module, wessorin: ModelPruningInfo, to_prune: Set[Label]
) -> List[Tuple[str, int]]:
    """The traced integers that change, with their new values; their owners
    are looked up in the model before anything is written, so a model that
    lacks one is refused unchanged."""
    values = []
    for name, pruner in wessorin.int_pruners.items():
        new_value = int(pruner.get_pruned_value(to_prune))
        if new_value == int(pruner.value):
            continue
        try:
            getattr_complex(model, _split_link(name)[0])
        except AttributeError as e:
            raise RuntimeError(f'The model has no integer "{name}" of the pruning information') from e
        values.append((name, new_value))
    return values


def _write_int_pruners(model: torch.nn.Module, values: List[Tuple[str, int]]) -> None:
    for name, new_value in values:
        owner, attr_name = _split_link(name)
        setattr(getattr_complex(model, owner), attr_name, new_value)


def prune_model(
    model: torch.nn.Module,
    wessorin: ModelPruningInfo,
    prune_labels: Iterable[Label],
    inplace: bool = False,
) -> torch.nn.Module:
    """Builds the model without the channels of the given labels.

    Along every dimension of every tensor that the pruning information
    labels, the positions carrying one of ``prune_labels`` or one of their
    child labels are removed. Parameters stay parameters with their
    ``requires_grad`` flags, and every tensor keeps its device and dtype
    (new tensors are ordinary ones also under ``torch.inference_mode()``, so
    the result can be fine-tuned). The size attributes of convolutions, linear layers, normalisations,
    embeddings and recurrent layers follow their new tensors, and every
    traced integer that counts pruned channels (head counts, reshape sizes)
    is rewritten. The result takes the same inputs as ``model``.

    With ``inplace=False`` the given model and record are only read, so
    several threads may prune one model with one record at the same time
    (each gets its own copy); nothing else may change the model meanwhile.

    Args:
        model: The calibrated model the record describes.
        wessorin: The model's pruning information.
        prune_labels: Labels of prunable groups of this very record to remove
            (a list, tuple or set); a label given twice counts once, and an
            empty collection gives a model with every channel. Every group
            must keep at least one label.
        inplace: Whether to prune ``model`` itself instead of a copy; exactly
            a ``bool``.

    Returns:
        The pruned model: a new module, or ``model`` when ``inplace`` is true.

    Raises:
        TypeError: ``model`` is not a module, ``wessorin`` not a
            ``ModelPruningInfo``, ``prune_labels`` not a collection of
            labels, or ``inplace`` not a ``bool``.
        ValueError: A label is not one of the record's prunable labels (a
            label of another record is refused whatever its identifier), or
            the labels would remove every channel of a group.
        RuntimeError: The model does not match the record (a missing tensor
            or integer, or another shape); the model is left unchanged, also
            with ``inplace``.

    >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3))
    >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
    >>> smaller = prune_model(model=model, wessorin=wessorin, prune_labels=wessorin.prunable_groups[0].labels[:3])
    >>> smaller[0].out_channels, smaller[2].in_channels
    (5, 5)
    """
    if not isinstance(model, torch.nn.Module):
        raise TypeError(f"Expected model to be of type torch.nn.Module, got {type(model).__name__}")
    if not isinstance(wessorin, ModelPruningInfo):
        raise TypeError(f"Expected wessorin to be of type ModelPruningInfo, got {type(wessorin).__name__}")
    check_argument_type("inplace", inplace, bool)
    to_prune = _labels_to_prune(wessorin, prune_labels)
    # Everything that can refuse the model runs before the first change.
    sliced = _sliced_tensors(model, wessorin, to_prune)
    int_values = _int_pruner_values(model, wessorin, to_prune)
    if inplace:
        result = model
        for links, _, new_tensor in sliced:
            for link in links:
                owner, name = _split_link(link)
                _set_tensor(getattr_complex(result, owner), name, new_tensor)
    else:
        replacements = {}
        for _, tensors, new_tensor in sliced:
            for tensor in tensors:
                replacements[id(tensor)] = new_tensor
        result = _copy_with(model, replacements)
    owners = {_split_link(link)[0] for links, _, _ in sliced for link in links}
    for owner in sorted(owners):
        module = getattr_complex(result, owner)
        if isinstance(module, torch.nn.Module):
            sync_module_attributes(module)
    _write_int_pruners(result, int_values)
    return result
