import decimal
import fractions
import re
import warnings

import numpy as np
import optuna
import pytest
import torch

import nuvra.optimize.search as search_module
from nuvra.optimize.search import (
    BNSearchOptimizer,
    EvolutionSearch,
    FixedLatencySearchOptimizer,
    SearchOptimizer,
    WeightedLatencyLossSearchOptimizer,
)
from nuvra.latency import SearchSpaceLatencyContainer, apply_latency_container, current_latency, min_latency
from nuvra.core import SearchOperationWithConstantLatency
from nuvra.models import SearchSpaceModel, SearchVariantsContainer
from nuvra.utils.search.drovessa import LPError
from tests.conftest import requires_cuda
from tests.optimize.toy import same_state, saved_and_loaded, toy_data, toy_search_space
from tests.utils.search.helpers import brute_force, log_probabilities, table_space

_TABLE = [[1.0, 2.0, 3.0], [2.0, 3.0, 4.0], [1.0, 3.0, 5.0]]


def _arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


class _CountingLoader:
    """Batches of the toy data; counts the batches drawn."""

    def __init__(self, length=8):
        self.drawn = 0
        self._length = length

    def __len__(self):
        return self._length

    def __iter__(self):
        for seed in range(self._length):
            self.drawn += 1
            yield toy_data(seed=seed, batch=16)


def _adam(space, lr=0.05, **options):
    return torch.optim.Adam(space.architecture_parameters(), lr=lr, **options)


def _closure(optimizer, space, seen=None):
    x, y = toy_data()

    def closure():
        if seen is not None:
            seen.append((space.training, space.search_blocks[0].calculate_architecture_gradients))
        optimizer.zero_grad()
        loss = optimizer.modify_loss(torch.nn.functional.cross_entropy(space(x), y))
        loss.backward()
        return loss

    return closure


def _modes(space):
    blocks = space.search_blocks
    return space.training, [block.calculate_architecture_gradients for block in blocks], space.forward_architecture


# --- base and batch-norm-tuned optimiser ---------------------------------------------------------


def test_step_runs_the_closure_in_eval_and_architecture_mode_and_leaves_the_space_clean():
    space = toy_search_space()
    optimizer = BNSearchOptimizer(space, _adam(space))
    seen = []
    before = [p.detach().clone() for p in space.architecture_parameters()]
    loss = optimizer.step(_closure(optimizer, space, seen))
    assert isinstance(loss, torch.Tensor) and seen == [(False, True)]
    assert _modes(space) == (True, [False, False], [None, None])
    assert any(not torch.equal(p, b) for p, b in zip(space.architecture_parameters(), before))


@pytest.mark.parametrize(
    "make",
    [
        lambda space: BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=_CountingLoader()),
        lambda space: WeightedLatencyLossSearchOptimizer(space, _adam(space), 0.1),
        lambda space: FixedLatencySearchOptimizer(space, _adam(space), 12.0),
    ],
    ids=["bn-tuned", "weighted", "fixed-latency"],
)
@pytest.mark.parametrize("error", [ArithmeticError("user loss"), KeyboardInterrupt("user loss")], ids=["error", "interrupt"])
def test_a_failing_closure_leaves_the_modes_restored_and_nothing_stepped(make, error, monkeypatch):
    space = table_space(_TABLE, 3.0).train()
    optimizer = make(space)
    rescaled = []
    monkeypatch.setattr(space, "rescale", lambda: rescaled.append(True))

    def failing_closure():
        raise error

    with pytest.raises(type(error), match="user loss"):
        optimizer.step(failing_closure)
    assert _modes(space) == (True, [False] * len(space.search_blocks), [None] * len(space.search_blocks))
    assert rescaled == [] and optimizer.optimizer.state == {}
    if isinstance(optimizer, FixedLatencySearchOptimizer):
        # The initialisation of that step stays done.
        assert optimizer._need_constrained_distribution_initialization is False


@pytest.mark.parametrize(
    "make",
    [
        lambda space: BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=_CountingLoader(2), bn_tune_batches=1),
        lambda space: WeightedLatencyLossSearchOptimizer(space, _adam(space), 0.1),
        lambda space: FixedLatencySearchOptimizer(space, _adam(space), 12.0),
    ],
    ids=["bn-tuned", "weighted", "fixed-latency"],
)
@pytest.mark.parametrize("closure_raises", [False, True], ids=["step", "closure-raises"])
def test_a_search_step_gives_every_module_its_own_training_flag_back(make, closure_raises):
    space = toy_search_space()
    apply_latency_container(space, SearchSpaceLatencyContainer("mmac", 1.0, [[1.0, 2.0, 3.0]] * 2))
    frozen = space.search_blocks[0].operations[1]
    frozen.eval()  # e.g. a candidate the user froze
    flags = [module.training for module in space.modules()]
    optimizer = make(space)
    closure = _closure(optimizer, space)
    if closure_raises:
        with pytest.raises(ArithmeticError):
            optimizer.step(lambda: (_ for _ in ()).throw(ArithmeticError("user loss")))
    else:
        optimizer.step(closure)
    optimizer.prepare_validation_model()
    assert [module.training for module in space.modules()] == flags and not frozen.training


def _same_optimizer_state(a, b):
    if a["param_groups"] != b["param_groups"] or a["state"].keys() != b["state"].keys():
        return False
    pairs = [(value, b["state"][key][name]) for key, entry in a["state"].items() for name, value in entry.items()]
    return all(torch.equal(x, y) if isinstance(x, torch.Tensor) else x == y for x, y in pairs)


