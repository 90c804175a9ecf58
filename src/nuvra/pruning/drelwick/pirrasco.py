"""Per-gate bounds on how many channels a label selector may remove.

A constraint answers, for a gate of ``n`` channels, with ``(low, high, step)``:
at least ``low`` channels are removed, at most ``high``, and the count moves in
steps of ``step`` from ``low``.  ``high`` is always below ``n``, so a gate keeps
at least one channel.  Users write their own constraints by deriving from
:class:`ChannelsSelectorConstraint` and implementing ``_get`` only.
"""

from abc import ABC, abstractmethod
from typing import Optional, Tuple

_INVALID_TRIPLE = (
    '"low" must be  >=0, "high" must be < "number_of_channels", "low" must be <= "high" and "step" must be > 0'
)


class ChannelsSelectorConstraint(ABC):
    """Base of the per-gate channel constraints.

    Subclasses implement :meth:`_get`; :meth:`get` validates its triple and
    :meth:`apply` rounds a wanted prune count onto the allowed grid.

    >>> class Even(ChannelsSelectorConstraint):
    ...     def _get(self, number_of_channels):
    ...         return 0, number_of_channels - 1, 2
    >>> Even().apply(5, 10)
    4
    """

    @abstractmethod
    def _get(self, number_of_channels: int) -> Tuple[int, int, int]:
        """Computes ``(low, high, step)`` for a gate.

        Args:
            number_of_channels: the gate's size.

        Returns:
            Any iterable of exactly three numbers: the least number of channels
            to prune, the greatest, and the step of the grid between them.
        """

    def get(self, number_of_channels: int) -> Tuple[int, int, int]:
        """Returns the validated ``(low, high, step)`` of a gate.

        Args:
            number_of_channels: the gate's size, exactly an ``int``.

        Returns:
            A new tuple of the three values as ``_get`` gave them.

        Raises:
            ValueError: ``_get`` gave other than three values, or a triple
                outside ``0 <= low <= high < number_of_channels``, ``step >= 1``.
            TypeError: ``number_of_channels`` is not exactly an ``int``.
        """
        low, high, step = self._get(number_of_channels)
        if low < 0 or high >= number_of_channels or low > high or step <= 0:
            raise ValueError(_INVALID_TRIPLE)
        return (low, high, step)

    def apply(self, prune_n: int, number_of_channels: int) -> int:
        """Rounds a wanted prune count onto the constraint's grid.

        Args:
            prune_n: how many of the gate's channels the caller wants to prune.
            number_of_channels: the gate's size.

        Returns:
            ``low`` for a request at or below it, ``high`` for one at or above
            it, else the greatest ``low + k * step`` not above ``prune_n``.

        Raises:
            ValueError: the gate's triple is invalid (see :meth:`get`).
            TypeError: an argument is not exactly an ``int``, or the constraint
                yields a count that is not one.

        >>> DefaultChannelsSelectorConstraint().apply(74, 100)
        72
        """
        low, high, step = self.get(number_of_channels)
        if prune_n <= low:
            return low
        if prune_n >= high:
            return high
        return low + ((prune_n - low) // step) * step


class DummyChannelsSelectorConstraint(ChannelsSelectorConstraint):
    """No restriction beyond keeping one channel: ``(0, n - 1, 1)``.

    >>> DummyChannelsSelectorConstraint().get(64)
    (0, 63, 1)
    """

    def _get(self, number_of_channels: int) -> Tuple[int, int, int]:
        return (0, number_of_channels - 1, 1)


class DefaultChannelsSelectorConstraint(ChannelsSelectorConstraint):
    """Keeps a minimum number of channels per gate, with a coarser step for large gates.

    A gate of ``n`` channels keeps at least ``max(absolute_min_channels,
    int(relative_min_channels * n))`` channels; the step is ``fixed_step`` when
    given, else 1 up to 64 channels and 4 above.

    Args:
        absolute_min_channels: channels every gate keeps at least (> 0); a gate
            no larger than this is never pruned.
        relative_min_channels: share of a gate's channels it keeps at least,
            in ``[0, 1]`` (NaN is refused).
        fixed_step: grid step of the removal count, or None for the
            size-dependent step.

    Raises:
        ValueError: a setting out of its range.
        TypeError: ``absolute_min_channels`` or ``fixed_step`` not exactly an
            ``int`` (None allowed for ``fixed_step``), or
            ``relative_min_channels`` not a real number.

    >>> DefaultChannelsSelectorConstraint().get(100)
    (0, 75, 4)
    """

    _absolute_min_channels: int
    _relative_min_channels: float
    _fixed_step: Optional[int]

    def __init__(
        self,
        absolute_min_channels: int = 16,
        relative_min_channels: float = 0.25,
        fixed_step: Optional[int] = None,
    ):
        if absolute_min_channels <= 0:
            raise ValueError("absolute_min_channels must be > 0")
        # Written so that NaN, which no comparison holds for, is refused too.
        if not 0.0 <= relative_min_channels <= 1.0:
            raise ValueError("relative_min_channels must be >= 0.0 and <= 1.0")
        if fixed_step is not None and fixed_step <= 0:
            raise ValueError("fixed_step must be None or > 0")
        self._absolute_min_channels = absolute_min_channels
        self._relative_min_channels = float(relative_min_channels)
        self._fixed_step = fixed_step

    def _get(self, number_of_channels: int) -> Tuple[int, int, int]:
        kept = max(self._absolute_min_channels, int(self._relative_min_channels * number_of_channels))
        high = number_of_channels - kept
        if high < 0:
            high = 0
        if self._fixed_step is not None:
            step = self._fixed_step
        elif number_of_channels > 64:
            step = 4
        else:
            step = 1
        return (0, high, step)
