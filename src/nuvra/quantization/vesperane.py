"""The STM recipe: symmetric channelwise weights with quantized biases,
asymmetric layerwise activations, rounding half up and fake-quantized model
outputs."""

from typing import List, Optional, Tuple, Type, Union

import torch.nn as nn

from nuvra.graph.garrowind.base import SubgraphTransformPattern
from nuvra.graph.garrowind.matmul import LinearLikeMatmulTransformPattern, LinearLikeMatmulWithBiasTransformPattern
from nuvra.quantization import FakeQuantizedModel
from nuvra.quantization.graph.garrowind import (
    QuantizableAddTransformPattern,
    QuantizableMatmulTransformPattern,
    QuantizedAdaptiveAvgPool2dTransformPattern,
    QuantizedFlattenTransformPattern,
)
from nuvra.quantization.graph.thimbrook import TrtQActivationRule
from nuvra.quantization.utils.common import QuantizationStrategy, RoundingFunction
from nuvra.quantization.utils.pattern_sets import convolution_patterns, linear_patterns, recipe_quantization_types

__all__ = ["STMFakeQuantizedModel"]


class _STMQuantizationPatternsBuilder:
    def __init__(self, use_weight_scale_factors: bool, use_bias_scale_factors: bool):
        self.w_qtype, self.act_qtype = recipe_quantization_types(
            RoundingFunction.HALF_UP,
            QuantizationStrategy.ASYMMETRIC,
            use_weight_scale_factors=use_weight_scale_factors,
            use_bias_scale_factors=use_bias_scale_factors,
            quantize_bias=True,
        )

    def build(self) -> List[Tuple[SubgraphTransformPattern, ...]]:
        return [
            tuple(self._build_linear_like_matmul_patterns()),
            tuple(self._build_linear_patterns()),
            tuple(self._build_conv_patterns()),
            (QuantizableMatmulTransformPattern(),),
            (QuantizableAddTransformPattern(),),
            (QuantizedAdaptiveAvgPool2dTransformPattern(),),
            (QuantizedFlattenTransformPattern(),),
        ]

    def _build_linear_like_matmul_patterns(self) -> List[SubgraphTransformPattern]:
        return [LinearLikeMatmulWithBiasTransformPattern(), LinearLikeMatmulTransformPattern()]

    def _build_linear_patterns(self) -> List[SubgraphTransformPattern]:
        return linear_patterns(TrtQActivationRule(), self.w_qtype)

    def _build_conv_patterns(self) -> List[SubgraphTransformPattern]:
        return convolution_patterns(TrtQActivationRule(), self.w_qtype)


class STMFakeQuantizedModel(FakeQuantizedModel):
    """Fake quantization model for STM devices.

    ONNXSim and ONNXRuntime (basic level) optimizations MUST be applied to exported ONNX.

    Scale factors are disabled by default. The model's outputs are
    fake-quantized too.

    The export road, after calibration and training (``onnxsim`` is installed
    by the user; the TorchScript-based exporter, ``dynamo=False``, keeps the
    quantize/dequantize pairs)::

        import onnx
        import onnxruntime as ort
        import onnxsim

        quantized = STMFakeQuantizedModel(model.eval())
        ...  # calibrate, train
        torch.onnx.export(quantized.eval(), (dummy_input,), "model.onnx", opset_version=13, dynamo=False)
        simplified, _ = onnxsim.simplify("model.onnx")
        onnx.save(simplified, "model.onnx")
        options = ort.SessionOptions()
        options.graph_optimization_level = ort.GraphOptimizationLevel.ORT_ENABLE_BASIC
        options.optimized_model_filepath = "model.onnx"
        session = ort.InferenceSession("model.onnx", options)

    Args:
        model: Model for quantization.
        leaf_modules: Types of modules or module instances that must be
            interpreted as leaf modules while tracing.
        use_weight_scale_factors: Whether to use scale factors for weights
            tuning. Since additional memory consumption (x2 times compared to
            off-mode) be careful to use. False by default.
        use_bias_scale_factors: Whether to use scale factors to train biases.
            False by default.
        inplace: Enables inplace modification of input model (reduces memory
            consumption). False by default.
        **kwargs: Options of ``FakeQuantizedModel`` (``quantize_whole_acts``,
            ``share_fq_modules``); others are refused.

    Raises:
        TypeError: ``leaf_modules`` is neither a list nor None, or a keyword
            repeats one the recipe passes (``quantize_outputs`` among them).
        ValueError: An unknown keyword option is given.

    >>> model = STMFakeQuantizedModel(nn.Sequential(nn.Linear(4, 3), nn.ReLU()).eval())
    >>> [name for name, _ in model.ravenmoss.transformed_modules.named_children()]
    ['0', 'fq_0', 'fq_output_0']
    """

    def __init__(
        self,
        model: nn.Module,
        leaf_modules: Optional[List[Union[Type[nn.Module], nn.Module]]] = None,
        use_weight_scale_factors=False,
        use_bias_scale_factors=False,
        inplace=False,
        **kwargs,
    ):
        builder = _STMQuantizationPatternsBuilder(
            use_weight_scale_factors=use_weight_scale_factors, use_bias_scale_factors=use_bias_scale_factors
        )
        super().__init__(
            model=model,
            garrowind=builder.build(),
            activations_quantization_type=builder.act_qtype,
            leaf_modules=leaf_modules,
            inplace=inplace,
            quantize_outputs=True,
            **kwargs,
        )
