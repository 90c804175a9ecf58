import logging
import warnings

import pytest
import torch
import torch.nn as nn
from torchvision.models import resnet18

from nuvra.utils import batch_norm as bn_utils
from nuvra.utils.batch_norm import (
    _check_last_bns_num_features,
    _discard_share_affine_parameters,
    _get_last_batch_norm,
    _get_operation_output_with_substituted_bn_output,
    _group_by_last_bns_num_features,
    _group_mask_closeness_generator,
    _share_affine_parameters,
    is_bn,
    make_base_bn,
    model_get_bn_momentums,
    model_reset_bn,
    model_set_bn_momentum,
    model_set_bn_momentums,
    remove_bn,
    replace_batch_norms,
    replace_batch_norms_wrapper,
    reset_bn,
    share_affine_for_last_batchnorms,
    tune_bn_stats,
)

W1 = "Detected search block without batch norms"
W2 = "Detected search block with both operations with and without batch norms"
W3 = "Detected search block with only non-affine"
W4 = "Detected search block in which different choice options have last batch norm layers with mixed affine"
W5 = "Detected search block in which different choice options have last batch norm layers with different number"
W6 = "To stabilize search space training"
NOT_FOUND = "Unable to find last batch norm layer\nYou probably have batch norm layers"


def _arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


def _bns(model):
    return [m for m in model.modules() if is_bn(m)]


def _warnings_of(fn, *args, **kwargs):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fn(*args, **kwargs)
    messages = [str(w.message) for w in caught if w.category is RuntimeWarning]
    assert all(w.category is RuntimeWarning for w in caught), [w.category for w in caught]
    return messages


def _prefixes(messages, *prefixes):
    return [next((p for p in prefixes if m.startswith(p)), m) for m in messages]


class _MyBatchNorm(nn.BatchNorm1d):
    pass


@pytest.fixture
def three_bn_model():
    return nn.Sequential(
        nn.Conv2d(3, 4, 1),
        nn.BatchNorm2d(4, momentum=0.3),
        nn.BatchNorm2d(4, momentum=None),
        nn.Sequential(nn.BatchNorm2d(4)),
    )


# --- detection, reset and momentums ---------------------------------------------


@pytest.mark.parametrize(
    "module, expected",
    [
        (nn.BatchNorm2d(4), True),
        (nn.SyncBatchNorm(4), True),
        (_MyBatchNorm(4), True),
        (nn.BatchNorm3d(4, affine=False, track_running_stats=False), True),
        (nn.GroupNorm(2, 4), False),
        (nn.LayerNorm(4), False),
        (nn.Conv2d(4, 4, 1), False),
        (object(), False),
    ],
    ids=["bn2d", "sync", "subclass", "bn3d-bare", "group-norm", "layer-norm", "conv", "non-module"],
)
def test_is_bn(module, expected):
    assert is_bn(module) is expected


def test_reset_keeps_affine_and_skips_untracked():
    tracked = nn.BatchNorm1d(3)
    untracked = nn.BatchNorm1d(3, track_running_stats=False)
    model = nn.Sequential(nn.Linear(3, 3), tracked, untracked)
    model(torch.randn(8, 3))
    with torch.no_grad():
        tracked.weight.fill_(2.0)
    model_reset_bn(model)
    assert torch.equal(tracked.running_mean, torch.zeros(3)) and int(tracked.num_batches_tracked) == 0
    assert torch.equal(tracked.weight, torch.full((3,), 2.0))
    assert untracked.running_mean is None
    reset_bn(nn.Linear(3, 3))


def test_momentums_save_and_restore(three_bn_model):
    saved = model_get_bn_momentums(three_bn_model)
    model_set_bn_momentum(three_bn_model, 0.7)
    model_set_bn_momentum(three_bn_model)
    assert [bn.momentum for bn in _bns(three_bn_model)] == [None, None, None]
    model_set_bn_momentums(three_bn_model, saved)
    assert [bn.momentum for bn in _bns(three_bn_model)] == [0.3, None, 0.1]
    with pytest.raises(StopIteration):
        model_set_bn_momentums(three_bn_model, saved)


