"""What every road that builds a model from the user's owes the user, checked once.

* outputs: equal to the source's or to the road's oracle, leaf by leaf, with
  each leaf's dtype (integer outputs stay integer) and the output's structure
  (tuples, named tuples, dicts and their subclasses, in order);
* dtypes: every parameter and buffer of the result found by (mapped) name
  in its source tensor's dtype (a float32 buffer of a float64 model stays
  float32), and a non-persistent buffer out of the result's state dict;
* training modes: every module the result still runs (a module without
  children, or one with tensors of its own) in its source module's mode,
  found by qualified name (or through a road's name mapping), the result
  itself in the source's;
* trainable flags: every parameter as its source tensor, found by qualified
  name, else by equal value (where the source's equal tensors agree);
* sharing: names that hold one module or one parameter in the source hold
  one object in the result, and a road that keeps every weight holds no more
  distinct parameter elements than the source (a block called at two places
  copied for each place shows there);
* the source untouched: structure, modes, flags, tensors (values and
  objects), hooks and instance attributes against a snapshot taken before;
* a failed call changes nothing, and refuses clearly: one of the built-in
  types below, a message naming what it refuses, raised by the toolkit and
  not deep inside torch, fx or another library;
* what is handed back survives ``copy.deepcopy``, pickling (where the source
  pickles: a parametrised layer does not) and a ``state_dict`` round trip (through a weights-only ``torch.load``) into a
  fresh build, with the same outputs, modes and flags;
* what is built under ``torch.inference_mode()`` still trains outside it (or
  the road refuses the context clearly);
* modes switched: the result, switched to the other mode and back with
  ``.train()``/``.eval()``, computes with the same random draws what the
  source switched alike computes (dropout and drop paths where the source
  drops, nothing random where it does not), and its forward leaves the
  buffers it writes as the source's forward leaves them.
"""

import collections
import contextlib
import copy
import dataclasses
import os
import pathlib
import pickle
from typing import Any, Callable, Dict, Iterable, Iterator, List, NamedTuple, Optional, Tuple

import pytest
import torch
from torch import nn

import nuvra

from tests.utils.checkpoints import saved_and_loaded

# The types a road may refuse an input with.
REFUSAL_TYPES = (ValueError, TypeError, NotImplementedError, RuntimeError)
# Errors that say nothing to the user about what they passed.
UNHELPFUL_TYPES = (AttributeError, KeyError, IndexError)

_TOOLKIT = os.path.basename(os.path.dirname(nuvra.__file__))

NameMapping = Callable[[str], Optional[str]]

Inputs = Tuple[tuple, Dict[str, Any]]


def tolerances(dtype: torch.dtype) -> Dict[str, float]:
    """``rtol`` and ``atol`` for outputs computed in ``dtype`` by two equal models."""
    return {
        torch.float64: dict(rtol=1e-9, atol=1e-9),
        torch.float32: dict(rtol=1e-5, atol=1e-5),
        torch.float16: dict(rtol=1e-2, atol=1e-2),
        torch.bfloat16: dict(rtol=3e-2, atol=3e-2),
    }[dtype]


def run(model: Callable, inputs: Inputs) -> Any:
    """``model`` called on a copy of the inputs, without recording gradients;
    a module's buffers are given their values back (a check's forward in
    training mode must not move the running statistics later checks read)."""
    if not isinstance(model, nn.Module):
        return forward(model, inputs)
    with buffers_restored(model):
        return forward(model, inputs)


def forward(model: Callable, inputs: Inputs) -> Any:
    """``model`` called on a copy of the inputs, without recording gradients,
    whatever it writes left written."""
    args, kwargs = copy.deepcopy(inputs)
    with torch.no_grad():
        return model(*args, **kwargs)


@contextlib.contextmanager
def buffers_restored(model: nn.Module) -> Iterator[None]:
    """Puts the values of every buffer back on exit (a forward pass may write into them)."""
    saved = [(buffer, buffer.detach().clone()) for buffer in model.buffers()]
    try:
        yield
    finally:
        with torch.no_grad():
            for buffer, value in saved:
                buffer.copy_(value)


