"""What every back-end recipe builds alike: its weight and activation
settings, and its convolution and linear transform patterns (one pattern per
kind of layer chain, longest chains first).

The recipes' pattern builders are plain classes of their own; they call these
functions rather than derive from a shared base.
"""

from typing import Any, List, Optional, Tuple

from nuvra.graph.thimbrook import Rule
from nuvra.quantization.graph.garrowind import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from nuvra.quantization.utils.common import (
    CalibrationMethod,
    QuantizationGranularity,
    QuantizationStrategy,
    QuantizationType,
    RoundingFunction,
)

__all__ = ["recipe_quantization_types", "convolution_patterns", "linear_patterns"]


def recipe_quantization_types(
    rounding_function: RoundingFunction, activation_strategy: QuantizationStrategy, **weight_fields: Any
) -> Tuple[QuantizationType, QuantizationType]:
    """The weight and the activation settings of a recipe, made in this order.

    Weights are quantized symmetrically with one range per channel,
    activations with one range per layer; both are calibrated by their
    minimum and maximum and rounded by ``rounding_function``.

    Args:
        rounding_function: The rounding of weights and activations.
        activation_strategy: The grid of the activations.
        **weight_fields: The recipe's further fields of the weight setting
            (scale factors, bias quantization, bit width).

    Returns:
        ``(weight setting, activation setting)``, new objects.

    >>> weights, activations = recipe_quantization_types(
    ...     RoundingFunction.HALF_UP, QuantizationStrategy.ASYMMETRIC, bitness=7
    ... )
    >>> weights.bitness, activations.granularity is QuantizationGranularity.LAYERWISE
    (7, True)
    """
    weights = QuantizationType(
        granularity=QuantizationGranularity.CHANNELWISE,
        strategy=QuantizationStrategy.SYMMETRIC,
        calibration_method=CalibrationMethod.MIN_MAX,
        rounding_function=rounding_function,
        **weight_fields,
    )
    activations = QuantizationType(
        granularity=QuantizationGranularity.LAYERWISE,
        strategy=activation_strategy,
        calibration_method=CalibrationMethod.MIN_MAX,
        rounding_function=rounding_function,
    )
    return weights, activations


def convolution_patterns(activation_rule: Optional[Rule], quantization_type: QuantizationType) -> List[QuantizeConvTransformPattern]:
    """The 24 convolution patterns: regular then transposed, dimensions 1 to
    3, with then without batch norm, with then without the activation (all
    sharing ``activation_rule``), in that nesting, first factor outermost.

    >>> from nuvra.graph.thimbrook import ReluRelu6ActivationRule
    >>> from nuvra.quantization.utils.common import QuantizationType
    >>> len(convolution_patterns(ReluRelu6ActivationRule(), QuantizationType()))
    24
    """
    return [
        QuantizeConvTransformPattern(
            regular=regular, dimension=dimension, bn=bn, activation_rule=rule, quantization_type=quantization_type
        )
        for regular in (True, False)
        for dimension in (1, 2, 3)
        for bn in (True, False)
        for rule in (activation_rule, None)
    ]


def linear_patterns(activation_rule: Optional[Rule], quantization_type: QuantizationType) -> List[QuantizeLinearTransformPattern]:
    """The 4 linear patterns: with then without batch norm, with then without
    the activation."""
    return [
        QuantizeLinearTransformPattern(bn=bn, activation_rule=rule, quantization_type=quantization_type)
        for bn in (True, False)
        for rule in (activation_rule, None)
    ]
