import copy
import logging

import pytest
import torch

from nuvra.core.pretrain_utils import (
    BatchNormNoStrategy,
    FairBatchNormStrategyByMomentum,
    FairBatchNormStrategyByRunningStats,
    FairBNStrategyV2,
)
from nuvra.optimize import PretrainOptimizer
from nuvra.optimize import pretrain as pretrain_module
from tests.optimize.toy import candidates, make_closure, same_state, saved_and_loaded, toy_data, toy_search_space


def _optimizer(search_space, lr=0.1, **options):
    sgd = torch.optim.SGD(search_space.model_parameters(), lr=lr, momentum=0.9)
    options.setdefault("check_recommended_optimizations", False)
    return PretrainOptimizer(search_space, sgd, **options)


def _batch_norms(search_space):
    return [module for module in search_space.modules() if isinstance(module, torch.nn.BatchNorm1d)]


def test_twenty_steps_lower_the_loss_and_train_every_candidate():
    search_space = toy_search_space()
    optimizer = _optimizer(search_space)
    assert isinstance(optimizer._bn_strategy, FairBNStrategyV2)
    x, y = toy_data()
    closure = make_closure(optimizer, search_space, x, y)
    before = [[p.detach().clone() for p in op.parameters()] for op in candidates(search_space)]
    losses = [optimizer.step(closure).item() for _ in range(20)]
    assert losses[-1] < 0.7 * losses[0]
    for operation, weights in zip(candidates(search_space), before):
        assert all(not torch.equal(p, w) for p, w in zip(operation.parameters(), weights))


@pytest.mark.parametrize("average", [True, False], ids=["mean", "sum"])
def test_gradients_add_up_over_architectures_and_shared_ones_are_averaged(average):
    search_space = toy_search_space()
    optimizer = _optimizer(search_space, average_common_gradients=average)
    x, y = toy_data()
    closure = make_closure(optimizer, search_space, x, y)
    optimizer._step(closure)
    shared = search_space.original_model[0].weight
    step_gradients = {p: p.grad.clone() for p in search_space.model_parameters()}
    architectures = optimizer._next_step_indices
    assert len(architectures) == 3

    # The same architectures one by one, each from cleared gradients.
    shared_gradients = []
    for indices in architectures:
        search_space.zero_grad(set_to_none=True)
        search_space.sample(forward_indices=indices)
        torch.nn.functional.cross_entropy(search_space(x), y).backward()
        shared_gradients.append(shared.grad.clone())
        for block, (index,) in zip(search_space.search_blocks, indices):
            for p in block.operations[index].parameters():
                torch.testing.assert_close(step_gradients[p], p.grad, rtol=0, atol=1e-6)
    expected = torch.stack(shared_gradients).sum(dim=0) / (3 if average else 1)
    torch.testing.assert_close(step_gradients[shared], expected, rtol=0, atol=1e-6)
    assert all(p.grad is None for p in search_space.architecture_parameters())


def test_a_search_space_in_evaluation_mode_is_refused_before_any_hook():
    class Spy(BatchNormNoStrategy):
        calls = 0

        def pretrain_step_start(self, training=True):
            Spy.calls += 1

    search_space = toy_search_space()
    optimizer = _optimizer(search_space)
    optimizer._bn_strategy = Spy()
    search_space.eval()
    with pytest.raises(RuntimeError, match="^Search space model must be in training state$"):
        optimizer.step(lambda: None)
    assert Spy.calls == 0 and optimizer._next_step_indices is None


def test_output_distribution_optimisation_is_required_until_enabled():
    search_space = toy_search_space()
    optimizer = _optimizer(search_space, check_recommended_optimizations=True)
    x, y = toy_data()
    closure = make_closure(optimizer, search_space, x, y)
    for _ in range(2):
        with pytest.raises(RuntimeError, match='^"output distribution" optimization is required. You should run '):
            optimizer.step(closure)
    search_space.initialize_output_distribution_optimization(x)
    optimizer.step(closure)
    assert optimizer._check_recommended_optimizations is False


def test_sync_batch_norm_is_refused_with_asynchronous_samplers():
    search_space = toy_search_space()
    search_space.original_model[1] = torch.nn.SyncBatchNorm(8)
    with pytest.raises(ValueError) as info:
        _optimizer(search_space)
    assert str(info.value) == (
        "Async samplers are not supported in the multi-gpu setup when search space has SyncBatchNorm layers. "
        "SyncBatchNorm layer found at: original_model.1"
    )
    _optimizer(search_space, async_samplers=False)


