import itertools

import pytest
import torch

from nuvra.core.pretrain_utils.korvanth import (
    BatchNormNoStrategy,
    BatchNormUpdateStrategy,
    FairBatchNormStrategyByMomentum,
    FairBatchNormStrategyByRunningStats,
)
from tests.core.pretrain_utils.spaces import TinySpace, block_bn, fill_statistics

_STRATEGIES = [BatchNormNoStrategy, FairBatchNormStrategyByRunningStats, FairBatchNormStrategyByMomentum]
_HOOKS = {
    "pretrain_step_start": lambda s: s.pretrain_step_start(),
    "pre_model_step": lambda s: s.pre_model_step([[0], [0]]),
    "post_model_step": lambda s: s.post_model_step([[0], [0]]),
    "pretrain_step_end": lambda s: s.pretrain_step_end(),
}
_USAGE = "^Incorrect BatchNormFastFairStrategy usage\n"


@pytest.mark.parametrize("strategy_class", _STRATEGIES)
@pytest.mark.parametrize("hook", sorted(_HOOKS))
def test_hooks_need_a_search_space(strategy_class, hook):
    strategy = strategy_class()
    with pytest.raises(RuntimeError, match="^BatchNormStrategy is not initialized$"):
        _HOOKS[hook](strategy)
    if strategy_class is BatchNormNoStrategy:
        strategy.init(None)  # None counts as not initialised
        with pytest.raises(RuntimeError, match="^BatchNormStrategy is not initialized$"):
            _HOOKS[hook](strategy)


@pytest.mark.parametrize("strategy_class", _STRATEGIES)
@pytest.mark.parametrize("hook", ["pre_model_step", "post_model_step"])
def test_indices_other_than_a_list_are_refused(strategy_class, hook):
    strategy = strategy_class()
    strategy.init(TinySpace())
    with pytest.raises(TypeError, match=r"^Argument 'indices' has incorrect type \(expected list, got tuple\)$"):
        getattr(strategy, hook)(([0], [0]))


def test_the_base_is_abstract_and_the_no_strategy_changes_nothing():
    with pytest.raises(TypeError):
        BatchNormUpdateStrategy()
    space = TinySpace()
    state = {name: tensor.clone() for name, tensor in space.state_dict().items()}
    strategy = BatchNormNoStrategy()
    strategy.init(space)
    strategy.pretrain_step_start()
    for indices in ([[0], [1]], None, [[2], [2]]):
        strategy.post_model_step(indices)
        strategy.pre_model_step(indices=indices)
    strategy.pretrain_step_end()
    assert all(torch.equal(space.state_dict()[name], tensor) for name, tensor in state.items())


@pytest.mark.parametrize(
    "block_lengths, momentum, rows",
    [
        ((2, 2), 0.5, [[1 / 3], [0.25]]),
        ((3, 3), 0.1, [[0.1 / 2.8], [0.1 / 2.9], [0.1 / 3]]),
    ],
    ids=["n2", "n3"],
)
def test_momentum_table(block_lengths, momentum, rows):
    strategy = FairBatchNormStrategyByMomentum()
    space = TinySpace(block_lengths, outer_momentum=momentum)
    strategy.init(space)
    assert strategy.n == len(rows) and strategy.batch_norms == [space.bn]
    assert strategy.original_momentums == [momentum]
    assert [len(row) for row in strategy.efficient_momentums] == [1] * len(rows)
    assert [row[0] for row in strategy.efficient_momentums] == pytest.approx([row[0] for row in rows])


def test_momentum_strategy_refuses_uneven_blocks_and_none_momentums():
    strategy = FairBatchNormStrategyByMomentum()
    with pytest.raises(ValueError, match=r"amount of operations. Found: \[3, 3, 4\]$"):
        strategy.init(TinySpace((3, 3, 4)))
    with pytest.raises(ValueError, match=r"Found: \[\]$"):
        strategy.init(TinySpace(()))
    space = TinySpace((2, 2), outer_momentum=None)
    with pytest.raises(ValueError, match="^None batch norm momentums are not supported for BatchNormFastFairStrategy$"):
        strategy.init(space)
    assert strategy.search_space is space and strategy.n is None and strategy.efficient_momentums is None
    with pytest.raises(TypeError):
        strategy._set_batch_norm_momentums(None)