def test_momentum_record_of_bn_model_and_shared_bn():
    bn = nn.BatchNorm1d(2, momentum=0.2)
    assert list(model_get_bn_momentums(bn)) == [0.2]
    shared = nn.Sequential(bn, nn.ReLU(), bn)
    assert list(model_get_bn_momentums(shared)) == [0.2]
    model_set_bn_momentums(shared, iter([0.9, 0.8]))
    assert bn.momentum == 0.9


@pytest.mark.parametrize(
    "momentum, type_name", [(1, "int"), (True, "bool"), ("0.1", "str")], ids=["int", "bool", "str"]
)
def test_set_momentum_refuses_non_float(three_bn_model, momentum, type_name):
    with pytest.raises(TypeError, match=_arg_error("momentum", "float", type_name)):
        model_set_bn_momentum(three_bn_model, momentum)
    assert [bn.momentum for bn in _bns(three_bn_model)] == [0.3, None, 0.1]


def test_set_momentums_short_iterator_and_non_iterator(three_bn_model):
    with pytest.raises(TypeError, match="^list object is not an iterator$"):
        model_set_bn_momentums(three_bn_model, [0.5, 0.5, 0.5])
    with pytest.raises(StopIteration):
        model_set_bn_momentums(three_bn_model, iter([0.5]))
    assert [bn.momentum for bn in _bns(three_bn_model)] == [0.5, None, 0.1]
    model_set_bn_momentums(nn.Linear(2, 2), [0.5])


# --- replacement --------------------------------------------------------------------


@pytest.mark.parametrize("constructor", [None, make_base_bn, remove_bn], ids=["none", "base", "remove"])
def test_model_without_bn_is_returned_unchanged(constructor):
    model = nn.Sequential(nn.Conv2d(3, 4, 1), nn.ReLU())
    children = list(model.children())
    assert replace_batch_norms(model, constructor) is model
    assert list(model.children()) == children


@pytest.mark.parametrize("bn_class", [nn.BatchNorm1d, nn.BatchNorm2d, nn.BatchNorm3d, _MyBatchNorm])
def test_make_base_bn_hands_over_state_objects(bn_class):
    old = bn_class(4, eps=1e-3, momentum=None)
    model = nn.Sequential(nn.Identity(), old)
    state = {name: getattr(old, name) for name in bn_utils._TRANSFERRED_STATE}
    assert replace_batch_norms(model, make_base_bn) is model
    new = model[1]
    assert type(new) is bn_class and new is not old
    assert (new.eps, new.momentum, new.affine, new.track_running_stats) == (1e-3, None, True, True)
    assert all(getattr(new, name) is tensor for name, tensor in state.items())


@pytest.mark.parametrize(
    "old_kwargs, new_kwargs, check",
    [
        ({}, {"momentum": None}, lambda bn: bn.momentum is None and bn.weight is not None),
        ({}, {"affine": False}, lambda bn: bn.weight is None and bn.bias is None),
        ({"affine": False}, {"affine": True}, lambda bn: torch.equal(bn.weight, torch.ones(4))),
        ({}, {"track_running_stats": False}, lambda bn: bn.running_mean is None and bn.num_batches_tracked is None),
        ({"track_running_stats": False}, {"track_running_stats": True}, lambda bn: bn.running_var is not None),
        ({}, {"eps": 0.5}, lambda bn: bn.eps == 0.5 and bn.momentum == 0.1),
    ],
    ids=["momentum-none", "drop-affine", "add-affine", "drop-stats", "add-stats", "eps"],
)
def test_replace_changes_hyper_parameters(old_kwargs, new_kwargs, check):
    model = nn.Sequential(nn.BatchNorm2d(4, **old_kwargs))
    replace_batch_norms(model, make_base_bn, **new_kwargs)
    assert check(model[0])


def test_replace_root_bn_returns_new_sharing_object():
    old = nn.BatchNorm1d(3)
    new = replace_batch_norms(old, make_base_bn)
    assert new is not old and new.weight is old.weight and new.running_mean is old.running_mean