_NON_FINITE = (
    r"^closure returned a non-finite loss \({}\) for the architecture \[.*\]: "
    "the step is refused and no parameter is updated$"
)


@pytest.mark.parametrize(
    "make_loss, shown",
    [
        (lambda loss: loss * float("nan"), "nan"),
        (lambda loss: loss + float("inf"), "inf"),
        (lambda loss: torch.stack([loss.detach(), torch.tensor(float("nan"))]), "nan"),
        (lambda loss: float("-inf"), "-inf"),
    ],
    ids=["nan-tensor", "inf-tensor", "one-nan-element", "-inf-float"],
)
@pytest.mark.parametrize(
    "make, steps_before",
    [
        (lambda space: BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=_CountingLoader()), 1),
        (lambda space: WeightedLatencyLossSearchOptimizer(space, _adam(space), 0.1), 1),
        (lambda space: FixedLatencySearchOptimizer(space, _adam(space), 12.0), 0),
        (lambda space: FixedLatencySearchOptimizer(space, _adam(space), 12.0), 2),
    ],
    ids=["bn-tuned", "weighted", "fixed-latency-first-step", "fixed-latency-later-step"],
)
def test_a_non_finite_loss_refuses_the_step_and_changes_nothing(make, steps_before, make_loss, shown, monkeypatch):
    space = table_space(_TABLE, 3.0).train()
    optimizer = make(space)
    good = _preferring_slow_operations(optimizer, space)
    for _ in range(steps_before):
        optimizer.step(good)
    parameters = [p.detach().clone() for p in space.architecture_parameters()]
    state = optimizer.state_dict()
    multiplier = getattr(optimizer, "latency_lagrangian_multiplier", torch.tensor(0.0)).detach().clone()
    rescaled = []
    monkeypatch.setattr(space, "rescale", lambda: rescaled.append(True))

    def bad():
        optimizer.zero_grad()
        loss = optimizer.modify_loss(-sum(torch.log_softmax(b._block_parameters, 0)[-1] for b in space.search_blocks))
        result = make_loss(loss)
        (result if isinstance(result, torch.Tensor) and result.ndim == 0 else loss).backward()
        return result

    with pytest.raises(ValueError, match=_NON_FINITE.format(re.escape(shown))):
        optimizer.step(bad)
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), parameters))
    assert _same_optimizer_state(optimizer.state_dict(), state) and rescaled == []
    assert _modes(space) == (True, [False] * len(space.search_blocks), [None] * len(space.search_blocks))
    if isinstance(optimizer, FixedLatencySearchOptimizer):
        assert torch.equal(optimizer.latency_lagrangian_multiplier.detach(), multiplier)
        # A refused first step initialises the distribution again next time.
        assert optimizer._need_constrained_distribution_initialization is (steps_before == 0)
    monkeypatch.undo()
    optimizer.step(good)
    assert all(torch.isfinite(p).all() for p in space.architecture_parameters())


_NON_FINITE_UPDATE = (
    r"^the update of the wrapped optimizer made the architecture parameter of search block \d+ non-finite "
    r"\((nan|inf|-inf)\): the step is refused and no parameter is updated"
)


@pytest.mark.parametrize(
    "make, steps_before, dtype, change",
    [
        (lambda space: BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=_CountingLoader()), 0, torch.float16, None),
        (lambda space: WeightedLatencyLossSearchOptimizer(space, _adam(space), 0.1), 0, torch.float16, None),
        (lambda space: FixedLatencySearchOptimizer(space, _adam(space), 12.0), 0, torch.float16, None),
        (lambda space: BNSearchOptimizer(space, _adam(space)), 1, torch.float32, {"lr": float("inf")}),
        (lambda space: FixedLatencySearchOptimizer(space, _adam(space), 12.0), 2, torch.float32, {"lr": float("inf")}),
    ],
    ids=[
        "bn-tuned-float16-adam",
        "weighted-float16-adam",
        "fixed-latency-first-step-float16-adam",
        "bn-later-step-infinite-lr",
        "fixed-latency-later-step-infinite-lr",
    ],
)
def test_an_update_that_makes_architecture_parameters_non_finite_is_refused_and_changes_nothing(
    make, steps_before, dtype, change, monkeypatch
):
    # Adam's default eps is 0 in float16, so an operation the step did not
    # sample (gradient 0) would get the weight 0 / 0.
    space = table_space(_TABLE, 3.0).train().to(dtype)
    optimizer = make(space)

    def good():
        optimizer.zero_grad()
        loss = optimizer.modify_loss(space.loss_latency_expectation)  # reaches the sampled weights only
        loss.backward()
        return loss
    for _ in range(steps_before):
        optimizer.step(good)
    group = optimizer.optimizer.param_groups[0]
    previous = {key: group[key] for key in (change or {})}
    group.update(change or {})
    parameters = [p.detach().clone() for p in space.architecture_parameters()]
    state = optimizer.state_dict()
    multiplier = getattr(optimizer, "latency_lagrangian_multiplier", torch.tensor(0.0)).detach().clone()
    rescaled = []
    monkeypatch.setattr(space, "rescale", lambda: rescaled.append(True))

    with pytest.raises(ValueError, match=_NON_FINITE_UPDATE):
        optimizer.step(good)
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), parameters))
    assert _same_optimizer_state(optimizer.state_dict(), state) and rescaled == []
    assert optimizer.optimizer.param_groups[0] is group
    if isinstance(optimizer, FixedLatencySearchOptimizer):
        assert torch.equal(optimizer.latency_lagrangian_multiplier.detach(), multiplier)
        assert optimizer._need_constrained_distribution_initialization is (steps_before == 0)
    monkeypatch.undo()
    group.update(previous if change else {"eps": 1e-4})
    optimizer.step(good)
    assert all(torch.isfinite(p).all() for p in space.architecture_parameters())


