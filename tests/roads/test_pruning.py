"""Pruning keeps the model it prunes: every entry of the table calibrated and
pruned by ``prune_model`` and by the one-call entry function.

The oracle is the masked source: the source with every tensor position that
carries a pruned label (or a child of one) set to zero computes what the
pruned model computes, since a channel whose weights are all zero reaches
nothing.
"""

import copy
import io
import pickle

import pytest
import torch

from nuvra.pruning.calibrate import calibrate_model_for_pruning
from nuvra.pruning.drelwick import UniformPruningLabelSelector
from nuvra.pruning.prune import prune_model
from nuvra.pruning.vantorel import vantorel_model_equal
from nuvra.utils.common import getattr_complex
from tests.roads import model_checks as checks
from tests.roads.awkward_models import FX, entry_params


# A loader of one batch whose items are the ``(args, kwargs)`` of a call.
LOADER_SETTINGS = dict(sample_to_model_inputs=lambda sample: copy.deepcopy(sample), sample_to_n_samples=lambda sample: 2)


def calibrated(model, inputs):
    """The pruning record of ``model``, calibrated on one batch of ``inputs``."""
    return calibrate_model_for_pruning(model, [inputs], checks.loss_of, **LOADER_SETTINGS)


def _every_other_label(wessorin):
    # Every other label of every prunable group: the group keeps its first.
    return [label for group in wessorin.prunable_groups for label in group.labels[1::2]]


def _with_children(wessorin, labels):
    found, pending = set(), list(labels)
    while pending:
        label = pending.pop()
        if label not in found:
            found.add(label)
            pending.extend(wessorin.child_labels_by_parents.get(label, ()))
    return found


def masked_reference(model, wessorin, labels, inputs):
    """The outputs of ``model`` with every position of a pruned label zeroed
    and every layer norm normalising over its kept positions only (the model
    itself runs, and gets its values back)."""
    pruned = _with_children(wessorin, labels)
    tensors = {id(tensor): tensor for node in wessorin.get_parameter_nodes() for tensor in _linked(model, node)}
    saved = [(tensor, tensor.detach().clone()) for tensor in tensors.values()]
    handles = [
        norm.register_forward_hook(_over_kept_positions(kept))
        for norm, kept in _layer_norms_with_kept_positions(model, wessorin, pruned)
    ]
    try:
        with torch.no_grad():
            for node in wessorin.get_parameter_nodes():
                dimensions = wessorin.channel_labels_by_nodes.get(node) or []
                for tensor in _linked(model, node):
                    for dim, dim_labels in enumerate(dimensions):
                        positions = [i for i, label in enumerate(dim_labels or []) if label in pruned]
                        if positions:
                            tensor.index_fill_(dim, torch.tensor(positions), 0)
        return checks.reference(model, inputs)
    finally:
        for handle in handles:
            handle.remove()
        with torch.no_grad():
            for tensor, value in saved:
                tensor.copy_(value)


def _layer_norms_with_kept_positions(model, wessorin, pruned):
    # Layer norms over one dimension whose weight loses positions.
    for node in wessorin.get_parameter_nodes():
        dimensions = wessorin.channel_labels_by_nodes.get(node) or []
        for link in node.links_to_tensor_in_model:
            owner, _, name = link.rpartition(".")
            norm = model.get_submodule(owner)
            if isinstance(norm, torch.nn.LayerNorm) and name == "weight" and dimensions and dimensions[0]:
                kept = [i for i, label in enumerate(dimensions[0]) if label not in pruned]
                if len(kept) < len(dimensions[0]):
                    yield norm, kept


def _over_kept_positions(kept):
    # A pruned layer norm's statistics are those of the kept positions.
    def hook(norm, args, output):
        index = torch.tensor(kept)
        result = torch.zeros_like(output)
        result[..., index] = torch.nn.functional.layer_norm(
            args[0][..., index], (len(kept),), norm.weight[index], None if norm.bias is None else norm.bias[index], norm.eps
        )
        return result

    return hook


def _linked(model, node):
    return [getattr_complex(model, link) for link in node.links_to_tensor_in_model]


