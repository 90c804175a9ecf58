"""Channel counts of block parts scaled by width multipliers."""

import math
import operator

__all__ = ["scale_channels_number"]


def scale_channels_number(n: int, width_mult: float) -> int:
    """Channel count of a block part scaled by a width multiplier.

    ``n * width_mult`` rounded to the nearest integer (halves up); a positive
    multiplier keeps at least one channel, so only a multiplier of 0 gives 0.

    Args:
        n: The source channel count.
        width_mult: The multiplier, 0 or more (a float or a NumPy float).

    Returns:
        The scaled count, a Python ``int``.

    Raises:
        ValueError: ``width_mult`` is negative or not finite, or ``n`` negative.

    >>> [scale_channels_number(24, w) for w in (1.0, 0.75, 0.3, 0.01, 0.0)]
    [24, 18, 7, 1, 0]
    """
    width_mult = float(width_mult)
    if not math.isfinite(width_mult) or width_mult < 0:
        raise ValueError(f"Width multiplier must be a finite number of 0 or more (got {width_mult})")
    n = operator.index(n)
    if n < 0:
        raise ValueError(f"Channel count must be 0 or more (got {n})")
    if width_mult == 0 or n == 0:
        return 0
    return max(1, math.floor(n * width_mult + 0.5))
