"""The QAT rewrite keeps the model: every entry of the table through each
back-end recipe; with fake quantization off the fake-quantized model
computes what the float model computes, with its batch norms in evaluation
mode (the recipes fold each batch norm into the convolution before it, with
its running statistics)."""

import pytest
import torch

from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel
from nuvra.quantization.qnn.brisquet import FakeQuantization
from nuvra.quantization.qnn.zephrilon import WeightQuantizationModule
from nuvra.quantization.vesperane import STMFakeQuantizedModel
from nuvra.utils.common import TrainingFlags
from tests.roads import model_checks as checks
from tests.roads.awkward_models import entry_params

RECIPES = [
    pytest.param(TrtFakeQuantizedModel, id="tensorrt"),
    pytest.param(OpenvinoFakeQuantizedModel, id="openvino"),
    pytest.param(STMFakeQuantizedModel, id="stm"),
]


def _quantized(recipe, model, inplace=False):
    return recipe(model, inplace=inplace).enable_quantization_mode(False)


def _with_folded_batch_norms(model, inputs, result=None):
    """The model's outputs with the batch norms that ``result`` folded (every
    one, without a result) in evaluation mode: a batch norm the recipe left
    a batch norm (found by its running mean, random in every entry) keeps
    its mode, as the result's does."""
    kept = [] if result is None else [
        module.running_mean for module in result.modules()
        if isinstance(module, torch.nn.modules.batchnorm._BatchNorm) and module.running_mean is not None
    ]
    flags = TrainingFlags(model)
    for module in model.modules():
        if isinstance(module, torch.nn.modules.batchnorm._BatchNorm) and not any(
            module.running_mean is not None and torch.equal(module.running_mean, mean) for mean in kept
        ):
            module.eval()
    try:
        return checks.reference(model, inputs)
    finally:
        flags.restore()


def _in_traced_model(name):
    return f"_q_model.{name}"


def _trains(result, name, parameter):
    # A master weight or bias with a scale factor trains through the factor;
    # the quantizers' and factors' own parameters have no source tensor.
    owner_name, _, attribute = name.rpartition(".")
    owner = result.get_submodule(owner_name)
    if isinstance(owner, (FakeQuantization, WeightQuantizationModule)):
        return None
    layer = result.get_submodule(owner_name.rpartition(".")[0]) if "." in owner_name else result
    factor = getattr(getattr(layer, "_zephrilon", None), f"{attribute}_scale_factor", None)
    return parameter.requires_grad if factor is None else factor.requires_grad


@pytest.mark.parametrize("inplace", [False, True], ids=["copy", "inplace"])
@pytest.mark.parametrize("recipe", RECIPES)
@pytest.mark.parametrize("entry, dtype", entry_params())
def test_fake_quantized_model_without_quantization_computes_what_the_source_computes(
    entry, dtype, recipe, inplace
):
    # In place, the model rewritten is compared with a second build of it;
    # a refused rewrite leaves it as it was.
    model, source, inputs = entry.build(dtype), entry.build(dtype), entry.inputs(dtype)
    expected = _with_folded_batch_norms(source, inputs)
    before = checks.snapshot(model)
    result, error = checks.attempt(lambda: _quantized(recipe, model, inplace))
    if error is not None or not inplace:
        checks.assert_unchanged(model, before)
    if error is not None:
        checks.assert_clear_refusal(error, checks.names_in(source) + ["quantization"])
        return
    # The activation quantizers it adds are in the model's mode.
    assert {module.training for module in result.modules() if isinstance(module, FakeQuantization)} <= {source.training}
    checks.assert_keeps_model(
        result, source, inputs, expected, dtype, names=_in_traced_model, trains=_trains,
        fresh=lambda: _quantized(recipe, entry.build(dtype, seed=1)),
        reference=lambda model, inputs: _with_folded_batch_norms(model, inputs, result),
    )


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_fake_quantized_model_built_under_inference_mode_trains(entry, dtype):
    source = entry.build(dtype)
    checks.assert_built_under_inference_mode_trains(
        lambda: TrtFakeQuantizedModel(source), entry.inputs(dtype), checks.names_in(source)
    )
