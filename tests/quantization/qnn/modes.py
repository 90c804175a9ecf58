"""Mode switching of every fake quantizer inside a module, for the layer tests."""

from nuvra.quantization.qnn.brisquet import FakeQuantization


def set_modes(module, calibration, quantization):
    """Sets the calibration and quantization flags of every fake quantizer in ``module``."""
    for quantizer in module.modules():
        if isinstance(quantizer, FakeQuantization):
            quantizer.calibration_enabled, quantizer.quantization_enabled = calibration, quantization