def test_constructor_keywords_deep_copied_per_batch_norm():
    calls = []

    def constructor(bn_class, num_features, **kwargs):
        calls.append(kwargs)
        return nn.Identity()

    tags = {"tags": ["x"]}
    replace_batch_norms(nn.Sequential(nn.BatchNorm1d(2), nn.BatchNorm1d(3)), constructor, **tags)
    assert len(calls) == 2 and calls[0]["tags"] is not calls[1]["tags"] is not tags["tags"]
    assert set(calls[0]) == {"tags", "eps", "momentum", "affine", "track_running_stats"}
    assert tags == {"tags": ["x"]}


def test_missing_constructor_raises_before_replacing():
    model = nn.Sequential(nn.BatchNorm1d(2))
    old = model[0]
    with pytest.raises(TypeError):
        replace_batch_norms(model)
    assert model[0] is old


@pytest.mark.parametrize("use_sync", [False, True], ids=["remove", "remove-wins-over-sync"])
def test_wrapper_removes_all_batch_norms_of_resnet(use_sync):
    model = resnet18(weights=None).eval()
    replace_batch_norms_wrapper(model, remove_batch_norm=True, use_sync=use_sync)
    assert not _bns(model)
    assert model(torch.randn(1, 3, 32, 32)).shape == (1, 1000)


@pytest.mark.parametrize(
    "make_model, input_shape",
    [
        (lambda: nn.Sequential(nn.BatchNorm1d(3), nn.BatchNorm2d(3), nn.BatchNorm3d(3)), None),
        (lambda: resnet18(weights=None), (1, 3, 32, 32)),
    ],
    ids=["bn-1d-2d-3d", "resnet18"],
)
def test_wrapper_use_sync_keeps_parameter_objects(make_model, input_shape):
    model = make_model().eval()

    def state(bns):
        return [(bn.weight, bn.bias, bn.running_mean, bn.running_var, bn.num_batches_tracked) for bn in bns]

    old = state(_bns(model))
    replace_batch_norms_wrapper(model, use_sync=True)
    new = _bns(model)
    assert len(new) == len(old)
    assert all(type(bn) is nn.SyncBatchNorm and bn.ddp_gpu_size == 1 for bn in new)
    assert all(a is b for old_bn, new_bn in zip(old, state(new)) for a, b in zip(old_bn, new_bn))
    if input_shape is not None:
        assert model.eval()(torch.randn(input_shape)).shape == (1, 1000)


def test_wrapper_rejects_colliding_keyword():
    model = nn.Sequential(nn.BatchNorm1d(2))
    with pytest.raises(TypeError):
        replace_batch_norms_wrapper(model, module=model)


# --- last batch norms ------------------------------------------------------------------


class _Parallel(nn.Module):
    def __init__(self):
        super().__init__()
        self.left = nn.Sequential(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4))
        self.right = nn.Sequential(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4))

    def forward(self, x):
        return self.left(x) + self.right(x)


class _Twice(nn.Module):
    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm2d(3)

    def forward(self, x):
        return self.bn(self.bn(x) * 2)


class _Branch(nn.Module):
    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm2d(3)

    def forward(self, x, use_bn=False):
        return self.bn(x) if use_bn else x


class _Hidden(nn.Module):
    def __init__(self, with_registered):
        super().__init__()
        self.registered = nn.BatchNorm2d(3) if with_registered else nn.Identity()
        self.hidden = [nn.BatchNorm2d(3)]

    def forward(self, x):
        return self.hidden[0](self.registered(x))


