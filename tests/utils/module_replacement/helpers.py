"""Hand-made pruning for the substitute tests: new layers over kept channels,
and the parse setting that timm's attention blocks need."""

from contextlib import contextmanager

import torch
from torch import nn

from nuvra.pruning.graph_parsing.node_handlers.reshape import allow_reshape_as_operation_pruning


@contextmanager
def reshape_as_followed():
    """Lets the parser follow ``reshape_as``: timm's LinearNorm runs its batch
    norm on ``x.flatten(0, 1)`` and restores the shape with ``reshape_as(x)``."""
    allow_reshape_as_operation_pruning(True)
    try:
        yield
    finally:
        allow_reshape_as_operation_pruning(False)


def head_channels(num_heads, head_size, kept, blocks=1):
    """Indices of channels ``kept`` (within a head) of every head, over ``blocks``
    consecutive blocks of ``num_heads`` heads of ``head_size`` channels."""
    kept = torch.as_tensor(kept)
    return torch.cat(
        [(block * num_heads + head) * head_size + kept for block in range(blocks) for head in range(num_heads)]
    )


def kept_heads(head_size, heads, blocks=1, num_heads=None):
    """Indices of all channels of the heads ``heads`` over ``blocks`` blocks."""
    num_heads = num_heads if num_heads is not None else max(heads) + 1
    return torch.cat(
        [torch.arange(head_size) + (block * num_heads + head) * head_size for block in range(blocks) for head in heads]
    )


def _take(tensor, out_idx, in_idx):
    if out_idx is not None:
        tensor = tensor[out_idx]
    if in_idx is not None and tensor.dim() > 1:
        tensor = tensor[:, in_idx]
    return tensor.detach().clone()


def shrink_linear(linear, out_idx=None, in_idx=None):
    """A new ``nn.Linear`` over the kept output and input features."""
    weight = _take(linear.weight, out_idx, in_idx)
    shrunk = nn.Linear(weight.shape[1], weight.shape[0], bias=linear.bias is not None)
    shrunk.weight = nn.Parameter(weight)
    if linear.bias is not None:
        shrunk.bias = nn.Parameter(_take(linear.bias, out_idx, None))
    return shrunk


def shrink_norm_layer(layer, out_idx=None, in_idx=None):
    """A new timm ``LinearNorm``/``ConvNorm`` over the kept channels, batch-norm
    statistics included."""
    weight = _take(layer.linear.weight, out_idx, in_idx)
    shrunk = type(layer)(weight.shape[1], weight.shape[0])
    shrunk.linear.weight = nn.Parameter(weight)
    for name in ("weight", "bias"):
        setattr(shrunk.bn, name, nn.Parameter(_take(getattr(layer.bn, name), out_idx, None)))
    for name in ("running_mean", "running_var"):
        setattr(shrunk.bn, name, _take(getattr(layer.bn, name), out_idx, None))
    shrunk.bn.num_batches_tracked = layer.bn.num_batches_tracked.clone()
    shrunk.train(layer.training)
    return shrunk


def n_params(module):
    return sum(p.numel() for p in module.parameters())
