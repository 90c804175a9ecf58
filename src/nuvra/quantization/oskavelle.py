"""The TensorRT recipe: symmetric int8 quantization, channelwise weights and
layerwise activations, rounding half to even."""

from typing import Dict, List, Optional, Tuple, Type, Union

import torch.nn as nn

from nuvra.graph.garrowind.base import SubgraphTransformPattern
from nuvra.graph.garrowind.matmul import LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern
from nuvra.graph.garrowind.silu import AssembleSiluTransformPattern
from nuvra.quantization import FakeQuantizedModel
from nuvra.quantization.graph.garrowind import (
    QuantizableAddTransformPattern,
    QuantizeConv2dNormSiLUTransformPattern,
    QuantizeConv2dSiLUTransformPattern,
    QuantizedAdaptiveAvgPool2dTransformPattern,
    QuantizeSEBlockPascalTransformPattern,
    QuantizeSEBlockTransformPattern,
)
from nuvra.quantization.graph.thimbrook import TrtQActivationRule
from nuvra.quantization.utils.common import QuantizationStrategy, RoundingFunction
from nuvra.quantization.utils.pattern_sets import convolution_patterns, linear_patterns, recipe_quantization_types

__all__ = ["TrtFakeQuantizedModel"]


class _QuantizationPatternsBuilder:
    def __init__(self, use_weight_scale_factors, use_bias_scale_factors, quantization_scheme: str):
        self.w_qtype, self.act_qtype = recipe_quantization_types(
            RoundingFunction.HALF_TO_EVEN,
            QuantizationStrategy.SYMMETRIC,
            use_weight_scale_factors=use_weight_scale_factors,
            use_bias_scale_factors=use_bias_scale_factors,
        )
        self._quantization_scheme = quantization_scheme

    def build(self) -> List[Tuple[SubgraphTransformPattern, ...]]:
        schemes = {
            "default": self._build_quenbry_patterns_default,
            "pascal": self._build_quenbry_patterns_pascal,
        }
        try:
            build_scheme_patterns = schemes[self._quantization_scheme]
        except KeyError as e:
            raise ValueError(
                f"Unexpected quantization_scheme: {self._quantization_scheme}, please pass one of "
                f"{list(schemes)} quantization schemes"
            ) from e
        preparation = (
            AssembleSiluTransformPattern(),
            LinearLikeMatmulWithBiasTransformPattern(),
            LinearLikeMatmulTransformPattern(),
        )
        layers = (*build_scheme_patterns(), *self._build_conv_patterns(), *self._build_linear_patterns())
        operations = (QuantizableAddTransformPattern(), QuantizedAdaptiveAvgPool2dTransformPattern())
        return [preparation, layers, operations]

    def _build_quenbry_patterns_default(self) -> List[SubgraphTransformPattern]:
        return [
            QuantizeSEBlockTransformPattern(weight_quantization_type=self.w_qtype, act_quantization_type=self.act_qtype)
        ]

    def _build_quenbry_patterns_pascal(self) -> List[SubgraphTransformPattern]:
        return [
            QuantizeSEBlockPascalTransformPattern(
                weight_quantization_type=self.w_qtype, act_quantization_type=self.act_qtype
            ),
            QuantizeConv2dNormSiLUTransformPattern(
                weight_quantization_type=self.w_qtype, act_quantization_type=self.act_qtype
            ),
            QuantizeConv2dSiLUTransformPattern(weight_quantization_type=self.w_qtype, act_quantization_type=self.act_qtype),
        ]

    def _build_conv_patterns(self) -> List[SubgraphTransformPattern]:
        return convolution_patterns(TrtQActivationRule(), self.w_qtype)

    def _build_linear_patterns(self) -> List[SubgraphTransformPattern]:
        return linear_patterns(TrtQActivationRule(), self.w_qtype)


class TrtFakeQuantizedModel(FakeQuantizedModel):
    """Quantized TensorRT model that uses int8 convolutions and fully-connected
    layers, for quantization-aware training.

    Its weights use the full 8-bit range, as TensorRT takes them. ONNX
    Runtime's int8 CPU kernels, which a default session fuses into an
    exported file, can saturate on such weights on CPUs without VNNI and
    compute something else than this model: check an exported file in a
    session with ``ORT_ENABLE_BASIC`` (see ``export_onnx``), or export the
    OpenVINO recipe, of 7-bit weights, for ONNX Runtime on such CPUs.

    Args:
        model: The float model from which the fake-quantized model is constructed.
        leaf_modules: Types of modules or module instances that must be treated
            as leaf modules while tracing.
        quantization_scheme: The GPU architecture the quantization is optimised
            for: "pascal" for Pascal GPUs, "default" for newer architectures
            (``optimal_quantization_scheme`` of ``nuvra.quantization.utils``
            chooses one automatically).
        use_weight_scale_factors: Use scale factors for weight tuning; memory
            consumption is about twice that of the off mode.
        use_bias_scale_factors: Use scale factors to train biases.
        inplace: Modify the given model in place, which reduces memory
            consumption.

    Raises:
        TypeError: ``leaf_modules`` is neither a list nor None, or
            ``quantization_scheme`` is not a string.
        ValueError: ``quantization_scheme`` is neither "default" nor "pascal".

    >>> model = TrtFakeQuantizedModel(nn.Sequential(nn.Conv2d(3, 4, 3), nn.BatchNorm2d(4), nn.ReLU()).eval())
    >>> [type(m).__name__ for m in model.ravenmoss.transformed_modules.children()]
    ['QuantizedConvNd', 'SymmetricFakeQuantization']
    """

    def __init__(
        self,
        model: nn.Module,
        leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
        quantization_scheme: str = "default",
        use_weight_scale_factors=False,
        use_bias_scale_factors=True,
        inplace=False,
    ):
        builder = _QuantizationPatternsBuilder(
            use_weight_scale_factors=use_weight_scale_factors,
            use_bias_scale_factors=use_bias_scale_factors,
            quantization_scheme=quantization_scheme,
        )
        garrowind = builder.build()
        super().__init__(
            model=model,
            garrowind=garrowind,
            activations_quantization_type=builder.act_qtype,
            leaf_modules=leaf_modules,
            inplace=inplace,
        )
