import pytest
import torch

from nuvra.core.pretrain_utils.averaging import (
    BatchNormAccumulator,
    _Accumulator,
    average_outer_gradients,
    barrier_average_gradients,
    barrier_average_tensor,
    check_accumulator,
)
from tests.core.pretrain_utils.spaces import TinySpace, block_bn, fill_statistics

_APPLIED = "^Trying to work with accumulator which was applied already$"


def _space_with_gradients():
    space = TinySpace((2, 2))
    space.stem.weight.grad = torch.tensor([[3.0, 6.0], [3.0, 6.0]])
    space.stem.bias.grad = None
    block_linear = space.blocks[0].operations[0][0]
    block_linear.bias.grad = torch.tensor([3.0, 6.0])
    return space, block_linear


@pytest.mark.parametrize("average", [average_outer_gradients, barrier_average_gradients])
def test_outer_gradients_are_divided_in_place_and_block_gradients_left(average):
    space, block_linear = _space_with_gradients()
    outer_gradient = space.stem.weight.grad
    average(space, 3)
    assert space.stem.weight.grad is outer_gradient
    assert outer_gradient.tolist() == [[1.0, 2.0], [1.0, 2.0]]
    assert space.stem.bias.grad is None
    assert block_linear.bias.grad.tolist() == [3.0, 6.0]
    assert torch.is_grad_enabled()


@pytest.mark.parametrize("average", [average_outer_gradients, barrier_average_gradients])
@pytest.mark.parametrize(
    "divisor, error, message",
    [
        (2.0, TypeError, "Argument 'divisor' has incorrect type (expected int, got float)"),
        (True, TypeError, "Argument 'divisor' has incorrect type (expected int, got bool)"),
        (0, ValueError, "divisor must be at least 1, got 0"),
        (-2, ValueError, "divisor must be at least 1, got -2"),
    ],
    ids=["float", "bool", "zero", "negative"],
)
def test_a_divisor_that_is_no_count_is_refused_before_any_change(average, divisor, error, message):
    space, _ = _space_with_gradients()
    with pytest.raises(error) as info:
        average(space, divisor)
    assert str(info.value) == message
    assert space.stem.weight.grad.tolist() == [[3.0, 6.0], [3.0, 6.0]]


def test_a_scope_split_of_three_items_is_refused_before_any_change():
    space, _ = _space_with_gradients()

    class ThreeScopes(TinySpace):
        @property
        def per_scope_parameters(self):
            return [space.stem.weight], [], []

    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 2\)$"):
        average_outer_gradients(ThreeScopes(), 2)
    assert space.stem.weight.grad.tolist() == [[3.0, 6.0], [3.0, 6.0]]


def test_a_single_process_tensor_average_only_divides_by_the_count():
    tensor = torch.tensor([4.0, 8.0])
    assert barrier_average_tensor(tensor) is None
    assert tensor.tolist() == [4.0, 8.0]
    barrier_average_tensor(tensor, 4)
    assert tensor.tolist() == [1.0, 2.0]
    with pytest.raises(TypeError, match=r"^Argument 'sampling_count' has incorrect type \(expected int, got float\)$"):
        barrier_average_tensor(tensor, 2.0)
    for count in (0, -1):
        with pytest.raises(ValueError, match=rf"^sampling_count must be at least 1, got {count}$"):
            barrier_average_tensor(tensor, count)
    assert tensor.tolist() == [1.0, 2.0]


def test_the_accumulator_guard_lets_valid_calls_through_and_stops_retired_ones():
    class Holder:
        is_valid = True
        calls = 0

        def method(self, value, scale=1):
            """The method's documentation."""
            self.calls += value * scale
            return "dropped"

    guarded = check_accumulator(Holder.method)
    assert (guarded.__name__, guarded.__doc__, guarded.__wrapped__) == ("method", "The method's documentation.", Holder.method)
    holder = Holder()
    assert guarded(holder, 2, scale=3) is None and holder.calls == 6
    holder.is_valid = False
    with pytest.raises(RuntimeError, match=_APPLIED):
        guarded(holder, 1)
    assert holder.calls == 6


