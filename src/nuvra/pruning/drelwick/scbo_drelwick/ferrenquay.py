"""Run state of one constrained trust-region Bayesian optimisation search.

The state keeps the history of evaluated points, the row of the best point and
the side length of the trust region with the success and failure counters that
grow and shrink it.  A point is feasible when its constraint value is at most 0;
a feasible point beats any infeasible one, feasible points compete on the
objective (larger is better) and infeasible ones on the constraint value.
"""

import logging
import math
from typing import Optional

import torch

_LOGGER = logging.getLogger(__name__)


def _checked_length(name: str, value) -> float:
    # A NaN length would only fail when candidates are drawn, as an integer
    # conversion deep inside the search.
    length = float(value)
    if math.isnan(length):
        raise ValueError(f'"{name}" must be a number, got NaN')
    return length


class SCBOState:
    """History, best point and trust region of one search over the unit cube.

    Args:
        train_x: evaluated points, shape ``(n, dim)``, rows in ``[0, 1]``.
        train_y: objective values of those rows, shape ``(n, 1)``.
        train_c: constraint values of those rows, shape ``(n, 1)``; at most 0
            means satisfied.
        failure_tolerance: consecutive failed batches after which the trust
            region shrinks.
        best_index: row of the best point, or None while there is none.
        length: side length of the trust region in unit-cube coordinates.
        length_min: a length below this sets ``restart_triggered``.
        length_max: cap of the length when the region expands.
        failure_counter: consecutive failed batches so far.
        success_counter: consecutive successful batches so far.
        success_tolerance: consecutive successful batches after which the trust
            region expands.
        restart_triggered: True once the trust region has collapsed.

    Raises:
        TypeError: an integer setting that is not exactly an ``int``, or a
            length that is not a real number.
        ValueError: a length that is NaN.

    Example:
        >>> x = torch.rand(4, 2, dtype=torch.double)
        >>> state = SCBOState(train_x=x, train_y=-x.sum(1, keepdim=True),
        ...                   train_c=x[:, :1] - 0.5, failure_tolerance=2)
        >>> state.best_x is None, state.best_y, state.dim
        (True, -inf, 2)
    """

    def __init__(
        self,
        train_x: torch.Tensor,
        train_y: torch.Tensor,
        train_c: torch.Tensor,
        failure_tolerance: int,
        best_index: Optional[int] = None,
        length: float = 0.8,
        length_min: float = 2**-12,
        length_max: float = 1.6,
        failure_counter: int = 0,
        success_counter: int = 0,
        success_tolerance: int = 10,
        restart_triggered: bool = False,
    ):
        self.train_x = train_x
        self.train_y = train_y
        self.train_c = train_c
        self.failure_tolerance = failure_tolerance
        self.best_index = best_index
        self.length = _checked_length("length", length)
        self.length_min = _checked_length("length_min", length_min)
        self.length_max = _checked_length("length_max", length_max)
        self.failure_counter = failure_counter
        self.success_counter = success_counter
        self.success_tolerance = success_tolerance
        self.restart_triggered = restart_triggered

    @property
    def dim(self) -> int:
        """Number of coordinates of a point."""
        return int(self.train_x.shape[-1])

    @property
    def best_x(self) -> Optional[torch.Tensor]:
        """The best point, shape ``(dim,)``, or None while there is none."""
        if self.best_index is None:
            return None
        return self.train_x[self.best_index]

    @property
    def best_y(self) -> float:
        """Objective value of the best point; minus infinity while there is none."""
        if self.best_index is None:
            return -math.inf
        return float(self.train_y[self.best_index].item())

    @property
    def best_c(self) -> float:
        """Constraint value of the best point; plus infinity while there is none."""
        if self.best_index is None:
            return math.inf
        return float(self.train_c[self.best_index].item())

    def update_state(self, x_next: torch.Tensor, y_next: torch.Tensor, c_next: torch.Tensor) -> None:
        """Append one evaluated batch, move the best point and adapt the trust region.

        The failed rows of a batch that has a feasible row are overwritten in
        ``y_next`` (minus infinity) and ``c_next`` (plus infinity) after the
        history took their true values.

        Args:
            x_next: the batch, shape ``(b, dim)``.
            y_next: its objective values, shape ``(b, 1)``.
            c_next: its constraint values, shape ``(b, 1)``.
        """
        self.train_x = torch.cat((self.train_x, x_next), dim=0)
        self.train_y = torch.cat((self.train_y, y_next), dim=0)
        self.train_c = torch.cat((self.train_c, c_next), dim=0)
        _LOGGER.debug(f"train history updated (len(train_x) = {len(self.train_x)})")

        batch_offset = len(self.train_x) - len(x_next)
        failed_c_mask = (c_next > 0).reshape(len(c_next), -1).all(dim=-1)
        if bool(failed_c_mask.all()):
            index = int(torch.argmin(c_next.reshape(-1)).item())
            if float(c_next.reshape(-1)[index].item()) < self.best_c:
                self._count_success(batch_offset + index)
                _LOGGER.debug("best values updated (c test failed)")
                _LOGGER.debug(f"(best_y={self.best_y}, best_c={self.best_c})")
            else:
                self._count_failure()
                _LOGGER.debug("best values didn't change (c test failed)")
        else:
            y_next[failed_c_mask] = -math.inf
            c_next[failed_c_mask] = math.inf
            best_y = self.best_y
            improved_y = bool(y_next.max().item() > best_y + 0.001 * math.fabs(best_y))
            obtained_validity = self.best_c > 0
            _LOGGER.debug(f"improved_y={improved_y} obtained_validity={obtained_validity}")
            if improved_y or obtained_validity:
                index = int(torch.argmax(y_next.reshape(-1)).item())
                self._count_success(batch_offset + index)
                _LOGGER.debug("best values updated (y improved, c test passed)")
                _LOGGER.debug(f"(best_y={self.best_y}, best_c={self.best_c})")
            else:
                self._count_failure()
                _LOGGER.debug("best values didn't change (c test passed)")
        self._update_trust_region()

    def _count_success(self, best_index):
        self.success_counter += 1
        self.failure_counter = 0
        self.best_index = best_index

    def _count_failure(self):
        self.success_counter = 0
        self.failure_counter += 1

    def _update_trust_region(self) -> None:
        """Expand or shrink the trust region from the counters; flag a collapse."""
        if self.success_counter == self.success_tolerance:
            self.length = min(2.0 * self.length, self.length_max)
            _LOGGER.debug(f"expand trust region (length={self.length})")
            self.success_counter = 0
        elif self.failure_counter == self.failure_tolerance:
            self.length = self.length / 2.0
            _LOGGER.debug(f"shrink trust region (length={self.length})")
            self.failure_counter = 0
        if self.length < self.length_min:
            self.restart_triggered = True

    def as_str(self, short: bool = True) -> str:
        """One-line text form; the long form also prints the history tensors.

        Args:
            short: leave out the history tensors.

        Returns:
            The text, beginning with ``"SCBOState("``.
        """
        parts = []
        if not short:
            parts.append(f"train_x={self.train_x}, train_y={self.train_y}, train_c={self.train_c}")
        parts.append(f"best_index={self.best_index}")
        parts.append(f"length={self.length}, length_min={self.length_min}, length_max={self.length_max}")
        parts.append(f"success_tolerance={self.success_tolerance}, failure_tolerance={self.failure_tolerance}")
        parts.append(f"success_counter={self.success_counter}, failure_counter={self.failure_counter}")
        parts.append(f"restart_triggered={self.restart_triggered}")
        return "SCBOState(" + ", ".join(parts) + ")"

    def __str__(self) -> str:
        return self.as_str(short=True)

    def __repr__(self) -> str:
        return self.as_str(short=False)
