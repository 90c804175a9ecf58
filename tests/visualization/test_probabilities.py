import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402

from nuvra.visualization import plot_probability_heatmap  # noqa: E402
from tests.latency.helpers import toy_search_space  # noqa: E402

_ROWS = [[0.5, 0.5], [0.25, 0.75]]


def _cells(figure):
    return np.ma.masked_array(figure.axes[0].collections[0].get_array()).reshape(-1)


def _ragged_rows():
    rows = np.empty(2, dtype=object)
    rows[0], rows[1] = np.array([0.5, 0.5]), np.array([0.2, 0.3, 0.5])
    return rows


@pytest.mark.parametrize(
    "probabilities",
    [
        np.array(_ROWS),
        torch.tensor(_ROWS, dtype=torch.bfloat16),
        torch.tensor(_ROWS, requires_grad=True),
        # A search space's architecture_probabilities: one tensor per block.
        [torch.tensor(row, dtype=torch.bfloat16) for row in _ROWS],
        [torch.tensor(row, dtype=torch.float16, requires_grad=True) for row in _ROWS],
    ],
    ids=["array", "bfloat16-tensor", "tensor-requiring-grad", "list-of-bfloat16-blocks", "list-of-float16-blocks"],
)
def test_probabilities_of_every_kind_are_drawn(probabilities):
    figure = plot_probability_heatmap(probabilities)
    try:
        cells = np.ma.masked_array(figure.axes[0].collections[0].get_array()).reshape(-1)
        np.testing.assert_array_equal(cells, np.ravel(_ROWS))
    finally:
        plt.close(figure)


@pytest.mark.parametrize(
    "probabilities",
    [
        [torch.tensor([0.5, 0.5]), torch.tensor([0.2, 0.3, 0.5])],
        ([0.5, 0.5], (0.2, 0.3, 0.5)),
        _ragged_rows(),
    ],
    ids=["tensors", "list-and-tuple", "array-of-rows"],
)
def test_rows_of_different_lengths_leave_the_cells_past_a_short_row_blank(probabilities):
    figure = plot_probability_heatmap(probabilities)
    try:
        cells = _cells(figure)
        assert cells.mask.tolist() == [False, False, True, False, False, False]
        np.testing.assert_allclose(cells.compressed(), [0.5, 0.5, 0.2, 0.3, 0.5])
    finally:
        plt.close(figure)


@pytest.mark.parametrize("wrap", [lambda space: space, torch.compile], ids=["space", "compiled-space"])
def test_a_search_space_is_drawn_from_its_own_probabilities(wrap):
    space = toy_search_space((3, 2))
    expected = [p.tolist() for p in space.architecture_probabilities]
    figure = plot_probability_heatmap(wrap(space))
    try:
        cells = _cells(figure)
        assert cells.mask.tolist() == [False] * 5 + [True]
        np.testing.assert_allclose(cells.compressed(), expected[0] + expected[1], rtol=1e-6)
    finally:
        plt.close(figure)


@pytest.mark.parametrize(
    "probabilities, error, match",
    [
        (np.array([0.5, 0.5]), ValueError, r"^probabilities must be a table .* \(2-D\), got an array of shape \(2,\)$"),
        (torch.ones(2, 2, 2), ValueError, r"got an array of shape \(2, 2, 2\)$"),
        ([[0.5], 0.5], ValueError, r"^probabilities must hold one row .*: row 1 has shape \(\)$"),
        (None, TypeError, r"^probabilities must be .* or a search space, got NoneType$"),
        ("0.5", TypeError, r"got str$"),
    ],
    ids=["1-d-array", "3-d-tensor", "a-row-that-is-a-number", "none", "string"],
)
def test_what_is_no_table_is_refused_before_a_figure_opens(probabilities, error, match):
    open_figures = plt.get_fignums()
    with pytest.raises(error, match=match):
        plot_probability_heatmap(probabilities)
    assert plt.get_fignums() == open_figures
