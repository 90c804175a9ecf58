import math

import numpy as np
import pytest
import torch

from nuvra.core.gerravine import NasForwardBackwardPolicy
from nuvra.core.samplers import BlockOperationSampler


def _sampler(n=4, train_fw=1, arch_fw=1, arch_bw=2):
    return BlockOperationSampler(NasForwardBackwardPolicy(n, train_fw, arch_fw, arch_bw))


def test_new_sampler_holds_nothing():
    sampler = _sampler(n=5)
    assert sampler.operations_count == 5
    assert [sampler.forward_indices, sampler.backward_indices, sampler.forward_weights, sampler.backward_weights] == [None] * 4


def test_given_forward_indices_in_normal_mode_are_kept_as_given():
    sampler = _sampler()
    sampler.sample(torch.randn(4), False, forward_indices=[2, 0, 2])
    assert sampler.forward_indices.dtype == np.int64 and sampler.forward_indices.tolist() == [2, 0, 2]
    weights = sampler.forward_weights
    assert weights.sum().item() == pytest.approx(1.0) and weights[0] == weights[2]
    assert sampler.backward_indices is None and sampler.backward_weights is None


def _type_error(argument, got):
    return f"Argument '{argument}' has incorrect type (expected int, got {got})"


_RANGE = "All indices in forward_indices should be in range of [0, operations_count - 1]."


@pytest.mark.parametrize(
    "arch_mode, forward, backward, error, message",
    [
        (False, None, [0, 1], ValueError, "Cannot sample backward weights in normal mode."),
        (False, [], [], ValueError, "Cannot sample backward weights in normal mode."),
        (False, [], None, ValueError, "Number of forward operations should be at least 1, but found: 0."),
        (True, [], None, ValueError, "Number of forward operations should be at least 1, but found: 0."),
        (True, [0], [], ValueError, "Number of backward operations should be at least 1, but found: 0."),
        (False, [-1], None, ValueError, _RANGE),
        (True, [0], [1, 4], ValueError, _RANGE),
        (False, [1.7], None, TypeError, _type_error("forward_indices", "float")),
        (False, [True, 0], None, TypeError, _type_error("forward_indices", "bool")),
        (True, [0], np.array([0.0, 1.0]), TypeError, _type_error("backward_indices", "float64")),
        (True, torch.tensor([True]), None, TypeError, _type_error("forward_indices", "torch.bool")),
    ],
    ids=["bw-normal", "bw-normal-first", "empty-fw", "empty-fw-arch", "empty-bw", "negative", "too-large-bw",
         "float", "bool", "float-array", "bool-tensor"],
)
def test_given_indices_are_checked_before_anything_changes(arch_mode, forward, backward, error, message):
    sampler = _sampler()
    sampler.sample(torch.zeros(4), True, forward_indices=[3], backward_indices=[3, 1])
    with pytest.raises(error) as info:
        sampler.sample(torch.ones(4), arch_mode, forward_indices=forward, backward_indices=backward)
    assert str(info.value) == message
    assert sampler.forward_indices.tolist() == [3] and sampler.backward_indices.tolist() == [3, 1]
    assert torch.equal(sampler._weights, torch.zeros(4))


@pytest.mark.parametrize(
    "indices",
    [[np.int32(1), 2], np.array([1, 2], dtype=np.uint8), torch.tensor([1, 2], dtype=torch.int32), (1, 2)],
    ids=["numpy-scalars", "uint8-array", "int32-tensor", "tuple"],
)
def test_integer_indices_of_any_kind_are_accepted(indices):
    sampler = _sampler()
    sampler.sample(torch.zeros(4), False, forward_indices=indices)
    assert sampler.forward_indices.tolist() == [1, 2] and sampler.forward_indices.dtype == np.int64
    assert sampler._forward_indices.dtype == torch.int64


@pytest.mark.parametrize(
    "n, arch_fw, arch_bw",
    [(4, 1, 2), (5, 3, 2), (4, 4, 4), (4, 2, 2), (6, 2, 5)],
    ids=["proxyless", "fw-larger", "darts", "binary", "full-updates"],
)
def test_subset_rule_over_many_draws(n, arch_fw, arch_bw):
    sampler = _sampler(n=n, arch_fw=arch_fw, arch_bw=arch_bw)
    generator = torch.Generator().manual_seed(1)
    for _ in range(200):
        sampler.sample(torch.randn(n, generator=generator) * 3, True)
        forward, backward = sampler.forward_indices.tolist(), sampler.backward_indices.tolist()
        assert len(forward) == arch_fw and len(backward) == arch_bw
        assert len(set(forward)) == arch_fw and len(set(backward)) == arch_bw
        inner, outer = (forward, backward) if arch_fw <= arch_bw else (backward, forward)
        assert set(inner) <= set(outer)
        assert all(0 <= index < n for index in outer)
    if arch_fw == arch_bw:
        assert sampler._forward_indices is sampler._backward_indices
        assert torch.equal(sampler.forward_weights, sampler.backward_weights)


