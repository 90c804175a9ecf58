import math
from collections import Counter

import pytest
from torch import nn

from nuvra.core import SearchSpace
from nuvra.core.pretrain_utils import PermutationSampler
from tests.core.pretrain_utils.spaces import TinySpace


@pytest.mark.parametrize("block_lengths", [(3, 3, 3), (2, 4, 3)], ids=["even", "uneven"])
def test_a_pass_runs_every_operation_and_the_search_space_takes_its_items(block_lengths):
    space = TinySpace(block_lengths)
    sampler = PermutationSampler(space, random_state=0)
    n = max(block_lengths)
    assert len(sampler) == n
    for _ in range(3):
        items = list(sampler)
        assert len(items) == n
        architectures = [item.tolist() for item in items]
        for block, length in enumerate(block_lengths):
            counts = Counter(architecture[block][0] for architecture in architectures)
            assert set(counts) == set(range(length))
            assert max(counts.values()) <= math.ceil(n / length)
            if length == n:
                assert set(counts.values()) == {1}
        for item, architecture in zip(items, architectures):
            assert item.shape == (len(block_lengths), 1)
            assert all(type(index) is int for entry in architecture for index in entry)
            for given in (item, architecture):
                space.sample(forward_indices=given)
                assert space.forward_architecture_int == [entry[0] for entry in architecture]


def _passes(sampler, count):
    return [[item.tolist() for item in sampler] for _ in range(count)]


def test_the_same_state_gives_the_same_passes_and_passes_differ():
    space = TinySpace((4, 4))
    first = _passes(PermutationSampler(space, random_state=3), 4)
    assert first == _passes(PermutationSampler(TinySpace((4, 4)), random_state=3), 4)
    assert first != _passes(PermutationSampler(space, random_state=4), 4)
    assert len({str(one_pass) for one_pass in first}) > 1
    assert _passes(PermutationSampler(space), 1) == _passes(PermutationSampler(space, random_state=0), 1)


def test_a_search_space_without_blocks_is_refused():
    class Empty(SearchSpace):
        def __init__(self):
            super().__init__()
            self.layer = nn.Linear(2, 2)

    with pytest.raises(ValueError, match="^Search space has no search blocks to sample$"):
        PermutationSampler(Empty())
