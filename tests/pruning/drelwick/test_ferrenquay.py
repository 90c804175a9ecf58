import math

import numpy as np
import pytest
import torch

from nuvra.pruning.drelwick.scbo_drelwick.ferrenquay import SCBOState


def _col(*values):
    return torch.tensor(values, dtype=torch.double).reshape(-1, 1)


def _state(y=(0.0, 0.0), c=(-1.0, -1.0), **kwargs):
    """Two history rows in two dimensions; extra settings by keyword."""
    kwargs.setdefault("failure_tolerance", 3)
    x = torch.linspace(0, 1, 2 * len(y), dtype=torch.double).reshape(len(y), 2)
    return SCBOState(train_x=x, train_y=_col(*y), train_c=_col(*c), **kwargs)


def _update(state, y, c):
    x_next = torch.rand(len(y), state.dim, dtype=torch.double)
    y_next, c_next = _col(*y), _col(*c)
    state.update_state(x_next=x_next, y_next=y_next, c_next=c_next)
    return x_next, y_next, c_next


def test_new_state_has_no_best_point_and_short_text():
    state = _state()
    assert (state.best_x, state.best_y, state.best_c, state.dim) == (None, -math.inf, math.inf, 2)
    assert str(state) == (
        "SCBOState(best_index=None, length=0.8, length_min=0.000244140625, length_max=1.6, "
        "success_tolerance=10, failure_tolerance=3, success_counter=0, failure_counter=0, "
        "restart_triggered=False)"
    )
    long_form = repr(state)
    assert long_form.startswith("SCBOState(train_x=tensor(") and ", train_c=tensor(" in long_form
    assert long_form.endswith("restart_triggered=False)")


@pytest.mark.parametrize(
    "kwargs",
    [
        pytest.param({"failure_tolerance": True}, id="bool-tolerance"),
        pytest.param({"failure_tolerance": 3.0}, id="float-tolerance"),
        pytest.param({"failure_tolerance": 3, "best_index": 1.0}, id="float-best-index"),
        pytest.param({"failure_tolerance": 3, "success_counter": None}, id="none-counter"),
        pytest.param({"failure_tolerance": 3, "length": "long"}, id="text-length"),
    ],
)
def test_constructor_refuses_wrong_types(kwargs):
    with pytest.raises(TypeError):
        _state(**kwargs)


@pytest.mark.parametrize("name", ["length", "length_min", "length_max"])
@pytest.mark.parametrize("nan", [float("nan"), np.float64("nan"), torch.tensor(float("nan"))], ids=["float", "numpy", "0d"])
def test_nan_lengths_are_refused(name, nan):
    with pytest.raises(ValueError, match=f'"{name}" must be a number, got NaN'):
        _state(**{name: nan})


def test_lengths_are_stored_as_floats():
    state = _state(length=1, length_min=0, length_max=2)
    assert [type(v) for v in (state.length, state.length_min, state.length_max)] == [float] * 3
    assert state.length == 1.0


# Each case: history best (None, or a row of the two history rows with the given
# y and c), one batch, then the expected best row and whether it counted a success.
@pytest.mark.parametrize(
    "history_y, history_c, best_index, batch_y, batch_c, expected_best, success",
    [
        pytest.param((0, 0), (1, 1), None, (3, 5, 4), (-1, 1, -1), 4, True, id="first-update-mixed-takes-best-feasible"),
        pytest.param((0, 0), (1, 1), None, (3, 5, 4), (2, 1, 1), 3, True, id="first-update-all-failed-takes-least-violation"),
        pytest.param((1, 0), (-1, 1), 0, (100,), (0.5,), 0, False, id="failed-batch-never-beats-feasible-best"),
        pytest.param((1, 0), (1.0, 1), 0, (100,), (1.0,), 0, False, id="equal-violation-is-failure"),
        pytest.param((1, 0), (1.0, 1), 0, (0,), (0.5,), 2, True, id="smaller-violation-replaces-infeasible-best"),
        pytest.param((10, 0), (-1, 1), 0, (10 + 0.001 * 10,), (-1,), 0, False, id="objective-equal-to-threshold-fails"),
        pytest.param((10, 0), (-1, 1), 0, (10.02,), (-1,), 2, True, id="relative-margin-exceeded"),
        pytest.param((0, 0), (-1, 1), 0, (1e-9,), (0,), 2, True, id="zero-best-any-gain-and-c-zero-is-feasible"),
        pytest.param((100, 0), (1, 1), 0, (-5,), (-1,), 2, True, id="feasible-replaces-infeasible-best"),
        pytest.param((0, 0), (1, 1), None, (2, 2), (-1, -1), 2, True, id="tie-takes-first-row"),
        pytest.param((0, 0), (1, 1), None, (1, 1), (3, 3), 2, True, id="violation-tie-takes-first-row"),
    ],
)
def test_update_moves_best_point(history_y, history_c, best_index, batch_y, batch_c, expected_best, success):
    state = _state(y=history_y, c=history_c, best_index=best_index, success_counter=1, failure_counter=1)
    x_next, _, _ = _update(state, batch_y, batch_c)
    assert state.best_index == expected_best
    assert (state.success_counter, state.failure_counter) == ((2, 0) if success else (0, 2))
    assert len(state.train_x) == 2 + len(batch_y)
    if expected_best >= 2:
        assert torch.equal(state.best_x, x_next[expected_best - 2])
        assert (state.best_y, state.best_c) == (float(batch_y[expected_best - 2]), float(batch_c[expected_best - 2]))


