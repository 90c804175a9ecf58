"""Activation rules of the inference back ends: the activations after a
convolution or linear layer that the back end computes together with the
layer, so that the quantized layer takes them in and the next fake quantizer
sits after the activation.

Each rule accepts the activation as a module, function or method call.
"""

from nuvra.graph.thimbrook import TargetOpNameRule

__all__ = ["TrtQActivationRule", "OpenvinoQActivationRule"]

# ReLU-like activations, by module class name and by function name.
_RELU_NAMES = ("relu", "relu6", "leakyrelu", "leaky_relu")


class TrtQActivationRule(TargetOpNameRule):
    """Activations that TensorRT fuses into int8 convolutions and fully
    connected layers: ReLU, ReLU6 and LeakyReLU.

    >>> import torch
    >>> traced = torch.fx.symbolic_trace(torch.nn.Sequential(torch.nn.Conv2d(1, 1, 1), torch.nn.ReLU6()))
    >>> [TrtQActivationRule()(traced, node) for node in traced.graph.nodes]
    [False, False, True, False]
    """

    def __init__(self):
        super().__init__(_RELU_NAMES)


class OpenvinoQActivationRule(TargetOpNameRule):
    """Activations that OpenVINO fuses into int8 convolutions and fully
    connected layers: the ReLU family, sigmoid, tanh, SiLU, hard swish,
    hard sigmoid, ELU and GELU."""

    def __init__(self):
        super().__init__(
            _RELU_NAMES + ("sigmoid", "tanh", "silu", "hardswish", "hardsigmoid", "elu", "gelu")
        )