def test_step_in_eval_mode_is_refused_before_anything_changes():
    space = toy_search_space().eval()
    loader = _CountingLoader()
    optimizer = BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=loader)
    with pytest.raises(RuntimeError, match="^Search space model must be in training state$"):
        optimizer.step(_closure(optimizer, space))
    assert _modes(space) == (False, [False, False], [None, None]) and loader.drawn == 0


def test_wrapped_tuning_loader_is_read_inside_and_restored_after_an_error():
    space = toy_search_space()
    loader, wrapped = _CountingLoader(), _CountingLoader(length=2)
    optimizer = BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=loader, bn_tune_batches=-1)
    with pytest.raises(ValueError, match="^inside$"):
        with optimizer.bn_tune_dataloader_wrapped(lambda given: wrapped if given is loader else None):
            optimizer.step(_closure(optimizer, space))
            raise ValueError("inside")
    assert (wrapped.drawn, loader.drawn) == (2, 0)
    optimizer.step(_closure(optimizer, space))
    assert loader.drawn == 8
    untuned = BNSearchOptimizer(space, _adam(space))
    with untuned.bn_tune_dataloader_wrapped(lambda given: pytest.fail("no loader to wrap")):
        untuned.step(_closure(untuned, space))


@pytest.mark.parametrize(
    "step_batches, validation_batches, loader, expected",
    [
        (3, 5, True, (3, 5)),
        (0, 5, True, (0, 5)),
        (3, 0, True, (3, 0)),
        (-1, 5, True, (8, 5)),  # a negative count reads one whole pass
        (3, 5, False, (0, 0)),
    ],
    ids=["both", "steps-off", "validation-off", "negative-full-pass", "no-loader"],
)
def test_batch_norm_tuning_counts(step_batches, validation_batches, loader, expected):
    space = toy_search_space()
    counting = _CountingLoader()
    optimizer = BNSearchOptimizer(
        space,
        _adam(space),
        bn_tune_dataloader=counting if loader else None,
        bn_tune_batches=step_batches,
        bn_validation_tune_batches=validation_batches,
    )
    assert (optimizer.bn_tune_batches, optimizer.bn_validation_tune_batches) == (step_batches, validation_batches)
    optimizer.step(_closure(optimizer, space))
    drawn_by_step = counting.drawn
    assert optimizer.prepare_validation_model() == space.best_architecture_int
    assert (drawn_by_step, counting.drawn - drawn_by_step) == expected


def _statistics(space):
    return {name: buffer.clone() for name, buffer in space.named_buffers() if "running" in name}


@pytest.mark.parametrize(
    "call, architecture_after",
    [
        (lambda optimizer, space: optimizer.step(_closure(optimizer, space)), [None, None]),
        (lambda optimizer, space: optimizer.prepare_validation_model([2, 1]), [1, 0]),
        (lambda optimizer, space: optimizer.prepare_validation_model(), [1, 0]),
    ],
    ids=["search-step", "validation-named", "validation-best"],
)
def test_an_empty_tuning_loader_is_refused_before_the_statistics_are_reset(call, architecture_after):
    space = toy_search_space()
    optimizer = BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=[])
    space.sample([1, 0])
    statistics, parameters = _statistics(space), [p.detach().clone() for p in space.architecture_parameters()]
    with pytest.raises(ValueError, match=r"^bn_tune_dataloader is empty \(length 0\)"):
        call(optimizer, space)
    after = _statistics(space)
    assert after.keys() == statistics.keys() and all(torch.equal(after[k], v) for k, v in statistics.items())
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), parameters))
    assert optimizer.optimizer.state == {} and space.training
    assert [None if a is None else int(a[0]) for a in space.forward_architecture] == architecture_after


def test_validation_with_a_named_architecture():
    space = toy_search_space()
    optimizer = BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=_CountingLoader())
    architecture = [2, 1]
    assert optimizer.prepare_validation_model(architecture) is architecture
    assert space.forward_architecture_int == [2, 1]
    statistics = space.original_model[1].running_mean.clone()
    with pytest.raises(TypeError, match=_arg_error("architecture_indices", "list", "tuple")):
        optimizer.prepare_validation_model((1, 0))
    with pytest.raises(ValueError, match="^Operation index out of range for search block 0 with 3 operations"):
        optimizer.prepare_validation_model([-1, 0])  # the rule of sample and get_network_by_indexes
    assert space.forward_architecture_int == [2, 1] and torch.equal(space.original_model[1].running_mean, statistics)


def test_best_architecture_of_another_type_is_refused_before_sampling():
    class TupleBest(BNSearchOptimizer):
        def _get_best_architecture(self):
            return (0, 0)

    space = toy_search_space()
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        TupleBest(space, _adam(space)).prepare_validation_model()
    assert space.forward_architecture == [None, None]


