import io
import itertools
import warnings

import pytest
import torch
from torch.optim.lr_scheduler import ExponentialLR, LambdaLR, LRScheduler

from nuvra.utils.train import (
    WarmupScheduler,
    _ApplyAndRestoreLR,
    create_checkpoint,
    init_exp_dir,
    safe_eval_ctx,
    split_into_groups,
)


def _arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


def _optimizer(*lrs):
    params = [{"params": [torch.nn.Parameter(torch.zeros(1))], "lr": lr} for lr in lrs]
    return torch.optim.SGD(params, lr=lrs[0])


def _lrs(optimizer):
    return [group["lr"] for group in optimizer.param_groups]


def _step(optimizer, scheduler):
    optimizer.step()
    scheduler.step()
    return _lrs(optimizer)


def _round_trip(obj):
    buffer = io.BytesIO()
    torch.save(obj, buffer)
    buffer.seek(0)
    return torch.load(buffer, weights_only=True)


# --- warm-up scheduler --------------------------------------------------------


def test_warmup_scales_constant_schedule_linearly():
    optimizer = _optimizer(1.0)
    warmup = WarmupScheduler(LambdaLR(optimizer, lambda e: 1.0), 4)
    rates = [_lrs(optimizer)[0]] + [_step(optimizer, warmup)[0] for _ in range(5)]
    assert rates == pytest.approx([0.0, 0.25, 0.5, 0.75, 1.0, 1.0])
    assert warmup.get_last_lr() == pytest.approx([1.0])


def test_warmup_zero_is_transparent():
    optimizer = _optimizer(1.0, 0.5)
    wrapped = ExponentialLR(optimizer, gamma=0.5)
    warmup = WarmupScheduler(wrapped, 0)
    assert _lrs(optimizer) == wrapped.get_last_lr()
    for _ in range(3):
        assert _step(optimizer, warmup) == wrapped.get_last_lr()
    assert _lrs(optimizer) == pytest.approx([0.125, 0.0625])


def test_wrapped_scheduler_steps_on_its_own_rates():
    optimizer = _optimizer(1.0)
    wrapped = ExponentialLR(optimizer, gamma=0.5)
    warmup = WarmupScheduler(wrapped, 2)
    assert (wrapped.last_epoch, warmup.last_epoch) == (0, 0)
    applied = [_step(optimizer, warmup)[0] for _ in range(3)]
    assert wrapped.last_epoch == warmup.last_epoch == 3
    assert wrapped.get_last_lr() == pytest.approx([0.125])
    assert applied == pytest.approx([0.5 * 0.5, 0.25 * 1.0, 0.125 * 1.0])


def test_warmup_restarts_count_of_advanced_scheduler():
    optimizer = _optimizer(1.0)
    wrapped = LambdaLR(optimizer, lambda e: 1.0)
    for _ in range(3):
        _step(optimizer, wrapped)
    WarmupScheduler(wrapped, 4)
    assert _lrs(optimizer) == [0.0]


@pytest.mark.parametrize(
    "warmup_steps, error, message",
    [
        (-1, ValueError, "^warmup_steps must be >= 0$"),
        (True, TypeError, _arg_error("warmup_steps", "int", "bool")),
        (4.0, TypeError, _arg_error("warmup_steps", "int", "float")),
    ],
    ids=["negative", "bool", "float"],
)
def test_warmup_steps_refused_before_anything_changes(warmup_steps, error, message):
    optimizer = _optimizer(0.3)
    wrapped = LambdaLR(optimizer, lambda e: 1.0)
    with pytest.raises(error, match=message):
        WarmupScheduler(wrapped, warmup_steps)
    assert _lrs(optimizer) == [0.3]


def test_failing_wrapped_step_restores_rates_and_count():
    optimizer = _optimizer(1.0)
    calls = []

    def factor(epoch):
        calls.append(epoch)
        if epoch == 2:
            raise RuntimeError("schedule failed")
        return 1.0

    warmup = WarmupScheduler(LambdaLR(optimizer, factor), 4)
    _step(optimizer, warmup)
    with pytest.raises(RuntimeError, match="schedule failed"):
        _step(optimizer, warmup)
    assert _lrs(optimizer) == pytest.approx([0.25]) and warmup.last_epoch == 1