@pytest.mark.parametrize("order", list(itertools.permutations([1.0, 2.0, 4.0]))[:3], ids=str)
def test_momentum_strategy_gives_one_update_with_the_mean_statistic(order):
    space = TinySpace((3, 3), features=1, outer_momentum=0.1)
    fill_statistics(space.bn, 5.0)
    strategy = FairBatchNormStrategyByMomentum()
    strategy.init(space)
    strategy.pretrain_step_start(training=True)
    for value in order:
        strategy.pre_model_step([[0], [0]])
        # A batch of one value has that mean; train-mode update with the set momentum.
        space.bn(torch.full((4, 1), value))
        strategy.post_model_step([[0], [0]])
    space.bn.momentum = 0.7  # changed by the user: the step writes back what init read
    strategy.pretrain_step_end()
    assert space.bn.running_mean.item() == pytest.approx(0.9 * 5 + 0.1 * 7 / 3)
    assert space.bn.momentum == 0.1 and strategy.iteration is None


def test_momentum_strategy_usage_errors():
    space = TinySpace((3, 3))
    strategy = FairBatchNormStrategyByMomentum()
    strategy.init(space)
    strategy.pretrain_step_start()
    with pytest.raises(RuntimeError, match=_USAGE):
        strategy.pretrain_step_start()
    for _ in range(2):
        strategy.pre_model_step()
    with pytest.raises(RuntimeError, match=_USAGE):
        strategy.pretrain_step_end()
    assert strategy.iteration == 2 and space.bn.momentum == strategy.efficient_momentums[1][0]
    strategy.pre_model_step()
    with pytest.raises(RuntimeError, match=_USAGE):
        strategy.pre_model_step()
    strategy.pretrain_step_end()
    assert space.bn.momentum == 0.1

    strategy.pretrain_step_start(training=False)
    for _ in range(5):
        strategy.pre_model_step()
    strategy.pretrain_step_end()
    assert strategy.iteration is None and space.bn.momentum == 0.1


def test_momentum_strategy_without_outer_batch_norms_only_counts():
    space = TinySpace((2, 2))
    space.bn = torch.nn.Identity()
    strategy = FairBatchNormStrategyByMomentum()
    strategy.init(space)
    assert strategy.efficient_momentums == [[], []]
    strategy.pretrain_step_start()
    strategy.pre_model_step()
    strategy.pre_model_step()
    strategy.pretrain_step_end()


def test_running_stats_strategy_averages_a_step_and_starts_each_step_afresh():
    space = TinySpace((3, 3), features=1, outer_momentum=1.0)
    with torch.no_grad():
        space.stem.weight.fill_(1.0)
        space.stem.bias.zero_()
    strategy = FairBatchNormStrategyByRunningStats()
    strategy.init(space)
    architectures = [[[0], [2]], [[1], [0]], [[2], [1]]]
    first = None
    for step in range(2):
        strategy.pretrain_step_start(training=True)
        first = first or strategy.bn_accumulator
        for k, indices in enumerate(architectures):
            strategy.pre_model_step(indices)
            space.sample(forward_indices=indices)
            space(torch.full((4, 1), float(k + step)) + torch.arange(4.0).view(4, 1))
            strategy.post_model_step(indices)
        strategy.pretrain_step_end()
        assert strategy.bn_accumulator is None
        # Momentum 1 keeps the batch mean: (k + step + 1.5) averaged over k = 0, 1, 2.
        assert space.bn.running_mean.item() == pytest.approx(step + 2.5)
    assert not first.all_bn_props[0][0].is_valid

    strategy.pretrain_step_start(training=False)
    assert strategy.bn_accumulator is None
    strategy.post_model_step(None)
    strategy.pretrain_step_end()
    strategy.pretrain_step_start(training=True)
    with pytest.raises(TypeError):
        strategy.post_model_step(None)