def test_draws_follow_the_softmax():
    sampler = _sampler(n=2, arch_fw=1, arch_bw=2)
    weights = torch.tensor([0.0, math.log(3.0)])
    counts = np.zeros(2)
    for _ in range(4000):
        sampler.sample(weights, False)
        counts[sampler.forward_indices[0]] += 1
    assert counts[1] / counts.sum() == pytest.approx(0.75, abs=0.03)

    # In architecture mode the forward index is drawn among the backward ones
    # with the renormalised probabilities: here both operations are always
    # backward, so the forward one again follows (0.25, 0.75).
    counts[:] = 0
    for _ in range(4000):
        sampler.sample(weights, True)
        counts[sampler.forward_indices[0]] += 1
    assert counts[1] / counts.sum() == pytest.approx(0.75, abs=0.03)


@pytest.mark.parametrize("arch_mode, counts", [(True, (4, 4, 4)), (True, (1, 1, 3)), (False, (3, 1, 2))],
                         ids=["darts", "full-updates", "normal"])
def test_draws_after_softmax_underflow(arch_mode, counts):
    sampler = _sampler(4, *counts)
    weights = torch.tensor([0.0, -1000.0, 1000.0, -1000.0])
    assert (torch.softmax(weights, 0) == 0).sum() == 3
    sampler.sample(weights, arch_mode)
    drawn = sampler.backward_indices if arch_mode else sampler.forward_indices
    assert sorted(drawn.tolist()) == sorted(set(drawn.tolist())) and len(drawn) == max(counts[1:] if arch_mode else counts[:1])
    assert 2 in drawn.tolist()


@pytest.mark.parametrize(
    "counts, forward, backward, check",
    [
        ((1, 1, 2), [3], None, lambda f, b: f == [3] and len(b) == 2 and b[0] == 3 and len(set(b)) == 2),
        ((1, 1, 3), [1, 1], None, lambda f, b: f == [1, 1] and len(b) == 3 and b[0] == 1 and len(set(b)) == 3),
        ((1, 1, 2), None, [2, 0], lambda f, b: b == [2, 0] and len(f) == 1 and f[0] in (0, 2)),
        ((1, 3, 2), None, [2, 0], lambda f, b: b == [2, 0] and len(f) == 3 and f[:2] == [2, 0] and len(set(f)) == 3),
        ((1, 2, 2), [1, 3], None, lambda f, b: f == b == [1, 3]),
        ((1, 1, 2), [0], [1, 2, 3], lambda f, b: f == [0] and b == [1, 2, 3]),
    ],
    ids=["fw-given", "fw-given-repeated", "bw-given", "bw-given-fw-larger", "equal-counts", "both-given-as-is"],
)
def test_one_given_list_completes_by_the_subset_rule(counts, forward, backward, check):
    sampler = _sampler(4, *counts)
    for _ in range(20):
        sampler.sample(torch.randn(4), True, forward_indices=forward, backward_indices=backward)
        assert check(sampler.forward_indices.tolist(), sampler.backward_indices.tolist())


def test_backward_weights_carry_gradients_to_the_sampled_weights_only():
    sampler = _sampler(n=5, arch_fw=1, arch_bw=2)
    weights = torch.randn(5, requires_grad=True)
    sampler.sample(weights, True, backward_indices=[4, 1])
    (sampler.backward_weights * torch.tensor([1.0, 3.0])).sum().backward()
    assert torch.count_nonzero(weights.grad[[0, 2, 3]]) == 0
    assert torch.count_nonzero(weights.grad[[1, 4]]) == 2


def test_reset_forward_indices_keeps_the_backward_side():
    sampler = _sampler()
    weights = torch.randn(4)
    sampler.sample(weights, True)
    backward = sampler.backward_indices
    sampler.reset_forward_indices()
    assert sampler.forward_indices is None and sampler.forward_weights is None
    assert sampler.backward_indices is backward
    assert torch.equal(sampler.backward_weights, torch.softmax(weights[torch.from_numpy(backward)], 0))