@pytest.mark.parametrize(
    "arguments, message",
    [
        ({"bn_tune_batches": True}, _arg_error("bn_tune_batches", "int", "bool")),
        ({"bn_tune_batches": 10.0}, _arg_error("bn_tune_batches", "int", "float")),
        ({"bn_validation_tune_batches": 50.0}, _arg_error("bn_validation_tune_batches", "int", "float")),
        ({"unknown": 1}, r"^Got unknown extra args \(\{'unknown': 1\}\)\.$"),
    ],
    ids=["bool-count", "float-count", "float-validation-count", "unknown-option"],
)
def test_construction_refusals(arguments, message):
    space = toy_search_space()
    with pytest.raises((TypeError, ValueError), match=message):
        BNSearchOptimizer(space, _adam(space), **arguments)


def test_counts_loss_and_alias():
    space = toy_search_space()
    optimizer = SearchOptimizer(space, _adam(space))
    assert SearchOptimizer is BNSearchOptimizer
    with pytest.raises(TypeError, match=_arg_error("n_batches", "int", "float")):
        optimizer.bn_validation_tune_batches = 20.0
    optimizer.bn_validation_tune_batches = 7
    assert optimizer.bn_validation_tune_batches == 7
    loss = torch.tensor(2.0)
    assert optimizer.modify_loss(loss) is loss


def test_reset_restores_zero_parameters_and_an_unaliased_initial_state():
    space = toy_search_space()
    optimizer = BNSearchOptimizer(space, _adam(space, lr=0.3))
    for _ in range(3):
        optimizer.step(_closure(optimizer, space))
    assert optimizer.optimizer.state  # Adam moments exist
    optimizer.optimizer.param_groups[0]["lr"] = 1.0
    for _ in range(2):  # a second reset in a row changes nothing further
        optimizer.reset_search_state()
        parameters = list(space.architecture_parameters())
        assert all(torch.equal(p, torch.zeros_like(p)) and p.is_leaf and p.requires_grad for p in parameters)
        assert optimizer.optimizer.state_dict()["state"] == {} and optimizer.optimizer.param_groups[0]["lr"] == 0.3
    optimizer.step(_closure(optimizer, space))
    assert optimizer._initial_state["state"] == {}


# --- weighted latency loss ---------------------------------------------------------------------------


def _sampled_latency_space(latency, constant):
    # One block whose operations share one latency: the expected latency is
    # that latency whatever the probabilities.
    space = table_space([[latency, latency]], constant).train()
    space.enable_arch_mode()
    space.sample_random_arch()
    return space


def test_weighted_latency_loss():
    space = _sampled_latency_space(8.0, 2.0)
    optimizer = WeightedLatencyLossSearchOptimizer(space, _adam(space), 2)
    assert optimizer.latency_loss_weight == 2.0 and type(optimizer.latency_loss_weight) is float
    optimizer.latency_loss_weight = 0.5
    assert float(optimizer.modify_loss(torch.tensor(1.0)).detach()) == 6.0
    optimizer.latency_loss_weight = 0.25
    assert float(optimizer.modify_loss(torch.tensor(1.0)).detach()) == 3.5
    with pytest.raises(TypeError):
        optimizer.latency_loss_weight = "0.5"
    assert optimizer.latency_loss_weight == 0.25


@pytest.mark.parametrize("weight", ["2", None], ids=["text", "none"])
def test_weight_that_is_no_real_number_is_refused_before_the_counts(weight):
    space = toy_search_space()
    with pytest.raises(TypeError, match="must be real number"):
        WeightedLatencyLossSearchOptimizer(space, _adam(space), weight, bn_tune_batches=True)


class _PlainFloatLatencySpace(SearchSpaceModel):
    """A search space whose expected latency is a plain number."""

    @property
    def loss_latency_expectation(self):
        return 8.0


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_plain_float_expected_latency_becomes_a_tensor_of_the_loss(dtype):
    space = _PlainFloatLatencySpace(torch.nn.Sequential(SearchVariantsContainer([torch.nn.Identity(), torch.nn.Identity()])))
    space.constant_latency = 2.0
    weighted = WeightedLatencyLossSearchOptimizer(space, _adam(space), 0.5)
    fixed = FixedLatencySearchOptimizer(space, _adam(space), 5.0)
    loss = torch.tensor(1.0, dtype=dtype, requires_grad=True)
    assert float(weighted.modify_loss(loss).detach()) == 6.0
    result = fixed.modify_loss(loss)
    assert result.dtype == dtype and float(result) == 1.0  # multiplier 0
    result.backward()
    assert float(fixed.latency_lagrangian_multiplier.grad) == -5.0  # ascent: -(bound - latency)


# --- fixed latency ----------------------------------------------------------------------------------


def _preferring_slow_operations(optimizer, space):
    # A loss that pulls every block towards its slowest (last) operation.
    def closure():
        optimizer.zero_grad()
        loss = -sum(torch.log_softmax(block._block_parameters, 0)[-1] for block in space.search_blocks)
        loss = optimizer.modify_loss(loss)
        loss.backward()
        return loss

    return closure


