"""Heat-map of a search space's latency table."""

from typing import Any, List, Optional, Tuple, Union

import numpy as np

from nuvra.latency.roldharrow import SearchSpaceLatencyContainer, extract_latency_container
from nuvra.models import SearchSpaceModel
from nuvra.utils.common import printed_type_name

__all__ = ["plot_latency_heatmap"]

# Cell value of the positions that lie past the end of a shorter block.
_FILLER = -1.0


def _latency_table(container: Any) -> Any:
    # A search space (a compiled one too) is drawn from the table it holds;
    # anything else must offer a container's properties.
    if isinstance(getattr(container, "_orig_mod", container), SearchSpaceModel):
        return extract_latency_container(container)
    if not hasattr(container, "operations_latencies"):
        raise TypeError(
            f"container must be a SearchSpaceLatencyContainer or a SearchSpaceModel, got {printed_type_name(container)}"
        )
    return container


def plot_latency_heatmap(
    container: Union[SearchSpaceLatencyContainer, SearchSpaceModel],
    annotate_values: bool = False,
    figsize: Optional[Tuple[int, int]] = None,
):
    """Draws a latency table as a heat-map of blocks by operations.

    Row ``i`` is search block ``i`` and column ``j`` its operation ``j``;
    positions past the end of a shorter block, and negative latencies, are
    left blank. The title names the latency type and the constant latency.
    The figure is made through pyplot, in its current backend, and left open:
    closing it is the caller's business.

    Args:
        container: The latency table, or a search space whose table is
            drawn; only read. Its rows may be any sequences of numbers
            (lists, tuples, arrays, tensors).
        annotate_values: Print the latencies on the cells.
        figsize: Figure size in inches, ``(width, height)``; None keeps
            matplotlib's default.

    Returns:
        The ``matplotlib.figure.Figure``.

    Raises:
        TypeError: ``figsize`` is neither a ``tuple`` nor None, or
            ``container`` is neither a latency table nor a search space.
        ValueError: The table has no block, or only empty ones, or the
            search space has no latency table.

    >>> import matplotlib.pyplot as plt
    >>> figure = plot_latency_heatmap(SearchSpaceLatencyContainer("cpu", 12.6, [[1.0, 2.0, 3.0], [4.0]]))
    >>> figure.axes[0].get_title()
    'Latency heatmap [type=cpu]\\nConstant latency: 13'
    >>> plt.close(figure)
    """
    import matplotlib.pyplot as plt
    import seaborn as sns
    from matplotlib import rcParamsDefault

    container = _latency_table(container)
    rows = [[float(latency) for latency in block_latencies] for block_latencies in container.operations_latencies]
    width = max(len(row) for row in rows)
    if width == 0:
        raise ValueError(f"The latency table has no operation latency to draw: its {len(rows)} search blocks are empty")
    latencies: List[list] = [row + [_FILLER] * (width - len(row)) for row in rows]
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