@pytest.mark.parametrize(
    "make_wrapped, expected",
    [
        (lambda opt: LambdaLR(opt, lambda e: 1.0), [0.25, 0.5, 0.75, 1.0, 1.0, 1.0]),
        (lambda opt: ExponentialLR(opt, gamma=0.5), [0.5**n * min(n / 4, 1.0) for n in range(1, 7)]),
    ],
    ids=["constant", "exponential"],
)
def test_warmup_state_survives_save_and_weights_only_load(make_wrapped, expected):
    def run(n_steps, resume_at=None):
        optimizer = _optimizer(1.0)
        warmup = WarmupScheduler(make_wrapped(optimizer), 4)
        rates = []
        for step in range(n_steps):
            if step == resume_at:
                state = _round_trip({"opt": optimizer.state_dict(), "sched": warmup.state_dict()})
                optimizer = _optimizer(1.0)
                warmup = WarmupScheduler(make_wrapped(optimizer), 4)
                optimizer.load_state_dict(state["opt"])
                warmup.load_state_dict(state["sched"])
            rates.append(_step(optimizer, warmup)[0])
        return rates, warmup

    uninterrupted, _ = run(6)
    resumed, warmup = run(6, resume_at=2)
    assert uninterrupted == pytest.approx(expected)
    assert resumed == pytest.approx(uninterrupted)
    assert isinstance(warmup, LRScheduler)
    assert warmup.scheduler.last_epoch == warmup.last_epoch == 6


def test_given_epoch_reaches_both_schedulers():
    optimizer = _optimizer(1.0)
    warmup = WarmupScheduler(LambdaLR(optimizer, lambda e: 0.5**e), 4)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # torch deprecates passing an epoch to step()
        warmup.step(2)
    assert warmup.last_epoch == warmup.scheduler.last_epoch == 2
    assert _lrs(optimizer) == pytest.approx([0.25 * 0.5])


# --- temporary learning rate -------------------------------------------------


@pytest.mark.parametrize(
    "new_lr, inside",
    [([1.0, 2.0], [1.0, 2.0]), ([1.0], [1.0, 0.2]), ([1.0, 2.0, 3.0], [1.0, 2.0])],
    ids=["one-per-group", "shorter", "longer"],
)
@pytest.mark.parametrize("raises", [False, True], ids=["normal", "block-raises"])
def test_apply_and_restore_lr(new_lr, inside, raises):
    optimizer = _optimizer(0.1, 0.2)
    context = _ApplyAndRestoreLR(optimizer, new_lr)
    with pytest.raises(KeyError) if raises else _nothing():
        with context as bound:
            assert bound is None
            assert _lrs(optimizer) == inside
            optimizer.param_groups[0]["lr"] = 9.0
            if raises:
                raise KeyError("inside")
    assert _lrs(optimizer) == [0.1, 0.2]


def test_apply_and_restore_lr_refuses_tuple():
    optimizer = _optimizer(0.1)
    with pytest.raises(TypeError, match=_arg_error("new_lr", "list", "tuple")):
        _ApplyAndRestoreLR(optimizer, (1.0,))
    assert _lrs(optimizer) == [0.1]


class _nothing:
    def __enter__(self):
        return None

    def __exit__(self, *exc):
        return None


# --- evaluation context ---------------------------------------------------------


@pytest.fixture
def mixed_model():
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.Dropout(), torch.nn.Linear(2, 2))
    model[1].eval()
    return model


@pytest.mark.parametrize(
    "per_module_state, expected",
    [(True, [True, True, False, True]), (False, [True, True, True, True])],
    ids=["per-module", "model-flag"],
)
@pytest.mark.parametrize("raises", [False, True], ids=["normal", "block-raises"])
def test_safe_eval_ctx_restores_flags_and_removes_hooks(mixed_model, per_module_state, expected, raises):
    fired = []
    with pytest.raises(ValueError, match="block failed") if raises else _nothing():
        with safe_eval_ctx(mixed_model, per_module_state) as handles:
            assert not any(m.training for m in mixed_model.modules())
            handles += [mixed_model[0].register_forward_pre_hook(lambda m, i: fired.append(1))]
            handles.extend(m.register_forward_pre_hook(lambda m, i: fired.append(2)) for m in mixed_model[1:])
            mixed_model(torch.ones(1, 2))
            if raises:
                raise ValueError("block failed")
    assert [m.training for m in mixed_model.modules()] == expected
    fired.clear()
    mixed_model(torch.ones(1, 2))
    assert fired == []


