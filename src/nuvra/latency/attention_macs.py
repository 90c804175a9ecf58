"""Multiply-accumulate counts of attention for the MAC counters.

The counting libraries see attention poorly: under ``no_grad`` in evaluation
mode ``nn.MultiheadAttention`` runs one fused kernel that no counter knows,
thop has no rule for the module at all, and neither pthflops nor this fvcore
release counts ``scaled_dot_product_attention``. This module holds the counts
they miss, in each library's own extension form:

- the input projection, the two attention products (queries by keys, weights
  by values) and the output projection of ``nn.MultiheadAttention``;
- the two products of ``scaled_dot_product_attention``;
- ``attention_fast_path_off``, under which the module runs its unfused path,
  so that tracing counters see its projections and products; and, for
  fvcore, which can count the fused self-attention operator of the fast
  path by its inputs, ``fused_layers_in``, which says where the fast path
  still has to be off: PyTorch's transformer encoder layers run the whole
  layer as one fused operator, projections and feed-forward included.

Biases, the softmax and the scaling are left out, as in the libraries' own
counts of linear layers.
"""

import math
from contextlib import contextmanager
from typing import Any, Callable, Dict, Iterator, List, Mapping, Sequence, Tuple

import torch
from torch import nn

__all__ = [
    "attention_fast_path_off",
    "attention_products_macs",
    "multihead_attention_macs",
    "MultiheadAttentionInputs",
    "pthflops_multihead_attention_rule",
    "fvcore_attention_handle",
    "fvcore_multihead_attention_handle",
    "fused_layers_in",
    "attention_products",
]

_ATTENTION_ARGUMENTS = ("query", "key", "value")


def _query_key_value(args: Sequence[Any], kwargs: Mapping[str, Any]) -> Tuple[Any, Any, Any]:
    # The three inputs of an ``nn.MultiheadAttention`` call, however passed.
    given = {**dict(zip(_ATTENTION_ARGUMENTS, args)), **kwargs}
    return tuple(given[name] for name in _ATTENTION_ARGUMENTS)


@contextmanager
def attention_fast_path_off() -> Iterator[None]:
    """Turns the fused fast path of ``nn.MultiheadAttention`` and the
    transformer layers off for the block, and back to its setting after.

    >>> with attention_fast_path_off():
    ...     torch.backends.mha.get_fastpath_enabled()
    False
    """
    enabled = torch.backends.mha.get_fastpath_enabled()
    torch.backends.mha.set_fastpath_enabled(False)
    try:
        yield
    finally:
        torch.backends.mha.set_fastpath_enabled(enabled)


def attention_products_macs(query_shape: Sequence[int], key_shape: Sequence[int], value_shape: Sequence[int]) -> int:
    """MACs of the two products of scaled dot-product attention.

    Args:
        query_shape: ``(..., L, E)``; the leading dimensions (batch, heads)
            are those of the result.
        key_shape: ``(..., S, E)``.
        value_shape: ``(..., S, Ev)``.

    Returns:
        ``B * L * S * E`` for the scores plus ``B * L * S * Ev`` for the
        weighted values, ``B`` being the product of the leading dimensions
        of the query.

    >>> attention_products_macs((2, 4, 10, 16), (2, 4, 12, 16), (2, 4, 12, 8))
    23040
    """
    *leading, length, channels = query_shape
    source_length, value_channels = key_shape[-2], value_shape[-1]
    return math.prod(leading) * length * source_length * (channels + value_channels)


