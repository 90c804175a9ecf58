"""Sequential block models built from operation-description strings.

A model is described per block (output channels, number of layers, stride
of the first layer) and by description strings such as "mb_k=3_e=6". The
searchable builder gives every layer a choice point holding one candidate per
string; the frozen builder takes one string per layer and keeps the module
nesting of a searchable layer.
"""

import math
from copy import deepcopy
from typing import Any, Dict, List, Optional, Tuple

import torch.nn as nn

from nuvra.models.operations import SearchVariantsContainer, get_searchable_op_class_with_params
from nuvra.utils.arguments import check_count
from nuvra.utils.common import init_convnet_params

__all__ = ["make_divisible", "build_simple_block_model", "build_frozen_simple_block_model"]


def make_divisible(v: int, divisor: int, min_value: Optional[int] = None) -> int:
    """Rounds a channel count to the nearest multiple of ``divisor``.

    Halves round up, the result is at least ``min_value`` (``divisor`` when
    None), and one more ``divisor`` is added when rounding went below 90% of
    ``v``.

    Args:
        v: The channel count.
        divisor: The rounding step.
        min_value: Lower bound; None takes ``divisor``.

    Returns:
        The rounded count.

    >>> [make_divisible(v, 8) for v in (3, 12, 19, 36, 100)]
    [8, 16, 24, 40, 104]
    """
    if min_value is None:
        min_value = divisor
    new_v = max(min_value, int(v + divisor / 2) // divisor * divisor)
    if new_v < 0.9 * v:
        new_v += divisor
    return new_v


def _build_blocks_params(
    in_channels: int,
    blocks_out_channels: List[int],
    blocks_count: List[int],
    blocks_stride: List[Any],
    width_multiplier: float,
    min_channels: int,
) -> List[Dict[str, Any]]:
    num_blocks = len(blocks_out_channels)
    if len(blocks_count) != num_blocks or len(blocks_stride) != num_blocks:
        raise ValueError("All block parameters lists must have the same length")
    # Widths are whole numbers of channels, rounded in steps of
    # min_channels: a NaN or infinite multiplier gives no width, and a step
    # below 1 no rounding.
    if not math.isfinite(width_multiplier):
        raise ValueError(f"width_multiplier must be a finite number, got {width_multiplier!r}")
    check_count("min_channels", min_channels)
    blocks_params = []
    layer_in_channels = make_divisible(int(in_channels * width_multiplier), min_channels)
    for count, out_channels, stride in zip(blocks_count, blocks_out_channels, blocks_stride):
        for layer_index in range(count):
            layer_out_channels = make_divisible(int(out_channels * width_multiplier), min_channels)
            block_cfg = {
                "in_channels": layer_in_channels,
                "out_channels": layer_out_channels,
                "stride": stride if layer_index == 0 else 1,
            }
            blocks_params.append(block_cfg)
            layer_in_channels = layer_out_channels
    return blocks_params


def _build_search_variants(
    operations_params: List[Tuple[str, Dict[str, Any]]], common_params: Dict[str, Any]
) -> SearchVariantsContainer:
    candidates = []
    for description, op_params in operations_params:
        op_class = get_searchable_op_class_with_params(description)
        kwargs = deepcopy(op_params)
        kwargs.update(common_params)
        candidates.append(op_class(**kwargs))
    return SearchVariantsContainer(candidates)


def _assemble(
    stem: Optional[nn.Module], layers: List[nn.Module], head: Optional[nn.Module], init_weights_kn: Any
) -> nn.Sequential:
    children = ([stem] if stem is not None else []) + layers + ([head] if head is not None else [])
    model = nn.Sequential(*children)
    if init_weights_kn:
        init_convnet_params(model)
    return model


def build_simple_block_model(
    in_channels: int,
    search_ops: List[str],
    blocks_out_channels: List[int],
    blocks_count: List[int],
    blocks_stride: List[Any],
    width_multiplier: float = 1.0,
    min_channels: int = 8,
    stem: Optional[nn.Module] = None,
    head: Optional[nn.Module] = None,
    init_weights_kn: bool = True,
) -> nn.Sequential:
    """Builds a searchable sequential network: every layer is a choice point.

    Every layer gets a ``SearchVariantsContainer`` with one new candidate per
    description string, built with the layer's ``in_channels``,
    ``out_channels`` and ``stride`` (which replace same-named parameters of
    the string). The result is the input of ``SearchSpaceModel``.

    Args:
        in_channels: Channels entering the first layer, before width scaling
            (the stem's output channels when a stem is given).
        search_ops: Description strings of the candidates of every layer.
        blocks_out_channels: Output channels of each block, before scaling.
        blocks_count: Number of layers of each block.
        blocks_stride: Stride of the first layer of each block.
        width_multiplier: Factor applied to every channel count.
        min_channels: Rounding step and lower bound of every channel count.
        stem: Module placed before the layers, or None.
        head: Module placed after the layers, or None.
        init_weights_kn: Initialise the whole network with Kaiming He
            initialisation.

    Returns:
        ``nn.Sequential`` of the stem, the layers and the head.

    Raises:
        TypeError: An argument of the wrong type.
        ValueError: Block lists of different lengths, no description
            string while there are layers, a NaN or infinite
            ``width_multiplier``, or a ``min_channels`` below 1.

    >>> model = build_simple_block_model(8, ["conv_k=3", "mb_e=2"], [16], [2], [2])
    >>> len(model), len(model[0].search_variants)
    (2, 2)
    """
    blocks_params = _build_blocks_params(
        in_channels=in_channels,
        blocks_out_channels=blocks_out_channels,
        blocks_count=blocks_count,
        blocks_stride=blocks_stride,
        width_multiplier=width_multiplier,
        min_channels=min_channels,
    )
    operations_params = [(description, {}) for description in search_ops]
    layers = [
        _build_search_variants(operations_params=operations_params, common_params=block_cfg)
        for block_cfg in blocks_params
    ]
    return _assemble(stem, layers, head, init_weights_kn)


def build_frozen_simple_block_model(
    in_channels: int,
    blocks_op_name: List[str],
    blocks_out_channels: List[int],
    blocks_count: List[int],
    blocks_stride: List[Any],
    width_multiplier: float = 1.0,
    min_channels: int = 8,
    stem: Optional[nn.Module] = None,
    head: Optional[nn.Module] = None,
    init_weights_kn: bool = True,
) -> nn.Sequential:
    """Builds a fixed sequential network with one operation per layer.

    Each layer is a ``SearchVariantsContainer`` whose ``search_variants`` is
    the layer's operation itself, so parameter names match those of a
    network extracted from the searchable model.

    Args:
        blocks_op_name: One description string per layer, in network order.
        The other arguments are those of ``build_simple_block_model``.

    Returns:
        ``nn.Sequential`` of the stem, the layers and the head; it runs as
        built.

    Raises:
        TypeError: An argument of the wrong type.
        ValueError: Block lists of different lengths, a number of
            description strings other than the number of layers, a NaN or
            infinite ``width_multiplier``, or a ``min_channels`` below 1.

    >>> import torch
    >>> model = build_frozen_simple_block_model(8, ["conv_k=3", "mb_e=2"], [16], [2], [2])
    >>> model(torch.zeros(1, 8, 8, 8)).shape
    torch.Size([1, 16, 4, 4])
    """
    blocks_params = _build_blocks_params(
        in_channels=in_channels,
        blocks_out_channels=blocks_out_channels,
        blocks_count=blocks_count,
        blocks_stride=blocks_stride,
        width_multiplier=width_multiplier,
        min_channels=min_channels,
    )
    if len(blocks_op_name) != len(blocks_params):
        raise ValueError("All block parameters lists must have the same length")
    layers = []
    for description, block_cfg in zip(blocks_op_name, blocks_params):
        layer = _build_search_variants(operations_params=[(description, {})], common_params=block_cfg)
        # The container holds its one operation in place of the choice.
        layer.search_variants = layer.search_variants[0]
        layers.append(layer)
    return _assemble(stem, layers, head, init_weights_kn)