def test_aborting_a_step_restores_momentums_and_statistics():
    space = TinySpace((2, 2), features=1)
    space.sample(forward_indices=[[1], [0]])
    momentum = FairBatchNormStrategyByMomentum()
    momentum.init(space)
    momentum.pretrain_step_start()
    momentum.pre_model_step([[1], [0]])
    assert space.bn.momentum != 0.1
    momentum.pretrain_step_abort()
    assert momentum.iteration is None and space.bn.momentum == 0.1
    momentum.pretrain_step_start()

    running_stats = FairBatchNormStrategyByRunningStats()
    running_stats.init(space)
    fill_statistics(space.bn, 5.0)
    fill_statistics(block_bn(space, 0, 1), 5.0)
    running_stats.pretrain_step_start()
    space(torch.randn(4, 1))
    running_stats.post_model_step([[1], [0]])
    space(torch.randn(4, 1))  # the pass of the architecture that fails
    running_stats.pretrain_step_abort()
    assert running_stats.bn_accumulator is None
    assert space.bn.running_mean.item() == 5.0 and block_bn(space, 0, 1).running_mean.item() == 5.0


def test_running_stats_strategy_keeps_cumulative_averages_for_batch_norms_without_momentum():
    # Blocks of 2 and 3 operations: a pass of 3 architectures runs one
    # operation of the first block twice.
    space = TinySpace((2, 3), features=1, outer_momentum=None)
    with torch.no_grad():
        space.stem.weight.fill_(1.0)
        space.stem.bias.zero_()
    twice = block_bn(space, 0, 0)
    twice.momentum = None
    strategy = FairBatchNormStrategyByRunningStats()
    strategy.init(space)
    architectures = [[[0], [2]], [[1], [0]], [[0], [1]]]
    step_means = []
    for step in range(2):
        strategy.pretrain_step_start(training=True)
        for k, indices in enumerate(architectures):
            space.sample(forward_indices=indices)
            space(torch.full((4, 1), float(k + step)) + torch.arange(4.0).view(4, 1))
            strategy.post_model_step(indices)
        strategy.pretrain_step_end()
        step_means.append(step + 2.5)  # the batch means k + step + 1.5, averaged over k
        # Every architecture weighs alike and the step counts as one batch: the
        # cumulative average of the steps' mean statistics.
        assert space.bn.running_mean.item() == pytest.approx(sum(step_means) / len(step_means))
        assert space.bn.num_batches_tracked.item() == step + 1 and twice.num_batches_tracked.item() == step + 1

    strategy.pretrain_step_start(training=True)
    space(torch.randn(4, 1))
    strategy.post_model_step(architectures[0])
    strategy.pretrain_step_abort()
    assert space.bn.num_batches_tracked.item() == 2 and twice.num_batches_tracked.item() == 2


@pytest.mark.parametrize("strategy_class", _STRATEGIES)
def test_an_abandoned_step_leaves_statistics_and_momentums_as_they_were(strategy_class):
    space = TinySpace((2, 2), features=1)
    fill_statistics(space.bn, 5.0)
    fill_statistics(block_bn(space, 0, 1), 5.0)
    state = {name: tensor.clone() for name, tensor in space.state_dict().items()}
    strategy = strategy_class()
    strategy.init(space)
    architectures = [[[1], [0]], [[0], [1]]]

    def run(failing):
        strategy.pretrain_step_start()
        for indices in architectures:
            space.sample(forward_indices=indices)
            strategy.pre_model_step(indices)
            space(torch.randn(4, 1))
            if failing and indices is architectures[-1]:
                return  # the pass of the architecture that fails
            strategy.post_model_step(indices)
        strategy.pretrain_step_end()

    run(failing=True)
    strategy.pretrain_step_abort()
    after = space.state_dict()
    assert all(torch.equal(after[name], tensor) for name, tensor in state.items())
    assert [bn.momentum for bn in space.modules() if isinstance(bn, torch.nn.BatchNorm1d)] == [0.1] * 5
    run(failing=False)  # the next step runs whole
    assert not torch.equal(space.bn.running_mean, state["bn.running_mean"])