def reference(model: nn.Module, inputs: Inputs) -> Any:
    """The model's outputs, its buffers left as they were. The model itself
    runs: a deep copy need not keep every module's mode (torchvision's
    feature extractors come out of one in training mode)."""
    with buffers_restored(model):
        return run(model, inputs)


# --- outputs -------------------------------------------------------------------------------------------------------


def _is_named_tuple(value: Any) -> bool:
    return isinstance(value, tuple) and hasattr(value, "_fields")


def assert_same_outputs(actual: Any, expected: Any, dtype: torch.dtype, where: str = "output") -> None:
    """Equal structures with equal leaves: same container types and keys,
    tensors of the same dtype and shape, equal integers, close floats."""
    assert type(actual) is type(expected), f"{where}: {type(actual).__name__} in place of {type(expected).__name__}"
    if isinstance(expected, torch.Tensor):
        assert actual.dtype == expected.dtype, f"{where}: dtype {actual.dtype} in place of {expected.dtype}"
        assert actual.shape == expected.shape, f"{where}: shape {tuple(actual.shape)} in place of {tuple(expected.shape)}"
        if expected.is_floating_point() or expected.is_complex():
            torch.testing.assert_close(actual, expected, **tolerances(dtype), msg=lambda text: f"{where}: {text}")
        else:
            assert torch.equal(actual, expected), f"{where}: integer values differ"
    elif isinstance(expected, dict):
        assert list(actual) == list(expected), f"{where}: keys {list(actual)} in place of {list(expected)}"
        for key in expected:
            assert_same_outputs(actual[key], expected[key], dtype, f"{where}[{key!r}]")
    elif isinstance(expected, (list, tuple)):
        assert len(actual) == len(expected), f"{where}: {len(actual)} items in place of {len(expected)}"
        if _is_named_tuple(expected):
            assert actual._fields == expected._fields
        for index, (new, old) in enumerate(zip(actual, expected)):
            assert_same_outputs(new, old, dtype, f"{where}[{index}]")
    else:
        assert actual == expected, f"{where}: {actual!r} in place of {expected!r}"


def floating_leaves(value: Any) -> List[torch.Tensor]:
    """The floating tensors of an output, in order."""
    if isinstance(value, torch.Tensor):
        return [value] if value.is_floating_point() else []
    if isinstance(value, dict):
        return [leaf for item in value.values() for leaf in floating_leaves(item)]
    if isinstance(value, (list, tuple)):
        return [leaf for item in value for leaf in floating_leaves(item)]
    return []


def loss_of(output: Any, sample: Any = None) -> torch.Tensor:
    """A scalar loss over every floating leaf of an output."""
    return sum(leaf.float().square().mean() for leaf in floating_leaves(output))


# --- modes, flags and sharing --------------------------------------------------------------------------------------


def _runs_itself(module: nn.Module) -> bool:
    # A container whose children are all called by the result on their own
    # (a traced model keeps empty stand-ins for them) has no mode that matters.
    return not any(True for _ in module.children()) or bool(module._parameters) or bool(module._buffers)


def _resolve(model: nn.Module, name: str, kind: str) -> Any:
    try:
        return {"module": model.get_submodule, "parameter": model.get_parameter}[kind](name)
    except AttributeError:
        return None


def _mapped(name: str, names: Optional[NameMapping]) -> Optional[str]:
    return name if names is None else names(name)


def assert_dtypes_kept(result: nn.Module, source: nn.Module, names: Optional[NameMapping] = None) -> None:
    """Each tensor of the source that the result holds under its (mapped) name, in the source tensor's dtype."""
    held = dict(result.named_parameters(remove_duplicate=False))
    held.update(result.named_buffers(remove_duplicate=False))
    wrong = []
    for kind, items in (("parameter", source.named_parameters()), ("buffer", source.named_buffers())):
        for name, tensor in items:
            target = held.get(_mapped(name, names))
            if target is not None and target.dtype != tensor.dtype:
                wrong.append(f"{kind} {name}: {target.dtype} in place of {tensor.dtype}")
    assert not wrong, "tensors in another dtype than in the source: " + "; ".join(wrong)
    saved = set(result.state_dict())
    persistent = set(source.state_dict())
    for name, _ in source.named_buffers():
        if name not in persistent:
            assert _mapped(name, names) not in saved, f"the non-persistent buffer {name} is saved in the state dict"


