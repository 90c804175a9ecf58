"""The graph IR keeps the model it traces: every entry of the table through
``ModelIntermediateRepresentation`` (traced, functional calls turned into
modules, identities, assertions and unused nodes removed)."""

import pytest

from nuvra.graph.quarvelle import ModelIntermediateRepresentation
from tests.roads import model_checks as checks
from tests.roads.awkward_models import FX, entry_params


def _graph_module(model):
    return ModelIntermediateRepresentation(model).graph_module


@pytest.mark.parametrize("entry, dtype", entry_params())
def test_graph_module_computes_what_the_source_computes(entry, dtype):
    run = checks.run_road(entry, dtype, _graph_module)
    if run.error is not None:
        assert FX not in entry.traits, f"refused a traceable model: {run.error!r}"
        checks.assert_clear_refusal(run.error, checks.names_in(run.source))
        return
    checks.assert_keeps_model(
        run.result, run.source, run.inputs, run.expected, dtype, same_weights=True,
        fresh=lambda: _graph_module(entry.build(dtype, seed=1)),
    )


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_graph_module_built_under_inference_mode_trains(entry, dtype):
    source = entry.build(dtype)
    checks.assert_built_under_inference_mode_trains(
        lambda: _graph_module(source), entry.inputs(dtype), checks.names_in(source)
    )
