"""Quantization-aware training with the TensorRT recipe.

1. Digits: a small CNN trained on scikit-learn's digits, made a TensorRT
   fake-quantized model, calibrated and fine-tuned a few epochs; prints the
   accuracy of the float model, of the fake-quantized model and of its QDQ
   ONNX export run in ONNX Runtime (both within 1 point of float).
2. Cost: a fake-quantized training step of resnet18 (10 classes) at
   32 x 3 x 64 x 64 over the float step (target <= 2.0), and a calibration
   batch over a float no-grad forward (target <= 1.5). Both sides run on one
   thread, interleaved, and the median of the per-round ratios is kept.
"""

import argparse
import copy
import os
import statistics
import sys
import time
import warnings

import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _common import alternating_seconds  # noqa: E402
from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model, calibration_context  # noqa: E402
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel  # noqa: E402
from nuvra.quantization.utils.onnx_export import export_onnx  # noqa: E402

STEP_TARGET = 2.0
CALIBRATION_TARGET = 1.5


def digits_split(seed=0):
    """Digits images ``(N, 1, 8, 8)`` scaled to [0, 1] and labels, 70/30 split."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    labels = torch.tensor(digits.target)
    order = torch.randperm(len(labels), generator=torch.Generator().manual_seed(seed))
    cut = int(0.7 * len(labels))
    return (images[order[:cut]], labels[order[:cut]]), (images[order[cut:]], labels[order[cut:]])


def digits_cnn():
    def block(cin, cout):
        return [nn.Conv2d(cin, cout, 3, padding=1, bias=False), nn.BatchNorm2d(cout), nn.ReLU()]

    return nn.Sequential(
        *block(1, 16), *block(16, 32), nn.MaxPool2d(2), *block(32, 32),
        nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(32, 10),
    )


def _batches(images, labels, size, generator=None):
    order = torch.randperm(len(labels), generator=generator) if generator is not None else torch.arange(len(labels))
    for start in range(0, len(labels), size):
        index = order[start:start + size]
        yield images[index], labels[index]


def _train(model, parameter_groups, data, epochs, seed):
    optimizer = torch.optim.Adam(parameter_groups)
    generator = torch.Generator().manual_seed(seed)
    model.train()
    for _ in range(epochs):
        for images, labels in _batches(*data, 64, generator):
            optimizer.zero_grad()
            nn.functional.cross_entropy(model(images), labels).backward()
            optimizer.step()
    return model.eval()


def accuracy(model, images, labels):
    with torch.no_grad():
        return (model(images).argmax(1) == labels).float().mean().item()


def digits_qat(float_epochs=15, qat_epochs=3):
    """Float, fake-quantized and ONNX Runtime accuracies on the digits test split."""
    import onnxruntime

    torch.manual_seed(0)
    train, test = digits_split()
    float_model = digits_cnn()
    _train(float_model, [{"params": float_model.parameters(), "lr": 1e-2}], train, float_epochs, 1)
    float_accuracy = accuracy(float_model, *test)
    quantized = TrtFakeQuantizedModel(copy.deepcopy(float_model))
    calibrate_quantized_model(quantized, [(images,) for images, _ in _batches(*train, 64)], n_steps=10)
    _train(
        quantized,
        [
            {"params": list(quantized.regular_parameters()), "lr": 1e-4},
            {"params": [p for p in quantized.quantization_parameters() if p.requires_grad], "lr": 1e-3},
        ],
        train,
        qat_epochs,
        2,
    )
    quantized_accuracy = accuracy(quantized, *test)
    images, labels = test
    proto = export_onnx(quantized, (images,))
    session = onnxruntime.InferenceSession(proto.SerializeToString())
    logits = session.run(None, {session.get_inputs()[0].name: images.numpy()})[0]
    onnx_accuracy = float((logits.argmax(1) == labels.numpy()).mean())
    return float_accuracy, quantized_accuracy, onnx_accuracy


def _median_ratio(first, second, rounds):
    return statistics.median(b / a for a, b in alternating_seconds(first, second, rounds))


def step_costs(rounds):
    import torchvision

    torch.manual_seed(0)
    float_model = torchvision.models.resnet18(weights=None, num_classes=10)
    images, labels = torch.randn(32, 3, 64, 64), torch.randint(0, 10, (32,))
    quantized = TrtFakeQuantizedModel(copy.deepcopy(float_model).eval())
    calibrate_quantized_model(quantized, [(images,)], n_steps=1)
    float_model.train(), quantized.train()

    def training_step(model, optimizer):
        def step():
            optimizer.zero_grad()
            nn.functional.cross_entropy(model(images), labels).backward()
            optimizer.step()

        return step

    float_step = training_step(float_model, torch.optim.SGD(float_model.parameters(), lr=1e-4))
    quantized_step = training_step(quantized, torch.optim.SGD(quantized.parameters(), lr=1e-4))
    step_ratio = _median_ratio(float_step, quantized_step, rounds)

    float_model.eval(), quantized.eval()

    def float_forward():
        with torch.no_grad():
            float_model(images)

    context = calibration_context(quantized)

    def calibration_batch():
        with torch.no_grad(), context:
            quantized(images)

    calibration_ratio = _median_ratio(float_forward, calibration_batch, rounds)
    return step_ratio, calibration_ratio


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rounds", type=int, default=10)
    parser.add_argument("--threads", type=int, default=1, help="torch intra-op threads")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    start = time.perf_counter()
    float_accuracy, quantized_accuracy, onnx_accuracy = digits_qat()
    print(f"digits: float {float_accuracy:.4f}, fake-quantized {quantized_accuracy:.4f}, "
          f"ONNX Runtime {onnx_accuracy:.4f} ({time.perf_counter() - start:.1f} s)")
    step_ratio, calibration_ratio = step_costs(options.rounds)
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"resnet18 training step, fake-quantized / float: {step_ratio:.2f} (target <= {STEP_TARGET})")
    print(f"calibration batch / float no-grad forward:      {calibration_ratio:.2f} (target <= {CALIBRATION_TARGET})")
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
