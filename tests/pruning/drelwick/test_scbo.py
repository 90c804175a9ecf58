import math
import os
import subprocess
import sys
import warnings

import pytest
import torch

from nuvra.pruning.drelwick.scbo_drelwick import scbo as scbo_module
from nuvra.pruning.drelwick.scbo_drelwick.ferrenquay import SCBOState
from nuvra.pruning.drelwick.scbo_drelwick.scbo import SCBO


def _problem(x):
    """Maximise -|x - 0.7|^2 subject to sum(x) <= 1.5; x: (k, dim)."""
    return -(x - 0.7).pow(2).sum(1, keepdim=True), x.sum(1, keepdim=True) - 1.5


class _Recorder:
    """An evaluation function that remembers every batch it was given."""

    def __init__(self, func=_problem, fail_on_call=None, error=KeyboardInterrupt):
        self.func = func
        self.batches = []
        self.fail_on_call = fail_on_call
        self.error = error

    def __call__(self, x):
        self.batches.append(x.clone())
        if len(self.batches) == self.fail_on_call:
            raise self.error()
        return self.func(x)

    @property
    def n_points(self):
        return sum(len(b) for b in self.batches)


def _fast(**kwargs):
    kwargs.setdefault("device", "cpu")
    kwargs.setdefault("n_candidates", 100)
    kwargs.setdefault("verbose", False)
    kwargs.setdefault("seed", 0)
    return SCBO(**kwargs)


def _stop(state):
    return True


# ---------------------------------------------------------------- settings


def test_defaults():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        scbo, other = SCBO(), SCBO()
    assert (scbo.batch_size, scbo.n_search_steps, scbo.n_startup_points, scbo.n_candidates) == (4, None, None, None)
    assert (scbo._dtype, scbo._max_cholesky_size, scbo._seed, scbo._search_step_cb) == (
        torch.double,
        sys.maxsize,
        None,
        None,
    )
    assert scbo.verbose is True and scbo.handle_ctrl_c is False and scbo.constraint_centered_trust_region is False
    assert scbo._ferrenquay_kwargs == {} and scbo._ferrenquay_kwargs is not other._ferrenquay_kwargs
    assert scbo._device == ("cuda" if torch.cuda.is_available() else "cpu")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        pytest.param({"batch_size": 0}, ValueError, "batch_size must be  int > 0", id="batch-zero"),
        pytest.param({"batch_size": 0, "n_startup_points": 0}, ValueError, "batch_size must be  int > 0", id="batch-first"),
        pytest.param({"n_search_steps": 0}, ValueError, "n_search_steps must be None or int > 0", id="steps-zero"),
        pytest.param({"n_startup_points": -1}, ValueError, "n_startup_points must be None or int > 0", id="startup-neg"),
        pytest.param({"n_candidates": -5}, ValueError, "n_candidates must be None or int > 0", id="candidates-neg"),
        pytest.param({"batch_size": None}, TypeError, "batch_size", id="batch-none"),
        pytest.param({"batch_size": True}, TypeError, "batch_size", id="batch-bool"),
        pytest.param({"n_search_steps": 2.0}, TypeError, "n_search_steps", id="steps-float"),
        pytest.param({"max_cholesky_size": None}, TypeError, "max_cholesky_size", id="cholesky-none"),
        pytest.param({"seed": 1.5}, TypeError, "seed", id="seed-float"),
        pytest.param({"ferrenquay_kwargs": [("length", 1.0)]}, TypeError, "ferrenquay_kwargs", id="kwargs-list"),
        pytest.param({"ferrenquay_kwargs": {"train_x": 1}}, TypeError, "train_x", id="kwargs-tensor-key"),
        pytest.param({"ferrenquay_kwargs": {"lenght": 1.0}}, TypeError, "lenght", id="kwargs-unknown-key"),
        # Values the run state refuses are refused before any point is evaluated.
        pytest.param(
            {"ferrenquay_kwargs": {"length": float("nan")}},
            ValueError,
            '"length" must be a number, got NaN',
            id="kwargs-nan-length",
        ),
        pytest.param(
            {"ferrenquay_kwargs": {"failure_tolerance": 2.0}}, TypeError, "failure_tolerance", id="kwargs-float-count"
        ),
        pytest.param(
            {"batch_size": 0, "ferrenquay_kwargs": {"lenght": 1.0}},
            ValueError,
            "batch_size must be  int > 0",
            id="settings-checked-before-state-keys",
        ),
    ],
)
def test_constructor_errors(kwargs, error, message):
    with pytest.raises(error, match=message) as info:
        SCBO(**kwargs)
    if error is ValueError:
        assert str(info.value) == message