def assert_modes_kept(result: nn.Module, source: nn.Module, names: Optional[NameMapping] = None) -> None:
    """Each module the result still runs, found by (mapped) name, in its source module's mode."""
    assert result.training == source.training, f"the result is in {_mode(result)} mode, the source in {_mode(source)}"
    wrong = []
    for name, module in source.named_modules(remove_duplicate=False):
        target_name = _mapped(name, names)
        if not name or target_name is None or not _runs_itself(module):
            continue
        target = _resolve(result, target_name, "module")
        if target is not None and target.training != module.training:
            wrong.append(f"{name} ({type(module).__name__}): {_mode(target)} in place of {_mode(module)}")
    assert not wrong, "modules in another mode than in the source: " + "; ".join(wrong)


def _mode(module: nn.Module) -> str:
    return "training" if module.training else "evaluation"


def _same_value(a: torch.Tensor, b: torch.Tensor) -> bool:
    return a.shape == b.shape and a.dtype == b.dtype and a.device == b.device and torch.equal(a.detach(), b.detach())


# Whether a parameter of the result, given its qualified name, trains; None
# for a parameter with no source tensor (one the road adds).
Trains = Callable[[nn.Module, str, nn.Parameter], Optional[bool]]


def _own_flag(model: nn.Module, name: str, parameter: nn.Parameter) -> Optional[bool]:
    return parameter.requires_grad


def assert_flags_kept(
    result: nn.Module, source: nn.Module, names: Optional[NameMapping] = None, trains: Trains = _own_flag
) -> None:
    """Each parameter of the result as trainable as its source tensor: by
    (mapped) name, else by equal value where the equal source tensors agree.
    ``trains`` tells whether a parameter of the result trains (a road may
    train a tensor through another one)."""
    source_parameters = {**dict(source.named_parameters(remove_duplicate=False)), **_parametrised_tensors(source)}
    wrong = []
    for name, parameter in result.named_parameters(remove_duplicate=False):
        flag = trains(result, name, parameter)
        if flag is None:
            continue
        found = [(name, source_parameters[name])] if names is None and name in source_parameters else []
        if names is not None:
            found = [(old, tensor) for old, tensor in source_parameters.items() if _mapped(old, names) == name]
        if not found:
            found = [(old, tensor) for old, tensor in source_parameters.items() if _same_value(tensor, parameter)]
        flags = {tensor.requires_grad for _, tensor in found}
        if len(flags) == 1 and flags != {flag}:
            wrong.append(f"{name} (from {found[0][0]}) trains={flag}")
    assert not wrong, "parameters whose trainable flag is not their source's: " + "; ".join(wrong)


def _parametrised_tensors(model: nn.Module) -> Dict[str, torch.Tensor]:
    # A parametrised tensor (weight_norm's weight) as computed, which trains
    # where one of its originals does.
    found = {}
    with torch.enable_grad():
        for name, module in model.named_modules(remove_duplicate=False):
            for tensor_name in getattr(module, "parametrizations", None) or ():
                found[f"{name}.{tensor_name}" if name else tensor_name] = getattr(module, tensor_name)
    return found


def _groups_of_names(items: Iterable[Tuple[str, Any]]) -> List[List[str]]:
    groups: Dict[int, List[str]] = collections.defaultdict(list)
    for name, item in items:
        groups[id(item)].append(name)
    return [names for names in groups.values() if len(names) > 1]


def parameter_elements(model: nn.Module) -> int:
    """Elements of the model's distinct parameters (a tied parameter counts once)."""
    return sum(parameter.numel() for parameter in model.parameters())


def assert_sharing_kept(
    result: nn.Module, source: nn.Module, names: Optional[NameMapping] = None, same_weights: bool = False
) -> None:
    """Names holding one module or parameter in the source hold one object in
    the result; with ``same_weights`` (a road that keeps every weight as it
    is) the result holds as many distinct parameter elements as the source."""
    for kind, items in (
        ("module", source.named_modules(remove_duplicate=False)),
        ("parameter", source.named_parameters(remove_duplicate=False)),
    ):
        for group in _groups_of_names(items):
            held = {}
            for name in group:
                target_name = _mapped(name, names)
                target = None if target_name is None else _resolve(result, target_name, kind)
                if target is not None:
                    held[name] = target
            assert len({id(target) for target in held.values()}) <= 1, f"the {kind} of {group} is now {len(held)} objects"
    if same_weights:
        assert parameter_elements(result) == parameter_elements(source), (
            f"the result holds {parameter_elements(result)} parameter elements, the source "
            f"{parameter_elements(source)}: weights used at several places were copied"
        )