@pytest.mark.parametrize(
    "make_operation, kwargs, expected_name",
    [
        (lambda: nn.Sequential(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4), nn.ReLU(), nn.Conv2d(4, 4, 1)), {}, "1"),
        (lambda: nn.Sequential(nn.BatchNorm2d(3), nn.BatchNorm2d(3)), {}, "1"),
        (_Parallel, {}, "right.1"),
        (_Twice, {}, "bn"),
        (lambda: nn.BatchNorm2d(3), {}, ""),
        (lambda: nn.Sequential(nn.Conv2d(3, 3, 1), nn.ReLU()), {}, None),
        (_Branch, {}, None),
        (_Branch, {"use_bn": True}, "bn"),
        (lambda: _Hidden(with_registered=True), {}, "registered"),
        (lambda: _Hidden(with_registered=False), {}, None),
    ],
    ids=["conv-bn-relu-conv", "two-in-sequence", "parallel", "called-twice", "operation-is-bn", "no-bn",
         "branch-not-reached", "branch-reached", "hidden-in-list", "only-hidden"],
)
def test_get_last_batch_norm(make_operation, kwargs, expected_name):
    operation = make_operation().train()
    x = torch.randn(2, 3, 4, 4)
    before = {k: v.clone() for k, v in operation.state_dict().items()}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        bn, name, output = _get_last_batch_norm(operation, (x,), kwargs)
    assert name == expected_name
    if expected_name is None:
        assert bn is None and output is None
    else:
        assert bn is operation.get_submodule(name)
        assert not output.requires_grad
    after = operation.state_dict()
    assert all(torch.equal(before[k], after[k]) for k in before)
    assert all(not m._forward_hooks for m in operation.modules())