def test_fixed_latency_search_on_a_toy_table(monkeypatch):
    initialisations = []
    original = search_module.init_search_space_distribution
    monkeypatch.setattr(
        search_module, "init_search_space_distribution", lambda *args: initialisations.append(args) or original(*args)
    )
    space = table_space(_TABLE, 3.0).train()
    wrapped = _adam(space)
    optimizer = FixedLatencySearchOptimizer(space, wrapped, 12)
    groups = wrapped.param_groups
    assert len(groups) == 2 and groups[1]["params"] == [optimizer.latency_lagrangian_multiplier]
    assert {k: v for k, v in groups[1].items() if k != "params"} == {k: v for k, v in groups[0].items() if k != "params"}
    assert optimizer.max_latency_value == 12.0

    closure = _preferring_slow_operations(optimizer, space)
    multipliers = []
    for _ in range(40):
        optimizer.step(closure)
        multipliers.append(float(optimizer.latency_lagrangian_multiplier))
    assert min(multipliers) >= 0.0 and max(multipliers) > 0.0
    assert len(initialisations) == 1 and initialisations[0][1] == 12.0

    architecture = optimizer.prepare_validation_model()
    objective, expected = brute_force(log_probabilities(space), _TABLE, 3.0, 12.0)
    assert architecture == expected and space.forward_architecture_int == expected

    optimizer.reset_search_state()
    assert float(optimizer.latency_lagrangian_multiplier) == 0.0
    assert all(not p.any() for p in space.architecture_parameters())
    assert wrapped.state == {} and len(wrapped.param_groups) == 2
    optimizer.step(closure)
    assert len(initialisations) == 2


def test_fixed_latency_bound_below_the_fastest_architecture():
    space = table_space(_TABLE, 3.0).train()
    optimizer = FixedLatencySearchOptimizer(space, _adam(space), 6.5)  # fastest: 3 + 1 + 2 + 1 = 7
    below = r"^Latency budget 6\.5 is below the latency of the fastest architecture of the search space \(7\.0\)"
    with pytest.raises(LPError, match=below + ": multiple-choice knapsack is infeasible to solve$"):
        optimizer.prepare_validation_model()
    for _ in range(2):  # the initialisation fails and stays armed
        with pytest.raises(ValueError, match="below the latency of the fastest architecture"):
            optimizer.step(_preferring_slow_operations(optimizer, space))
        assert optimizer._need_constrained_distribution_initialization


# Latencies whose float32 values, as a search space holds them, lie above them.
_ROUNDED_UP = [[1.1, 7.3, 4.4], [2.7, 9.1, 6.6], [3.3, 5.9, 8.8]]


@pytest.mark.parametrize("dtype", [torch.float32, torch.float16, torch.bfloat16], ids=str)
@pytest.mark.parametrize("scale", [1.0, 1e-4, 1e3], ids=["counts", "timing-sized", "large-counts"])
def test_fixed_latency_bound_at_the_fastest_architecture_holds_from_first_step_to_validation(scale, dtype):
    # The bound a user derives from the table the calculator returned: its
    # own float64 values, which the space holds rounded to its dtype.
    table = SearchSpaceLatencyContainer("mmac", 0.5 * scale, [[v * scale for v in row] for row in _ROUNDED_UP])
    space = table_space(table.operations_latencies, table.constant_latency).train().to(dtype)
    # Adam's default eps (1e-8) is 0 in float16.
    wrapped = _adam(space, eps=1e-4 if dtype == torch.float16 else 1e-8)
    optimizer = FixedLatencySearchOptimizer(space, wrapped, min_latency(table))
    closure = _preferring_slow_operations(optimizer, space)
    for _ in range(3):
        optimizer.step(closure)
    assert optimizer.prepare_validation_model() == [0, 0, 0]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float64], ids=str)
def test_fixed_latency_search_on_a_space_of_any_floating_dtype(dtype):
    space = table_space(_TABLE, 3.0).train().to(dtype)
    wrapped = torch.optim.SGD(space.architecture_parameters(), lr=0.1)
    optimizer = FixedLatencySearchOptimizer(space, wrapped, 10.0)
    closure = _preferring_slow_operations(optimizer, space)
    for _ in range(3):
        optimizer.step(closure)
    architecture = optimizer.prepare_validation_model()
    assert current_latency(space, architecture) <= 10.0 and space.forward_architecture_int == architecture


@pytest.mark.parametrize(
    "latency, damping, expected",
    [(9.0, 2.0, 10.0), (5.0, 2.0, 0.0), (9.0, 0.0, 1.0 + 0.5 * (12.0 - 10.0))],
    ids=["over-bound-damped", "under-bound", "undamped"],
)
def test_fixed_latency_modified_loss(latency, damping, expected):
    space = _sampled_latency_space(latency, 3.0)
    optimizer = FixedLatencySearchOptimizer(space, _adam(space), 10.0, damping=damping)
    with torch.no_grad():
        optimizer.latency_lagrangian_multiplier.fill_(0.5)
    assert float(optimizer.modify_loss(torch.tensor(1.0)).detach()) == pytest.approx(expected)