# --- the source untouched ------------------------------------------------------------------------------------------


@dataclasses.dataclass
class ModelSnapshot:
    """What a road must not change in a model it does not own."""

    modules: List[Tuple[str, type, int]]
    modes: Dict[str, bool]
    tensors: Dict[str, Tuple[int, torch.Tensor, bool]]
    hooks: Dict[str, Tuple[int, ...]]
    attributes: Dict[str, Tuple[str, ...]]


def _hook_counts(module: nn.Module) -> Tuple[int, ...]:
    return tuple(
        len(getattr(module, table, None) or {})
        for table in (
            "_forward_hooks", "_forward_pre_hooks", "_backward_hooks", "_backward_pre_hooks",
            "_state_dict_hooks", "_load_state_dict_pre_hooks", "_load_state_dict_post_hooks",
        )
    )


def snapshot(model: nn.Module) -> ModelSnapshot:
    """A copy of everything :func:`assert_unchanged` compares."""
    named_modules = list(model.named_modules(remove_duplicate=False))
    tensors = {
        f"{kind}:{name}": (id(tensor), tensor.detach().clone(), tensor.requires_grad)
        for kind, items in (
            ("parameter", model.named_parameters(remove_duplicate=False)),
            ("buffer", model.named_buffers(remove_duplicate=False)),
        )
        for name, tensor in items
    }
    return ModelSnapshot(
        modules=[(name, type(module), id(module)) for name, module in named_modules],
        modes={name: module.training for name, module in named_modules},
        tensors=tensors,
        hooks={name: _hook_counts(module) for name, module in named_modules},
        attributes={name: tuple(sorted(vars(module))) for name, module in named_modules},
    )


def assert_unchanged(model: nn.Module, before: ModelSnapshot) -> None:
    """The model is as the snapshot found it."""
    after = snapshot(model)
    assert after.modules == before.modules, "the source's modules changed"
    assert after.modes == before.modes, "modes changed: " + str(
        {name: mode for name, mode in after.modes.items() if before.modes.get(name) != mode}
    )
    assert after.tensors.keys() == before.tensors.keys(), "the source's tensors changed names"
    for name, (identity, value, requires_grad) in before.tensors.items():
        new_identity, new_value, new_requires_grad = after.tensors[name]
        assert new_identity == identity, f"{name} of the source was replaced"
        assert new_requires_grad == requires_grad, f"{name} of the source changed its requires_grad"
        assert _same_value(new_value, value), f"{name} of the source changed its value"
    assert after.hooks == before.hooks, "hooks of the source changed"
    assert after.attributes == before.attributes, "attributes of the source's modules changed"


# --- refusals and failed calls -------------------------------------------------------------------------------------


def attempt(call: Callable[[], Any]) -> Tuple[Any, Optional[BaseException]]:
    """``(result, None)``, or ``(None, error)`` for a call that raised."""
    try:
        return call(), None
    except Exception as error:  # noqa: BLE001 - every error is judged by assert_clear_refusal
        return None, error


def names_in(model: nn.Module) -> List[str]:
    """What a refusal of ``model`` may name: its modules' qualified names and class names."""
    found = {type(module).__name__ for module in model.modules()}
    found.update(name for name, _ in model.named_modules() if name)
    return sorted(found)


def assert_clear_refusal(error: BaseException, names: Iterable[str]) -> None:
    """A refusal of a fitting built-in type, raised by the toolkit, naming one of ``names``."""
    assert error is not None, "the call was expected to refuse"
    assert isinstance(error, REFUSAL_TYPES) and not isinstance(error, UNHELPFUL_TYPES), (
        f"refused with {type(error).__name__}: {error}"
    )
    traceback = error.__traceback__
    while traceback is not None and traceback.tb_next is not None:
        traceback = traceback.tb_next
    if traceback is not None:
        where = traceback.tb_frame.f_code.co_filename
        # Compiled modules name their sources relative to the checkout.
        assert _TOOLKIT in pathlib.Path(where).parts, f"refused deep inside a library ({where}): {error!r}"
    message = str(error)
    assert any(name in message for name in names), f"the refusal names none of {sorted(names)[:20]}: {message}"


