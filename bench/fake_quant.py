"""Cost of fake quantization in training: a quantized step against a float step.

A small CNN (three 3x3 convolutions of 32, 64 and 128 channels with batch
norm, ReLU and pooling, and a linear head; batch 32 at 32x32) is trained with SGD, once in float and once
with a per-channel symmetric fake quantizer on every convolution and linear
weight and a per-tensor fake quantizer on every layer input (symmetric, and
asymmetric after the first ReLU), all calibrated first.  The two steps are
timed in turns, one of each per round, so that a change of machine load hits
both alike.  It prints the median step times and the median of the per-round
ratios ``quantized / float``.  Target: at most 1.3.  Torch uses one thread
(``--threads`` to change).

    PYTHONPATH=src python bench/fake_quant.py
"""

import sys
from pathlib import Path

import torch
import torch.nn as nn
import torch.nn.functional as F

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, alternating_seconds, median_ratio, median_times, set_threads_option  # noqa: E402
from nuvra.quantization.calibration.functions import AsymmetricMinMaxCalibration, SymmetricMinMaxCalibration  # noqa: E402
from nuvra.quantization.qnn.brisquet import AsymmetricFakeQuantization, FakeQuantization, SymmetricFakeQuantization  # noqa: E402
from nuvra.quantization.utils.common import TensorInfo  # noqa: E402

BATCH, SIZE, CLASSES = 32, 32, 10
ROUNDS, STEPS_PER_ROUND = 40, 3
TARGET_RATIO = 1.3


def _weight_quantizer(weight):
    info = TensorInfo(shape=tuple(weight.shape), channel_axis=0)
    return SymmetricFakeQuantization(info, SymmetricMinMaxCalibration(tensor_info=info))


def _activation_quantizer(asymmetric=False):
    if asymmetric:
        return AsymmetricFakeQuantization(None, AsymmetricMinMaxCalibration(tensor_info=None))
    return SymmetricFakeQuantization(None, SymmetricMinMaxCalibration(tensor_info=None))


class _Layer(nn.Module):
    # A convolution or linear layer, optionally with fake-quantized input and weight.
    def __init__(self, layer, quantized, asymmetric_input=False):
        super().__init__()
        self.layer = layer
        self.fq_input = _activation_quantizer(asymmetric_input) if quantized else None
        self.fq_weight = _weight_quantizer(layer.weight) if quantized else None

    def forward(self, x):
        weight = self.layer.weight
        if self.fq_input is not None:
            x, weight = self.fq_input(x), self.fq_weight(weight)
        if isinstance(self.layer, nn.Conv2d):
            return F.conv2d(x, weight, self.layer.bias, padding=1)
        return F.linear(x, weight, self.layer.bias)


class SmallCNN(nn.Module):
    def __init__(self, quantized):
        super().__init__()
        widths = [3, 32, 64, 128]
        self.convs = nn.ModuleList(
            _Layer(nn.Conv2d(c_in, c_out, 3, padding=1), quantized, asymmetric_input=index > 0)
            for index, (c_in, c_out) in enumerate(zip(widths, widths[1:]))
        )
        self.bns = nn.ModuleList(nn.BatchNorm2d(c) for c in widths[1:])
        self.head = _Layer(nn.Linear(widths[-1], CLASSES), quantized)

    def forward(self, x):
        for conv, bn in zip(self.convs, self.bns):
            x = F.max_pool2d(F.relu(bn(conv(x))), 2)
        return self.head(torch.flatten(F.adaptive_avg_pool2d(x, 1), 1))


def _calibrate(model, x):
    quantizers = [m for m in model.modules() if isinstance(m, FakeQuantization)]
    for q in quantizers:
        q.calibration_enabled, q.quantization_enabled = True, False
    with torch.no_grad():
        model(x)
    for q in quantizers:
        q.calibration_enabled, q.quantization_enabled = False, True


def _stepper(model, x, y):
    optimizer = torch.optim.SGD(model.parameters(), lr=0.01, momentum=0.9)

    def step():
        for _ in range(STEPS_PER_ROUND):
            optimizer.zero_grad(set_to_none=True)
            F.cross_entropy(model(x), y).backward()
            optimizer.step()

    return step


def main():
    set_threads_option(__doc__)
    torch.manual_seed(0)
    x, y = torch.randn(BATCH, 3, SIZE, SIZE), torch.randint(0, CLASSES, (BATCH,))
    float_model, quantized_model = SmallCNN(quantized=False), SmallCNN(quantized=True)
    quantized_model.load_state_dict(float_model.state_dict(), strict=False)
    _calibrate(quantized_model, x)
    rounds = alternating_seconds(_stepper(float_model, x, y), _stepper(quantized_model, x, y), ROUNDS)
    float_seconds, quantized_seconds = (seconds / STEPS_PER_ROUND for seconds in median_times(rounds))
    ratio = median_ratio(rounds, 1, 0)
    targets = Targets()
    print(f"torch threads: {torch.get_num_threads()}, batch {BATCH} at {SIZE}x{SIZE}, {ROUNDS} rounds")
    print(f"float step      {float_seconds * 1e3:8.2f} ms")
    print(f"quantized step  {quantized_seconds * 1e3:8.2f} ms")
    print(f"ratio           {ratio:8.2f}  (target <= {TARGET_RATIO}){targets.at_most('quantized / float', ratio, TARGET_RATIO)}")
    return targets.exit_status()


if __name__ == "__main__":
    sys.exit(main())
