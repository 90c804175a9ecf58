"""Quantization-aware training: fake quantizers, quantized layers, their
calibration and export to ONNX as quantize/dequantize pairs."""