@pytest.mark.parametrize(
    "value, optional, error, message",
    [
        pytest.param(None, True, None, None, id="optional-none"),
        pytest.param(None, False, TypeError, "x must be  int", id="required-none"),
        pytest.param(0, True, ValueError, "x must be None or int > 0", id="optional-zero"),
        pytest.param(0, False, ValueError, "x must be  int > 0", id="required-zero"),
        pytest.param(3, False, None, None, id="positive"),
    ],
)
def test_check_int_parameter(value, optional, error, message):
    if error is None:
        assert SCBO._check_int_parameter(value, optional, "x") is None
    else:
        with pytest.raises(error) as info:
            SCBO._check_int_parameter(value, optional, "x")
        assert str(info.value) == message


@pytest.mark.parametrize(
    "n_startup_points, n_search_steps, warns",
    [
        pytest.param(10, 10, True, id="equal"),
        pytest.param(11, 10, True, id="above"),
        pytest.param(9, 10, False, id="below"),
        pytest.param(10, None, False, id="no-budget"),
    ],
)
def test_startup_count_warning_at_construction(n_startup_points, n_search_steps, warns):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scbo = SCBO(n_search_steps=n_search_steps, n_startup_points=n_startup_points)
    assert [w.category for w in caught] == ([UserWarning] if warns else [])
    if warns:
        assert str(caught[0].message).startswith("n_startup_points >= n_search_steps, consider to increase")
    assert (scbo.n_startup_points, scbo.n_search_steps) == (n_startup_points, n_search_steps)


@pytest.mark.parametrize("value, warns", [(20, True), (5, True), (21, False), (None, False)])
def test_setting_budget_later_checks_startup_count(value, warns):
    scbo = SCBO(n_startup_points=20)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        scbo.n_search_steps = value
    assert len(caught) == int(warns) and scbo.n_search_steps == value


@pytest.mark.parametrize("value, error", [(0, ValueError), (None, TypeError), (True, TypeError), (2.0, TypeError)])
def test_refused_batch_size_keeps_previous(value, error):
    scbo = SCBO(batch_size=3)
    with pytest.raises(error):
        scbo.batch_size = value
    assert scbo.batch_size == 3


def test_callback_is_replaced_and_removed():
    scbo = SCBO()
    scbo.set_search_step_cb(_stop)
    assert scbo._search_step_cb is _stop
    scbo.set_search_step_cb(None)
    assert scbo._search_step_cb is None


# ------------------------------------------------------ start-up and candidates


