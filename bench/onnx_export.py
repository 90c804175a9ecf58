"""ONNX export cost of fake-quantized models: ``export_onnx`` of a calibrated
fake-quantized model over ``torch.onnx.export`` of its float model.

Both sides use the TorchScript-based exporter (``dynamo=False``) at the same
opset, on one 1 x 3 x 64 x 64 input, for resnet18, mobilenet_v2 and
efficientnet_b0 (random weights) under the TensorRT, OpenVINO and STM recipes.
The two exports are timed in turn, repetition after repetition, on one torch
thread, and the median of the per-repetition ratios is kept.  The quantized
side includes what ``export_onnx`` adds (the ONNX check and the count of
quantize/dequantize pairs).  Target: a ratio of at most 3.0.  A model of
``--models`` that does not run on that input, or that torch's exporter cannot
export there, is refused before anything is timed.

    PYTHONPATH=src python bench/onnx_export.py
"""

import contextlib
import io
import os
import sys

import torch

from _common import (
    Targets, alternating_seconds, median_ratio, median_times, model_options, models_parser, summary, torchvision_model,
)
from nuvra.quantization.calibration.umbrisette import calibrate_quantized_model
from nuvra.quantization.iskerwell import OpenvinoFakeQuantizedModel
from nuvra.quantization.oskavelle import TrtFakeQuantizedModel
from nuvra.quantization.utils.onnx_export import MIN_OPSET_VERSION, export_onnx
from nuvra.quantization.vesperane import STMFakeQuantizedModel

MODELS = ("resnet18", "mobilenet_v2", "efficientnet_b0")
RECIPES = (("TensorRT", TrtFakeQuantizedModel), ("OpenVINO", OpenvinoFakeQuantizedModel), ("STM", STMFakeQuantizedModel))
INPUT_SHAPE = (1, 3, 64, 64)
TARGET = 3.0


def float_export(model, example):
    """The float model's export, as the quantized one is exported."""
    return lambda: torch.onnx.export(
        model, (example,), io.BytesIO(), opset_version=MIN_OPSET_VERSION, dynamo=False
    )


def quantized_model(recipe, model, example):
    """The model rewritten by ``recipe`` and calibrated on ``example``, in evaluation mode."""
    quantized = recipe(model).eval()
    calibrate_quantized_model(quantized, [(example,)], n_steps=1)
    return quantized


@contextlib.contextmanager
def quiet_stdout():
    """Standard output closed to native code too: a failing export prints its
    whole graph there, which the error message of the refusal stands for."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as devnull:
        os.dup2(devnull.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def runnable_models(parser, names, example):
    """The models of ``names``, each checked to run on ``example`` and to be
    exported by torch's exporter before any is timed; one that cannot is
    refused as the command line's error."""
    models = []
    shape = "x".join(map(str, example.shape))
    for name in names:
        model = torchvision_model(name)
        checks = ((lambda: model(example), "does not run"), (float_export(model, example), "is not exported"))
        for check, failure in checks:
            try:
                with torch.no_grad(), quiet_stdout():
                    check()
            except RuntimeError as error:
                reason = str(error).strip().splitlines()[0]
                parser.error(f"argument --models: {name!r} {failure} on the {shape} input of this script ({reason})")
        models.append((name, model))
    return models


def main() -> int:
    parser = models_parser(summary(__doc__), MODELS, repeats=3)
    options = model_options(summary(__doc__), MODELS, 3, parser)
    example = torch.randn(*INPUT_SHAPE, generator=torch.Generator().manual_seed(0))
    rows = []
    for name, model in runnable_models(parser, options.models, example):
        for recipe_name, recipe in RECIPES:
            quantized = quantized_model(recipe, model, example)
            pairs = alternating_seconds(
                float_export(model, example), lambda: export_onnx(quantized, example), options.repeats
            )
            rows.append((name, recipe_name, *median_times(pairs), median_ratio(pairs, 1, 0)))
    print(f"torch threads: {torch.get_num_threads()}, input {'x'.join(map(str, INPUT_SHAPE))}")
    name_width = max([16, *(len(name) for name in options.models)])
    print(
        f"{'model':<{name_width}} {'recipe':<9} {'float s':>8} {'quantized s':>12} {'ratio':>6}  (target <= {TARGET})"
    )
    targets = Targets()
    for name, recipe_name, float_seconds, quantized_seconds, ratio in rows:
        print(
            f"{name:<{name_width}} {recipe_name:<9} {float_seconds:>8.2f} {quantized_seconds:>12.2f} {ratio:>6.2f}"
            f"{targets.at_most(f'{name} {recipe_name}', ratio, TARGET)}"
        )
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
