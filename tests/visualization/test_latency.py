import os
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402

import torch  # noqa: E402

from nuvra.latency.roldharrow import SearchSpaceLatencyContainer, apply_latency_container  # noqa: E402
from nuvra.visualization import plot_latency_heatmap  # noqa: E402
from tests.latency.helpers import arg_error, toy_search_space  # noqa: E402


@pytest.fixture
def figures():
    made = []
    yield made
    for figure in made:
        plt.close(figure)


def _cells(figure):
    mesh = figure.axes[0].collections[0]
    return np.ma.masked_array(mesh.get_array()).reshape(-1)


def test_heatmap_of_blocks_of_different_lengths(figures, tmp_path):
    table = [[1.0, 2.0, 3.0], [4.0]]
    figure = plot_latency_heatmap(SearchSpaceLatencyContainer("cpu", 12.6, table))
    figures.append(figure)
    axes = figure.axes[0]
    assert isinstance(figure, matplotlib.figure.Figure) and plt.fignum_exists(figure.number)
    assert axes.get_title() == "Latency heatmap [type=cpu]\nConstant latency: 13"
    assert axes.title.get_fontsize() == 15
    assert (axes.get_xlabel(), axes.get_ylabel()) == ("Operation index", "Block index")
    cells = _cells(figure)
    assert cells.mask.tolist() == [False, False, False, False, True, True]
    assert cells.compressed().tolist() == [1.0, 2.0, 3.0, 4.0]
    assert table == [[1.0, 2.0, 3.0], [4.0]]

    # The saved image: drawn cells are coloured, filler cells left blank.
    path = tmp_path / "heatmap.png"
    figure.savefig(path)
    pixels = plt.imread(path)[:, :, :3]
    height = pixels.shape[0]

    def pixel(column, row):  # the centre of a cell, in image coordinates
        x, y = axes.transData.transform((column + 0.5, row + 0.5))
        return pixels[int(round(height - y)), int(round(x))]

    white = np.ones(3)
    assert np.allclose(pixel(1, 1), white) and np.allclose(pixel(2, 1), white)
    assert not np.allclose(pixel(0, 1), white) and not np.allclose(pixel(2, 0), white)
    assert pixel(0, 1).sum() < pixel(0, 0).sum()  # the largest latency is the darkest


def test_zero_is_drawn_and_negative_latencies_are_blank(figures):
    container = SearchSpaceLatencyContainer("mmac", 0.0, [[0.0, 0.5], [1.0, 2.0]])
    container.operations_latencies[0][1] = -0.5  # containers refuse it; a table changed afterwards can hold it
    figure = plot_latency_heatmap(container, True, (6, 4))
    figures.append(figure)
    assert _cells(figure).mask.tolist() == [False, True, False, False]
    assert tuple(figure.get_size_inches()) == (6.0, 4.0)
    assert [text.get_text() for text in figure.axes[0].texts] == ["0", "1", "2"]


def test_every_call_makes_a_new_figure(figures):
    container = SearchSpaceLatencyContainer("cpu", 1.0, [[1.0]])
    figures.extend([plot_latency_heatmap(container), plot_latency_heatmap(container)])
    assert figures[0] is not figures[1] and all(plt.fignum_exists(figure.number) for figure in figures)
    assert _cells(figures[0]).tolist() == [1.0]


@pytest.mark.parametrize(
    "kwargs, error, match",
    [
        ({"figsize": [6, 4]}, TypeError, arg_error("figsize", "tuple", "list")),
        ({"container": SearchSpaceLatencyContainer("cpu", 1.0, [])}, ValueError, None),
        (
            {"container": [[1.0, 2.0]]},
            TypeError,
            "^container must be a SearchSpaceLatencyContainer or a SearchSpaceModel, got list$",
        ),
        ({"container": toy_search_space()}, ValueError, "^Search space latency type must not be None$"),
        (
            {"container": SearchSpaceLatencyContainer("cpu", 1.0, [[], []])},
            ValueError,
            "^The latency table has no operation latency to draw: its 2 search blocks are empty$",
        ),
    ],
    ids=["figsize-list", "no-blocks", "bare-table", "space-without-table", "empty-blocks"],
)
def test_errors(kwargs, error, match):
    kwargs = {"container": SearchSpaceLatencyContainer("cpu", 1.0, [[1.0]]), **kwargs}
    open_figures = plt.get_fignums()
    with pytest.raises(error, match=match):
        plot_latency_heatmap(**kwargs)
    assert plt.get_fignums() == open_figures


@pytest.mark.parametrize(
    "rows",
    [
        [(1.0, 2.0, 3.0), (4.0,)],
        [np.array([1.0, 2.0, 3.0]), np.array([4.0])],
        [torch.tensor([1.0, 2.0, 3.0]), torch.tensor([4.0])],
    ],
    ids=["tuples", "arrays", "tensors"],
)
def test_rows_of_every_kind_the_table_accepts_are_drawn_as_they_are(figures, rows):
    figure = plot_latency_heatmap(SearchSpaceLatencyContainer("cpu", 1.0, rows))
    figures.append(figure)
    cells = _cells(figure)
    assert cells.mask.tolist() == [False, False, False, False, True, True]
    assert cells.compressed().tolist() == [1.0, 2.0, 3.0, 4.0]


@pytest.mark.parametrize("wrap", [lambda space: space, torch.compile], ids=["space", "compiled-space"])
def test_a_search_space_is_drawn_from_the_table_it_holds(figures, wrap):
    space = toy_search_space((3, 2))
    apply_latency_container(space, SearchSpaceLatencyContainer("cpu", 12.6, [[1.0, 2.0, 3.0], [4.0, 5.0]]))
    figure = plot_latency_heatmap(wrap(space))
    figures.append(figure)
    assert figure.axes[0].get_title() == "Latency heatmap [type=cpu]\nConstant latency: 13"
    assert _cells(figure).mask.tolist() == [False] * 5 + [True]
    assert _cells(figure).compressed().tolist() == [1.0, 2.0, 3.0, 4.0, 5.0]


def test_loading_the_module_needs_no_plotting_library():
    code = (
        "import sys, nuvra.visualization, nuvra.visualization.latency; "
        "print([name for name in ('matplotlib', 'seaborn') if name in sys.modules])"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert done.stdout.strip() == "[]"