# --- groups of an iterable ------------------------------------------------------


@pytest.mark.parametrize(
    "iterable, group_size, length, drop_last, expected",
    [
        (range(10), 3, None, False, [[0, 1, 2], [3, 4, 5], [6, 7, 8], [9]]),
        (range(10), 3, None, True, [[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
        (range(9), 3, None, False, [[0, 1, 2], [3, 4, 5], [6, 7, 8]]),
        (range(2), 5, None, False, [[0, 1]]),
        (range(2), 5, None, True, []),
        ([], 3, None, False, []),
        ((i for i in range(10)), 3, 7, False, [[0, 1, 2], [3, 4, 5], [6, 7, 8, 9]]),
        (range(4), 3, 9, False, [[0, 1, 2], [3], []]),
    ],
    ids=[
        "remainder",
        "drop-last",
        "exact",
        "only-trailing",
        "only-trailing-dropped",
        "empty",
        "given-length",
        "length-too-large",
    ],
)
def test_split_into_groups(iterable, group_size, length, drop_last, expected):
    groups = list(split_into_groups(iterable, group_size, length, drop_last))
    assert [list(group) for group in groups] == expected


def test_split_into_groups_trailing_group_is_shared_iterator():
    groups = list(split_into_groups(range(10), 3))
    assert all(isinstance(group, itertools.islice) for group in groups[:3])
    assert not isinstance(groups[3], itertools.islice)
    assert list(groups[0]) == [0, 1, 2] and list(groups[3]) == list(range(3, 10))


def test_split_into_groups_unread_items_move_to_next_group():
    groups = split_into_groups(range(6), 2)
    next(groups)
    assert list(next(groups)) == [0, 1]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"group_size": True}, _arg_error("group_size", "int", "bool")),
        ({"group_size": 3, "length": 3.0}, _arg_error("length", "int", "float")),
    ],
    ids=["bool-group-size", "float-length"],
)
def test_split_into_groups_type_checked_at_call(kwargs, message):
    with pytest.raises(TypeError, match=message):
        split_into_groups(range(3), **kwargs)


def test_split_into_groups_needs_length_for_unsized():
    groups = split_into_groups((i for i in range(3)), 2)
    with pytest.raises(ValueError, match=r"^`iterable` must have `__len__` or `length` must be specified$"):
        next(groups)


# --- experiment directory and checkpoints ------------------------------------------


@pytest.mark.parametrize("rank, created", [(0, True), (0.0, True), (1, False)], ids=["master", "float-zero", "worker"])
def test_init_exp_dir(tmp_path, rank, created):
    path = tmp_path / "a" / "b"
    assert init_exp_dir(rank, path) is path
    assert init_exp_dir(rank, path) is path
    assert path.is_dir() == created


@pytest.mark.parametrize("with_scheduler", [False, True], ids=["no-scheduler", "warmup-scheduler"])
def test_checkpoint_round_trips_weights_only(with_scheduler):
    model = torch.nn.Linear(3, 2)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.1)
    scheduler = WarmupScheduler(LambdaLR(optimizer, lambda e: 1.0), 4) if with_scheduler else None
    model(torch.ones(1, 3)).sum().backward()
    optimizer.step()
    checkpoint = create_checkpoint(3, model, optimizer, scheduler)
    keys = ["epoch", "model", "optimizer"] + (["lr_scheduler"] if with_scheduler else [])
    assert list(checkpoint) == keys
    loaded = _round_trip(checkpoint)
    assert loaded["epoch"] == 3
    assert torch.equal(loaded["model"]["weight"], model.weight)
    if with_scheduler:
        assert loaded["lr_scheduler"]["scheduler"] == scheduler.scheduler.state_dict()


@pytest.mark.parametrize("epoch, type_name", [(True, "bool"), (3.0, "float"), (None, "NoneType")])
def test_checkpoint_epoch_type(epoch, type_name):
    model = torch.nn.Linear(1, 1)
    with pytest.raises(TypeError, match=_arg_error("epoch", "int", type_name)):
        create_checkpoint(epoch, model, torch.optim.SGD(model.parameters(), lr=0.1))
