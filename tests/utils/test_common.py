import copy
import math
import operator
import os
import pickle
import stat

import numpy as np
import pytest
import torch
import torch.nn.functional as F

from nuvra.utils.common import (
    OperationIndexError,
    TensorBase,
    compare_model_with_checkpoint,
    add_submodule,
    get_submodule,
    has_submodule,
    getattr_complex,
    init_convnet_params,
    integer_index,
    is_property,
    iterate_by_submodules,
    load,
    named_tensors,
    operation_indices,
    save,
    scale_channels_number,
    torch_op_uid,
    torch_ops_uids,
    write_file_atomically,
)


def test_operation_identifiers_separate_functions_from_methods():
    callables = [torch.relu, torch.Tensor.relu, F.relu, torch.matmul, torch.Tensor.matmul, operator.add]
    uids = torch_ops_uids(*callables)
    assert len(set(uids)) == len(callables)
    assert all(isinstance(uid, str) for uid in uids)


def test_identifier_is_stable_for_objects_made_on_each_access():
    assert torch.Tensor.shape.__get__ is not torch.Tensor.shape.__get__
    assert torch_op_uid(torch.Tensor.shape.__get__) == torch_op_uid(torch.Tensor.shape.__get__) == "__get__"


def test_identifiers_of_non_callables_and_native_methods():
    assert torch_ops_uids(torch.float32, torch.int64)[0] != torch_ops_uids(torch.float32, torch.int64)[1]
    assert torch_op_uid(torch.Tensor.to) == torch_op_uid(TensorBase.to)


@pytest.mark.parametrize(
    "wrapper, native",
    [(torch.Tensor.__pow__, TensorBase.pow), (torch.Tensor.__ipow__, TensorBase.pow_)],
)
def test_python_wrappers_are_identified_as_the_method_they_wrap(wrapper, native):
    # ``x ** 2`` reaches the tracing hook as the Python wrapper.
    assert torch_op_uid(wrapper) == torch_op_uid(native)


class _Shared(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.a = torch.nn.Linear(2, 2)
        self.b = self.a
        self.register_buffer("scale", torch.ones(1))
        self.plain = torch.zeros(1)


def test_named_tensors_lists_every_name_of_every_tensor():
    model = _Shared()
    pairs = named_tensors(model)
    names = [name for name, _ in pairs]
    assert sorted(names) == ["a.bias", "a.weight", "b.bias", "b.weight", "plain", "scale"]
    by_name = dict(pairs)
    assert by_name["a.weight"] is by_name["b.weight"] is model.a.weight


def test_dotted_access_helpers():
    model = torch.nn.Sequential(torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3)))
    assert getattr_complex(model, "0.0.stride") == (1, 1)
    assert getattr_complex(model, "") is model
    assert get_submodule(model, "0.0") is model[0][0] and get_submodule(model, "") is model
    with pytest.raises(AttributeError):
        getattr_complex(model, "0.missing")
    assert is_property(torch.nn.Linear(1, 1), "T_destination") is False
    assert is_property(torch.zeros(1), "real") is False  # a native descriptor, not a property


def test_submodule_lookup_registration_and_misses():
    model = torch.nn.Sequential(torch.nn.Sequential(torch.nn.Conv2d(1, 2, 3)))
    assert not has_submodule(model, "0.added") and has_submodule(model, "0.0") and has_submodule(model, "")
    relu = torch.nn.ReLU()
    add_submodule(root=model, complex_name="0.added", module=relu)
    assert has_submodule(model, "0.added") and get_submodule(model, "0.added") is relu
    assert any(module is relu for module in model.modules())
    # A tensor or a missing name on the path is no submodule.
    for path in ("0.0.weight", "0.0.weight.x", "0.missing", "1"):
        assert not has_submodule(model, path)
        with pytest.raises(AttributeError):
            get_submodule(model, path)
    with pytest.raises(AttributeError):
        add_submodule(model, "missing.child", torch.nn.ReLU())


def test_is_property_detects_python_properties():
    class WithProperty(torch.nn.Module):
        @property
        def size(self):
            return 3

    assert is_property(WithProperty(), "size") and not is_property(WithProperty(), "training")


