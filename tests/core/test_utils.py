import pytest
import torch
import torch.nn as nn

from nuvra.core.utils import check_search_space_is_with_even_blocks
from nuvra.latency import SearchSpaceLatencyContainer, apply_latency_container, best_arch_latency
from nuvra.latency import check_latency_is_achievable, extract_latency_container
from nuvra.latency.ebbenvale import sample_latencies_with_search_space_probabilities
from nuvra.models import SearchSpaceModel, SearchVariantsContainer
from nuvra.utils.search import get_best_arch


def _space(*counts):
    return SearchSpaceModel(nn.Sequential(*[SearchVariantsContainer([nn.Identity()] * count) for count in counts]))


def test_blocks_of_one_length_pass_and_others_are_refused():
    check_search_space_is_with_even_blocks(_space(3, 3, 3))
    with pytest.raises(ValueError, match=r"^Search space blocks must have the same number of operations, got: \[3, 2, 3\]$"):
        check_search_space_is_with_even_blocks(_space(3, 2, 3))


def _table_space():
    space = _space(2, 3)
    apply_latency_container(space, SearchSpaceLatencyContainer("cpu", 1.0, [[1.0, 2.0], [3.0, 4.0, 5.0]]))
    return space


_NO_SPACE = r"^search_space must be a search space \(SearchSpaceModel\), got "


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda space, table: extract_latency_container(table), _NO_SPACE + "SearchSpaceLatencyContainer$"),
        (lambda space, table: extract_latency_container(nn.Linear(2, 2)), _NO_SPACE + "Linear$"),
        (lambda space, table: apply_latency_container(table, table), _NO_SPACE + "SearchSpaceLatencyContainer$"),
        (
            lambda space, table: apply_latency_container(space, _table_space()),
            r"^latency_container must be a SearchSpaceLatencyContainer, got SearchSpaceModel$",
        ),
        (lambda space, table: best_arch_latency(table), _NO_SPACE + "SearchSpaceLatencyContainer$"),
        (
            lambda space, table: sample_latencies_with_search_space_probabilities(table, n=2),
            _NO_SPACE + "SearchSpaceLatencyContainer$",
        ),
        (lambda space, table: get_best_arch(table), _NO_SPACE + "SearchSpaceLatencyContainer$"),
        (lambda space, table: get_best_arch(table, 5.0), _NO_SPACE + "SearchSpaceLatencyContainer$"),
        (
            lambda space, table: check_latency_is_achievable(nn.Linear(2, 2), 5.0),
            r"^latency_container must be a SearchSpaceLatencyContainer or a search space, got Linear$",
        ),
    ],
    ids=[
        "extract-a-table", "extract-a-module", "apply-into-a-table", "apply-a-space-as-the-table",
        "best-architecture-of-a-table", "draws-of-a-table", "best-arch-of-a-table", "best-arch-of-a-table-in-a-budget",
        "achievable-in-a-module",
    ],
)
def test_a_table_or_module_where_a_search_space_belongs_is_refused_by_name_and_changes_nothing(call, message):
    space = _space(2, 3)
    apply_latency_container(space, SearchSpaceLatencyContainer("mmac", 7.0, [[1.0, 1.5], [2.0, 2.5, 3.0]]))
    table = extract_latency_container(space)
    with pytest.raises(TypeError, match=message):
        call(space, table)
    assert extract_latency_container(space)._get_state() == table._get_state()


def test_a_search_space_counts_as_its_table_where_a_budget_is_checked_and_a_compiled_one_as_itself():
    space = _table_space()
    check_latency_is_achievable(space, 5.0)  # 1 + 1 + 3
    with pytest.raises(ValueError, match=r"^Latency budget 4.5 is below the latency of the fastest architecture"):
        check_latency_is_achievable(space, 4.5)
    compiled = torch.compile(space)
    assert extract_latency_container(compiled).operations_latencies == [[1.0, 2.0], [3.0, 4.0, 5.0]]
    assert get_best_arch(compiled, 5.0) == [0, 0]