def test_last_batch_norm_output_of_second_call():
    operation = _Twice().eval()
    x = torch.randn(2, 3, 4, 4)
    _, _, output = _get_last_batch_norm(operation, (x,), {})
    assert torch.allclose(output, operation(x))


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ([torch.ones(1)], {}, _arg_error("operation_args", "tuple", "list")),
        ((), None, _arg_error("operation_kwargs", "dict", "NoneType")),
    ],
    ids=["args-list", "kwargs-none"],
)
def test_get_last_batch_norm_types(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        _get_last_batch_norm(nn.BatchNorm1d(1), args, kwargs)


@pytest.mark.parametrize(
    "widths, expected", [([], True), ([16], True), ([16, 16], True), ([16, 16, 32], False)]
)
def test_check_last_bns_num_features(widths, expected):
    assert _check_last_bns_num_features([nn.BatchNorm2d(w) for w in widths]) is expected


@pytest.mark.parametrize(
    "widths, length, expected",
    [([32, 16, 32], 3, {32: [0, 2], 16: [1]}), ([32, 16, 8], 2, {32: [0], 16: [1], 8: []})],
    ids=["equal-lengths", "shorter-lists"],
)
def test_group_by_num_features(widths, length, expected):
    bns = [nn.BatchNorm2d(w) for w in widths]
    ops = [nn.Identity() for _ in range(length)]
    names = [f"op{i}" for i in range(length)]
    outs = [torch.full((1,), float(i)) for i in range(length)]
    groups = _group_by_last_bns_num_features(bns, ops, names, outs)
    for group, source in zip(groups, (bns, ops, names, outs)):
        assert set(group) == set(expected)
        assert {key: [source.index(x) if not isinstance(x, torch.Tensor) else int(x) for x in members]
                for key, members in group.items()} == expected
    assert len({tuple(group) for group in groups}) == 1


# --- sharing affine parameters -----------------------------------------------------------


def test_share_then_discard_affine_parameters():
    a, b, c = nn.BatchNorm1d(3), nn.BatchNorm1d(3), nn.BatchNorm1d(3)
    with torch.no_grad():
        a.weight.fill_(2.0)
    _share_affine_parameters([a, b, c])
    assert b.weight is a.weight is c.weight and b.bias is a.bias is c.bias
    optimizer = torch.optim.SGD([a.weight], lr=1.0)
    a.weight.grad = torch.ones(3)
    optimizer.step()
    assert torch.equal(c.weight, torch.ones(3))
    assert b.running_mean is not a.running_mean
    _discard_share_affine_parameters([a, b, c])
    assert len({id(a.weight), id(b.weight), id(c.weight)}) == 3 and len({id(a.bias), id(b.bias), id(c.bias)}) == 3
    assert torch.equal(b.weight, torch.ones(3)) and b.weight.grad is None
    with torch.no_grad():
        a.weight.fill_(5.0)
    assert torch.equal(b.weight, torch.ones(3))


@pytest.mark.parametrize(
    "fn, layers, error",
    [
        (_share_affine_parameters, [], IndexError),
        (_share_affine_parameters, (nn.BatchNorm1d(1),), TypeError),
        (_discard_share_affine_parameters, (nn.BatchNorm1d(1),), TypeError),
    ],
    ids=["share-empty", "share-tuple", "discard-tuple"],
)
def test_share_affine_parameters_errors(fn, layers, error):
    with pytest.raises(error):
        fn(layers)


def test_share_one_and_discard_none_change_nothing():
    bn = nn.BatchNorm1d(2)
    weight = bn.weight
    _share_affine_parameters([bn])
    _discard_share_affine_parameters([])
    assert bn.weight is weight


# --- substituted batch-norm output -----------------------------------------------------------


def test_substituted_output_leaves_operation_untouched():
    operation = nn.Sequential(nn.Conv2d(3, 3, 1), nn.BatchNorm2d(3), nn.ReLU()).train()
    before = {k: v.clone() for k, v in operation.state_dict().items()}
    template = torch.randn(2, 3, 4, 4)
    output = _get_operation_output_with_substituted_bn_output(operation, (torch.randn(2, 3, 4, 4),), {}, "1", template)
    assert torch.equal(output, template.relu()) and not output.requires_grad
    assert all(torch.equal(before[k], v) for k, v in operation.state_dict().items())
    assert operation.training and all(not m._forward_hooks for m in operation.modules())


@pytest.mark.parametrize(
    "make_operation, name, expected",
    [
        (_Twice, "bn", lambda t, x: t.clone()),
        (_Branch, "bn", lambda t, x: x),
        (lambda: nn.BatchNorm2d(3), "", lambda t, x: t),
    ],
    ids=["runs-twice", "does-not-run", "whole-operation"],
)
def test_substituted_output_cases(make_operation, name, expected):
    template, x = torch.randn(2, 3, 4, 4), torch.randn(2, 3, 4, 4)
    output = _get_operation_output_with_substituted_bn_output(make_operation(), (x,), {}, name, template)
    assert torch.equal(output, expected(template, x))


def test_substituted_output_is_fresh_clone():
    template = torch.randn(2, 3)
    operation = nn.BatchNorm1d(3)
    first = _get_operation_output_with_substituted_bn_output(operation, (torch.randn(2, 3),), {}, "", template)
    second = _get_operation_output_with_substituted_bn_output(operation, (torch.randn(2, 3),), {}, "", template)
    first.add_(1.0)
    assert first is not second and torch.equal(second, template)


@pytest.mark.parametrize(
    "args, kwargs, name, message",
    [
        ([torch.ones(1)], {}, "", _arg_error("operation_args", "tuple", "list")),
        ((), None, "", _arg_error("operation_kwargs", "dict", "NoneType")),
        ((), {}, None, _arg_error("last_bn_name", "str", "NoneType")),
    ],
    ids=["args-list", "kwargs-none", "name-none"],
)
def test_substituted_output_types(args, kwargs, name, message):
    with pytest.raises(TypeError, match=message):
        _get_operation_output_with_substituted_bn_output(nn.BatchNorm1d(1), args, kwargs, name, torch.ones(1))


# --- affine sharing -------------------------------------------------------------------------


def _candidate(width=4, tail=nn.ReLU, affine=True, with_bn=True):
    layers = [nn.Conv2d(3, width, 1)]
    if with_bn:
        layers.append(nn.BatchNorm2d(width, affine=affine))
    layers.append(tail())
    return nn.Sequential(*layers)


def _share(ops):
    messages = _warnings_of(share_affine_for_last_batchnorms, ops, torch.randn(2, 3, 4, 4))
    return _prefixes(messages, W1, W2, W3, W4, W5, W6, NOT_FOUND)


def test_identical_tails_share_one_weight_object():
    ops = [_candidate(), _candidate()]
    assert ops[0][1].weight is not ops[1][1].weight
    assert _share(ops) == []
    assert ops[1][1].weight is ops[0][1].weight and ops[1][1].bias is ops[0][1].bias


@pytest.mark.parametrize(
    "ops, expected_warnings, tied_pairs",
    [
        ([], [W1], []),
        ([_candidate(with_bn=False)] * 2, [W1], []),
        ([_candidate(), _candidate(tail=nn.Sigmoid)], [W6], []),
        ([_candidate(), _candidate(tail=lambda: nn.Conv2d(4, 4, 1))], [W6], []),
        ([_candidate(4), _candidate(8), _candidate(4)], [W5], [(0, 2)]),
        ([_candidate(), _candidate(with_bn=False), _candidate()], [W2], [(0, 2)]),
        ([_candidate(affine=False), _candidate(affine=False)], [W3], []),
        ([_candidate(), _candidate(affine=False), _candidate()], [W4], [(0, 2)]),
        ([_candidate()], [], []),
    ],
    ids=["empty", "no-bn", "other-activation", "trainable-tail", "widths", "some-without-bn", "only-non-affine",
         "mixed-affine", "single"],
)
def test_share_affine_warnings(ops, expected_warnings, tied_pairs):
    weights = [_bns(op)[0].weight if _bns(op) else None for op in ops]
    assert _share(ops) == expected_warnings
    for i, op in enumerate(ops):
        if not _bns(op):
            continue
        tied_to = next((a for a, b in tied_pairs if b == i), i)
        assert _bns(op)[0].weight is weights[tied_to]


class _NanTail(nn.Module):
    def forward(self, x):
        return x * float("nan")


def test_nan_candidate_is_left_alone():
    ops = [_candidate(tail=_NanTail), _candidate(), _candidate()]
    weights = [op[1].weight for op in ops]
    assert _share(ops) == [W6]
    assert ops[0][1].weight is weights[0] and ops[2][1].weight is ops[1][1].weight is weights[1]


def test_share_affine_refuses_tuple():
    with pytest.raises(TypeError, match=_arg_error("operations", "list", "tuple")):
        share_affine_for_last_batchnorms((_candidate(),), torch.randn(1, 3, 2, 2))


@pytest.mark.parametrize(
    "values, expected",
    [
        ([], [[]]),
        ([0.0, 0.0], [[True, True]]),
        ([0.0, 1.0], [[True, False], [False, True]]),
        ([0.0, 0.8e-8, 1.6e-8], [[True, True, False], [False, True, True]]),
        ([float("nan"), 0.0], [[True, False], [False, True]]),
    ],
    ids=["empty", "close", "apart", "not-transitive", "nan"],
)
def test_group_mask_closeness_generator(values, expected):
    outputs = [torch.tensor([v], dtype=torch.float64) for v in values]
    assert list(_group_mask_closeness_generator(outputs)) == expected


# --- statistics re-estimation --------------------------------------------------------------


class _Counting(nn.Module):
    def __init__(self):
        super().__init__()
        self.bn = nn.BatchNorm2d(2, momentum=0.3)
        self.calls = 0

    def forward(self, x):
        self.calls += 1
        return self.bn(x)


def _batches(n, fail_at=None):
    for i in range(n):
        if i == fail_at:
            raise RuntimeError("loader failed")
        yield (torch.full((2, 2, 3, 3), float(i)) + torch.randn(2, 2, 3, 3), torch.zeros(2))


class _Loader:
    def __init__(self, n, fail_at=None):
        self.n, self.fail_at = n, fail_at

    def __len__(self):
        return self.n

    def __iter__(self):
        return _batches(self.n, self.fail_at)


def test_tune_gives_mean_of_batch_means_and_restores_state():
    model = _Counting().eval()
    loader = [b for b in _batches(4)]
    tune_bn_stats(model, loader, reset_bns=True, set_momentums_none=True)
    expected = torch.stack([x.mean(dim=(0, 2, 3)) for x, _ in loader]).mean(0)
    assert torch.allclose(model.bn.running_mean, expected, atol=1e-6)
    assert model.bn.momentum == 0.3 and not model.training and not model.bn.training
    assert int(model.bn.num_batches_tracked) == 4


def test_tune_restores_state_when_loader_raises():
    model = _Counting().eval()
    with pytest.raises(RuntimeError, match="loader failed"):
        tune_bn_stats(model, _Loader(4, fail_at=2), reset_bns=True, set_momentums_none=True)
    assert model.calls == 2
    assert model.bn.momentum == 0.3 and not model.training and not model.bn.training
    assert torch.is_grad_enabled()


@pytest.mark.parametrize(
    "kwargs, calls, line",
    [
        ({}, 5, "1.000 epochs (5 steps)."),
        ({"n_steps": 2, "epochs": 3}, 6, "3 epochs (2 steps)."),
        ({"n_steps": 10}, 5, "1 epochs (10 steps)."),
        ({"n_steps": 0}, 5, "1 epochs (0 steps)."),
        ({"n_steps": -1, "epochs": 2}, 10, "2 epochs (-1 steps)."),
        ({"epochs": 2}, 10, "2.000 epochs (10 steps)."),
        ({"epochs": 0}, 0, "0.000 epochs (0 steps)."),
        ({"verbose": 2, "n_steps": 1}, 1, "1 epochs (1 steps)."),
    ],
    ids=["defaults", "steps-and-epochs", "steps-beyond-loader", "zero-steps", "negative-steps", "two-epochs",
         "no-epochs", "verbose"],
)
def test_tune_step_counts_and_log_line(caplog, kwargs, calls, line):
    caplog.set_level(logging.INFO, logger="nuvra.utils.batch_norm")
    model = _Counting()
    tune_bn_stats(model, _Loader(5), **kwargs)
    assert model.calls == calls
    assert [r.getMessage() for r in caplog.records if r.name == "nuvra.utils.batch_norm"] == [
        "BatchNorm tuning for " + line
    ]


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"verbose": True}, _arg_error("verbose", "int", "bool")),
        ({"epochs": 1.0}, _arg_error("epochs", "int", "float")),
        ({"n_steps": 20.0}, _arg_error("n_steps", "int", "float")),
        ({"epochs": None}, _arg_error("epochs", "int", "NoneType")),
    ],
    ids=["verbose-bool", "epochs-float", "steps-float", "epochs-none"],
)
def test_tune_argument_types(kwargs, message):
    model = _Counting()
    with pytest.raises(TypeError, match=message):
        tune_bn_stats(model, _Loader(1), **kwargs)
    assert model.calls == 0