def test_iterate_by_submodules_walks_in_pre_order_like_a_deep_copy():
    shared = torch.nn.Linear(2, 2)
    inner = torch.nn.Sequential(torch.nn.Linear(2, 2), shared)
    model = torch.nn.Sequential(shared, inner, torch.nn.ReLU(), torch.nn.Linear(2, 1))
    found = list(iterate_by_submodules(model, torch.nn.Linear))
    assert found == [shared, inner[0], model[3]]
    assert list(iterate_by_submodules(model, torch.nn.Sequential)) == [model, inner]
    copied = copy.deepcopy(model)
    assert [m.weight.shape for m in iterate_by_submodules(copied, torch.nn.Linear)] == [m.weight.shape for m in found]
    assert list(iterate_by_submodules(copied, torch.nn.Linear))[0] is copied[0]


@pytest.mark.parametrize(
    "value",
    [
        torch.tensor([3, 0, 2]),
        torch.tensor([3, 0, 2], dtype=torch.float32, requires_grad=True),
        torch.tensor([3, 0, 2], dtype=torch.float16),
        torch.tensor([3, 0, 2], dtype=torch.bfloat16, requires_grad=True),
        torch.tensor([3, 0, 2], dtype=torch.float8_e4m3fn),
        [3, 0, 2],
    ],
    ids=["int64", "with-grad", "float16", "bfloat16-with-grad", "float8", "list"],
)
def test_cast_to_numpy_keeps_values_and_order(value):
    import numpy as np

    from nuvra.utils.common import cast_to_numpy

    array = cast_to_numpy(value)
    assert isinstance(array, np.ndarray) and array.tolist() == [3, 0, 2]
    if isinstance(value, torch.Tensor):
        # NumPy has no bfloat16 or float8: those become float32, which holds their values.
        kept = value.dtype not in (torch.bfloat16, torch.float8_e4m3fn)
        assert array.dtype == (value.detach().numpy().dtype if kept else np.float32)


@pytest.mark.parametrize(
    "value, expected",
    [(3, (3, 3)), ((1, 2), (1, 2)), ([2, 1], (2, 1)), (torch.Size([4, 5]), (4, 5)), ("same", "same")],
    ids=["int", "tuple", "list", "size", "padding-mode"],
)
def test_as_pair(value, expected):
    from nuvra.utils.common import as_pair

    assert as_pair(value) == expected


def test_as_pair_refuses_other_lengths():
    from nuvra.utils.common import as_pair

    with pytest.raises(ValueError, match=r"^Expected a pair of values, got \(1, 2, 3\)$"):
        as_pair((1, 2, 3))


@pytest.mark.parametrize("value", [3, np.int64(3), np.uint8(3), torch.tensor(3)], ids=["int", "int64", "uint8", "tensor"])
def test_integer_index_takes_integers_of_any_kind(value):
    assert type(integer_index(value, "index")) is int and integer_index(value, "index") == 3


@pytest.mark.parametrize(
    "value",
    [True, np.bool_(True), 3.0, "3", torch.tensor(3.0), torch.tensor(True), torch.tensor([3]), np.array([3])],
    ids=["bool", "numpy-bool", "float", "str", "float-tensor", "flag-tensor", "one-element-tensor", "one-element-array"],
)
def test_integer_index_refuses_other_values(value):
    with pytest.raises(TypeError, match="^Argument 'position' has incorrect type \\(expected int, got "):
        integer_index(value, "position")


@pytest.mark.parametrize(
    "entry, list_indexing, expected",
    [
        (2, False, [2]),
        (np.int64(2), False, [2]),
        (torch.tensor(2), False, [2]),
        (np.array(2, dtype=np.uint8), False, [2]),
        ([0, np.int32(2)], False, [0, 2]),
        ((2, 0), False, [2, 0]),
        (np.array([2, 0]), False, [2, 0]),
        (torch.tensor([2, 0], dtype=torch.int32), False, [2, 0]),
        (iter([1]), False, [1]),
        ([], False, []),
        (True, True, [1]),
        ([-3, -1], True, [-3, -1]),
    ],
    ids=["int", "numpy-int", "scalar-tensor", "scalar-array", "list", "tuple", "array", "tensor", "iterator",
         "empty", "bool-as-list-index", "negative-as-list-index"],
)
def test_operation_indices_read_integers_of_every_kind(entry, list_indexing, expected):
    indices = operation_indices(entry, "arch", 3, list_indexing=list_indexing)
    assert indices == expected and all(type(index) is int for index in indices)


