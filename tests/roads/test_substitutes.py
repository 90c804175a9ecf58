"""The prunable substitutes keep the model: every entry of the table swapped
to its substitutes and reverted, and reverted after pruning."""

import pytest

from nuvra.pruning.prune import prune_model
from nuvra.utils.module_replacement import replace_with_prunable_modules, revert_prunable_modules
from nuvra.utils.module_replacement.heddlemores import PrunableModule
from tests.roads import model_checks as checks
from tests.roads.awkward_models import SUBSTITUTE, entry_params
from tests.roads.test_pruning import calibrated


@pytest.mark.parametrize("entry, dtype", entry_params())
def test_swap_and_revert_compute_what_the_source_computes(entry, dtype):
    source, inputs, expected, swapped, error = checks.run_road(entry, dtype, replace_with_prunable_modules)
    assert error is None, f"the swap refused: {error!r}"
    swapped_any = any(isinstance(module, PrunableModule) for module in swapped.modules())
    assert swapped_any == (SUBSTITUTE in entry.traits)
    checks.assert_keeps_model(
        swapped, source, inputs, expected, dtype, same_weights=True,
        fresh=lambda: replace_with_prunable_modules(entry.build(dtype, seed=1)),
    )
    swapped_before = checks.snapshot(swapped)
    reverted = revert_prunable_modules(swapped)
    checks.assert_unchanged(swapped, swapped_before)
    checks.assert_keeps_model(
        reverted, source, inputs, expected, dtype, same_weights=True,
        fresh=lambda: revert_prunable_modules(replace_with_prunable_modules(entry.build(dtype, seed=1))),
    )


def _pruned_substitutes(entry, dtype, inputs):
    # Two channels of the widest prunable group (a residual stream) and one
    # of the narrowest (a head): a width that some attentions can be
    # reverted to and others cannot. A model with nothing prunable (its
    # calibration warns) is pruned of nothing.
    swapped = replace_with_prunable_modules(entry.build(dtype))
    wessorin = calibrated(swapped, inputs)
    groups = sorted(
        (group for group in wessorin.prunable_groups if len(group.labels) > 1), key=lambda group: len(group.labels)
    )
    labels = groups[-1].labels[-2:] if groups else []
    if len(groups) > 1:
        labels += groups[0].labels[-1:]
    return prune_model(model=swapped, wessorin=wessorin, prune_labels=labels)


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "inplace"])
@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_revert_after_pruning_is_all_or_nothing(entry, dtype, inplace):
    inputs = entry.inputs(dtype)
    pruned = _pruned_substitutes(entry, dtype, inputs)
    expected = checks.reference(pruned, inputs)
    before = checks.snapshot(pruned)
    reverted, error = checks.attempt(lambda: revert_prunable_modules(pruned, inplace=inplace))
    if error is not None:
        checks.assert_unchanged(pruned, before)
        checks.assert_clear_refusal(error, checks.names_in(pruned))
        return
    if not inplace:
        checks.assert_unchanged(pruned, before)
    checks.assert_same_outputs(checks.run(reverted, inputs), expected, dtype)


@pytest.mark.parametrize("direction", ["swap", "revert"])
@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_substitutes_made_under_inference_mode_train(entry, dtype, direction):
    model = entry.build(dtype)
    if direction == "revert":
        model = replace_with_prunable_modules(model)
    road = replace_with_prunable_modules if direction == "swap" else revert_prunable_modules
    checks.assert_built_under_inference_mode_trains(lambda: road(model), entry.inputs(dtype), checks.names_in(model))