def as_calibration_leaves(model, inputs):
    """A snapshot of ``model`` as calibrating it on one batch of ``inputs``
    leaves it: unchanged, but for what its own call writes into its buffers
    whatever its mode (a functional batch norm in training mode), since
    calibration runs the model as it is."""
    expected = checks.snapshot(model)
    probe = copy.deepcopy(model).eval()
    with torch.no_grad():
        args, kwargs = copy.deepcopy(inputs)
        probe(*args, **kwargs)
    written = dict(probe.named_buffers(remove_duplicate=False))
    for name, (identity, _, requires_grad) in list(expected.tensors.items()):
        kind, _, qualified_name = name.partition(":")
        if kind == "buffer":
            expected.tensors[name] = (identity, written[qualified_name].detach().clone(), requires_grad)
    return expected


def _pruned(model, inputs, inplace=False):
    wessorin = calibrated(model, inputs)
    labels = _every_other_label(wessorin)
    return prune_model(model=model, wessorin=wessorin, prune_labels=labels, inplace=inplace), wessorin, labels


def _refused(entry, source, error):
    assert FX not in entry.traits, f"refused a traceable model: {error!r}"
    checks.assert_clear_refusal(error, checks.names_in(source))


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "inplace"])
@pytest.mark.parametrize("entry, dtype", entry_params())
def test_pruned_model_computes_what_the_masked_source_computes(entry, dtype, inplace):
    # In place, the model pruned is compared with a second build of it.
    model, source, inputs = entry.build(dtype), entry.build(dtype), entry.inputs(dtype)
    before = as_calibration_leaves(model, inputs)
    found, error = checks.attempt(lambda: _pruned(model, inputs, inplace))
    if error is not None or not inplace:
        checks.assert_unchanged(model, before)
    if error is not None:
        return _refused(entry, source, error)
    result, wessorin, labels = found
    assert (result is model) == inplace
    expected = masked_reference(source, wessorin, labels, inputs)
    checks.assert_keeps_model(
        result, source, inputs, expected, dtype, fresh=lambda: _pruned(entry.build(dtype, seed=1), inputs)[0],
        reference=lambda model, inputs: masked_reference(model, wessorin, labels, inputs), same_draws=False,
    )


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_entry_function_prunes_what_its_selector_selects(entry, dtype):
    source, inputs = entry.build(dtype), entry.inputs(dtype)
    before = as_calibration_leaves(source, inputs)
    result, error = checks.attempt(
        lambda: vantorel_model_equal(source, [inputs], checks.loss_of, pruning_ratio=0.5, **LOADER_SETTINGS)
    )
    checks.assert_unchanged(source, before)
    if error is not None:
        return _refused(entry, source, error)
    wessorin = calibrated(source, inputs)
    labels = UniformPruningLabelSelector(0.5).select(model=source, wessorin=wessorin)
    expected = masked_reference(source, wessorin, labels, inputs)
    checks.assert_keeps_model(
        result, source, inputs, expected, dtype,
        reference=lambda model, inputs: masked_reference(model, wessorin, labels, inputs), same_draws=False,
    )


def _through_torch_save(record):
    # The test's own bytes, whole record: read back as torch.save wrote them.
    buffer = io.BytesIO()
    torch.save(record, buffer)
    return torch.load(io.BytesIO(buffer.getvalue()), weights_only=False)


_RECORD_COPIES = [
    pytest.param(copy.deepcopy, id="deepcopy"),
    pytest.param(lambda record: pickle.loads(pickle.dumps(record)), id="pickle"),
    pytest.param(_through_torch_save, id="torch-save"),
]


@pytest.mark.parametrize("copy_record", _RECORD_COPIES)
@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_a_copied_record_selects_what_the_original_selects(entry, dtype, copy_record):
    source, inputs = entry.build(dtype), entry.inputs(dtype)
    wessorin, error = checks.attempt(lambda: calibrated(source, inputs))
    if error is not None:
        return _refused(entry, source, error)
    selector = UniformPruningLabelSelector(0.5)
    original = selector.select(model=source, wessorin=wessorin)
    copied = selector.select(model=source, wessorin=copy_record(wessorin))
    assert [int(label) for label in copied] == [int(label) for label in original]


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_model_pruned_under_inference_mode_trains(entry, dtype):
    source, inputs = entry.build(dtype), entry.inputs(dtype)
    wessorin, error = checks.attempt(lambda: calibrated(source, inputs))
    if error is not None:
        return _refused(entry, source, error)
    labels = _every_other_label(wessorin)
    checks.assert_built_under_inference_mode_trains(
        lambda: prune_model(model=source, wessorin=wessorin, prune_labels=labels), inputs, checks.names_in(source)
    )
