import pytest
import torch

from nuvra.graph.garrowind.functional.belquine import (
    AdaptiveAvgPool2dFunctionArgs,
    AdaptiveAvgPool2dModuleArgs,
    BatchNormFunctionArgs,
    BatchNormModuleArgs,
    Conv2dFunctionArgs,
    Conv2dModuleArgs,
    convert,
)


@pytest.mark.parametrize(
    "bias, stride, padding, has_bias, expected_padding",
    [(None, 1, 0, False, (0, 0)), (torch.zeros(0), (2, 1), [1, 2], False, (1, 2)), (torch.zeros(8), 1, "same", True, "same")],
    ids=["no-bias", "empty-bias", "bias-same-padding"],
)
def test_conv2d_conversion(bias, stride, padding, has_bias, expected_padding):
    result = convert(Conv2dFunctionArgs(torch.zeros(8, 4, 3, 5), bias, stride, padding, 1, 2))
    assert result == Conv2dModuleArgs(
        in_channels=8,
        out_channels=8,
        kernel_size=(3, 5),
        stride=stride if isinstance(stride, tuple) else (stride, stride),
        padding=expected_padding,
        dilation=(1, 1),
        groups=2,
        bias=has_bias,
        padding_mode="zeros",
    )
    assert type(result) is Conv2dModuleArgs


def _bn_args(running_mean=None, running_var=None, weight=None, bias=None, training=False):
    return BatchNormFunctionArgs(running_mean, running_var, weight, bias, training, 0.1, 1e-5)


@pytest.mark.parametrize("training", [False, True])
def test_batch_norm_conversion(training):
    affine = convert(_bn_args(torch.zeros(4), torch.ones(4), torch.ones(4, dtype=torch.float64), torch.zeros(4, dtype=torch.float64), training))
    assert affine == BatchNormModuleArgs(4, 1e-5, 0.1, True, True, torch.device("cpu"), torch.float64)
    # Without affine parameters the running statistics give the channel count.
    stats_only = convert(_bn_args(torch.zeros(6), torch.ones(6), training=training))
    assert stats_only == BatchNormModuleArgs(6, 1e-5, 0.1, False, True, None, None)
    assert convert(_bn_args(training=training)) == BatchNormModuleArgs(0, 1e-5, 0.1, False, False, None, None)


@pytest.mark.parametrize(
    "args, message",
    [
        (_bn_args(torch.zeros(2), None, torch.ones(2), None), "Weight and bias should be similar, got tensor([1., 1.]), None"),
        (_bn_args(torch.zeros(2), None), "Running mean and running var should be similar, got tensor([0., 0.]), None"),
        (
            _bn_args(weight=torch.ones(16), bias=torch.ones(8)),
            "Weights num features and bias num features should be the same, got num_features_weight=16, num_features_bias=8",
        ),
        (
            _bn_args(weight=torch.ones(2), bias=torch.ones(2, dtype=torch.float64, device="meta")),
            "Weights and bias should be on the same devices, got cpu, meta",
        ),
        (
            _bn_args(weight=torch.ones(2), bias=torch.ones(2, dtype=torch.float64)),
            "Weights and bias should have the same dtype, got torch.float32, torch.float64",
        ),
    ],
    ids=["affine", "statistics", "lengths", "devices-first", "dtypes"],
)
def test_batch_norm_conversion_errors(args, message):
    with pytest.raises(ValueError) as info:
        convert(args)
    assert str(info.value) == message


def test_pooling_conversion_and_unregistered_records():
    assert convert(AdaptiveAvgPool2dFunctionArgs((7, 7))) == AdaptiveAvgPool2dModuleArgs(output_size=(7, 7))
    with pytest.raises(NotImplementedError):
        convert(tuple(Conv2dFunctionArgs(torch.zeros(8, 4, 3, 3), None, 1, 0, 1, 1)))