def test_tune_uses_adapter_and_gives_every_module_its_own_flag_back():
    model = nn.Sequential(nn.Linear(3, 2), nn.BatchNorm1d(2), nn.Dropout())
    model[2].eval()
    seen = []

    def adapter(sample):
        seen.append(sample)
        return (), {"input": sample["x"]}

    tune_bn_stats(model, [{"x": torch.randn(4, 3)}], sample_to_model_inputs=adapter)
    assert len(seen) == 1 and [m.training for m in model.modules()] == [True, True, True, False]


@pytest.mark.parametrize(
    "loader, adapter, error",
    [
        ([], bn_utils.default_sample_to_model_inputs, ZeroDivisionError),
        ([(torch.randn(2, 2, 1, 1),)], lambda s: (s, None), TypeError),
        ([(torch.randn(2, 2, 1, 1),)], lambda s: (s,), ValueError),
    ],
    ids=["empty-loader", "kwargs-none", "adapter-one-value"],
)
def test_tune_errors_restore_state(loader, adapter, error):
    model = _Counting().eval()
    with pytest.raises(error):
        tune_bn_stats(model, loader, set_momentums_none=True, sample_to_model_inputs=adapter)
    assert model.bn.momentum == 0.3 and not model.training


@pytest.mark.parametrize("n_steps", [None, 5], ids=["whole-pass", "steps"])
def test_resetting_with_an_empty_loader_is_refused_before_the_reset(n_steps):
    model = _Counting().eval()
    tune_bn_stats(model, _Loader(2))
    before = {name: buffer.clone() for name, buffer in model.bn.named_buffers()}
    with pytest.raises(ValueError, match=r"^dataloader is empty \(length 0\): the batch-norm statistics would be reset"):
        tune_bn_stats(model, [], reset_bns=True, set_momentums_none=True, n_steps=n_steps)
    assert all(torch.equal(buffer, before[name]) for name, buffer in model.bn.named_buffers())
    assert model.bn.momentum == 0.3 and not model.training