@pytest.mark.parametrize(
    "dim, n_startup_points, n_search_steps, expected",
    [
        pytest.param(3, None, None, 6, id="default-two-per-dim"),
        pytest.param(10, None, 15, 14, id="default-capped-below-budget"),
        pytest.param(2, 20, 20, 19, id="equal-budget-capped"),
        pytest.param(2, 5, None, 5, id="explicit"),
        pytest.param(2, 5, 1, 1, id="budget-one-keeps-one-point"),
    ],
)
def test_startup_point_count(dim, n_startup_points, n_search_steps, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        scbo = SCBO(device="cpu", n_startup_points=n_startup_points, n_search_steps=n_search_steps)
    points = scbo._generate_startup_points(dim=dim)
    assert points.shape == (expected, dim) and points.dtype == torch.double
    assert bool(((points >= 0) & (points < 1)).all())


def test_startup_points_follow_the_seed():
    def draw(seed):
        return SCBO(device="cpu", seed=seed)._generate_startup_points(dim=4)

    assert torch.equal(draw(7), draw(7))
    assert not torch.equal(draw(7), draw(8))
    assert not torch.equal(draw(None), draw(None))


@pytest.mark.parametrize(
    "constraint_centered, expected_center",
    [
        pytest.param(False, 2, id="largest-objective"),
        pytest.param(True, 1, id="constraint-closest-to-zero-first-tie"),
    ],
)
def test_candidates_lie_in_small_trust_region_around_centre(constraint_centered, expected_center):
    x = torch.tensor([[0.1, 0.1], [0.9, 0.1], [0.5, 0.8], [0.2, 0.6]], dtype=torch.double)
    y = torch.tensor([[0.0], [1.0], [3.0], [2.0]], dtype=torch.double)
    c = torch.tensor([[-0.3], [0.1], [-0.2], [-0.1]], dtype=torch.double)
    state = SCBOState(train_x=x, train_y=y, train_c=c, failure_tolerance=1, length=1e-3)
    scbo = _fast(batch_size=3, constraint_centered_trust_region=constraint_centered)
    batch = scbo._generate_candidates(state=state)
    assert batch.shape == (3, 2) and batch.dtype == torch.double
    assert len(torch.unique(batch, dim=0)) == 3
    assert bool(((batch >= 0) & (batch <= 1)).all())
    # The weights multiply to 1 and are bounded by the lengthscale range.
    assert float((batch - x[expected_center]).abs().max()) < 0.05


def test_failed_surrogate_fit_keeps_initial_hyper_parameters(monkeypatch):
    from botorch.exceptions.errors import ModelFittingError

    def fail(mll):
        raise ModelFittingError("all attempts failed")

    monkeypatch.setattr(scbo_module, "fit_gpytorch_mll", fail)
    x = torch.rand(5, 2, dtype=torch.double)
    y, _ = _problem(x)
    with pytest.warns(RuntimeWarning, match="surrogate fit failed"):
        model = _fast()._fit_model(train_x=x, train_y=y)
    assert not model.training
    assert model.posterior(x).mean.shape == (5, 1)


def test_batch_larger_than_candidate_set_still_gives_distinct_points():
    x = torch.rand(5, 2, dtype=torch.double)
    y, c = _problem(x)
    state = SCBOState(train_x=x, train_y=y, train_c=c, failure_tolerance=1)
    batch = _fast(batch_size=8, n_candidates=4)._generate_candidates(state=state)
    assert batch.shape == (8, 2) and len(torch.unique(batch, dim=0)) == 8


# ------------------------------------------------------------------ search


def test_search_on_constrained_problem():
    evaluate = _Recorder()
    scbo = SCBO(device="cpu", n_search_steps=42, batch_size=4, seed=0, verbose=False)
    best_x, best_y, best_c = scbo.search(3, evaluate)
    # 6 start-up points, then ceil(36 / 4) = 9 batches of 4.
    assert [len(b) for b in evaluate.batches] == [6] + [4] * 9
    assert best_x.shape == (3,) and isinstance(best_y, float) and isinstance(best_c, float)
    assert best_c <= 0 and best_y > -0.2  # optimum -0.12 at x = 0.5
    y, c = _problem(best_x.unsqueeze(0))
    assert (float(y), float(c)) == pytest.approx((best_y, best_c))
    assert torch.equal(evaluate.batches[0], SCBO(device="cpu", seed=0)._generate_startup_points(dim=3))


@pytest.mark.parametrize(
    "dim, n_search_steps, batch_size, expected_batches",
    [
        pytest.param(1, 8, 2, [2, 2, 2, 2], id="one-dimension"),
        pytest.param(3, 10, 4, [6, 4], id="budget-fills-one-batch"),
        pytest.param(3, 11, 4, [6, 4, 4], id="partial-batch-rounds-up"),
        pytest.param(3, 3, 4, [2, 4], id="budget-below-default-startup"),
        pytest.param(2, 1, 2, [1], id="budget-one-no-batch"),
    ],
)
def test_evaluation_budget(dim, n_search_steps, batch_size, expected_batches):
    evaluate = _Recorder()
    best_x, best_y, best_c = _fast(n_search_steps=n_search_steps, batch_size=batch_size).search(dim, evaluate)
    assert [len(b) for b in evaluate.batches] == expected_batches
    assert best_x is not None and best_x.shape == (dim,)
    history = torch.cat(evaluate.batches)
    assert any(torch.equal(best_x, row) for row in history)


def _expected_startup_best(points):
    y, c = _problem(points)
    feasible = c[:, 0] <= 0
    if bool(feasible.any()):
        return int(torch.where(feasible, y[:, 0], torch.tensor(-math.inf, dtype=y.dtype)).argmax())
    return int(c[:, 0].argmin())


@pytest.mark.parametrize("seed", [0, 3])
def test_stop_before_first_batch_returns_best_startup_point(seed):
    seen = []

    def stop(state):
        seen.append((state.best_index, state.failure_tolerance, len(state.train_x)))
        return True

    evaluate = _Recorder()
    scbo = _fast(seed=seed)
    scbo.set_search_step_cb(stop)
    best_x, best_y, best_c = scbo.search(3, evaluate)
    expected = _expected_startup_best(evaluate.batches[0])
    assert seen == [(expected, 1, 6)] and len(evaluate.batches) == 1
    assert torch.equal(best_x, evaluate.batches[0][expected])


@pytest.mark.parametrize("handle_ctrl_c", [True, False])
def test_interrupt_during_first_batch(handle_ctrl_c):
    evaluate = _Recorder(fail_on_call=2)
    scbo = _fast(n_search_steps=20, handle_ctrl_c=handle_ctrl_c)
    if not handle_ctrl_c:
        with pytest.raises(KeyboardInterrupt):
            scbo.search(2, evaluate)
        return
    best_x, best_y, best_c = scbo.search(2, evaluate)
    startup = evaluate.batches[0]
    assert torch.equal(best_x, startup[_expected_startup_best(startup)])
    assert (best_y, best_c) == pytest.approx(tuple(float(v) for v in _problem(best_x.unsqueeze(0))))


def test_interrupt_during_startup_propagates_even_when_handled():
    with pytest.raises(KeyboardInterrupt):
        _fast(handle_ctrl_c=True).search(2, _Recorder(fail_on_call=1))


def test_derived_failure_tolerance_stays_out_of_callers_dict():
    settings = {"length": 0.4}
    tolerances = []

    def stop(state):
        tolerances.append((state.failure_tolerance, state.length))
        return True

    scbo = _fast(ferrenquay_kwargs=settings)
    scbo.set_search_step_cb(stop)
    scbo.search(10, _Recorder())  # ceil(max(4, 10) / 4) = 3
    scbo.batch_size = 1
    scbo.search(2, _Recorder())  # the first search's value is kept
    assert settings == {"length": 0.4}
    assert tolerances == [(3, 0.4), (3, 0.4)]


def test_given_failure_tolerance_is_used():
    tolerances = []
    scbo = _fast(ferrenquay_kwargs={"failure_tolerance": 7})
    scbo.set_search_step_cb(lambda state: tolerances.append(state.failure_tolerance) or True)
    scbo.search(3, _Recorder())
    assert tolerances == [7]


def test_collapsed_trust_region_ends_unbudgeted_search():
    # Every batch fails, failure_tolerance 1 halves each time: 0.8 -> 0.8 / 2**12 in 12 batches.
    evaluate = _Recorder(func=lambda x: (torch.zeros(len(x), 1, dtype=x.dtype), torch.ones(len(x), 1, dtype=x.dtype)))
    scbo = _fast(batch_size=1, ferrenquay_kwargs={"failure_tolerance": 1})
    best_x, best_y, best_c = scbo.search(1, evaluate)
    assert [len(b) for b in evaluate.batches] == [2] + [1] * 12
    assert best_c == 1.0 and best_x is not None


@pytest.mark.parametrize(
    "func, error",
    [
        pytest.param(lambda x: (x.sum(1, keepdim=True),), ValueError, id="one-value"),
        pytest.param(lambda x: (x[:1, :1], x[:1, :1]), ValueError, id="too-few-rows"),
        pytest.param(lambda x: (x.sum(1), x.sum(1) - 1), None, id="flat-values-accepted"),
    ],
)
def test_evaluation_results_are_checked(func, error):
    scbo = _fast(n_search_steps=6)
    if error is None:
        assert scbo.search(2, func)[0].shape == (2,)
    else:
        with pytest.raises(error):
            scbo.search(2, func)


@pytest.mark.parametrize("dim, error", [(True, TypeError), (2.0, TypeError), (None, TypeError), (0, ValueError)])
def test_search_refuses_bad_dim(dim, error):
    with pytest.raises(error):
        _fast().search(dim, _Recorder())


def test_verbose_evaluates_startup_points_one_by_one_and_prints(capsys):
    evaluate = _Recorder()
    scbo = _fast(verbose=True)
    scbo.set_search_step_cb(_stop)
    scbo.search(2, evaluate)
    assert [len(b) for b in evaluate.batches] == [1] * 4
    out = capsys.readouterr().out
    assert "n startup points = 4; n search points = inf\n" in out
    assert "finished SCBO search (best_y=" in out


def test_quiet_search_prints_nothing_but_logs(capsys, caplog):
    scbo = _fast(n_search_steps=6)
    with caplog.at_level("INFO", logger="nuvra.pruning.drelwick.scbo_drelwick.scbo"):
        scbo.search(2, _Recorder())
    captured = capsys.readouterr()
    assert captured.out == "" and "best_batch" not in captured.err
    messages = [r.getMessage() for r in caplog.records if r.levelname == "INFO"]
    assert messages[:4] == [
        "started new SCBO search (dim=2)",
        "started generation of startup points",
        "n startup points = 4; n search points = 2",
        "evaluate startup points",
    ]
    assert messages[-1].startswith("finished SCBO search (best_y=")


def test_importing_the_selector_raises_no_dependency_notice_and_keeps_the_users_filters():
    # Run in a fresh interpreter: every warning is an error while the module
    # loads; a later torch.jit.script of the user's still warns.
    code = (
        "import warnings\n"
        "warnings.simplefilter('error')\n"
        "import nuvra.pruning.drelwick.scbo_drelwick.drelwick\n"
        "warnings.simplefilter('always')\n"
        "import torch\n"
        "with warnings.catch_warnings(record=True) as caught:\n"
        "    torch.jit.script(torch.nn.ReLU())\n"
        "assert any(issubclass(w.category, FutureWarning) for w in caught), caught\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    subprocess.run([sys.executable, "-c", code], check=True, env=env)
