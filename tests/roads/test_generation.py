"""Search-space generation keeps the model it rewrites: every entry of the
table through ``generate_pruned_search_variants_model``. At full width a
variant is the block it replaces, so the generated model (or the network
extracted from its search space at full width) computes what the source
computes, with its modes, flags and shared weights."""

import pytest

from nuvra.autogeneration.wedgemoor import generate_pruned_search_variants_model
from nuvra.graph.quollixane import TransformationParameters
from nuvra.models.larkspire import SearchSpaceModel
from tests.roads import model_checks as checks
from tests.roads.awkward_models import GENERATION, HOOKED, entry_params

FULL_WIDTH = (TransformationParameters(width_mult=1.0),)
WIDER = (TransformationParameters(width_mult=1.5),)


def _refused(entry, source, error):
    # A block whose modules have hooks is refused naming them: its variants would not run the hooks.
    if HOOKED in entry.traits:
        return checks.assert_clear_refusal(error, ["hooks are registered on"])
    assert GENERATION not in entry.traits, f"refused a model with a recognised block: {error!r}"
    checks.assert_clear_refusal(error, checks.names_in(source) + ["No block"])


def _full_width_network(model):
    # Every block's first variant is its full width (the default widths start at 1.0).
    space = SearchSpaceModel(generate_pruned_search_variants_model(model))
    return space.get_network_by_indexes([0] * len(space.search_blocks))


_BUILDS = {
    "default-widths-extracted-at-full-width": (_full_width_network, None),
    "one-full-width-variant": (lambda model: generate_pruned_search_variants_model(model, FULL_WIDTH), FULL_WIDTH),
    "one-wider-variant": (lambda model: generate_pruned_search_variants_model(model, WIDER), WIDER),
}


@pytest.mark.parametrize("kind", list(_BUILDS))
@pytest.mark.parametrize("entry, dtype", entry_params())
def test_generated_model_at_full_width_computes_what_the_source_computes(entry, dtype, kind):
    build, descriptors = _BUILDS[kind]
    run = checks.run_road(entry, dtype, build)
    if run.error is not None:
        if descriptors is WIDER and GENERATION in entry.traits:
            # A width the block cannot take is refused naming the block.
            return checks.assert_clear_refusal(run.error, checks.names_in(run.source))
        return _refused(entry, run.source, run.error)
    checks.assert_keeps_model(
        run.result, run.source, run.inputs, run.expected, dtype, same_weights=descriptors is not WIDER,
        fresh=lambda: build(entry.build(dtype, seed=1)),
    )


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_model_generated_under_inference_mode_trains(entry, dtype):
    source = entry.build(dtype)
    checks.assert_built_under_inference_mode_trains(
        lambda: generate_pruned_search_variants_model(source), entry.inputs(dtype),
        checks.names_in(source) + ["No block"],
    )
