"""Quantization settings, tensor descriptions and export helpers."""
