import numpy as np
import pytest
import torch

from nuvra.latency import SearchSpaceLatencyContainer
from nuvra.utils.search import tessarine
from nuvra.utils.search.tessarine import (
    apply_probability_distribution,
    create_search_space_initial_probability_distribution_with_maximal_min_probability as initial_distribution,
    init_search_space_distribution,
    invert_softmax,
)
from tests.utils.search.helpers import table_space

_TABLE = [[1.0, 2.0, 3.0], [2.0, 2.0, 5.0]]


def _container(table=_TABLE, constant=1.0):
    return SearchSpaceLatencyContainer("mmac", constant, [list(row) for row in table])


@pytest.mark.parametrize(
    "budget, expected_rows",
    [
        (6.0, [[1 / 3, 1 / 3, 1 / 3]] * 2),  # the uniform distribution meets it exactly
        (5.0, [[2 / 3, 1 / 6, 1 / 6]] * 2),  # the tie in row 2 gives only column 0 the larger share
        (4.0, [[1.0, 0.0, 0.0]] * 2),  # the fastest architecture exactly at the bound
    ],
    ids=["uniform", "worked-example", "fastest-at-bound"],
)
def test_initial_distribution_meets_the_budget_with_the_largest_smallest_probability(budget, expected_rows):
    probabilities = initial_distribution(_container(), budget)
    assert probabilities.dtype == np.float64
    np.testing.assert_allclose(probabilities, expected_rows, atol=1e-12)
    expected_latency = 1.0 + float((probabilities * np.array(_TABLE)).sum())
    assert expected_latency == pytest.approx(min(budget, 1.0 + np.mean(_TABLE, axis=1).sum()), abs=1e-12)


def test_init_writes_zero_mean_logits_whose_softmax_meets_the_budget():
    space = table_space(_TABLE, 1.0)
    init_search_space_distribution(space, 5.0)
    for block, expected in zip(space.search_blocks, [[2 / 3, 1 / 6, 1 / 6]] * 2):
        logits = block._block_parameters
        assert logits.dtype == torch.float32 and logits.requires_grad and logits.grad_fn is None
        np.testing.assert_allclose(logits.detach().numpy(), [0.924196, -0.462098, -0.462098], atol=1e-6)
        np.testing.assert_allclose(torch.softmax(logits.detach(), 0).numpy(), expected, atol=1e-6)
    assert float(space.latency_expectation.detach()) + space.constant_latency == pytest.approx(5.0, abs=1e-5)


def test_a_compiled_search_space_gets_the_distribution_of_the_one_it_compiles():
    space, eager = table_space(_TABLE, 1.0), table_space(_TABLE, 1.0)
    init_search_space_distribution(torch.compile(space, backend="eager"), 5.0)
    init_search_space_distribution(eager, 5.0)
    assert all(torch.equal(a, b) for a, b in zip(space.architecture_parameters(), eager.architecture_parameters()))
    apply_probability_distribution(torch.compile(space, backend="eager"), np.full((2, 3), 1 / 3))
    assert all(torch.allclose(p, torch.zeros(3)) for p in space.architecture_parameters())


def test_budget_at_the_fastest_architecture_gives_finite_logits():
    space = table_space(_TABLE, 1.0)
    init_search_space_distribution(space, 4.0)
    for block in space.search_blocks:
        logits = block._block_parameters.detach()
        assert torch.isfinite(logits).all() and abs(float(logits.sum())) < 1e-3
        assert float(torch.softmax(logits, 0)[0]) == pytest.approx(1.0)
    assert torch.isfinite(torch.from_numpy(invert_softmax(np.array([[0.5, 0.5, 0.0]]), axis=1))).all()


@pytest.mark.parametrize(
    "p",
    [
        torch.tensor([0.5, 0.25, 0.25], dtype=torch.bfloat16),
        torch.tensor([0.5, 0.25, 0.25], dtype=torch.float16),
        torch.tensor([0.5, 0.25, 0.25], requires_grad=True),
        [0.5, 0.25, 0.25],
    ],
    ids=["bfloat16-tensor", "float16-tensor", "tensor-requiring-grad", "list"],
)
def test_invert_softmax_takes_probabilities_of_every_kind(p):
    np.testing.assert_allclose(invert_softmax(p), [0.4621, -0.2310, -0.2310], atol=1e-3)


