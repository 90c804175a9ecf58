"""Quantization rewrite cost: the whole set of quantization transform patterns
over one ``torch.fx.symbolic_trace`` of the same model and one copy of its
parameters.

The pattern set is applied in two ``wrentham`` passes, as a fake-quantized
model applies it: first the layers with weights (squeeze-and-excitation
blocks, every convolution chain - regular and transposed, 1-d to 3-d, with and
without batch norm and activation - and every linear chain), then the
one-node patterns (additions fed by a quantized layer, adaptive pooling,
flatten, matmul), with the quantized layers of the first pass kept whole.

The quantized layers hold their own weights, the float ones with the batch
norms folded in: the rewrite writes a new copy of the model's weights, which
a trace does not. That copy costs in proportion to the weights (resnet50's
are seven times mobilenet_v2's) and to what fresh memory costs the machine
(several times more when the allocator hands out pages it gave back to the
system), not to the traced nodes, so the baseline is the trace and a copy of
the parameters, timed in the same turns.

The three are timed in turn, round after round, on one torch thread, with
garbage collected outside the clock, and the median of the per-round ratios
(the patterns over the trace and the copy of that round) is kept. Target: a
ratio of at most 5.0.

    PYTHONPATH=src python bench/quant_patterns.py [--models resnet50 ...] [--repeats 5] [--threads 1]
"""

from _common import compare_with_fx_trace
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
TARGET = 5.0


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
    groups = pattern_groups()

    def prepare(model):
        quantized = quantize(model, groups)
        count = sum(1 for m in quantized.modules() if isinstance(m, QuantizedLayer))
        return count, lambda: quantize(model, groups)

    return compare_with_fx_trace(__doc__, MODELS, TARGET, "layers", "patterns ms", prepare, copy_weights=True)


if __name__ == "__main__":
    raise SystemExit(main())
