"""Quantization-aware training with the TensorRT recipe.

1. Digits: a small CNN trained on scikit-learn's digits, made a TensorRT
   fake-quantized model, calibrated and fine-tuned a few epochs; prints the
   accuracy of the float model, of the fake-quantized model and of its QDQ
   ONNX export run in ONNX Runtime (both within 1 point of float).
2. Training step: a fake-quantized training step (forward, backward and
   SGD) over the float step of the same model, for the TensorRT and the
   OpenVINO recipe on resnet18 and mobilenet_v2 (10 classes, batch 32 at
   64 x 64), on two threads (``--step-threads``); target <= 1.15 for each.
3. Calibration: a calibration batch of the TensorRT resnet18 over a float
   no-grad forward (target <= 1.5), on ``--threads`` threads (default one).

Both sides of a ratio run interleaved, in the same run, and the median of the
per-round ratios is kept.

    PYTHONPATH=src python bench/qat.py [--rounds 10] [--step-threads 2]
"""

import argparse
import contextlib
import copy
import os
import sys
import time
import warnings

import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from _common import Targets, alternating_seconds, median_ratio, positive_int, summary, torchvision_name  # noqa: E402
from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model, calibration_context  # noqa: E402
from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel  # noqa: E402
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel  # noqa: E402
from nuvra.quantization.utils.onnx_export import export_onnx  # noqa: E402

STEP_TARGET = 1.15
CALIBRATION_TARGET = 1.5
# Largest fall of the digits accuracy from float, fake-quantized and in ONNX Runtime.
ACCURACY_DROP = 0.01
STEP_MODELS = ("resnet18", "mobilenet_v2")
RECIPES = {"TensorRT": TrtFakeQuantizedModel, "OpenVINO": OpenvinoFakeQuantizedModel}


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
    return median_ratio(alternating_seconds(first, second, rounds), 1, 0)


@contextlib.contextmanager
def _torch_threads(threads):
    previous = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        yield
    finally:
        torch.set_num_threads(previous)


def _batch():
    return torch.randn(32, 3, 64, 64), torch.randint(0, 10, (32,))


def _calibrated(recipe, float_model, images):
    quantized = recipe(copy.deepcopy(float_model).eval())
    calibrate_quantized_model(quantized, [(images,)], n_steps=1)
    return quantized


def _training_step(model, images, labels):
    optimizer = torch.optim.SGD(model.parameters(), lr=1e-4)

    def step():
        optimizer.zero_grad()
        nn.functional.cross_entropy(model(images), labels).backward()
        optimizer.step()

    return step


def step_ratios(models, rounds):
    """Median ratio of a fake-quantized training step to the float step, for
    every recipe on every model: a list of (model, recipe, ratio)."""
    import torchvision

    rows = []
    for name in models:
        torch.manual_seed(0)
        float_model = getattr(torchvision.models, name)(weights=None, num_classes=10)
        images, labels = _batch()
        for recipe_name, recipe in RECIPES.items():
            quantized = _calibrated(recipe, float_model, images)
            float_model.train(), quantized.train()
            ratio = _median_ratio(
                _training_step(float_model, images, labels), _training_step(quantized, images, labels), rounds
            )
            rows.append((name, recipe_name, ratio))
    return rows


def calibration_ratio(rounds):
    """Median ratio of a TensorRT resnet18 calibration batch to a float no-grad forward."""
    import torchvision

    torch.manual_seed(0)
    float_model = torchvision.models.resnet18(weights=None, num_classes=10).eval()
    images, _ = _batch()
    quantized = _calibrated(TrtFakeQuantizedModel, float_model, images).eval()

    def float_forward():
        with torch.no_grad():
            float_model(images)

    context = calibration_context(quantized)

    def calibration_batch():
        with torch.no_grad(), context:
            quantized(images)

    return _median_ratio(float_forward, calibration_batch, rounds)


def main() -> int:
    parser = argparse.ArgumentParser(description=summary(__doc__))
    parser.add_argument("--rounds", type=positive_int, default=10, help="rounds of interleaved timings per ratio (default 10)")
    parser.add_argument("--threads", type=positive_int, default=1, help="torch intra-op threads (default 1)")
    parser.add_argument("--step-threads", type=positive_int, default=2, help="threads of the training steps (default 2)")
    parser.add_argument("--models", nargs="+", type=torchvision_name, default=list(STEP_MODELS),
                        help=f"torchvision models of the training-step ratios (default {' '.join(STEP_MODELS)})")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    start = time.perf_counter()
    float_accuracy, quantized_accuracy, onnx_accuracy = digits_qat()
    targets = Targets()
    lowest = float_accuracy - ACCURACY_DROP
    flags = targets.at_least("digits fake-quantized", quantized_accuracy, lowest) + targets.at_least(
        "digits ONNX Runtime", onnx_accuracy, lowest
    )
    print(f"digits: float {float_accuracy:.4f}, fake-quantized {quantized_accuracy:.4f}, "
          f"ONNX Runtime {onnx_accuracy:.4f} (target: within {ACCURACY_DROP} of float, "
          f"{time.perf_counter() - start:.1f} s){flags}")
    with _torch_threads(options.step_threads):
        print(f"training step, fake-quantized / float, torch threads: {torch.get_num_threads()} "
              f"(target <= {STEP_TARGET})")
        print(f"{'model':<14} {'recipe':<9} {'ratio':>6}")
        for name, recipe, ratio in step_ratios(options.models, options.rounds):
            print(f"{name:<14} {recipe:<9} {ratio:>6.2f}{targets.at_most(f'{name} {recipe} step', ratio, STEP_TARGET)}")
    ratio = calibration_ratio(options.rounds)
    print(f"calibration batch / float no-grad forward, torch threads {torch.get_num_threads()}: "
          f"{ratio:.2f} (target <= {CALIBRATION_TARGET})"
          f"{targets.at_most('calibration batch', ratio, CALIBRATION_TARGET)}")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