def assert_failure_changes_nothing(
    model: nn.Module, call: Callable[[], Any], error_types=REFUSAL_TYPES, match: Optional[str] = None
) -> BaseException:
    """``call`` fails with one of ``error_types`` and leaves ``model`` as it was."""
    before = snapshot(model)
    with pytest.raises(error_types, match=match) as info:
        call()
    assert_unchanged(model, before)
    return info.value


# --- the result's life cycle ---------------------------------------------------------------------------------------


def _copied_in_training_mode(module: nn.Module) -> bool:
    # torchvision's feature extractors build their deep copies anew, in
    # training mode: no road can keep their modes through the user's deepcopy.
    return type(module).__name__ == "DualGraphModule" or any(
        base.__name__ == "DualGraphModule" for base in type(module).__mro__
    )


def assert_trains(result: nn.Module, inputs: Inputs) -> None:
    """A backward pass through ``result`` runs and reaches its trainable
    parameters (none of them an inference tensor)."""
    args, kwargs = copy.deepcopy(inputs)
    with torch.enable_grad():
        output = result(*args, **kwargs)
        trainable = [parameter for parameter in result.parameters() if parameter.requires_grad]
        if not trainable or not floating_leaves(output):
            return
        loss_of(output).backward()
    assert any(parameter.grad is not None for parameter in trainable), "no trainable parameter got a gradient"
    result.zero_grad(set_to_none=True)


def assert_survives_copies(
    result: nn.Module,
    inputs: Inputs,
    expected: Any,
    dtype: torch.dtype,
    fresh: Optional[Callable[[], nn.Module]] = None,
    picklable: bool = True,
) -> None:
    """``copy.deepcopy``, pickling and a state-dict round trip into ``fresh()``
    (a build of the same road from another source) keep outputs, modes and flags."""
    copies = {}
    if not any(_copied_in_training_mode(module) for module in result.modules()):
        copies["deepcopy"] = copy.deepcopy(result)
    if picklable:
        copies["pickle"] = pickle.loads(pickle.dumps(result))
    if fresh is not None:
        rebuilt = fresh()
        rebuilt.load_state_dict(saved_and_loaded(result.state_dict()))
        copies["state_dict"] = rebuilt
    for how, copied in copies.items():
        assert_same_outputs(run(copied, inputs), expected, dtype, where=f"output after {how}")
        assert_modes_kept(copied, result)
        assert_flags_kept(copied, result)


def _buffers_after(
    model: nn.Module, inputs: Inputs, seed: int, call: Callable[[nn.Module, Inputs], Any] = forward
) -> Tuple[Any, Dict[str, torch.Tensor]]:
    """The outputs of a seeded call and the buffers it leaves, the buffers
    then given their values back."""
    with buffers_restored(model):
        torch.manual_seed(seed)
        output = call(model, inputs)
        return output, {name: buffer.detach().clone() for name, buffer in model.named_buffers()}


@contextlib.contextmanager
def modes_restored(*models: nn.Module) -> Iterator[None]:
    """Puts every module's training flag back on exit."""
    flags = [(module, module.training) for model in models for module in model.modules()]
    try:
        yield
    finally:
        for module, training in flags:
            module.training = training


