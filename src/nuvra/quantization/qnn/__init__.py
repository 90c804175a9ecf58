"""Fake quantizers and quantized layers."""