def test_failed_rows_are_masked_in_batch_but_not_in_history():
    state = _state()
    _, y_next, c_next = _update(state, (9, 1), (0.5, -0.5))
    assert state.best_index == 3
    assert y_next[0, 0] == -math.inf and c_next[0, 0] == math.inf
    assert state.train_y[2:, 0].tolist() == [9, 1] and state.train_c[2:, 0].tolist() == [0.5, -0.5]


def test_history_is_rebound_not_written_in_place():
    state = _state()
    before = state.train_x
    _update(state, (1,), (-1,))
    assert before.shape == (2, 2) and state.train_x is not before


# Trust-region rules: success_tolerance 10, failure_tolerance 3; a "success"
# batch improves on the feasible best, a "failure" batch is wholly infeasible.
@pytest.mark.parametrize(
    "length, successes, failures, outcome, expected_length, expected_counters, restart",
    [
        pytest.param(0.8, 9, 0, "success", 1.6, (0, 0), False, id="tenth-success-expands"),
        pytest.param(1.6, 9, 0, "success", 1.6, (0, 0), False, id="expansion-capped-at-max"),
        pytest.param(0.8, 0, 0, "success", 0.8, (1, 0), False, id="success-counts"),
        pytest.param(0.8, 9, 0, "failure", 0.8, (0, 1), False, id="failure-resets-success-run"),
        pytest.param(0.8, 0, 2, "failure", 0.4, (0, 0), False, id="third-failure-shrinks"),
        pytest.param(0.8, 0, 2, "success", 0.8, (1, 0), False, id="success-resets-failure-run"),
        pytest.param(0.8 / 2**10, 0, 2, "failure", 0.000390625, (0, 0), False, id="eleventh-halving-no-restart"),
        pytest.param(0.000390625, 0, 2, "failure", 0.0001953125, (0, 0), True, id="twelfth-halving-restarts"),
        pytest.param(2**-11, 0, 2, "failure", 2**-12, (0, 0), False, id="length-equal-to-min-no-restart"),
    ],
)
def test_trust_region_rules(length, successes, failures, outcome, expected_length, expected_counters, restart):
    state = _state(best_index=0, length=length, success_counter=successes, failure_counter=failures)
    if outcome == "success":
        _update(state, (1,), (-1,))
    else:
        _update(state, (1,), (1,))
    assert state.length == expected_length
    assert (state.success_counter, state.failure_counter) == expected_counters
    assert state.restart_triggered is restart


def test_restart_flag_is_never_cleared():
    state = _state(best_index=0, length=2**-13, restart_triggered=False)
    _update(state, (1,), (-1,))
    assert state.restart_triggered is True
    for _ in range(10):
        _update(state, (state.best_y + 1,), (-1,))
    assert state.length == 2**-12 and state.restart_triggered is True


def test_update_logs_decisions_at_debug(caplog):
    state = _state(best_index=0, failure_counter=2)
    with caplog.at_level("DEBUG", logger="nuvra.pruning.drelwick.scbo_drelwick.ferrenquay"):
        _update(state, (1,), (1,))
    assert [r.getMessage() for r in caplog.records] == [
        "train history updated (len(train_x) = 3)",
        "best values didn't change (c test failed)",
        "shrink trust region (length=0.4)",
    ]
    assert {r.levelname for r in caplog.records} == {"DEBUG"}
