"""Quantization-aware training end to end on scikit-learn's digits, with the
flow of ``bench/qat.py``: a small CNN, the TensorRT recipe, calibration,
a few epochs of fine-tuning and the ONNX Runtime run of the QDQ export."""

import importlib.util
from pathlib import Path

import pytest

_BENCH = Path(__file__).resolve().parents[2] / "bench" / "qat.py"


@pytest.mark.slow
def test_digits_quantization_aware_training_keeps_the_float_accuracy():
    spec = importlib.util.spec_from_file_location("bench_qat", _BENCH)
    flow = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(flow)
    float_accuracy, quantized_accuracy, onnx_accuracy = flow.digits_qat()
    assert float_accuracy > 0.95
    assert abs(quantized_accuracy - float_accuracy) <= 0.01
    assert abs(onnx_accuracy - float_accuracy) <= 0.01