_RANGE = "^Operation index out of range for search block 4 with 3 operations, got: arch="


@pytest.mark.parametrize(
    "entry, list_indexing, error, message",
    [
        (True, False, TypeError, r"\(expected int, got bool\)$"),
        ([0, np.bool_(False)], True, TypeError, r"\(expected int, got numpy.bool\)$"),
        (1.0, False, TypeError, r"\(expected int, got float\)$"),
        ([0, 1.5], False, TypeError, r"\(expected int, got float\)$"),
        (np.array([0.0]), False, TypeError, r"\(expected int, got float64\)$"),
        (torch.tensor([True]), True, TypeError, r"\(expected int, got torch.bool\)$"),
        ([[0]], False, TypeError, r"\(expected int, got list\)$"),
        ("1", False, TypeError, r"\(expected int, got str\)$"),
        (None, False, TypeError, r"\(expected int, got NoneType\)$"),
        (3, False, OperationIndexError, _RANGE + "3$"),
        ([0, -1], False, OperationIndexError, _RANGE + "-1$"),
        (-4, True, OperationIndexError, _RANGE + "-4$"),
        (np.array([1, 2**40]), False, OperationIndexError, _RANGE + f"{2**40}$"),
    ],
    ids=["bool", "numpy-bool-even-as-list-index", "float", "float-item", "float-array", "flag-tensor", "nested",
         "str", "none", "too-large", "negative", "below-the-end", "huge"],
)
def test_operation_indices_refuse_non_integers_and_indices_out_of_range(entry, list_indexing, error, message):
    with pytest.raises(error, match=message) as info:
        operation_indices(entry, "arch", 3, 4, list_indexing=list_indexing)
    if error is TypeError:
        assert str(info.value).startswith("Argument 'arch' has incorrect type")
    else:
        # Callers that take a refused index for an IndexError or for a ValueError both catch it.
        assert isinstance(info.value, IndexError) and isinstance(info.value, ValueError)


def test_init_convnet_params_initialises_in_place():
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 64, 3), torch.nn.BatchNorm2d(64), torch.nn.Linear(64, 128), torch.nn.GroupNorm(4, 64)
    )
    for parameter in model.parameters():
        torch.nn.init.constant_(parameter, 5.0)
    init_convnet_params(model)
    conv, norm, linear, group_norm = model
    # Fan-out Kaiming gain for ReLU: std = sqrt(2 / (64 * 3 * 3)).
    assert abs(conv.weight.std().item() - (2 / (64 * 9)) ** 0.5) < 0.01
    assert abs(linear.weight.std().item() - 0.01) < 0.002
    for bias in (conv.bias, norm.bias, linear.bias, group_norm.bias):
        assert torch.all(bias == 0)
    assert torch.all(norm.weight == 1) and torch.all(group_norm.weight == 1)


# --- model state files --------------------------------------------------------


def _bn_model(value):
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    with torch.no_grad():
        for tensor in model.parameters():
            tensor.fill_(value)
    return model


def test_save_replaces_the_file_in_one_rename_and_leaves_nothing_behind(tmp_path):
    path = tmp_path / "model.pth"
    path.write_bytes(b"old")
    save(_bn_model(2.0), path)
    assert os.listdir(tmp_path) == ["model.pth"]
    model = _bn_model(0.0)
    load(model, path)
    assert all(torch.all(p == 2.0) for p in model.parameters())


def test_failed_save_keeps_the_old_file(tmp_path):
    path = tmp_path / "model.pth"
    path.write_bytes(b"old")

    class Unsaveable(torch.nn.Module):
        def state_dict(self):
            return {"thing": lambda: None}

    with pytest.raises(Exception):
        save(Unsaveable(), path)
    assert os.listdir(tmp_path) == ["model.pth"] and path.read_bytes() == b"old"


def test_atomic_write_follows_links_and_gives_a_new_file_the_plain_open_mode(tmp_path):
    plain = tmp_path / "plain.bin"
    with open(plain, "wb"):
        pass
    target = tmp_path / "target.bin"
    write_file_atomically(target, lambda file: file.write(b"new"))
    assert stat.S_IMODE(target.stat().st_mode) == stat.S_IMODE(plain.stat().st_mode)
    link = tmp_path / "link.bin"
    link.symlink_to(target)
    write_file_atomically(link, lambda file: file.write(b"newer"))
    assert link.is_symlink() and target.read_bytes() == b"newer"
    assert sorted(os.listdir(tmp_path)) == ["link.bin", "plain.bin", "target.bin"]


