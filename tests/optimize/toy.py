"""A toy search space and data for the optimisers' tests, and state-dict helpers."""

import io

import torch
from torch import nn

from nuvra.models import SearchSpaceModel, SearchVariantsContainer

_ACTIVATIONS = [nn.ReLU, nn.Tanh, nn.Hardswish, nn.Sigmoid]


def _candidate(activation):
    # Candidates differ before their last batch norm, as output-distribution
    # optimisation expects.
    return nn.Sequential(activation(), nn.Linear(8, 8), nn.BatchNorm1d(8))


def toy_search_space(block_lengths=(3, 3)):
    """Stem (linear, batch norm), one choice point per entry of
    ``block_lengths``, and a linear head of three classes; training mode."""
    containers = [SearchVariantsContainer([_candidate(a) for a in _ACTIVATIONS[:n]]) for n in block_lengths]
    model = nn.Sequential(nn.Linear(4, 8), nn.BatchNorm1d(8), nn.ReLU(), *containers, nn.Linear(8, 3))
    return SearchSpaceModel(model).train()


def toy_data(seed=0, batch=32):
    generator = torch.Generator().manual_seed(seed)
    x = torch.randn(batch, 4, generator=generator)
    y = (x[:, 0] > 0).long() + (x[:, 1] > 0).long()
    return x, y


def candidates(search_space):
    """Every candidate operation, block by block."""
    return [operation for block in search_space.search_blocks for operation in block.operations]


def make_closure(optimizer, search_space, x, y):
    def closure():
        optimizer.zero_grad()
        loss = nn.functional.cross_entropy(search_space(x), y)
        loss.backward()
        return loss

    return closure


def same_state(a, b):
    """Whether two state dicts (nested dicts, lists, tensors, numbers) are equal."""
    if isinstance(a, torch.Tensor):
        return isinstance(b, torch.Tensor) and a.dtype == b.dtype and torch.equal(a, b)
    if isinstance(a, dict):
        return isinstance(b, dict) and a.keys() == b.keys() and all(same_state(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return type(a) is type(b) and len(a) == len(b) and all(same_state(x, y) for x, y in zip(a, b))
    return type(a) is type(b) and a == b


def saved_and_loaded(state):
    """``state`` after a round trip through ``torch.save`` and ``torch.load``."""
    buffer = io.BytesIO()
    torch.save(state, buffer)
    buffer.seek(0)
    return torch.load(buffer)