def test_fixed_latency_construction():
    space = table_space(_TABLE, 3.0).train()
    for bound in (30, "30"):
        assert FixedLatencySearchOptimizer(space, _adam(space), bound).max_latency_value == 30.0
    multiplier = FixedLatencySearchOptimizer(space, _adam(space), 12.0).latency_lagrangian_multiplier
    assert multiplier.shape == () and multiplier.dtype == torch.float32 and multiplier.requires_grad
    assert float(multiplier) == 0.0 and multiplier.device == next(space.architecture_parameters()).device

    given = {"lr": 0.1}
    wrapped = torch.optim.SGD(space.architecture_parameters(), lr=0.01, momentum=0.9)
    FixedLatencySearchOptimizer(space, wrapped, 12.0, kessaroon_parameters=given)
    assert given == {"lr": 0.1}
    assert wrapped.param_groups[1]["lr"] == 0.1 and wrapped.param_groups[1]["momentum"] == wrapped.defaults["momentum"]

    parameters = list(space.architecture_parameters())
    two_groups = torch.optim.Adam([{"params": parameters[:1]}, {"params": parameters[1:]}])
    with pytest.raises(RuntimeError, match="^architecture optimization with multiple parameter groups is not supported$"):
        FixedLatencySearchOptimizer(space, two_groups, 12.0)
    with pytest.raises(TypeError, match=_arg_error("bn_tune_batches", "int", "bool")):
        FixedLatencySearchOptimizer(space, _adam(space), 12.0, bn_tune_batches=True)


@pytest.mark.parametrize("bound", [float("nan"), float("inf"), 0.0, -4.0, "nan"], ids=repr)
def test_a_fixed_latency_bound_no_step_can_search_under_is_refused_before_the_optimizer_changes(bound):
    space = table_space(_TABLE, 3.0).train()
    wrapped = _adam(space)
    with pytest.raises(ValueError, match="^Latency value must be a positive finite number, got "):
        FixedLatencySearchOptimizer(space, wrapped, bound)
    assert len(wrapped.param_groups) == 1


@requires_cuda
def test_the_multiplier_moves_with_its_gradient_and_optimizer_state():
    space = table_space(_TABLE, 3.0).train()
    wrapped = _adam(space)
    optimizer = FixedLatencySearchOptimizer(space, wrapped, 8.0)
    optimizer.step(_preferring_slow_operations(optimizer, space))
    multiplier = optimizer.latency_lagrangian_multiplier
    assert multiplier.grad is not None and wrapped.state[multiplier]
    loss = torch.tensor(1.0, device="cuda")
    optimizer.modify_loss(loss)
    state = wrapped.state[multiplier]
    assert optimizer.latency_lagrangian_multiplier is multiplier and wrapped.param_groups[1]["params"][0] is multiplier
    assert multiplier.device.type == "cuda" and multiplier.grad.device.type == "cuda"
    assert state["exp_avg"].device.type == "cuda" and state["exp_avg_sq"].device.type == "cuda"
    assert state["step"].device.type == "cpu"  # Adam keeps its step count on the CPU


# --- evolution -----------------------------------------------------------------------------------


def _metric(space):
    # Higher for heavier operations: the latency target decides.
    return float(sum(space.forward_architecture_int))


def _latency(space):
    return float(space.forward_latency)


@pytest.mark.filterwarnings("error::FutureWarning")  # no deprecated constraints function
def test_evolution_within_a_target_latency(capsys):
    space = table_space(_TABLE, 3.0).eval()
    search = EvolutionSearch(space, _metric, 30, target_latency=10.0, population_size=8, calculate_latency_function=_latency)
    verbosity = optuna.logging.get_verbosity()
    architecture, metric, latency = search.find_best_arch(return_metrics=True)
    assert latency <= 10.0 and metric == sum(architecture)
    assert space.forward_architecture_int == architecture and not space.training
    for parameter, operation in zip(space.architecture_parameters(), architecture):
        expected = torch.full((3,), -1000.0)
        expected[operation] = 1.0
        assert torch.equal(parameter.detach(), expected)
    first = search._study.trials[0]
    assert first.params == {"block_0": 0, "block_1": 0, "block_2": 0}
    assert first.user_attrs["constraint"] == [7.0 - 10.0] and first.constraints == {"latency": -3.0}
    assert "Trial 0 finished" not in capsys.readouterr().out
    assert optuna.logging.get_verbosity() == verbosity


def test_evolution_target_below_the_fastest_architecture_warns_and_skips_failed_trials():
    space = table_space(_TABLE, 3.0).train()
    calls = []

    def failing_third(space):
        calls.append(None)
        if len(calls) == 3:
            raise ArithmeticError("user metric")
        return _metric(space)

    search = EvolutionSearch(space, failing_third, 6, target_latency=5.0, population_size=4, calculate_latency_function=_latency)
    with pytest.raises(ArithmeticError, match="user metric"):
        search.find_best_arch()
    assert space.training
    with pytest.warns(UserWarning, match="^We could not find architecture with defined `target_latency`Please check"):
        architecture, _, latency = search.find_best_arch(return_metrics=True)
    lowest = min(t.user_attrs["latency"] for t in search._study.trials if "latency" in t.user_attrs)
    assert latency == lowest == 7.0 and architecture == [0, 0, 0]


@pytest.mark.parametrize("dtype", [torch.float32, torch.bfloat16], ids=str)
def test_evolution_target_at_the_fastest_architecture_of_the_applied_table_admits_it(dtype):
    # The target a user derives from the table, whose values the space holds
    # rounded up: the fastest architecture fits it, as it fits every other
    # check of a budget.
    table = SearchSpaceLatencyContainer("mmac", 0.5, [list(row) for row in _ROUNDED_UP])
    space = table_space(table.operations_latencies, table.constant_latency).eval().to(dtype)
    space.sample([0, 0, 0])
    assert _latency(space) > min_latency(table)
    search = EvolutionSearch(
        space, _metric, 4, target_latency=min_latency(table), population_size=2, calculate_latency_function=_latency
    )
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)
        architecture = search.find_best_arch()
    assert architecture == [0, 0, 0] and search._study.trials[0].constraints["latency"] <= 0.0


