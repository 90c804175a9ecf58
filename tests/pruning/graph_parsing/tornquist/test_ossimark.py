import pytest

from nuvra.pruning.graph_parsing.tornquist.ossimark import breadth_first_find_merge_groups
from nuvra.pruning.labels import Label

a, b, c, d, e, f, g = (Label(i) for i in range(7))


@pytest.mark.parametrize(
    "rows, groups",
    [
        ([[a, b, c], [d, a, e]], [{a, b, d}, {c, e}]),
        ([[a, b, a], [c, d, e]], [{a, c, e}, {b, d}]),
        ([[], []], []),
        ([[a], [b], [a]], [{a, b}]),
        # columns 0 and 2 share a, columns 2 and 5 share b: one chain
        ([[a, c, a, d, e, b], [f, g, b, Label(7), Label(8), Label(9)]], [{a, f, b, 9}, {c, g}, {d, 7}, {e, 8}]),
        ([[a, b], [c, d]], [{a, c}, {b, d}]),
    ],
    ids=["worked-example", "wrap-around", "no-columns", "one-column", "chain", "disjoint"],
)
def test_merge_groups(rows, groups):
    found, index = breadth_first_find_merge_groups(rows)
    assert found == groups
    all_labels = {label for row in rows for label in row}
    assert set(index) == all_labels
    assert sum(len(group) for group in found) == len(all_labels)
    assert all(label in found[i] for label, i in index.items())


@pytest.mark.parametrize("rows", [((a,),), None, type("RowList", (list,), {})([[a]])], ids=["tuple", "none", "subclass"])
def test_rows_must_be_a_list(rows):
    with pytest.raises(TypeError):
        breadth_first_find_merge_groups(rows)


@pytest.mark.parametrize("rows", [[], [[a, b], [c]]], ids=["no-rows", "ragged"])
def test_not_a_matrix(rows):
    with pytest.raises(ValueError):
        breadth_first_find_merge_groups(rows)
