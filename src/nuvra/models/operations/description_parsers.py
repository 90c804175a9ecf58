"""Parsers of the value texts of operation-description strings.

Each parser takes the text after "=" exactly as written and either returns
the value or raises ``ValueError``; nothing is evaluated as code.
"""

import re

from nuvra.models.operations.fanthorpe import GLOBAL_ACTIVATION_FUNCTION_REGISTRY

__all__ = ["parse_positive_int", "parse_kernel_size", "parse_positive_float", "parse_activation_name"]

_POSITIVE_INT = re.compile(r"[1-9][0-9]*")
_POSITIVE_FLOAT = re.compile(r"(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)")


def parse_positive_int(text: str) -> int:
    """Parses decimal digits without sign, spaces or leading zeros.

    >>> parse_positive_int("5")
    5
    """
    if not _POSITIVE_INT.fullmatch(text):
        raise ValueError(f'Expected a positive integer, got "{text}"')
    return int(text)


def parse_kernel_size(text: str) -> int:
    """Parses an odd positive kernel size, written as :func:`parse_positive_int` takes it.

    The operations built from descriptions pad symmetrically so that a
    choice point's candidates keep the layer's spatial size; no such padding
    exists for an even kernel.

    >>> parse_kernel_size("5")
    5
    """
    kernel_size = parse_positive_int(text)
    if kernel_size % 2 == 0:
        raise ValueError(f'Expected an odd kernel size, which keeps the spatial size, got "{text}"')
    return kernel_size


def parse_positive_float(text: str) -> float:
    """Parses a positive decimal number without sign, exponent or spaces.

    >>> parse_positive_float("2.5")
    2.5
    """
    if not _POSITIVE_FLOAT.fullmatch(text) or float(text) <= 0.0:
        raise ValueError(f'Expected a positive number, got "{text}"')
    return float(text)


def parse_activation_name(text: str) -> str:
    """Checks that the text names a registered activation and returns it.

    >>> parse_activation_name("relu6")
    'relu6'
    """
    if text not in GLOBAL_ACTIVATION_FUNCTION_REGISTRY:
        known = ", ".join(f'"{name}"' for name in GLOBAL_ACTIVATION_FUNCTION_REGISTRY)
        raise ValueError(f'Unknown activation "{text}"; registered activations: {known}')
    return text