def assert_follows_modes(
    result: nn.Module,
    source: nn.Module,
    inputs: Inputs,
    dtype: torch.dtype,
    names: Optional[NameMapping] = None,
    reference: Optional[Callable[[nn.Module, Inputs], Any]] = None,
    same_draws: bool = True,
) -> None:
    """Switched to the other mode and then back, the result computes what the
    source switched alike computes, with the same random draws: the source's
    own outputs, and every buffer its forward writes left as the source's
    forward leaves the buffer of its (mapped) name (where both have one
    shape); or, for a road with an oracle, ``reference(source, inputs)``.
    With ``same_draws`` off (a road that draws its random numbers otherwise,
    over tensors it narrowed), the result is only random where the source
    is, and equal to it where the source is deterministic."""
    call = forward if reference is None else reference
    with modes_restored(result, source):
        for training in (not source.training, source.training):
            result.train(training)
            source.train(training)
            expected, expected_buffers = _buffers_after(source, inputs, 0, call)
            actual, actual_buffers = _buffers_after(result, inputs, 0)
            where = f"output in {_mode(source)} mode"
            source_random = not _same_leaves(_buffers_after(source, inputs, 1, call)[0], expected)
            if same_draws or not source_random:
                assert_same_outputs(actual, expected, dtype, where=where)
            if source_random:
                assert not _same_leaves(_buffers_after(result, inputs, 1)[0], actual), (
                    f"{where}: the result is deterministic, the source random"
                )
            if reference is not None:
                continue
            wrong = []
            for name, value in expected_buffers.items():
                target = actual_buffers.get(_mapped(name, names))
                if target is not None and target.shape == value.shape and not _close_or_equal(target, value, dtype):
                    wrong.append(name)
            assert not wrong, f"buffers left otherwise than by the source's forward in {_mode(source)} mode: {wrong}"


def _same_leaves(first: Any, second: Any) -> bool:
    return all(
        torch.equal(a, b) for a, b in zip(floating_leaves(first), floating_leaves(second))
    )


def _close_or_equal(actual: torch.Tensor, expected: torch.Tensor, dtype: torch.dtype) -> bool:
    if not expected.is_floating_point():
        return torch.equal(actual.to(expected.dtype), expected)
    return torch.allclose(actual.to(expected.dtype), expected, **tolerances(dtype))


def assert_keeps_model(
    result: nn.Module,
    source: nn.Module,
    inputs: Inputs,
    expected: Any,
    dtype: torch.dtype,
    names: Optional[NameMapping] = None,
    same_weights: bool = False,
    fresh: Optional[Callable[[], nn.Module]] = None,
    picklable: bool = True,
    trains: Trains = _own_flag,
    reference: Optional[Callable[[nn.Module, Inputs], Any]] = None,
    same_draws: bool = True,
) -> None:
    """Every check of a road's result, but the source-untouched one (the test
    holds the snapshot): outputs, modes, flags, sharing, copies and the
    modes switched (against ``reference``, see ``assert_follows_modes``),
    that one first: the others' forwards may write the result's buffers."""
    assert_follows_modes(result, source, inputs, dtype, names, reference, same_draws)
    assert_same_outputs(run(result, inputs), expected, dtype)
    assert_dtypes_kept(result, source, names)
    assert_modes_kept(result, source, names)
    assert_flags_kept(result, source, names, trains)
    assert_sharing_kept(result, source, names, same_weights)
    assert_survives_copies(result, inputs, expected, dtype, fresh, picklable and _pickles(source))


def _pickles(model: nn.Module) -> bool:
    try:
        pickle.dumps(model)
    except Exception:  # noqa: BLE001 - whatever keeps the user's own model from pickling
        return False
    return True


def assert_built_under_inference_mode_trains(build: Callable[[], nn.Module], inputs: Inputs, names: List[str]) -> None:
    """What ``build`` hands back under ``torch.inference_mode()`` trains
    outside it, or the road refuses the context clearly."""
    with torch.inference_mode():
        result, error = attempt(build)
    if error is not None:
        assert_clear_refusal(error, names + ["inference_mode"])
        return
    assert_trains(result, inputs)


class RoadRun(NamedTuple):
    """An entry's source model and inputs, the source's outputs, and what a road made of it."""

    source: nn.Module
    inputs: Inputs
    expected: Any
    result: Optional[nn.Module]
    error: Optional[BaseException]


def run_road(entry, dtype: torch.dtype, road: Callable[[nn.Module], nn.Module]) -> RoadRun:
    """Builds ``entry`` in ``dtype`` and runs ``road`` on it, which must leave
    the source untouched whether it succeeds or refuses."""
    source, inputs = entry.build(dtype), entry.inputs(dtype)
    expected = reference(source, inputs)
    before = snapshot(source)
    result, error = attempt(lambda: road(source))
    assert_unchanged(source, before)
    return RoadRun(source, inputs, expected, result, error)
