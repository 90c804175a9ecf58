"""The OpenVINO recipe: symmetric channelwise weights (7 bits with the AVX2
fix), asymmetric layerwise activations, rounding half up."""

from typing import List, Optional, Tuple, Type, Union

import torch.nn as nn

from nuvra.graph.garrowind.base import SubgraphTransformPattern
from nuvra.graph.garrowind.matmul import LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern
from nuvra.quantization import FakeQuantizedModel
from nuvra.quantization.graph.garrowind import (
    QuantizableAddTransformPattern,
    QuantizableMatmulTransformPattern,
)
from nuvra.quantization.graph.thimbrook import OpenvinoQActivationRule
from nuvra.quantization.utils.common import QuantizationStrategy, RoundingFunction
from nuvra.quantization.utils.pattern_sets import convolution_patterns, linear_patterns, recipe_quantization_types

__all__ = ["OpenvinoFakeQuantizedModel"]


class _QuantizationPatternsBuilder:
    def __init__(self, apply_avx2_fix: bool, use_weight_scale_factors: bool, use_bias_scale_factors: bool):
        self.w_qtype, self.act_qtype = recipe_quantization_types(
            RoundingFunction.HALF_UP,
            QuantizationStrategy.ASYMMETRIC,
            use_weight_scale_factors=use_weight_scale_factors,
            use_bias_scale_factors=use_bias_scale_factors,
            bitness=7 if apply_avx2_fix else 8,
        )

    def build(self) -> List[Tuple[SubgraphTransformPattern, ...]]:
        preparation = (LinearLikeMatmulWithBiasTransformPattern(), LinearLikeMatmulTransformPattern())
        layers = (*self._build_conv_patterns(), *self._build_linear_patterns(), QuantizableMatmulTransformPattern())
        return [preparation, layers, (QuantizableAddTransformPattern(),)]

    def _build_conv_patterns(self) -> List[SubgraphTransformPattern]:
        return convolution_patterns(OpenvinoQActivationRule(), self.w_qtype)

    def _build_linear_patterns(self) -> List[SubgraphTransformPattern]:
        return linear_patterns(OpenvinoQActivationRule(), self.w_qtype)


class OpenvinoFakeQuantizedModel(FakeQuantizedModel):
    """Quantized OpenVINO model that uses int8 convolutions and fully-connected
    layers, for quantization-aware training.

    Its 7-bit weights (``apply_avx2_fix``) also suit ONNX Runtime's int8 CPU
    kernels on CPUs without VNNI: an exported file computes in a default
    session what it computes with basic optimisations (see ``export_onnx``).

    Args:
        model: The model from which the fake-quantized model is constructed.
        leaf_modules: Types of modules or module instances that must be treated
            as leaf modules while tracing.
        apply_avx2_fix: Fix the quantization parameters for AVX2 kernels (7-bit
            weights), or apply no fix and maximise the metric for AVX-512
            kernels. Without the fix a stable result cannot be guaranteed,
            since OpenVINO can mix AVX-512 and AVX2 kernels on a host with
            AVX-512 instructions; do not change it unless you know what you
            are doing.
        use_weight_scale_factors: Use scale factors for weight tuning; memory
            consumption is about twice that of the off mode.
        use_bias_scale_factors: Use scale factors to train biases.
        inplace: Modify the given model in place, which reduces memory
            consumption.
        **kwargs: Options of ``FakeQuantizedModel`` (``quantize_whole_acts``,
            ``share_fq_modules``, ``quantize_outputs``); others are refused.

    Raises:
        TypeError: ``leaf_modules`` is neither a list nor None.
        ValueError: An unknown keyword option is given.

    >>> model = OpenvinoFakeQuantizedModel(nn.Sequential(nn.Linear(4, 3), nn.ReLU()).eval())
    >>> [type(m).__name__ for m in model.ravenmoss.transformed_modules.children()]
    ['QuantizedLinear', 'AsymmetricFakeQuantization']
    """

    def __init__(
        self,
        model: nn.Module,
        leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
        apply_avx2_fix=True,
        use_weight_scale_factors=False,
        use_bias_scale_factors=True,
        inplace=False,
        **kwargs,
    ):
        builder = _QuantizationPatternsBuilder(
            apply_avx2_fix=apply_avx2_fix,
            use_weight_scale_factors=use_weight_scale_factors,
            use_bias_scale_factors=use_bias_scale_factors,
        )
        garrowind = builder.build()
        super().__init__(
            model=model,
            garrowind=garrowind,
            activations_quantization_type=builder.act_qtype,
            leaf_modules=leaf_modules,
            inplace=inplace,
            **kwargs,
        )
