import copy
import itertools

import pytest
import torch
import torch.nn as nn
from torch.utils.data import DataLoader, IterableDataset

from nuvra.experimental.kelmira import bn_tune_regime, enable_search_space_bn_tune_regime, tune_search_space_bns
from nuvra.models import SearchSpaceModel
from nuvra.models.operations import ConvBN, SearchVariantsContainer
from nuvra.utils.batch_norm import is_bn


def _space():
    model = nn.Sequential(
        ConvBN(3, 4, 3, activation="relu"),
        SearchVariantsContainer([ConvBN(4, 4, 3), ConvBN(4, 4, 5), ConvBN(4, 4, 1)]),
        SearchVariantsContainer([ConvBN(4, 4, 3), ConvBN(4, 4, 5)]),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
    )
    space = SearchSpaceModel(model).eval()
    for module in space.modules():
        if is_bn(module):
            module.momentum = 0.25
            module.running_mean.uniform_(-1.0, 1.0)
            module.running_var.uniform_(0.5, 2.0)
    return space


def _batches(count, seed=0):
    generator = torch.Generator().manual_seed(seed)
    return [(torch.randn(4, 3, 8, 8, generator=generator),) for _ in range(count)]


def _statistics(space):
    return [
        (m.running_mean.clone(), m.running_var.clone(), m.num_batches_tracked.clone(), m.momentum)
        for m in space.modules()
        if is_bn(m)
    ]


def _same_statistics(a, b):
    return all(
        torch.equal(x[0], y[0]) and torch.equal(x[1], y[1]) and torch.equal(x[2], y[2]) and x[3] == y[3]
        for x, y in zip(a, b)
    )


def _sample_search_step(space):
    # Forward operation 0; backward 0 and 1 in the first block, 1 and 0 in the second.
    space.enable_arch_mode()
    blocks = space.search_blocks
    blocks[0].sample(forward_indices=[0], backward_indices=[0, 1])
    blocks[1].sample(forward_indices=[0], backward_indices=[1, 0])


def _recorded_modes(space):
    modes = []
    for block in space.search_blocks:
        block.register_forward_pre_hook(lambda module, inputs: modes.append(module.bn_update_mode))
    return modes


def test_search_step_tunes_every_backward_candidate_on_the_forward_path():
    space = _space()
    _sample_search_step(space)
    batches = _batches(4)
    # Reference: the second candidate of the first block, tuned alone on the
    # stem's outputs with cumulative averaging.
    stem = copy.deepcopy(space.original_model[0]).train()
    candidate = copy.deepcopy(space.search_blocks[0].operations[1].operation_instance).train()
    candidate.bn.reset_running_stats()
    candidate.bn.momentum = None
    with torch.no_grad():
        for (x,) in batches:
            candidate(stem(x))
    modes = _recorded_modes(space)

    tune_search_space_bns(space, True, batches, tune_steps=10)

    tuned = space.search_blocks[0].operations[1].operation_instance.bn
    assert torch.allclose(tuned.running_mean, candidate.bn.running_mean, atol=1e-6)
    assert torch.allclose(tuned.running_var, candidate.bn.running_var, atol=1e-6)
    assert int(tuned.num_batches_tracked) == 4
    # The candidate that was not sampled only got reset.
    untouched = space.search_blocks[0].operations[2].operation_instance.bn
    assert torch.equal(untouched.running_mean, torch.zeros(4)) and int(untouched.num_batches_tracked) == 0
    assert modes == [True, True] * 4
    assert [block.bn_update_mode for block in space.search_blocks] == [False, False]
    assert not space.training and all(m.momentum == 0.25 for m in space.modules() if is_bn(m))


def test_outside_a_search_step_block_modes_are_neither_read_nor_written():
    space = _space()
    _sample_search_step(space)
    blocks = space.search_blocks
    blocks[0].bn_update_mode = True  # left on by the caller
    modes = _recorded_modes(space)

    tune_search_space_bns(space, False, _batches(3), tune_steps=2)

    tracked = [[int(op.operation_instance.bn.num_batches_tracked) for op in block.operations] for block in blocks]
    assert tracked == [[2, 2, 0], [2, 0]]
    assert modes == [True, False] * 2
    assert [block.bn_update_mode for block in blocks] == [True, False]


