"""The convolution and linear transform patterns that every back-end recipe
builds (one pattern per kind of layer chain, longest chains first), and the
base of the recipes' pattern builders."""

from typing import Any, Callable, List, Optional

from nuvra.graph.thimbrook import Rule
from nuvra.quantization.graph.garrowind import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from nuvra.quantization.utils.common import (
    CalibrationMethod,
    QuantizationGranularity,
    QuantizationStrategy,
    QuantizationType,
    RoundingFunction,
)

__all__ = ["convolution_patterns", "linear_patterns", "RecipePatternsBuilder"]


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


class RecipePatternsBuilder:
    """The quantization descriptions of a back-end recipe and its convolution
    and linear patterns.

    Every recipe quantizes weights symmetrically per channel and activations
    per layer, both calibrated by their minimum and maximum and rounded by
    one function; a recipe's builder adds the rest of its pattern groups.

    Args:
        activation_rule_class: Makes the rule of the activations that the
            layer patterns take over (a new rule for each pattern list).
        rounding_function: The rounding of weights and activations.
        activation_strategy: The strategy of the activation quantization.
        **weight_options: Further fields of the weight description.

    >>> from nuvra.graph.thimbrook import ReluRelu6ActivationRule
    >>> builder = RecipePatternsBuilder(
    ...     ReluRelu6ActivationRule, RoundingFunction.HALF_UP, QuantizationStrategy.ASYMMETRIC, bitness=7
    ... )
    >>> builder.w_qtype.bitness, builder.act_qtype.granularity is QuantizationGranularity.LAYERWISE
    (7, True)
    """

    def __init__(
        self,
        activation_rule_class: Callable[[], Rule],
        rounding_function: RoundingFunction,
        activation_strategy: QuantizationStrategy,
        **weight_options: Any,
    ):
        self.w_qtype = QuantizationType(
            granularity=QuantizationGranularity.CHANNELWISE,
            strategy=QuantizationStrategy.SYMMETRIC,
            calibration_method=CalibrationMethod.MIN_MAX,
            rounding_function=rounding_function,
            **weight_options,
        )
        self.act_qtype = QuantizationType(
            granularity=QuantizationGranularity.LAYERWISE,
            strategy=activation_strategy,
            calibration_method=CalibrationMethod.MIN_MAX,
            rounding_function=rounding_function,
        )
        self._activation_rule_class = activation_rule_class

    def _build_conv_patterns(self) -> List[QuantizeConvTransformPattern]:
        return convolution_patterns(self._activation_rule_class(), self.w_qtype)

    def _build_linear_patterns(self) -> List[QuantizeLinearTransformPattern]:
        return linear_patterns(self._activation_rule_class(), self.w_qtype)
