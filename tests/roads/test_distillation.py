"""Distillation's apply and revert keep both models: every entry of the table
as teacher and student (two seeds), mapped at its ``choice`` module. Applied,
each model returns what its mapped module computes in a plain call of the
model (the last output of a module called twice); reverted, both models are
as they were."""

import pytest
import torch

from nuvra.distillation import DistillModel, Mapping
from tests.roads import model_checks as checks
from tests.roads.awkward_models import entry_params


def _key(model, name):
    # Graph modules are mapped by node, other models by submodule name.
    if isinstance(model, torch.fx.GraphModule):
        return next(node.name for node in model.graph.nodes if node.op == "call_module" and node.target == name)
    return name


def _mapped_output(model, name, inputs):
    found = []
    handle = model.get_submodule(name).register_forward_hook(lambda module, args, output: found.append(output))
    try:
        checks.reference(model, inputs)
    finally:
        handle.remove()
    return found[-1]


def _as_returned(model, outputs):
    # A rewired graph module returns a list, a rewired plain model a tuple.
    return list(outputs) if isinstance(model, torch.fx.GraphModule) else tuple(outputs)


def _in_rewired(model):
    if isinstance(model, torch.fx.GraphModule):
        return None
    return lambda name: f"_main_module.{name}" if name else "_main_module"


def _applied(entry, dtype, seeds=(0, 1)):
    return _apply(entry, *(entry.build(dtype, seed=seed) for seed in seeds))


def _apply(entry, teacher, student):
    mapping = Mapping(teacher, student)
    mapping.add(_key(teacher, entry.choice), _key(student, entry.choice), payload="features")
    return mapping, mapping.apply()


@pytest.mark.parametrize("entry, dtype", entry_params())
def test_rewired_models_return_their_mapped_outputs_and_revert_to_themselves(entry, dtype):
    inputs = entry.inputs(dtype)
    teacher, student = entry.build(dtype, seed=0), entry.build(dtype, seed=1)
    before = {"teacher": checks.snapshot(teacher), "student": checks.snapshot(student)}
    expected_outputs = {"teacher": checks.reference(teacher, inputs), "student": checks.reference(student, inputs)}
    expected = {
        role: _as_returned(model, [_mapped_output(model, entry.choice, inputs)])
        for role, model in (("teacher", teacher), ("student", student))
    }
    # The rewired models are the models themselves: the checks' own calls
    # of them may write into their buffers (running statistics), put back below.
    with checks.buffers_restored(teacher), checks.buffers_restored(student):
        mapping = _rewired_and_checked(entry, dtype, teacher, student, inputs, expected)
    reverted = dict(zip(("teacher", "student"), mapping.revert()))
    for role, source in (("teacher", teacher), ("student", student)):
        assert reverted[role] is source
        checks.assert_unchanged(source, before[role])
        checks.assert_same_outputs(checks.run(source, inputs), expected_outputs[role], dtype)


def _rewired_and_checked(entry, dtype, teacher, student, inputs, expected):
    mapping, models = _apply(entry, teacher, student)
    rewired = dict(zip(("teacher", "student"), models))
    for role, source in (("teacher", teacher), ("student", student)):
        checks.assert_keeps_model(
            rewired[role], source, inputs, expected[role], dtype, names=_in_rewired(source),
            fresh=lambda: _applied(entry, dtype, seeds=(2, 3))[1][1],
            reference=lambda model, inputs: _as_returned(model, [_mapped_output(model, entry.choice, inputs)]),
        )
    pairs = checks.run(DistillModel(rewired["teacher"], rewired["student"], mapping.payload(), True), inputs)
    checks.assert_same_outputs(pairs, [(expected["teacher"][0], expected["student"][0], "features")], dtype)
    return mapping


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_a_refused_apply_changes_nothing(entry, dtype):
    model = entry.build(dtype)
    mapping = Mapping(model, model)
    mapping.add(_key(model, entry.choice), _key(model, entry.choice))
    first, error = checks.attempt(mapping.apply)
    if error is None:
        # One plain model may serve as both: a second apply is refused.
        checks.assert_failure_changes_nothing(model, mapping.apply, RuntimeError, match="already applied")
        mapping.revert()
        return
    checks.assert_clear_refusal(error, [type(model).__name__])
    checks.assert_failure_changes_nothing(model, mapping.apply, ValueError)


@pytest.mark.parametrize("entry, dtype", entry_params(dtypes=False))
def test_models_rewired_under_inference_mode_train(entry, dtype):
    inputs, teacher, student = entry.inputs(dtype), entry.build(dtype, seed=0), entry.build(dtype, seed=1)
    with torch.inference_mode():
        _, (_, rewired) = _apply(entry, teacher, student)
    checks.assert_trains(rewired, inputs)