def test_data_parallel_wrapper_is_looked_through(tmp_path):
    path = tmp_path / "model.pth"
    save(torch.nn.DataParallel(_bn_model(3.0)), path)
    assert sorted(torch.load(path, weights_only=True))[0] == "0.bias"
    wrapped = torch.nn.DataParallel(_bn_model(0.0))
    load(wrapped, path)
    assert torch.all(wrapped.module[0].weight == 3.0)


class _Payload:
    def __reduce__(self):
        return (print, ("unpickled",))


def test_load_refuses_objects_other_than_tensors(tmp_path):
    path = tmp_path / "model.pth"
    torch.save({"0.weight": _Payload()}, path)
    with pytest.raises(pickle.UnpicklingError):
        load(_bn_model(0.0), path)
    with pytest.raises(pickle.UnpicklingError):
        compare_model_with_checkpoint(_bn_model(0.0), checkpoint_path=path)


def test_load_passes_strict_and_places_on_the_cpu(tmp_path):
    path = tmp_path / "linear.pth"
    save(torch.nn.Linear(2, 2), path)
    with pytest.raises(RuntimeError, match="Missing key"):
        load(_bn_model(0.0), path)
    model = torch.nn.Sequential(torch.nn.Linear(2, 2))
    missing, unexpected = load(model, path, cpu=True, strict=False)
    assert missing == ["0.weight", "0.bias"] and unexpected == ["weight", "bias"]


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda model: None, 0.0),
        # Largest difference 1 against a peak of 3 (bias 2 -> 3).
        (lambda model: model[0].bias.add_(1.0), 1 / (3 + 1e-6)),
        (lambda model: model[1].running_var.mul_(4.0), 3 / (4 + 1e-6)),
        (lambda model: model[1].num_batches_tracked.add_(2), 2 / (2 + 1e-6)),
    ],
    ids=["identical", "parameter", "buffer", "integer-buffer"],
)
def test_compare_model_with_checkpoint_gives_the_largest_relative_difference(tmp_path, change, expected):
    model = _bn_model(2.0)
    path = tmp_path / "model.pth"
    save(model, path)
    with torch.no_grad():
        change(model)
    assert compare_model_with_checkpoint(model, checkpoint_path=path) == pytest.approx(expected, abs=0)


def test_compare_sees_differences_in_the_imaginary_part(tmp_path):
    model = torch.nn.Module()
    model.register_buffer("spectrum", torch.tensor([1.0 + 1.0j, 2.0 + 0.0j]))
    path = tmp_path / "model.pth"
    save(model, path)
    model.spectrum[0] = 1.0 - 1.0j
    assert compare_model_with_checkpoint(model, checkpoint_path=path) == pytest.approx(2 / (2 + 1e-6))


def test_compare_reports_nan_and_refuses_other_tensors(tmp_path):
    model = _bn_model(2.0)
    path = tmp_path / "model.pth"
    save(model, path)
    with torch.no_grad():
        model[0].weight[0, 0] = math.nan
    assert math.isnan(compare_model_with_checkpoint(model, checkpoint_path=path, eps=1e-6))
    with pytest.raises(ValueError, match="missing in checkpoint \\['weight', 'bias'\\], not in model"):
        compare_model_with_checkpoint(torch.nn.Linear(2, 2), checkpoint_path=path)
    save(torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.BatchNorm1d(3)), path)
    with pytest.raises(ValueError, match="shapes differ for 0.weight: \\(2, 2\\) and \\(3, 2\\)"):
        compare_model_with_checkpoint(model, checkpoint_path=path)


@pytest.mark.parametrize(
    "n, width, expected",
    [(24, 1.0, 24), (24, np.float32(0.75), 18), (10, 0.33, 3), (12, 0.125, 2), (40, 0.01, 1), (40, 0.0, 0), (8, 1.5, 12)],
    ids=["full", "numpy-float", "rounds-down", "half-rounds-up", "keeps-one", "zero", "wider"],
)
def test_scale_channels_number(n, width, expected):
    result = scale_channels_number(n, width)
    assert type(result) is int and result == expected


def test_scale_channels_number_refuses_negative_widths():
    with pytest.raises(ValueError, match="Width multiplier"):
        scale_channels_number(8, -0.5)
