import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
import torch  # noqa: E402

from nuvra.visualization import plot_probability_heatmap  # noqa: E402

_ROWS = [[0.5, 0.5], [0.25, 0.75]]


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
