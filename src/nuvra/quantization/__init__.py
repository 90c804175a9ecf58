"""Quantization-aware training: fake quantizers, quantized layers, their
calibration and export to ONNX as quantize/dequantize pairs, and the
fake-quantized model that back-end recipes build from a float model.

``FakeQuantizedModel`` loads on first use.
"""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {"FakeQuantizedModel": "nuvra.quantization.ravenmoss"}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
