"""Heat-map of the architecture probabilities of a search space."""

from typing import Any

import numpy as np

from nuvra.utils.tensors import cast_to_numpy

__all__ = ["plot_probability_heatmap"]


def plot_probability_heatmap(probabilities: Any):
    """Draws architecture probabilities as a heat-map of blocks by operations.

    Row ``i`` is search block ``i`` and column ``j`` its operation ``j``;
    NaN cells (past the end of a block with fewer operations) are left blank.
    The figure is made through pyplot, in its current backend, and left open:
    closing it is the caller's business.

    Args:
        probabilities: 2-D array or tensor of shape ``(n_blocks, n_operations)``,
            or a sequence of one 1-D tensor per block (a search space's
            ``architecture_probabilities``).

    Returns:
        The ``matplotlib.figure.Figure``.

    >>> import matplotlib.pyplot as plt
    >>> figure = plot_probability_heatmap(np.array([[0.5, 0.5], [0.25, 0.75]]))
    >>> figure.axes[0].get_title()
    'Architecture probabilities'
    >>> plt.close(figure)
    """
    import matplotlib.pyplot as plt
    import seaborn as sns

    # Tensors of every floating dtype (bfloat16 too) and device are drawn.
    probabilities = cast_to_numpy(probabilities).astype(np.float64)
    figure, axes = plt.subplots()
    sns.heatmap(
        probabilities, vmin=0.0, vmax=1.0, linewidth=1.0, cmap="viridis", mask=np.isnan(probabilities), ax=axes
    )
    axes.set_title("Architecture probabilities")
    axes.set_xlabel("Operation index")
    axes.set_ylabel("Block index")
    return figure
