"""Extraction from a search space keeps the model: every entry of the table
gets a choice point at its ``choice`` module (the module itself and a copy
with other weights), becomes a search space, and each architecture is
extracted. The oracle is the model whose choice point runs that candidate."""

import copy

import pytest
import torch

from nuvra.graph.common import set_training_of_new_modules
from nuvra.models.larkspire import SearchSpaceModel
from nuvra.models.operations import SearchVariantsContainer
from tests.roads import model_checks as checks
from tests.roads.awkward_models import BY_ID, entry_params

# These entries call their choice point with keyword arguments, which a search
# block refuses (its operations are handed positional inputs only); the
# extracted network is the plain module again and takes them.
CALLED_WITH_KEYWORDS = {"two-multihead-attentions", "transposed-convolution-output-size"}


def _other_weights(module):
    # The second candidate: the module with every tensor changed, flags kept.
    variant = copy.deepcopy(module)
    with torch.no_grad():
        for tensor in list(variant.parameters()) + list(variant.buffers()):
            if tensor.is_floating_point():
                tensor.mul_(0.5)
            elif tensor.dim() > 0:
                tensor.copy_(tensor.flip(0))
    return variant


def with_choice(entry, dtype, seed=0):
    """The entry's model with a choice point in place of its ``choice`` module."""
    model = entry.build(dtype, seed)
    parent_name, _, name = entry.choice.rpartition(".")
    parent = model.get_submodule(parent_name)
    chosen = parent.get_submodule(name)
    container = SearchVariantsContainer([chosen, _other_weights(chosen)])
    container.training = chosen.training
    setattr(parent, name, container)
    return model


def _space(model):
    space = SearchSpaceModel(model)
    set_training_of_new_modules(space, model, model.training)
    return space


def _running(model, index):
    # The oracle: the choice point (not yet in a search space) runs one candidate.
    for container in model.modules():
        if isinstance(container, SearchVariantsContainer):
            container.set_default_operation(index)
    return model


def _in_extracted(entry, index):
    kept, dropped = f"{entry.choice}.search_variants.{index}", f"{entry.choice}.search_variants.{1 - index}"

    def under(name, prefix):
        return name == prefix or name.startswith(prefix + ".")

    def mapped(name):
        if under(name, dropped):
            return None
        return name.replace(kept, f"{entry.choice}.search_variants", 1) if under(name, kept) else name

    return mapped


def _extracted(entry, dtype, index, seed=0):
    return _space(with_choice(entry, dtype, seed)).get_network_by_indexes([index])


@pytest.mark.parametrize("index", [0, 1], ids=["first-candidate", "second-candidate"])
@pytest.mark.parametrize("entry, dtype", entry_params())
def test_extracted_network_computes_what_its_candidate_computes(entry, dtype, index):
    inputs = entry.inputs(dtype)
    source = _running(with_choice(entry, dtype), index)
    expected = checks.reference(source, inputs)
    space = _space(with_choice(entry, dtype))
    before = checks.snapshot(space)
    result = space.get_network_by_indexes([index])
    checks.assert_unchanged(space, before)
    checks.assert_keeps_model(
        result, source, inputs, expected, dtype, names=_in_extracted(entry, index),
        fresh=lambda: _extracted(entry, dtype, index, seed=1),
    )


@pytest.mark.parametrize("entry, dtype", entry_params())
def test_search_space_computes_what_its_extracted_network_computes(entry, dtype):
    inputs = entry.inputs(dtype)
    space = _space(with_choice(entry, dtype))
    if entry.id in CALLED_WITH_KEYWORDS:
        space.sample([0])
        before = checks.snapshot(space)
        with pytest.raises(TypeError, match="A search block takes positional inputs only"):
            checks.reference(space, inputs)
        checks.assert_unchanged(space, before)
        return
    for index in (0, 1):
        space.sample([index])
        extracted = space.get_network_by_indexes([index])
        checks.assert_same_outputs(checks.reference(space, inputs), checks.reference(extracted, inputs), dtype)


@pytest.mark.parametrize(
    "indices, error",
    [([0, 0], ValueError), ([2], IndexError), ([-1], IndexError), (["0"], TypeError)],
    ids=["too-many", "out-of-range", "negative", "not-an-integer"],
)
def test_a_refused_architecture_changes_nothing(indices, error):
    space = _space(with_choice(BY_ID["block-called-twice"], torch.float32))
    checks.assert_failure_changes_nothing(space, lambda: space.get_network_by_indexes(indices), error)


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_network_extracted_under_inference_mode_trains(entry, dtype):
    space = _space(with_choice(entry, dtype))
    checks.assert_built_under_inference_mode_trains(
        lambda: space.get_network_by_indexes([1]), entry.inputs(dtype), checks.names_in(space)
    )