def multihead_attention_macs(
    module: nn.MultiheadAttention, query: torch.Tensor, key: torch.Tensor, value: torch.Tensor
) -> int:
    """MACs of one call of ``module``: the three input projections, the two
    attention products and the output projection.

    Args:
        module: The attention module.
        query: ``(L, N, E)``, ``(N, L, E)`` with ``batch_first`` or ``(L, E)``
            unbatched.
        key: ``(S, N, kdim)`` laid out like the query.
        value: ``(S, N, vdim)`` laid out like the query.

    Returns:
        The count for the whole batch.

    >>> attention = nn.MultiheadAttention(16, 2, batch_first=True)
    >>> tokens = torch.zeros(1, 10, 16)
    >>> multihead_attention_macs(attention, tokens, tokens, tokens)
    13440
    """
    embed_dim = module.embed_dim
    batch = 1
    if query.dim() == 3:
        batch = query.shape[0] if module.batch_first else query.shape[1]
    query_tokens, key_tokens = query.numel() // embed_dim, key.numel() // module.kdim
    source_length = key_tokens // batch
    source_length += int(module.bias_k is not None) + int(module.add_zero_attn)
    # The query and output projections, then the key and value projections.
    projections = 2 * query_tokens * embed_dim * embed_dim + key_tokens * (module.kdim + module.vdim) * embed_dim
    # The heads split the embedding: together they do the products of one
    # head as wide as the embedding.
    heads_query_shape = (batch, query_tokens // batch, embed_dim)
    heads_source_shape = (batch, source_length, embed_dim)
    return projections + attention_products_macs(heads_query_shape, heads_source_shape, heads_source_shape)


class MultiheadAttentionInputs:
    """Keeps the query, key and value of the last call of every
    ``nn.MultiheadAttention`` inside a model, however they were passed, for
    counting rules that see only the positional arguments.

    Args:
        model: The model whose attention modules are watched; the hooks stay
            until ``remove``.
    """

    def __init__(self, model: nn.Module):
        self._inputs: Dict[nn.Module, Sequence[torch.Tensor]] = {}
        self._handles = [
            module.register_forward_pre_hook(self._keep, with_kwargs=True)
            for module in model.modules()
            if isinstance(module, nn.MultiheadAttention)
        ]

    def _keep(self, module: nn.Module, args: Sequence[Any], kwargs: Mapping[str, Any]) -> None:
        self._inputs[module] = _query_key_value(args, kwargs)

    def macs(self, module: nn.Module) -> int:
        """MACs of the last call of ``module``."""
        return multihead_attention_macs(module, *self._inputs[module])

    def thop_rule(self) -> Callable[[nn.Module, Sequence[Any], Any], None]:
        """A thop counting function (``m, x, y``) for the watched modules."""

        def count(m: nn.Module, x: Sequence[Any], y: Any) -> None:
            m.total_ops += torch.DoubleTensor([self.macs(m)])

        return count

    def remove(self) -> None:
        """Removes the hooks."""
        for handle in self._handles:
            handle.remove()


def pthflops_multihead_attention_rule(
    module: nn.MultiheadAttention, output: Any, args: Sequence[Any], kwargs: Mapping[str, Any]
) -> int:
    """pthflops' counting-function form for an ``nn.MultiheadAttention``
    called with ``args`` and ``kwargs``."""
    return multihead_attention_macs(module, *_query_key_value(args, kwargs))


def fvcore_attention_handle(inputs: Sequence[Any], outputs: Sequence[Any]) -> int:
    """fvcore's operator-handle form for ``aten::scaled_dot_product_attention``."""
    from fvcore.nn.jit_handles import get_shape

    return attention_products_macs(*(get_shape(value) for value in inputs[:3]))


def fvcore_multihead_attention_handle(inputs: Sequence[Any], outputs: Sequence[Any]) -> int:
    """fvcore's operator-handle form for ``aten::_native_multi_head_attention``,
    the fused self-attention of ``nn.MultiheadAttention``'s fast path
    (``query``, ``key``, ``value`` ``(N, L, E)``, then the embedding size, the
    heads, the packed input projection ``(3E, E)`` and its bias, the output
    projection ``(E, E)``, ...): the MACs fvcore counts of the module's
    unfused path, its two linear projections (input, ``N * L * E * 3E``;
    output, ``N * L * E * E``) and the two attention products."""
    from fvcore.nn.jit_handles import get_shape

    query, key, value = (get_shape(tensor) for tensor in inputs[:3])
    input_projection, output_projection = get_shape(inputs[5]), get_shape(inputs[7])
    projections = math.prod(query) * (input_projection[0] + output_projection[0])
    return projections + attention_products_macs(query, key, value)


def fused_layers_in(model: nn.Module) -> bool:
    """Whether ``model`` holds a transformer encoder layer, or a stack of them,
    whose fast path runs as fused operators no counting library counts.

    >>> fused_layers_in(nn.TransformerEncoderLayer(16, 2)), fused_layers_in(nn.MultiheadAttention(16, 2))
    (True, False)
    """
    return any(isinstance(module, (nn.TransformerEncoderLayer, nn.TransformerEncoder)) for module in model.modules())


def attention_products(
    query: torch.Tensor, key: torch.Tensor, value: torch.Tensor, enable_gqa: bool = False
) -> List[Tuple[Tuple[torch.Tensor, torch.Tensor], torch.Tensor]]:
    """The two matrix products of ``F.scaled_dot_product_attention``, as
    ``torch.matmul`` computes them, on the meta device: for counters that
    count matrix products but not the fused function.

    Args:
        query: ``(..., Hq, L, E)``.
        key: ``(..., Hk, S, E)``; ``Hk`` divides ``Hq`` with ``enable_gqa``.
        value: ``(..., Hk, S, Ev)``.
        enable_gqa: Whether the query heads come in groups, one group per
            key head.

    Returns:
        The factors and the result of the queries-by-keys product (the
        scores), then of the scores-by-values product, broadcast batch
        dimensions included.

    >>> query, key, value = torch.ones(2, 4, 10, 16), torch.ones(1, 4, 12, 16), torch.ones(1, 4, 12, 8)
    >>> (_, scores), (_, weighted) = attention_products(query, key, value)
    >>> tuple(scores.shape), tuple(weighted.shape)
    ((2, 4, 10, 12), (2, 4, 10, 8))
    """
    query, key, value = (tensor.to("meta") for tensor in (query, key, value))
    if enable_gqa:
        query = query.unflatten(-3, (key.size(-3), -1))
        key, value = key.unsqueeze(-3), value.unsqueeze(-3)
    keys = key.transpose(-2, -1)
    scores = torch.matmul(query, keys)
    return [((query, keys), scores), ((scores, value), torch.matmul(scores, value))]