def test_invert_softmax():
    np.testing.assert_allclose(invert_softmax(np.array([0.5, 0.25, 0.25])), [0.4621, -0.2310, -0.2310], atol=1e-4)
    np.testing.assert_array_equal(invert_softmax(np.full(4, 0.25)), np.zeros(4))
    matrix = np.array([[0.5, 0.5], [0.9, 0.1]])
    per_row = invert_softmax(matrix, axis=1)
    np.testing.assert_allclose(per_row.sum(axis=1), 0.0, atol=1e-12)
    np.testing.assert_allclose(np.exp(per_row) / np.exp(per_row).sum(axis=1, keepdims=True), matrix)
    assert abs(invert_softmax(matrix).sum()) < 1e-12 and abs(invert_softmax(matrix).sum(axis=1)[0]) > 0.1
    for axis in (True, np.int64(0)):
        with pytest.raises(TypeError, match=r"^Argument 'axis' has incorrect type \(expected int, got "):
            invert_softmax(matrix, axis=axis)


@pytest.mark.parametrize(
    "matrix, error, message",
    [
        ([[1.0]], TypeError, "Expected probabilities to be numpy.ndarray"),
        (np.array([1.0]), ValueError, "Probabilities should be a 2-D array with at least one row and column"),
        (np.zeros((0, 3)), ValueError, "Probabilities should be a 2-D array with at least one row and column"),
        (np.zeros((3, 0)), ValueError, "Probabilities should be a 2-D array with at least one row and column"),
        (np.full((1, 1, 1), 1.0), ValueError, "Probabilities should be a 2-D array with at least one row and column"),
        (np.array([[-1e-09, 0.5, 0.500000001]]), ValueError, r"Probability values should be in range \[0, 1\]"),
        (np.array([[0.5, 0.5 + 2e-05]]), ValueError, "Probability values within each row should add up to 1"),
        (np.array([[np.nan, 1.0]]), ValueError, "Probability values within each row should add up to 1"),
        (np.array([[0.5, 0.5 + 5e-06]]), None, None),
    ],
    ids=["list", "1-d", "no-rows", "no-columns", "3-d", "below-zero", "row-sum-off", "nan", "row-sum-within-tolerance"],
)
def test_probability_matrix_checks(matrix, error, message):
    if error is None:
        tessarine._check_is_valid_probability_matrix(matrix)
    else:
        with pytest.raises(error, match=f"^{message}$"):
            tessarine._check_is_valid_probability_matrix(matrix)


@pytest.mark.parametrize(
    "table, matrix, error, message",
    [
        ([[1.0, 2.0, 3.0]] * 4, np.full((3, 3), 1 / 3), ValueError, r".*probability vectors in theprobability array \(4 != 3\)$"),
        (
            [[1.0, 2.0, 3.0, 4.0]] * 2,
            np.full((2, 3), 1 / 3),
            ValueError,
            r"^Probability vector size mismatch for block #0 \(expected length 4, but got 3\)$",
        ),
        ([[1.0, 2.0], [1.0, 2.0, 3.0]], np.full((2, 2), 0.5), ValueError, "^Search space blocks must have the same number"),
    ],
    ids=["row-count", "row-length", "uneven-blocks"],
)
def test_apply_refuses_mismatched_matrices_and_writes_nothing(table, matrix, error, message):
    space = table_space(table, logits=[np.arange(len(row), dtype=float) for row in table])
    before = [p.detach().clone() for p in space.architecture_parameters()]
    with pytest.raises(error, match=message):
        apply_probability_distribution(space, matrix)
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), before))


def test_init_refusals():
    with pytest.raises(TypeError, match="must be real number"):
        init_search_space_distribution(object(), "fast")
    for call in (init_search_space_distribution, apply_probability_distribution):
        with pytest.raises(TypeError, match="^Expected search space to be an instance of SearchSpaceModel$"):
            call(torch.nn.Linear(1, 1), 5.0 if call is init_search_space_distribution else np.ones((1, 1)))
    with pytest.raises(RuntimeError, match="^Expected search space with the initialized latency$"):
        init_search_space_distribution(table_space(_TABLE, latency_type=None), 5.0)
    space = table_space(_TABLE, 1.0)
    before = [p.detach().clone() for p in space.architecture_parameters()]
    with pytest.raises(ValueError):
        init_search_space_distribution(space, 3.5)  # below the fastest architecture (4.0)
    assert all(torch.equal(p, b) for p, b in zip(space.architecture_parameters(), before))


def test_initial_distribution_of_rows_of_every_kind():
    rows = [torch.tensor([1.0, 2.0, 3.0], dtype=torch.bfloat16), np.array([2.0, 2.0, 5.0])]
    table = SearchSpaceLatencyContainer("mmac", 1.0, rows)
    np.testing.assert_allclose(initial_distribution(table, 5.0), [[2 / 3, 1 / 6, 1 / 6]] * 2, atol=1e-12)
    with pytest.raises(ValueError, match=r"^Latency table blocks must have the same number of operations, got: \[3, 2\]$"):
        initial_distribution(_container([[1.0, 2.0, 3.0], [2.0, 2.0]]), 5.0)
    with pytest.raises(ValueError, match="^Latency table has no search block to give a probability distribution$"):
        initial_distribution(_container([]), 5.0)
