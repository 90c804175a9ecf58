"""Heat-map of the architecture probabilities of a search space."""

from typing import Any

import numpy as np
import torch

from nuvra.core.utils import is_search_space
from nuvra.utils.tensors import cast_to_numpy

__all__ = ["plot_probability_heatmap"]


def _probability_table(probabilities: Any) -> np.ndarray:
    """The probabilities as a float64 table of blocks by operations.

    A search space gives its own probabilities. Rows may differ in length
    (blocks of fewer operations, as a search space's often do) and are
    padded with NaN; a 2-D array or tensor is taken as it is (an array of
    objects holds rows).
    """
    if is_search_space(probabilities):
        probabilities = probabilities.architecture_probabilities
    if isinstance(probabilities, torch.Tensor) or (
        isinstance(probabilities, np.ndarray) and probabilities.dtype != object
    ):
        rows = cast_to_numpy(probabilities).astype(np.float64)
        if rows.ndim != 2:
            raise ValueError(
                "probabilities must be a table of search blocks by operations (2-D), got an array of shape "
                f"{tuple(rows.shape)}"
            )
        return rows
    if isinstance(probabilities, (str, bytes)) or not hasattr(probabilities, "__iter__"):
        raise TypeError(
            "probabilities must be a 2-D array or tensor, a sequence of per-block rows or a search space, got "
            f"{type(probabilities).__name__}"
        )
    rows = [cast_to_numpy(row).astype(np.float64) for row in probabilities]
    for index, row in enumerate(rows):
        if row.ndim != 1:
            raise ValueError(
                f"probabilities must hold one row of operation probabilities per search block: row {index} has "
                f"shape {tuple(row.shape)}"
            )
    table = np.full((len(rows), max((len(row) for row in rows), default=0)), np.nan)
    for padded, row in zip(table, rows):
        padded[: len(row)] = row
    return table


def plot_probability_heatmap(probabilities: Any):
    """Draws architecture probabilities as a heat-map of blocks by operations.

    Row ``i`` is search block ``i`` and column ``j`` its operation ``j``;
    NaN cells (past the end of a block with fewer operations) are left blank.
    The figure is made through pyplot, in its current backend, and left open:
    closing it is the caller's business.

    Args:
        probabilities: 2-D array or tensor of shape ``(n_blocks, n_operations)``,
            a sequence of one row per block (lists, arrays or tensors, of
            different lengths where blocks hold different numbers of
            operations), or a search space, whose
            ``architecture_probabilities`` are drawn.

    Returns:
        The ``matplotlib.figure.Figure``.

    Raises:
        TypeError: ``probabilities`` is neither an array, a tensor, a
            sequence of rows nor a search space.
        ValueError: An array or tensor that is not 2-D, or a row that is
            not 1-D.

    >>> import matplotlib.pyplot as plt
    >>> figure = plot_probability_heatmap(np.array([[0.5, 0.5], [0.25, 0.75]]))
    >>> figure.axes[0].get_title()
    'Architecture probabilities'
    >>> plt.close(figure)
    """
    # Checked before pyplot is touched, so that a refused call leaves no figure.
    probabilities = _probability_table(probabilities)
    import matplotlib.pyplot as plt
    import seaborn as sns

    figure, axes = plt.subplots()
    sns.heatmap(
        probabilities, vmin=0.0, vmax=1.0, linewidth=1.0, cmap="viridis", mask=np.isnan(probabilities), ax=axes
    )
    axes.set_title("Architecture probabilities")
    axes.set_xlabel("Operation index")
    axes.set_ylabel("Block index")
    return figure