def test_own_options_are_taken_and_others_go_to_the_base():
    search_space = toy_search_space()
    with pytest.raises(ValueError, match=r"^Got unknown extra args \(\{'mystery': 2\}\)\.$"):
        _optimizer(search_space, mystery=2)
    x, y = toy_data()
    kept = _optimizer(search_space, async_samplers=False, average_common_gradients=True)
    dropped = _optimizer(search_space, update_indices_on_every_step=True)
    lists = []
    for optimizer in (kept, dropped):
        closure = make_closure(optimizer, search_space, x, y)
        optimizer.step(closure)
        lists.append(optimizer._next_step_indices)
        optimizer.step(closure)
    assert dropped._next_step_indices is None and lists[1] is None
    assert kept._next_step_indices != lists[0] and len(lists[0]) == 3


@pytest.mark.parametrize(
    "results, expected",
    [([1.0, 2.0, 3.0], 2.0), ([None, None, None], None), ([1.0, None, 4.0], 2.5)],
    ids=["floats", "none", "some-none"],
)
@pytest.mark.parametrize("as_tensor", [False, True], ids=["float", "tensor"])
def test_the_loss_is_the_mean_of_the_results_given_and_leaves_them_unchanged(results, expected, as_tensor):
    search_space = toy_search_space()
    optimizer = _optimizer(search_space)
    given = [
        torch.tensor(value, requires_grad=True) * 1.0 if as_tensor and value is not None else value
        for value in results
    ]
    calls = iter(given)
    loss = optimizer.step(lambda: next(calls))
    if expected is None:
        assert loss is None
    else:
        assert float(loss) == pytest.approx(expected)
        assert not (isinstance(loss, torch.Tensor) and loss.requires_grad)
    assert [None if value is None else float(value.detach() if as_tensor else value) for value in given] == results


@pytest.mark.parametrize(
    "strategy_class",
    [FairBatchNormStrategyByRunningStats, FairBatchNormStrategyByMomentum, BatchNormNoStrategy],
    ids=["stats", "momentum", "none"],
)
def test_a_closure_that_raises_leaves_the_optimiser_ready_for_the_next_step(strategy_class):
    search_space = toy_search_space()
    optimizer = _optimizer(search_space)
    optimizer._bn_strategy = strategy_class()
    optimizer._bn_strategy.init(search_space)
    x, y = toy_data()
    closure = make_closure(optimizer, search_space, x, y)
    optimizer.step(closure)
    buffers = {name: b.clone() for name, b in search_space.named_buffers()}
    architecture = search_space.forward_architecture_int
    error = ValueError("architecture 2 failed")
    calls = []

    def failing():
        calls.append(None)
        if len(calls) == 2:
            search_space(x)  # statistics move, then the loss fails
            raise error
        return closure()

    with pytest.raises(ValueError) as info:
        optimizer.step(failing)
    assert info.value is error and not optimizer._ignore_zero_grad
    assert [bn.momentum for bn in _batch_norms(search_space)] == [0.1] * 7
    assert all(torch.equal(b, buffers[name]) for name, b in search_space.named_buffers())
    assert search_space.forward_architecture_int == architecture
    assert torch.isfinite(optimizer.step(closure))
    assert [bn.momentum for bn in _batch_norms(search_space)] == [0.1] * 7


@pytest.mark.parametrize("bad", [float("nan"), float("inf")], ids=["nan", "inf"])
@pytest.mark.parametrize("bad_architecture", [1, 3], ids=["first", "last"])
def test_a_non_finite_loss_refuses_the_step_and_changes_nothing(bad, bad_architecture):
    search_space = toy_search_space()
    optimizer = _optimizer(search_space)
    x, y = toy_data()
    closure = make_closure(optimizer, search_space, x, y)
    optimizer.step(closure)  # momentum buffers exist
    parameters = {name: p.detach().clone() for name, p in search_space.named_parameters()}
    buffers = {name: b.clone() for name, b in search_space.named_buffers()}
    state = copy.deepcopy(optimizer.optimizer.state_dict()["state"])
    calls = []

    def failing():
        calls.append(None)
        optimizer.zero_grad()
        loss = torch.nn.functional.cross_entropy(search_space(x), y)
        loss = loss * bad if len(calls) == bad_architecture else loss
        loss.backward()
        return loss

    message = rf"^closure returned a non-finite loss \({bad}\) for the architecture \[\[\d\], \[\d\]\]: the step is refused"
    with pytest.raises(ValueError, match=message):
        optimizer.step(failing)
    assert len(calls) == bad_architecture
    assert all(torch.equal(p, parameters[name]) for name, p in search_space.named_parameters())
    assert all(torch.equal(b, buffers[name]) for name, b in search_space.named_buffers())
    after = optimizer.optimizer.state_dict()["state"]
    assert all(torch.equal(after[k]["momentum_buffer"], v["momentum_buffer"]) for k, v in state.items())
    assert torch.isfinite(optimizer.step(closure))


