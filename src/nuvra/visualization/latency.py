"""Heat-map of a search space's latency table."""

from typing import List, Optional, Tuple

import numpy as np

from nuvra.latency.roldharrow import SearchSpaceLatencyContainer

__all__ = ["plot_latency_heatmap"]

# Cell value of the positions that lie past the end of a shorter block.
_FILLER = -1.0


def plot_latency_heatmap(
    container: SearchSpaceLatencyContainer, annotate_values: bool = False, figsize: Optional[Tuple[int, int]] = None
):
    """Draws a latency table as a heat-map of blocks by operations.

    Row ``i`` is search block ``i`` and column ``j`` its operation ``j``;
    positions past the end of a shorter block, and negative latencies, are
    left blank. The title names the latency type and the constant latency.
    The figure is made through pyplot, in its current backend, and left open:
    closing it is the caller's business.

    Args:
        container: The latency table; only read.
        annotate_values: Print the latencies on the cells.
        figsize: Figure size in inches, ``(width, height)``; None keeps
            matplotlib's default.

    Returns:
        The ``matplotlib.figure.Figure``.

    Raises:
        TypeError: ``figsize`` is neither a ``tuple`` nor None.
        ValueError: The table has no block.

    >>> import matplotlib.pyplot as plt
    >>> figure = plot_latency_heatmap(SearchSpaceLatencyContainer("cpu", 12.6, [[1.0, 2.0, 3.0], [4.0]]))
    >>> figure.axes[0].get_title()
    'Latency heatmap [type=cpu]\\nConstant latency: 13'
    >>> plt.close(figure)
    """
    import matplotlib.pyplot as plt
    import seaborn as sns
    from matplotlib import rcParamsDefault

    width = max(len(block_latencies) for block_latencies in container.operations_latencies)
    latencies: List[list] = [
        block_latencies + [_FILLER] * (width - len(block_latencies)) for block_latencies in container.operations_latencies
    ]
    mask = np.array(latencies) < 0.0
    figure, axes = plt.subplots(figsize=figsize)
    cmap = sns.cubehelix_palette(start=2, rot=0, dark=0, light=0.95, reverse=False, as_cmap=True)
    sns.heatmap(latencies, linewidth=1.0, cmap=cmap, annot=annotate_values, mask=mask, ax=axes)
    title_fontsize = int(rcParamsDefault["font.size"] * 1.5)
    axes.set_title(
        f"Latency heatmap [type={container.latency_type:}]\nConstant latency: {container.constant_latency:.0f}",
        fontsize=title_fontsize,
    )
    axes.set_xlabel("Operation index")
    axes.set_ylabel("Block index")
    return figure