def test_an_accumulator_collects_restores_and_writes_the_mean():
    tensor = torch.zeros(2)
    accumulator = _Accumulator(tensor)
    for value in (1.0, 2.0, 6.0):
        tensor.fill_(value)
        accumulator.accumulate()
        assert tensor.tolist() == [0.0, 0.0]
    assert accumulator.n == 3 and accumulator.accumulator.tolist() == [9.0, 9.0]
    tensor.fill_(5.0)
    accumulator.reset()
    assert (accumulator.n, accumulator.accumulator.tolist(), tensor.tolist()) == (0, [0.0, 0.0], [5.0, 5.0])
    for value in (1.0, 2.0, 6.0):
        tensor.fill_(value)
        accumulator.accumulate()
    accumulator.apply()
    assert tensor.tolist() == [3.0, 3.0] and not accumulator.is_valid
    for method in (accumulator.accumulate, accumulator.apply, accumulator.reset, accumulator.barrier_average):
        with pytest.raises(RuntimeError, match=_APPLIED):
            method()
    assert tensor.tolist() == [3.0, 3.0]
    accumulator._set_tensor_to_init_val()
    assert tensor.tolist() == [0.0, 0.0]


def test_each_statistic_ends_as_the_mean_over_the_architectures_that_used_it():
    space = TinySpace((3, 2))
    untracked = block_bn(space, 1, 1)
    untracked.track_running_stats = False
    fill_statistics(untracked, 7.0)
    fill_statistics(space.bn, 0.0)
    for block, operation in [(0, 0), (0, 1), (1, 0)]:
        fill_statistics(block_bn(space, block, operation), 0.0)
    fill_statistics(block_bn(space, 0, 2), 5.0)
    accumulator = BatchNormAccumulator(space)
    assert len(accumulator.outer_bn_props) == 1 and len(accumulator.all_bn_props) == 5
    assert [[len(pairs) for pairs in block] for block in accumulator.block_bn_props] == [[1, 1, 1], [1, 0]]

    # Three architectures; the third lists operation 0 of block 0 twice, and
    # operation 2 of block 0 is listed by none.
    runs = [([[0], [0]], 1.0), ([[1], [1]], 2.0), ([[0, 0]], 6.0)]
    for indices, value in runs:
        for batch_norm in [space.bn, block_bn(space, 0, 0), block_bn(space, 0, 1), block_bn(space, 1, 0)]:
            fill_statistics(batch_norm, value)
        accumulator.accumulate(indices)
        assert space.bn.running_mean.tolist() == [0.0, 0.0]
    accumulator.apply()

    assert space.bn.running_mean.tolist() == [3.0, 3.0] and space.bn.running_var.tolist() == [4.0, 4.0]
    # Runs 1 and 3 (twice, the snapshot the second time): (1 + 6 + 0) / 3.
    assert block_bn(space, 0, 0).running_mean.tolist() == pytest.approx([7 / 3, 7 / 3])
    # Listed by run 2 only: run 3 moved it unlisted, apply writes run 2's value.
    assert block_bn(space, 0, 1).running_mean.tolist() == [2.0, 2.0]
    assert block_bn(space, 0, 2).running_mean.tolist() == [5.0, 5.0]
    # Run 3 gives fewer entries than blocks, so block 1 collects run 1 only.
    assert block_bn(space, 1, 0).running_mean.tolist() == [1.0, 1.0]
    assert untracked.running_mean.tolist() == [7.0, 7.0]

    fill_statistics(space.bn, 9.0)
    for call in (accumulator.apply, lambda: accumulator.accumulate([[0], [0]])):
        with pytest.raises(RuntimeError, match=_APPLIED):
            call()
    assert space.bn.running_mean.tolist() == [9.0, 9.0]


def test_an_index_past_the_block_collects_nothing():
    space = TinySpace((2, 2))
    accumulator = BatchNormAccumulator(space)
    fill_statistics(space.bn, 4.0)
    with pytest.raises(IndexError):
        accumulator.accumulate([[2], [0]])
    assert space.bn.running_mean.tolist() == [4.0, 4.0]
    assert all(mean.n == 0 for mean, _ in accumulator.all_bn_props)


def test_without_tracked_batch_norms_nothing_is_collected_or_refused():
    space = TinySpace((2, 2))
    for module in space.modules():
        if isinstance(module, torch.nn.BatchNorm1d):
            module.track_running_stats = False
    accumulator = BatchNormAccumulator(space)
    assert accumulator.all_bn_props == []
    accumulator.accumulate([[0], [1]])
    accumulator.apply()
    accumulator.apply()
    accumulator.accumulate([[0], [1]])