def test_uneven_blocks_and_cumulative_batch_norms_train_every_candidate_in_each_step():
    search_space = toy_search_space((3, 2, 4))
    search_space.original_model[1].momentum = None
    optimizer = _optimizer(search_space)
    x, y = toy_data()
    optimizer._step(make_closure(optimizer, search_space, x, y))
    assert len(optimizer._next_step_indices) == 4
    assert all(p.grad is not None for op in candidates(search_space) for p in op.parameters())


def test_each_synchronisation_is_timed_at_debug_level(caplog):
    caplog.set_level(logging.DEBUG, logger=pretrain_module.__name__)
    search_space = toy_search_space()
    optimizer = _optimizer(search_space)
    optimizer.step(make_closure(optimizer, search_space, *toy_data()))
    messages = [record.getMessage() for record in caplog.records if record.name == "nuvra.optimize.pretrain"]
    assert len(messages) == 4
    assert all(m.startswith("Took ") and m.endswith("s to broadcast buffers") for m in messages[:3])
    assert messages[3].endswith("s to synchronize gradients")
    assert pretrain_module.fair_nas_average_common_gradients.__name__ == "average_outer_gradients"


def _pretrain_run(steps):
    search_space = toy_search_space()
    optimizer = _optimizer(search_space)
    closure = make_closure(optimizer, search_space, *toy_data())
    for _ in range(steps):
        optimizer.step(closure)
    return search_space, optimizer, closure


def test_a_loaded_state_resumes_where_the_saved_run_stopped():
    search_space, optimizer, closure = _pretrain_run(steps=2)
    saved_space = saved_and_loaded(search_space.state_dict())
    saved_optimizer = saved_and_loaded(optimizer.state_dict())
    optimizer.step(closure)

    resumed_space, resumed, resumed_closure = _pretrain_run(steps=0)
    resumed_space.load_state_dict(saved_space)
    resumed.load_state_dict(saved_optimizer)
    resumed.step(resumed_closure)
    assert resumed._next_step_indices == optimizer._next_step_indices
    assert same_state(resumed_space.state_dict(), search_space.state_dict())
    assert same_state(resumed.state_dict(), optimizer.state_dict())


def test_a_state_without_the_sampler_loads_the_wrapped_optimizer_alone():
    search_space, optimizer, _ = _pretrain_run(steps=1)
    state = optimizer.state_dict()
    fresh_space, fresh, _ = _pretrain_run(steps=0)
    sampler = fresh._sampler.state_dict()
    fresh.load_state_dict({key: value for key, value in state.items() if key != "sampler"})
    assert fresh._sampler.state_dict() == sampler and same_state(fresh.optimizer.state_dict()["state"], state["state"])


@pytest.mark.parametrize(
    "change, error, message",
    [
        (lambda state: state.update(sampler={"generator": "PCG64"}), ValueError, "^Expected a sampler state"),
        (lambda state: state.update(sampler=None), ValueError, "^Expected a sampler state"),
        (lambda state: state["param_groups"].append(dict(state["param_groups"][0])), ValueError, "parameter groups"),
    ],
    ids=["bad-sampler-state", "no-sampler-state", "wrapped-optimizer-refuses"],
)
def test_a_refused_state_leaves_the_optimizer_as_it_was(change, error, message):
    _, optimizer, _ = _pretrain_run(steps=1)
    other = _pretrain_run(steps=2)[1].state_dict()  # a valid sampler state beside the refused part
    change(other)
    before = optimizer.state_dict()
    with pytest.raises(error, match=message):
        optimizer.load_state_dict(other)
    assert same_state(optimizer.state_dict(), before)