def _tuned_model_with_a_frozen_batch_norm():
    # Statistics away from the reset values; the second batch norm is kept in
    # evaluation mode inside a model in training mode.
    model = nn.Sequential(nn.Conv2d(2, 2, 1), nn.BatchNorm2d(2, momentum=0.3), nn.BatchNorm2d(2, momentum=0.3))
    for bn in model[1:]:
        bn.running_mean.fill_(2.0)
        bn.running_var.fill_(3.0)
        bn.num_batches_tracked.fill_(5)
    model[2].eval()
    return model


def _model_state(model):
    buffers = {name: tensor.clone() for name, tensor in model.state_dict().items()}
    return buffers, [bn.momentum for bn in model[1:]], [module.training for module in model.modules()]


class _LengthOnly:
    def __len__(self):
        return 3

    def __iter__(self):
        return iter(())


def _failing_adapter(sample):
    if sample[0].mean() > 0.5:  # the second batch
        raise KeyError("adapter failed")
    return (sample[0],), {}


@pytest.mark.parametrize(
    "loader, kwargs, error, message",
    [
        (_Loader(2), {"epochs": 0}, ValueError, r"^epochs is 0 \(below 1\): the batch-norm statistics would be reset"),
        (_Loader(2), {"epochs": -2}, ValueError, r"^epochs is -2 \(below 1\)"),
        (iter([]), {}, TypeError, "has no len"),
        (_LengthOnly(), {}, ValueError, "^dataloader yielded no batch: the batch-norm statistics were reset"),
        (_Loader(4, fail_at=2), {}, RuntimeError, "^loader failed$"),
        (_Loader(4), {"sample_to_model_inputs": _failing_adapter}, KeyError, "adapter failed"),
        (_Loader(4), {"sample_to_model_inputs": lambda s: ((torch.ones(2, 3, 1, 1),), {})}, RuntimeError, "channels"),
        (_Loader(4), {"sample_to_model_inputs": lambda s: ((torch.full_like(s[0], float("nan")),), {})}, ValueError,
         r'^batch norm "1" has a non-finite running_mean \(nan\) after tuning: a batch gave NaN or infinite'),
    ],
    ids=["no-epochs", "negative-epochs", "loader-without-length", "length-without-batches", "loader-fails-midway",
         "adapter-fails-midway", "model-fails", "a-batch-of-nan"],
)
def test_a_reset_that_would_re_estimate_nothing_or_fails_leaves_the_model_as_it_was(loader, kwargs, error, message):
    model = _tuned_model_with_a_frozen_batch_norm()
    buffers, momentums, flags = _model_state(model)
    with pytest.raises(error, match=message):
        tune_bn_stats(model, loader, reset_bns=True, set_momentums_none=True, **kwargs)
    after, after_momentums, after_flags = _model_state(model)
    assert after.keys() == buffers.keys() and all(torch.equal(after[k], v) for k, v in buffers.items())
    assert (after_momentums, after_flags) == (momentums, flags) and torch.is_grad_enabled()


@pytest.mark.parametrize("fails", [False, True], ids=["tuning-ends", "loader-fails"])
def test_every_module_gets_its_own_training_flag_back(fails):
    model = _tuned_model_with_a_frozen_batch_norm()
    flags = [module.training for module in model.modules()]
    if fails:
        with pytest.raises(RuntimeError, match="^loader failed$"):
            tune_bn_stats(model, _Loader(3, fail_at=1))
    else:
        tune_bn_stats(model, _Loader(3), reset_bns=True)
        assert int(model[1].num_batches_tracked) == 3 and int(model[2].num_batches_tracked) == 3
    assert [module.training for module in model.modules()] == flags
