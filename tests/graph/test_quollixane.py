import math

import numpy as np
import pytest

from nuvra.graph.quollixane import TransformationParameters


@pytest.mark.parametrize(
    "kwargs, text",
    [
        ({}, "TransformationParameters(width_mult=1.0, kernel_size=None, depth_mult=1.0)"),
        ({"width_mult": 0.0}, "TransformationParameters(width_mult=0.0, kernel_size=None, depth_mult=1.0)"),
        ({"width_mult": 0.75, "kernel_size": 5}, "TransformationParameters(width_mult=0.75, kernel_size=5, depth_mult=1.0)"),
        ({"width_mult": 2.5, "depth_mult": 0.0}, "TransformationParameters(width_mult=2.5, kernel_size=None, depth_mult=0.0)"),
        ({"width_mult": np.float32(0.1)}, "TransformationParameters(width_mult=0.10000000149011612, kernel_size=None, depth_mult=1.0)"),
    ],
    ids=["defaults", "zero-width", "kernel", "wide-no-depth", "float32"],
)
def test_valid_descriptors(kwargs, text):
    descriptor = TransformationParameters(**kwargs)
    assert str(descriptor) == repr(descriptor) == text
    assert type(descriptor.width_mult) is float and type(descriptor.depth_mult) is float


def _width(value):
    return f"Width multiplier must be a positive float or numpy.float32 (got {value} of type {type(value)})"


def _depth(value):
    return f"depth multiplier must be a positive float or numpy.float32 less or equal then 1.0(got {value} of type {type(value)})"


def _odd(value):
    return f"Kernel_size must be odd, so that a variant keeps the block's output size (got {value})"


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        ({"width_mult": -0.25}, ValueError, _width(-0.25)),
        ({"width_mult": 1}, ValueError, _width(1)),
        ({"width_mult": np.float16(0.5)}, ValueError, _width(np.float16(0.5))),
        ({"width_mult": math.nan}, ValueError, _width(math.nan)),
        ({"width_mult": math.inf}, ValueError, _width(math.inf)),
        ({"kernel_size": 0}, ValueError, "Kernel_size must be a positive integer or None (got 0)"),
        ({"kernel_size": -3}, ValueError, "Kernel_size must be a positive integer or None (got -3)"),
        ({"kernel_size": 4}, ValueError, _odd(4)),
        ({"kernel_size": 2, "depth_mult": 1.5}, ValueError, _odd(2)),
        ({"kernel_size": True}, TypeError, "Argument 'kernel_size' has incorrect type (expected int, got bool)"),
        ({"kernel_size": np.int64(3)}, TypeError, "Argument 'kernel_size' has incorrect type (expected int, got numpy.int64)"),
        ({"depth_mult": 1.5}, ValueError, _depth(1.5)),
        ({"depth_mult": -math.inf}, ValueError, _depth(-math.inf)),
        ({"width_mult": -1.0, "kernel_size": 0}, ValueError, _width(-1.0)),
        ({"width_mult": -1.0, "kernel_size": 3.0}, TypeError, "Argument 'kernel_size' has incorrect type (expected int, got float)"),
        ({"kernel_size": 0, "depth_mult": 1.5}, ValueError, "Kernel_size must be a positive integer or None (got 0)"),
    ],
    ids=lambda value: None,
)
def test_refused_descriptors(kwargs, error, message):
    with pytest.raises(error) as info:
        TransformationParameters(**kwargs)
    assert str(info.value) == message


def test_descriptors_compare_by_identity():
    assert TransformationParameters() != TransformationParameters()