@pytest.mark.parametrize(
    "target",
    [decimal.Decimal("10"), fractions.Fraction(10), np.float32(10.0), torch.tensor(10.0)],
    ids=["decimal", "fraction", "numpy-scalar", "tensor-scalar"],
)
def test_evolution_target_of_any_number_kind_searches_as_a_float_target(target):
    space = table_space(_TABLE, 3.0).eval()
    search = EvolutionSearch(space, _metric, 6, target_latency=target, population_size=4, calculate_latency_function=_latency)
    architecture, _, latency = search.find_best_arch(return_metrics=True)
    assert latency <= 10.0 and search._study.trials[0].constraints == {"latency": 7.0 - 10.0}


def test_evolution_without_latency():
    space = table_space(_TABLE, 3.0).eval()
    search = EvolutionSearch(space, _metric, 10, population_size=4)
    assert len(search._study.directions) == 1
    result = search.find_best_arch(return_metrics=True)
    assert len(result) == 2 and result[1] == sum(result[0])


@pytest.mark.parametrize(
    "arguments, error, message",
    [
        ({"search_steps": True}, TypeError, _arg_error("search_steps", "int", "bool")),
        ({"search_steps": 10.0}, TypeError, _arg_error("search_steps", "int", "float")),
        ({"population_size": None}, TypeError, _arg_error("population_size", "int", "NoneType")),
        (
            {"target_latency": 5.0, "unknown": 1},
            ValueError,
            "^If you need to optimize by latency both target_latency and calculate_latency_function must be defined.$",
        ),
        (
            {"mutation_prob": 0.1, "latency_criteria_penalty": 5.0, "unknown": 1},
            ValueError,
            r"^Got unknown extra args \(\{'unknown': 1\}\)\.$",
        ),
        (
            {"target_latency": float("nan"), "calculate_latency_function": _latency},
            ValueError,
            "^target_latency must be a number, got nan$",
        ),
        (
            {"target_latency": "5", "calculate_latency_function": _latency},
            TypeError,
            "^target_latency must be a real number, got str$",
        ),
    ],
    ids=["bool-steps", "float-steps", "no-population", "latency-pair", "unknown-option", "nan-target", "text-target"],
)
def test_evolution_argument_errors(arguments, error, message):
    arguments = {"search_steps": 10, **arguments}
    with pytest.raises(error, match=message):
        EvolutionSearch(table_space(_TABLE), _metric, **arguments)


@pytest.mark.parametrize("metric_raises", [False, True], ids=["trials-finish", "metric-raises"])
def test_evolution_gives_every_module_its_own_training_flag_back(metric_raises):
    space = table_space(_TABLE, 3.0).train()
    frozen = space.search_blocks[1].operations[0]
    frozen.eval()  # e.g. a batch norm the user froze
    flags = [module.training for module in space.modules()]

    def metric(space):
        if metric_raises:
            raise ArithmeticError("user metric")
        return _metric(space)

    search = EvolutionSearch(space, metric, 3, population_size=2)
    if metric_raises:
        with pytest.raises(ArithmeticError):
            search.find_best_arch()
    else:
        search.find_best_arch()
    assert [module.training for module in space.modules()] == flags


@pytest.mark.parametrize(
    "failure", ["closure-raises", "non-finite-loss", "non-finite-update", "wrapped-optimizer-step-raises"]
)
def test_a_failed_or_refused_search_step_leaves_the_statistics_as_they_were(failure):
    space = toy_search_space()
    optimizer = BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=_CountingLoader(), bn_tune_batches=3)
    optimizer.step(_closure(optimizer, space))
    if failure == "non-finite-update":
        optimizer.optimizer.param_groups[0]["lr"] = float("inf")
    if failure == "wrapped-optimizer-step-raises":
        # Extended without the optimizer, whose moments keep the old length.
        space.search_blocks[0].extend([toy_search_space().search_blocks[0].operations[0]])
    buffers = {name: b.clone() for name, b in space.named_buffers()}
    parameters = [p.detach().clone() for p in space.architecture_parameters()]
    x, _ = toy_data()

    def failing():
        space.train()
        space(x)  # the closure's own pass moves statistics too
        if failure == "closure-raises":
            raise ArithmeticError("user loss")
        if failure == "non-finite-loss":
            return torch.tensor(float("nan"))
        return _closure(optimizer, space)()

    with pytest.raises((ArithmeticError, ValueError, RuntimeError)):
        optimizer.step(failing)
    assert all(torch.equal(b, buffers[name]) for name, b in space.named_buffers())
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), parameters))


# --- state dicts -----------------------------------------------------------------------------------

_SEARCH_OPTIMIZERS = [
    lambda space: BNSearchOptimizer(space, _adam(space), bn_tune_dataloader=_CountingLoader(), bn_tune_batches=2),
    lambda space: WeightedLatencyLossSearchOptimizer(space, _adam(space), 0.1),
    lambda space: FixedLatencySearchOptimizer(space, _adam(space), 10.0),
]


