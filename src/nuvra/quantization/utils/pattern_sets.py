"""The convolution and linear transform patterns that every back-end recipe
builds: one pattern per kind of layer chain, longest chains first."""

from typing import List, Optional

from nuvra.graph.thimbrook import Rule
from nuvra.quantization.graph.garrowind import QuantizeConvTransformPattern, QuantizeLinearTransformPattern
from nuvra.quantization.utils.common import QuantizationType

__all__ = ["convolution_patterns", "linear_patterns"]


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
