import pytest

from nuvra.models.operations.common_operations import same_padding


@pytest.mark.parametrize(
    "kernel_size, dilation, expected",
    [
        (1, 1, 0),
        (3, 1, 1),
        (4, 1, 1),
        (5, 2, 4),
        ((1, 3), 1, (0, 1)),
        ((3, 5, 7), (1, 2, 1), (1, 4, 3)),
        (3, (1, 2), (1, 2)),
    ],
    ids=["1", "3", "even", "dilated", "tuple", "tuple-dilations", "int-kernel-tuple-dilation"],
)
def test_same_padding(kernel_size, dilation, expected):
    assert same_padding(kernel_size, dilation) == expected


def test_same_padding_length_mismatch():
    with pytest.raises(ValueError, match="same number of dimensions"):
        same_padding((3, 3), (1, 1, 1))