@pytest.mark.parametrize("make", _SEARCH_OPTIMIZERS, ids=["bn-tuned", "weighted", "fixed-latency"])
def test_a_block_extended_without_the_optimizer_is_named_at_the_next_step(make):
    space, optimizer, closure = _search_run(make, steps=1)
    # Handed the search optimizer, extend keeps the wrapped optimizer's state in step.
    space.search_blocks[0].extend([SearchOperationWithConstantLatency(torch.nn.Identity(), latency=1.5)], optimizer)
    optimizer.step(closure)
    space.search_blocks[1].extend([SearchOperationWithConstantLatency(torch.nn.Identity(), latency=2.5)])
    parameters = [p.detach().clone() for p in space.architecture_parameters()]
    message = (
        r"^The wrapped optimizer keeps 'exp_avg' of shape \(3,\) for the architecture parameter of search block 1, "
        r"of shape \(4,\): the block was extended without the optimizer; hand it to NasBlock.extend"
    )
    with pytest.raises(RuntimeError, match=message):
        optimizer.step(closure)
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), parameters))


def _search_run(make, steps):
    space = table_space(_TABLE, 3.0).train()
    optimizer = make(space)
    closure = _preferring_slow_operations(optimizer, space)
    for seed in range(steps):
        torch.manual_seed(seed)  # the random architecture of the step
        optimizer.step(closure)
    return space, optimizer, closure


@pytest.mark.parametrize("make", _SEARCH_OPTIMIZERS, ids=["bn-tuned", "weighted", "fixed-latency"])
def test_a_loaded_state_resumes_where_the_saved_run_stopped(make):
    space, optimizer, closure = _search_run(make, steps=3)
    saved_space, saved_optimizer = saved_and_loaded(space.state_dict()), saved_and_loaded(optimizer.state_dict())
    torch.manual_seed(3)
    optimizer.step(closure)

    resumed_space, resumed, resumed_closure = _search_run(make, steps=0)
    resumed_space.load_state_dict(saved_space)
    resumed.load_state_dict(saved_optimizer)
    torch.manual_seed(3)
    resumed.step(resumed_closure)
    assert same_state(resumed_space.state_dict(), space.state_dict())
    assert same_state(resumed.state_dict(), optimizer.state_dict())
    if isinstance(optimizer, FixedLatencySearchOptimizer):
        assert float(saved_optimizer["latency_lagrangian_multiplier"]) > 0.0
        assert torch.equal(resumed.latency_lagrangian_multiplier, optimizer.latency_lagrangian_multiplier)


def test_a_fixed_latency_state_without_the_multiplier_loads_as_before():
    _, optimizer, _ = _search_run(_SEARCH_OPTIMIZERS[2], steps=3)
    state = optimizer.state_dict()
    old_format = {key: value for key, value in state.items() if key in ("state", "param_groups")}
    _, fresh, _ = _search_run(_SEARCH_OPTIMIZERS[2], steps=0)
    fresh.load_state_dict(old_format)
    assert same_state(fresh.optimizer.state_dict(), old_format)
    assert float(fresh.latency_lagrangian_multiplier) == 0.0 and fresh._need_constrained_distribution_initialization


_MULTIPLIER = "latency_lagrangian_multiplier"


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda state: state.update({_MULTIPLIER: float("nan")}), ValueError, "finite number of at least 0.*got nan$"),
        (lambda state: state.update({_MULTIPLIER: torch.tensor(-1.0)}), ValueError, "at least 0.*got -1.0$"),
        (lambda state: state.update({_MULTIPLIER: torch.ones(2)}), ValueError, r"a tensor of shape \(2,\)$"),
        (lambda state: state.update({_MULTIPLIER: "0.5"}), TypeError, "^Expected a real number .*got str$"),
        (lambda state: state.update(initialised=1), TypeError, "^Expected bool for the state entry 'initialised', got int"),
        (lambda state: state["param_groups"].pop(), ValueError, "parameter groups"),
    ],
    ids=["nan-multiplier", "negative-multiplier", "two-multipliers", "text-multiplier", "int-flag",
         "wrapped-optimizer-refuses"],
)
def test_a_refused_fixed_latency_state_leaves_the_optimizer_as_it_was(change, error, message):
    _, optimizer, _ = _search_run(_SEARCH_OPTIMIZERS[2], steps=0)
    other = _search_run(_SEARCH_OPTIMIZERS[2], steps=3)[1].state_dict()  # valid entries beside the refused one
    change(other)
    multiplier = optimizer.latency_lagrangian_multiplier
    before = optimizer.state_dict()
    with pytest.raises(error, match=message):
        optimizer.load_state_dict(other)
    assert same_state(optimizer.state_dict(), before) and optimizer.latency_lagrangian_multiplier is multiplier
    assert optimizer._need_constrained_distribution_initialization


@pytest.mark.parametrize("sampled", [[1, 1, 2], None], ids=["architecture-sampled", "none-sampled"])
@pytest.mark.parametrize("failing", ["metric", "latency"])
def test_a_failed_evolution_search_gives_the_space_its_architecture_back(failing, sampled):
    space = table_space(_TABLE, 3.0).eval()
    if sampled is not None:
        space.sample(sampled)
    architecture = space.forward_architecture_int
    parameters = [p.detach().clone() for p in space.architecture_parameters()]

    def raising(name, function):
        def callback(space):
            if failing == name:  # the first trial, on every block's first operation
                raise ArithmeticError(f"user {name}")
            return function(space)

        return callback

    search = EvolutionSearch(
        space, raising("metric", _metric), 5, 10.0, 4, calculate_latency_function=raising("latency", _latency)
    )
    with pytest.raises(ArithmeticError, match=f"^user {failing}$"):
        search.find_best_arch()
    assert space.forward_architecture_int == architecture and not space.training
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), parameters))
