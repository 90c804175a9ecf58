import numpy as np
import pytest
import torch
import torch.nn as nn

from nuvra.core import NasBlock, SearchOperationWithConstantLatency, SearchSpace


def _block(count, latencies=None):
    latencies = latencies or [0.0] * count
    operations = [
        SearchOperationWithConstantLatency(nn.Sequential(nn.Linear(4, 4), nn.BatchNorm1d(4)), latency=latency)
        for latency in latencies
    ]
    return NasBlock(operations)


class _Space(SearchSpace):
    """Outer layer, a block of 2, a nested pair holding a block of 3, an outer batch norm."""

    def __init__(self):
        super().__init__()
        self.stem = nn.Linear(4, 4)
        self.first = _block(2, [1.0, 2.0])
        self.nested = nn.Sequential(nn.ReLU(), _block(3, [10.0, 20.0, 30.0]))
        self.norm = nn.BatchNorm1d(4)

    def forward(self, x):
        return self.norm(self.nested(self.first(self.stem(x))))


@pytest.fixture
def space():
    return _Space()


def test_blocks_parameters_and_batch_norms_share_one_block_order(space):
    blocks = space.search_blocks
    assert blocks == [space.first, space.nested[1]]
    assert list(space.architecture_parameters()) == [block._block_parameters for block in blocks]
    assert list(space.architecture_parameters(recurse=False)) == []
    outer, per_block = space.per_scope_parameters
    assert {id(p) for p in outer} == {id(p) for p in [*space.stem.parameters(), *space.norm.parameters()]}
    assert [len(parameters) for parameters in per_block] == [1 + 2 * 4, 1 + 3 * 4]
    outer_norms, block_norms = space.per_scope_batch_norms
    assert outer_norms == [space.norm]
    assert block_norms == [[[op.operation_instance[1]] for op in block.operations] for block in blocks]


@pytest.mark.parametrize(
    "architecture, expected",
    [
        ([1, 2], [1, 2]),
        ([np.int64(0), [2, 0]], [0, [2, 0]]),
        ((torch.tensor(1), np.array([1, 1])), [1, [1, 1]]),
        ([[0], []], [0, []]),
    ],
    ids=["ints", "numpy-and-list", "tensor-and-array", "one-block-unset"],
)
def test_sample_takes_ints_or_lists_and_reads_back_as_python_ints(space, architecture, expected):
    space.sample(architecture)
    read = space.forward_architecture_int
    assert read == expected
    assert all(type(v) is int for entry in read for v in (entry if isinstance(entry, list) else [entry]))
    assert space.has_valid_arch() is all(entry != [] for entry in expected)
    space.sample_random_arch()
    space.sample(forward_indices=read)
    assert space.forward_architecture_int == expected


@pytest.mark.parametrize(
    "architecture, error, message",
    [
        ([0], ValueError, "expected 2, got 1"),
        ([0, 3], ValueError, "search block 1 with 3 operations"),
        ([0, -1], ValueError, "out of range"),
        ([True, 0], TypeError, "^Argument .forward_indices. has incorrect type \\(expected int, got bool\\)$"),
        ([0, 1.0], TypeError, "got float"),
    ],
)
def test_sample_refuses_bad_architectures_before_changing_a_block(space, architecture, error, message):
    space.sample([1, 1])
    with pytest.raises(error, match=message):
        space.sample(architecture)
    assert space.forward_architecture_int == [1, 1]


def test_drawn_architectures_and_reset(space):
    assert space.forward_architecture_int == [[], []] and not space.has_valid_arch()
    with pytest.raises(RuntimeError, match=r"^No architecture is selected: search blocks \[0, 1\] have no forward indices"):
        space.selected_architecture_int
    space.sample()
    assert space.has_valid_arch() and all(type(entry) is int for entry in space.forward_architecture_int)
    assert space.selected_architecture_int == space.forward_architecture_int
    space.reset_forward_indices()
    assert not space.has_valid_arch() and space.forward_architecture == [None, None]
    space.enable_arch_mode(mode=True)
    space.sample_random_arch()
    assert all(len(block.backward_indices) == 2 for block in space.search_blocks)
    space.enable_arch_mode(mode=False)
    assert not any(block.calculate_architecture_gradients for block in space.search_blocks)


def test_probabilities_and_best_architecture(space):
    with torch.no_grad():
        space.first._block_parameters.copy_(torch.tensor([0.0, 0.0]))  # a tie: the first wins
        space.nested[1]._block_parameters.copy_(torch.tensor([0.0, 3.0, 1.0]))
    probabilities = space.architecture_probabilities
    assert all(not p.requires_grad and p.device.type == "cpu" for p in probabilities)
    torch.testing.assert_close(probabilities[1], torch.softmax(torch.tensor([0.0, 3.0, 1.0]), 0))
    assert space.best_architecture_int == [0, 1] and all(type(i) is int for i in space.best_architecture_int)


def test_latencies_are_summed_over_blocks(space):
    space.sample([1, [0, 2]])
    assert space.forward_latency.item() == pytest.approx(2.0 + 10.0 + 30.0)
    assert space.latency_expectation.item() == pytest.approx(1.5 + 20.0)
    assert space.forward_latency_expectation.item() == pytest.approx(2.0 + 20.0)
    space.enable_arch_mode()
    space.sample()
    loss = space.loss_latency_expectation
    loss.backward()
    assert all(p.grad is not None for p in space.architecture_parameters())


def test_rescale_reaches_every_block(space):
    space.enable_arch_mode()
    space.sample()
    before = [p.detach().clone() for p in space.architecture_parameters()]
    with torch.no_grad():
        for p, block in zip(space.architecture_parameters(), space.search_blocks):
            p[torch.as_tensor(block.backward_indices)] += 1.0
    space.rescale()
    for p, old, block in zip(space.architecture_parameters(), before, space.search_blocks):
        unsampled = [i for i in range(len(block)) if i not in set(block.backward_indices.tolist())]
        # The probability mass of the unsampled operations is kept.
        torch.testing.assert_close(torch.softmax(p, 0)[unsampled].detach(), torch.softmax(old, 0)[unsampled])
