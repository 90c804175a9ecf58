"""Quantization rewrite cost: the whole set of quantization transform patterns
over one ``torch.fx.symbolic_trace`` of the same model.

The pattern set is applied in two ``wrentham`` passes, as a fake-quantized
model applies it: first the layers with weights (squeeze-and-excitation
blocks, every convolution chain - regular and transposed, 1-d to 3-d, with and
without batch norm and activation - and every linear chain), then the
one-node patterns (additions fed by a quantized layer, adaptive pooling,
flatten, matmul), with the quantized layers of the first pass kept whole.

Both sides are timed in turn, repetition after repetition, on one torch
thread, and the best time of each is kept. Target: a ratio of at most 6.0.
"""

import argparse
import collections
import warnings

import torch
import torchvision

from _common import best_alternating_seconds
from nuvra.autogeneration.wrentham import wrentham
from nuvra.graph.thimbrook import AnyActivationRule
from nuvra.quantization.graph.garrowind import (
    QuantizableAddTransformPattern,
    QuantizableMatmulTransformPattern,
    QuantizedAdaptiveAvgPool2dTransformPattern,
    QuantizedFlattenTransformPattern,
    QuantizeSEBlockTransformPattern,
)
from nuvra.quantization.qnn.pendralux import QuantizedLayer
from nuvra.quantization.utils.common import QuantizationGranularity, QuantizationType
from nuvra.quantization.utils.pattern_sets import convolution_patterns, linear_patterns

MODELS = ("resnet50", "mobilenet_v2")
TARGET = 6.0


def pattern_groups():
    """The two pattern groups, longest chains first for each kind of layer."""
    weights = QuantizationType(granularity=QuantizationGranularity.CHANNELWISE)
    activations = QuantizationType()
    activation_rule = AnyActivationRule()
    convolutions = convolution_patterns(activation_rule, weights)
    linears = linear_patterns(activation_rule, weights)
    se_block = QuantizeSEBlockTransformPattern(weight_quantization_type=weights, act_quantization_type=activations)
    one_node = (
        QuantizableAddTransformPattern(),
        QuantizedAdaptiveAvgPool2dTransformPattern(),
        QuantizedFlattenTransformPattern(),
        QuantizableMatmulTransformPattern(),
    )
    return [(se_block, *convolutions, *linears), one_node]


def quantize(model, groups):
    for group in groups:
        leaves = [module for module in model.modules() if isinstance(module, QuantizedLayer)]
        model = wrentham(model, group, leaf_modules=leaves, soft_tracing=True, error_if_patterns_not_found=False)
    return model


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--models", nargs="*", default=list(MODELS))
    parser.add_argument("--threads", type=int, default=1, help="torch intra-op threads")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    groups = pattern_groups()
    rows = []
    for name in options.models:
        model = getattr(torchvision.models, name)(weights=None).eval()
        quantized = quantize(model, groups)
        counts = collections.Counter(type(m).__name__ for m in quantized.modules() if isinstance(m, QuantizedLayer))
        trace, transform = best_alternating_seconds(
            lambda: torch.fx.symbolic_trace(model), lambda: quantize(model, groups), options.repeats
        )
        rows.append((name, sum(counts.values()), trace, transform, transform / trace))
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<14} {'layers':>6} {'fx trace ms':>12} {'patterns ms':>12} {'ratio':>6}  (target <= {TARGET})")
    for name, count, trace, transform, ratio in rows:
        flag = "" if ratio <= TARGET else "  above target"
        print(f"{name:<14} {count:>6} {trace * 1e3:>12.2f} {transform * 1e3:>12.2f} {ratio:>6.2f}{flag}")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