@pytest.mark.parametrize(
    "tune_steps, loader_length, expected_batches",
    [(3, 5, 3), (10, 5, 5), (0, 5, 5), (-2, 5, 5)],
    ids=["fewer-than-loader", "more-than-loader", "zero-full-pass", "negative-full-pass"],
)
def test_batch_counts(tune_steps, loader_length, expected_batches):
    space = _space()
    space.sample([0, 0])
    tune_search_space_bns(space, False, _batches(loader_length), tune_steps=tune_steps)
    assert int(space.original_model[0].bn.num_batches_tracked) == expected_batches


class _FailingLoader:
    def __init__(self, good_batches):
        self._batches = _batches(good_batches)

    def __len__(self):
        return len(self._batches) + 1

    def __iter__(self):
        yield from self._batches
        raise OSError("disk gone")


@pytest.mark.parametrize("is_search_step", [True, False], ids=["search-step", "validation"])
def test_a_failing_loader_leaves_statistics_momentums_modes_and_blocks_as_before(is_search_step):
    space = _space()
    _sample_search_step(space) if is_search_step else space.sample([2, 1])
    before = _statistics(space)
    with pytest.raises(OSError, match="disk gone"):
        tune_search_space_bns(space, is_search_step, _FailingLoader(2), tune_steps=10)
    assert _same_statistics(_statistics(space), before)
    assert not space.training
    assert [block.bn_update_mode for block in space.search_blocks] == [False, False]


class _LengthWithoutBatches:
    def __len__(self):
        return 3

    def __iter__(self):
        return iter(())


class _NoBatches(IterableDataset):
    def __iter__(self):
        return iter(())

    def __len__(self):
        return 2


@pytest.mark.parametrize(
    "loader, message",
    [
        ([], "^bn_tune_dataloader is empty \\(length 0\\): the batch-norm statistics would be reset and never"),
        (_LengthWithoutBatches(), "^bn_tune_dataloader yielded no batch: the batch-norm statistics were reset and not"),
        (DataLoader(_NoBatches(), batch_size=4), "^bn_tune_dataloader yielded no batch"),
    ],
    ids=["length-0", "length-3-no-batch", "iterable-dataset-no-batch"],
)
@pytest.mark.parametrize("is_search_step", [True, False], ids=["search-step", "validation"])
def test_a_loader_without_batches_is_refused_and_the_statistics_stay(loader, message, is_search_step):
    space = _space()
    _sample_search_step(space) if is_search_step else space.sample([2, 1])
    before = _statistics(space)
    with pytest.raises(ValueError, match=message):
        tune_search_space_bns(space, is_search_step, loader, tune_steps=2)
    assert _same_statistics(_statistics(space), before)
    assert not space.training
    assert [block.bn_update_mode for block in space.search_blocks] == [False, False]


@pytest.mark.parametrize("tune_steps", [True, None, 20.0], ids=["bool", "none", "float"])
def test_tune_steps_must_be_an_int_and_nothing_changes_before(tune_steps):
    space = _space()
    _sample_search_step(space)
    before = _statistics(space)
    with pytest.raises(TypeError, match=r"^Argument 'tune_steps' has incorrect type \(expected int, got "):
        tune_search_space_bns(space, True, _batches(2), tune_steps=tune_steps)
    assert _same_statistics(_statistics(space), before)


class _Endless(IterableDataset):
    def __iter__(self):
        generator = torch.Generator().manual_seed(0)
        for _ in itertools.count():
            yield torch.randn(3, 8, 8, generator=generator)

    def __len__(self):
        return 3


def test_a_full_pass_over_a_loader_that_may_not_end_is_refused():
    space = _space()
    space.sample([0, 0])
    endless = DataLoader(_Endless(), batch_size=4)
    no_length = (batch for batch in _batches(2))
    for loader in (endless, no_length):
        with pytest.raises(ValueError, match="^tune_steps must be positive for a data loader that may not end$"):
            tune_search_space_bns(space, False, loader, tune_steps=0)
    # A bounded count reads only that many batches of the endless loader.
    tune_search_space_bns(space, False, endless, tune_steps=2, sample_to_model_inputs=lambda x: ((x,), {}))
    assert int(space.original_model[0].bn.num_batches_tracked) == 2


def test_regime_and_switch():
    space = _space()
    blocks = space.search_blocks
    enable_search_space_bn_tune_regime(space)
    assert [block.bn_update_mode for block in blocks] == [True, True]
    with bn_tune_regime(space, False) as bound:
        assert bound is None and [block.bn_update_mode for block in blocks] == [True, True]
    with pytest.raises(KeyError):
        with bn_tune_regime(space, True):
            raise KeyError("body")
    assert [block.bn_update_mode for block in blocks] == [False, False]
