"""The distributed utilities in one process: without a process group, and in
a group of one process."""

import copy
import logging
import math
import os
import random
import re
import signal
import subprocess
import sys

import numpy as np
import pytest
import torch
import torch.distributed as dist

from nuvra.distributed import calmonte as c
from nuvra.distributed._exception_hook import GONE, ExceptionHandler, open_process_handle
from nuvra.distributed._results import merge_results


def _type_error(argument, expected, got):
    return rf"^Argument '{argument}' has incorrect type \(expected {expected}, got {got}\)$"


@pytest.fixture
def excepthook():
    saved = sys.excepthook
    yield
    sys.excepthook = saved


@pytest.fixture
def launcher_env(monkeypatch):
    for name in ("WORLD_SIZE", "LOCAL_RANK", "RANK"):
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


def _queries():
    return c.get_world_size(), c.get_local_rank(), c.is_dist(), c.is_master(), c.is_local_master()


# --- start of a run -------------------------------------------------------------


@pytest.mark.parametrize("world_size", [None, "1"], ids=["absent", "one"])
def test_single_process_start_installs_the_hook_and_creates_no_group(launcher_env, excepthook, world_size):
    if world_size is not None:
        launcher_env.setenv("WORLD_SIZE", world_size)
    assert _queries() == (1, 0, False, True, True)
    c.init_process_group()
    assert not dist.is_initialized()
    assert sys.excepthook.__name__ == "handle_exception"
    assert _queries() == (1, 0, False, True, True)


_UNABLE = "Unable to initialize process group "


@pytest.mark.parametrize(
    "backend, env, error, message",
    [
        ("NCCL", {}, c.DistributedRuntimeException, "Unknown distributed backend: NCCL"),
        (
            "gloo",
            {"WORLD_SIZE": "2"},
            c.DistributedRuntimeException,
            _UNABLE + 'because "LOCAL_RANK" variable is not defined as environment variable',
        ),
        (
            "mpi",
            {"WORLD_SIZE": "2", "LOCAL_RANK": "0"},
            c.DistributedRuntimeException,
            _UNABLE + 'because backend "mpi" is not available',
        ),
        ("gloo", {"WORLD_SIZE": "2", "LOCAL_RANK": "-1"}, ValueError, "LOCAL_RANK must be at least 0, got -1"),
    ],
    ids=["letter-case", "no-local-rank", "unavailable-backend", "negative-local-rank"],
)
def test_start_refusals(launcher_env, excepthook, backend, env, error, message):
    if message.endswith('"mpi" is not available') and dist.is_mpi_available():
        pytest.skip("MPI is available here")
    for name, value in env.items():
        launcher_env.setenv(name, value)
    hook = sys.excepthook
    with pytest.raises(error) as info:
        c.init_process_group(backend)
    assert str(info.value) == message
    assert sys.excepthook is hook and not dist.is_initialized()


def test_start_argument_types(launcher_env):
    with pytest.raises(TypeError, match=_type_error("init_method", "str", "NoneType")):
        c.init_process_group("gloo", None)
    with pytest.raises(TypeError, match=_type_error("seed", "int", "bool")):
        c.init_torch(seed=True)


def test_init_torch_refuses_both_cuda_flags_before_seeding(launcher_env):
    random.seed(3)
    expected = random.random()
    random.seed(3)
    with pytest.raises(RuntimeError) as info:
        c.init_torch(seed=5, cuda_optimize_for_speed=True, cuda_reproducible=True)
    assert str(info.value) == '"cuda_optimize_for_speed" and "cuda_reproducible" options are mutually exclusive'
    assert random.random() == expected


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the CPU-only path")
def test_init_torch_without_cuda(launcher_env, excepthook, caplog):
    with caplog.at_level(logging.WARNING):
        c.init_torch(seed=0)
    assert [record.getMessage() for record in caplog.records] == ["Cuda is not available"]
    assert torch.initial_seed() == 0
    random.seed(1)
    with pytest.raises(RuntimeError, match="^No gpu device available$"):
        c.init_torch(seed=7, cuda_optimize_for_speed=True)
    assert torch.initial_seed() == 0


# --- uncaught-exception hook ------------------------------------------------------


def _raised(exception):
    try:
        raise exception
    except BaseException as error:
        return type(error), error, error.__traceback__


def test_single_process_hook_logs_the_traceback_and_signals_nothing(launcher_env, excepthook, caplog, capsys):
    c.init_process_group()
    with caplog.at_level(logging.ERROR):
        sys.excepthook(*_raised(ValueError("broken")))
        sys.excepthook(*_raised(KeyboardInterrupt()))
    assert [record.getMessage() for record in caplog.records] == ["Uncaught exception", "Uncaught exception"]
    assert caplog.records[0].exc_info[1].args == ("broken",)
    # The interpreter's own hook printed the interrupt first.
    assert "KeyboardInterrupt" in capsys.readouterr().err


@pytest.fixture
def sleeper():
    process = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    yield process
    process.kill()
    process.wait()


def test_hook_signals_its_siblings_through_process_handles(caplog, sleeper):
    handles = [open_process_handle(sleeper.pid), GONE]
    handler = ExceptionHandler([1, 2], [sleeper.pid, 4000000], handles, lambda: "")
    with caplog.at_level(logging.ERROR):
        handler.handle_exception(*_raised(ValueError("broken")))
    assert sleeper.wait() == -9  # unkilled, it would end by itself with 0
    assert [record.getMessage() for record in caplog.records] == [
        "Uncaught exception",
        "Sending SIGKILL to other distributed processes",
        f"Terminating ranks [1, 2] with pids [{sleeper.pid}, 4000000]",
    ]
    handler.close()


def test_hook_goes_on_after_a_refused_signal(monkeypatch, caplog):
    signalled = []

    def kill(pid, sig):
        if pid == 11:
            raise PermissionError(pid)
        if pid == 12:
            raise ProcessLookupError(pid)
        signalled.append((pid, sig))

    monkeypatch.setattr(os, "kill", kill)
    handler = ExceptionHandler([1, 2, 3], [11, 12, 13], [None, None, None], lambda: "")
    with caplog.at_level(logging.ERROR):
        handler.handle_exception(*_raised(ValueError("broken")))
    assert signalled == [(13, signal.SIGKILL)]
    assert [record.getMessage() for record in caplog.records][-2:] == [
        "Permission error on killing rank=1 with pid=11",
        "You probably should kill those processes manually",
    ]


# --- role decorators --------------------------------------------------------------


def test_role_decorators_in_a_single_process():
    calls = []

    def procedure(value, key=None):
        """Doc."""
        calls.append((value, key))

    assert c.master_only(procedure)(1, key=2) is None
    assert c.dist_only(procedure)(3) is None
    assert calls == [(1, 2)]
    assert c.master_only(procedure).__name__ == "procedure" and c.master_only(procedure).__doc__ == "Doc."
    assert c.dist_only(lambda: 5)() is None
    with pytest.raises(RuntimeError, match="^Master-only procedures must not return anything$"):
        c.master_only(lambda: 0)()


@pytest.mark.parametrize("loader, size", [([1, 2, 3], 3), ([], 0)], ids=["three", "empty"])
def test_shared_initializer_in_a_single_process(loader, size):
    shared = c.shared_initializer(lambda: loader)()
    assert shared[0] is loader and shared[1] == size


def test_master_only_files(tmp_path):
    path = tmp_path / "state.pth"
    c.torch_save({"weight": torch.ones(2)}, path)
    assert torch.equal(c.torch_load(path)["weight"], torch.ones(2))
    torch.save({"weight": _Payload()}, path)
    with pytest.raises(Exception, match="Weights only load failed"):
        c.torch_load(path, weights_only=False)


class _Payload:
    def __reduce__(self):
        return (print, ("unpickled",))


# --- tensors without a group ----------------------------------------------------


def test_collectives_without_a_group():
    tensor = torch.tensor([4.0, 8.0])
    assert c.collect_all(tensor)[0] is tensor and len(c.collect_all(tensor)) == 1
    assert c.dist_batch_concat(tensor, restore_ordering=True) is tensor
    c.average_tensor(tensor)
    assert tensor.tolist() == [4.0, 8.0]
    c.average_tensor(tensor, 4)
    assert tensor.tolist() == [1.0, 2.0]
    assert c.check_tensor_same_over_processes(torch.tensor([math.nan])) == (True, 0, 0.0)
    model = torch.nn.Linear(1, 1)
    assert c.check_distributed_states(model, check_optimizer_states=True) is None
    assert c.named_barrier(3) is None and c.stack_barrier(3) is None


@pytest.mark.parametrize(
    "tensor, divider, error, message",
    [
        (torch.ones(2), True, TypeError, _type_error("divider", "int", "bool")),
        (torch.ones(2), 2.0, TypeError, _type_error("divider", "int", "float")),
        (torch.ones(2), math.nan, TypeError, _type_error("divider", "int", "float")),
        (torch.ones(2), 0, ValueError, "^divider must be at least 1, got 0$"),
        (torch.ones(2), -2, ValueError, "^divider must be at least 1, got -2$"),
        (torch.ones(2, dtype=torch.int64), 1, TypeError, "^average_tensor needs a floating-point tensor, got torch.int64$"),
        (torch.ones(2, dtype=torch.bool), 2, TypeError, "^average_tensor needs a floating-point tensor, got torch.bool$"),
    ],
    ids=["bool-divider", "float-divider", "nan-divider", "zero-divider", "negative-divider", "integer-tensor", "bool-tensor"],
)
def test_average_tensor_refusals_leave_the_tensor(tensor, divider, error, message):
    before = tensor.clone()
    with pytest.raises(error, match=message):
        c.average_tensor(tensor, divider)
    assert torch.equal(tensor, before)


@pytest.mark.parametrize(
    "rows, n_processes, order",
    [
        (6, 2, [0, 3, 1, 4, 2, 5]),
        (6, 3, [0, 2, 4, 1, 3, 5]),
        (6, 1, [0, 1, 2, 3, 4, 5]),
        (6, None, [0, 1, 2, 3, 4, 5]),
        (0, 2, []),
    ],
    ids=["two", "three", "one", "world-size", "empty"],
)
def test_restore_original_batch_ordering(rows, n_processes, order):
    tensor = torch.arange(rows * 2).view(rows, 2)
    result = c.restore_original_batch_ordering(tensor, n_processes)
    assert result.shape == (rows, 2) and result[:, 0].tolist() == [2 * i for i in order]
    assert result.data_ptr() != tensor.data_ptr() or rows == 0


@pytest.mark.parametrize(
    "tensor, n_processes, error, message",
    [
        (torch.arange(5), 2, ValueError, "^Batch size 5 is not divisible by the number of processes 2$"),
        (torch.arange(5), 0, ValueError, "^n_processes must be at least 1, got 0$"),
        (torch.arange(5), -1, ValueError, "^n_processes must be at least 1, got -1$"),
        (torch.arange(5), True, TypeError, _type_error("n_processes", "int", "bool")),
        (torch.arange(5), 2.0, TypeError, _type_error("n_processes", "int", "float")),
        (torch.tensor(5), 1, ValueError, "^restore_original_batch_ordering needs a tensor whose dimension 0 is"),
    ],
    ids=["indivisible", "zero", "negative", "bool", "float", "no-dimensions"],
)
def test_restore_original_batch_ordering_refusals(tensor, n_processes, error, message):
    with pytest.raises(error, match=message):
        c.restore_original_batch_ordering(tensor, n_processes)


# --- barriers and checks --------------------------------------------------------


@pytest.mark.parametrize("text, key", [("abc", -553728982423381859), ("", 1540258082265237257)])
def test_barrier_keys(text, key):
    assert c._int64_hash(text) == key


def test_barrier_key_and_prefix_types():
    with pytest.raises(TypeError, match=_type_error("string", "str", "bytes")):
        c._int64_hash(b"abc")
    with pytest.raises(TypeError, match=_type_error("prefix", "str", "int")):
        c.check_tensor_same_or_raise(None, prefix=1)


def test_call_location_starts_at_the_callers_own_line():
    first, first_line = c._unique_stack_locator(), sys._getframe().f_lineno
    second = c._unique_stack_locator()
    assert first.split("\n")[0] == f"{__file__}:{first_line}"
    assert second.split("\n")[0] == f"{__file__}:{first_line + 1}"
    assert first.split("\n")[1:] == second.split("\n")[1:]


# --- divergence checks ----------------------------------------------------------


@pytest.mark.parametrize(
    "current, reference, expected",
    [
        ([1.0, -2.0], [1.0, -2.0], 0.0),
        ([0.0, 0.0], [0.0, 0.0], 0.0),
        ([0.5, -3.0], [0.0, 0.0], 3.0 / (3.0 + 1e-6)),
        ([1.0, 2.0], [1.0, 1.0], 1.0 / (2.0 + 1e-6)),
        ([1.0, math.nan], [1.0, 2.0], math.nan),
    ],
    ids=["equal", "zeros", "zero-reference", "half", "nan"],
)
def test_compare_numpy_arrays(current, reference, expected):
    result = c._compare_numpy_arrays(np.array(current), np.array(reference))
    assert result == pytest.approx(expected, rel=1e-6, nan_ok=True)


def test_compare_with_file_logs_the_difference(tmp_path, caplog):
    np.save(tmp_path / "array.npy", np.ones(3, dtype=np.float32))
    with caplog.at_level(logging.DEBUG):
        assert c._compare_numpy_with_file(np.ones(3), tmp_path / "array.npy") == 0.0
    assert [record.getMessage() for record in caplog.records] == ["Max tensor difference: 0.0"]


def test_single_process_divergence_checks_store_references(tmp_path):
    model = torch.nn.Linear(2, 2)
    c.multigpu_model_check(model, tmp_path, 7)
    stored = torch.load(tmp_path / "saved_single_gpu_model_checkpoints" / "checkpoint-7.pth", weights_only=True)
    assert torch.equal(stored["weight"], model.weight)
    c.multigpu_batch_tensor_check(torch.arange(4), tmp_path, 7)
    assert np.load(tmp_path / "saved_single_gpu_batch_tensors" / "array-7.npy").tolist() == [0, 1, 2, 3]
    elsewhere = tmp_path / "elsewhere"
    c.multigpu_batch_tensor_check(torch.ones(1), tmp_path / "unused", 8, subfolder_name=str(elsewhere))
    assert os.listdir(elsewhere) == ["array-8.npy"] and not (tmp_path / "unused").exists()


def test_single_process_batch_check_stores_bfloat16_batches(tmp_path):
    # NumPy has no bfloat16: such batches (mixed-precision outputs) are stored as float32.
    c.multigpu_batch_tensor_check(torch.tensor([0.5, -2.0], dtype=torch.bfloat16), tmp_path, 1)
    stored = np.load(tmp_path / "saved_single_gpu_batch_tensors" / "array-1.npy")
    assert stored.dtype == np.float32 and stored.tolist() == [0.5, -2.0]


@pytest.mark.parametrize("step_number, got", [(True, "bool"), (3.0, "float"), (None, "NoneType")])
def test_divergence_checks_refuse_other_step_numbers(tmp_path, step_number, got):
    with pytest.raises(TypeError, match=_type_error("step_number", "int", got)):
        c.multigpu_model_check(torch.nn.Linear(1, 1), tmp_path, step_number)
    with pytest.raises(TypeError, match=_type_error("step_number", "int", got)):
        c.multigpu_batch_tensor_check(torch.ones(1), tmp_path, step_number)


# --- checkpoints ----------------------------------------------------------------


def _linears(*out_features, value=1.0):
    # Every layer reads 2 features: all but the last give 2.
    model = torch.nn.Sequential(*[torch.nn.Linear(2, width) for width in out_features])
    with torch.no_grad():
        for tensor in model.parameters():
            tensor.fill_(value)
    return model


@pytest.mark.parametrize(
    "stored, strict, message",
    [
        (lambda: _linears(2, 4, value=5.0).state_dict(), True, r"1\.weight has shape \(4, 2\) in the checkpoint and \(3, 2\) in the model"),
        (lambda: _linears(2, 4, value=5.0).state_dict(), False, r"1\.bias has shape \(4,\) in the checkpoint and \(3,\) in the model"),
        (lambda: {**_linears(2, 3, value=5.0).state_dict(), "1.bias": 3}, False, "1.bias holds a int in the checkpoint"),
        (lambda: _linears(2, value=5.0).state_dict(), True, "Missing key"),
        (lambda: {**_linears(2, 3, value=5.0).state_dict(), "2.weight": torch.ones(1)}, True, "Unexpected key"),
    ],
    ids=["later-layer-shape", "shape-not-strict", "not-a-tensor", "missing-later-layer", "unexpected-key"],
)
def test_failed_checkpoint_load_leaves_the_model_as_it_was(tmp_path, stored, strict, message):
    path = tmp_path / "checkpoint.pth"
    torch.save(stored(), path)
    model = _linears(2, 3)
    before = copy.deepcopy(model.state_dict())
    with pytest.raises(RuntimeError, match=message):
        c.load_checkpoint(model, path, strict=strict)
    after = model.state_dict()
    assert list(after) == list(before) and all(torch.equal(after[name], before[name]) for name in before)


def test_checkpoint_load_keeps_what_module_hooks_accept(tmp_path):
    # A state without batch counters (no version record) loads strictly:
    # batch norm fills the counter in itself.
    source = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    with torch.no_grad():
        source[0].weight.fill_(4.0)
    path = tmp_path / "checkpoint.pth"
    torch.save({name: value for name, value in source.state_dict().items() if "num_batches" not in name}, path)
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    c.load_checkpoint(model, path)
    assert torch.all(model[0].weight == 4.0)


# --- results and data feeding -----------------------------------------------------


@pytest.mark.parametrize(
    "results, merged",
    [
        ([], None),
        ([None, [[1], [2]], [[3], [4]]], [[1, 3], [2, 4]]),
        ([[[1]], None, [[2]], None], [[1, 2]]),
        ([[], [[1]]], [[1]]),
        ([[[1], [2]], [[3]]], [[1, 3], [2]]),
        ([[[1], [2]], [[3], [4], [5]], [[6], [7], [8], [9]]], [[1, 3, 6], [2, 4, 7], [5, 8], [9]]),
        ([([1],), ([2], [3])], ([1, 2], [3])),
        ([{"a": 1}], {"a": 1}),
        # One list at several positions of a result (``[[]] * 2``): each
        # position takes only its own elements.
        ([[[]] * 2, [[1], [2]]], [[1], [2]]),
        ((lambda shared: [(shared, shared), ([1], [2])])([0]), ([0, 1], [0, 2])),
    ],
    ids=[
        "none", "leading-none", "later-none", "empty-first", "shorter-later", "longer-later", "tuples", "lone-result",
        "one-list-twice", "one-list-twice-in-a-tuple",
    ],
)
def test_merge_results(results, merged):
    assert merge_results(results) == merged


@pytest.mark.parametrize(
    "results, message",
    [
        ([[[1]], [[2]], {"a": [3]}], "the result of rank 2 has type dict"),
        ([[[1]], None, [[2], 3]], "element 1 of the result of rank 2 has type int"),
        ([[(1,)], [[2]]], "element 0 of the result of rank 0 has type tuple"),
        ([[[1]], "ab"], "the result of rank 1 has type str"),
    ],
    ids=["mapping", "number-element", "tuple-element", "text"],
)
def test_merge_refusals_change_no_result(results, message):
    before = copy.deepcopy(results)
    with pytest.raises(TypeError, match="^Results to merge are sequences of lists; " + message + "$"):
        merge_results(results)
    assert results == before


def test_single_process_result_handler_keeps_the_last_result_as_written():
    handler = c.ResultHandler()
    handler.write_result([[0]])
    result = [[1], [2]]
    handler.write_result(result)
    result[0].append(5)
    handler.collect_results()
    assert handler.merged_results == [[1], [2]]
    handler.collect_results()
    assert handler.merged_results is None


@pytest.mark.parametrize("data_parallel", [True, False])
def test_single_process_data_feeding_reads_the_local_loader(data_parallel):
    # A default-collated batch is a list.
    loader = [(torch.zeros(1, 2), torch.tensor([step])) for step in range(2)] + [[torch.zeros(1, 2), torch.tensor([2])]]
    fed = list(c.extract_data_from_queue(loader, data_parallel, use_tqdm=False))
    assert [(step, labels.item()) for step, _, labels in fed] == [(0, 0), (1, 1), (2, 2)]


_PAIR = (torch.zeros(1, 1, 2, 2), torch.tensor([0]))
_NOT_PAIRS = [
    ({"images": _PAIR[0], "labels": _PAIR[1]}, "dict"),
    (("ab", "cd"), "tuple (str, str)"),
    ((_PAIR[0],), "tuple of 1 items"),
    ([*_PAIR, _PAIR[1]], "list of 3 items"),
    ((_PAIR[0], [0]), "tuple (Tensor, list)"),
    ("ab", "str"),
]


@pytest.mark.parametrize("sample, kind", _NOT_PAIRS, ids=["dict", "texts", "single", "triple", "list-labels", "text"])
@pytest.mark.parametrize("data_parallel", [True, False])
def test_data_feeding_refuses_samples_that_are_no_pair_of_tensors(sample, kind, data_parallel):
    fed = c.extract_data_from_queue([_PAIR, sample], data_parallel, use_tqdm=False)
    assert next(fed)[0] == 0
    with pytest.raises(ValueError, match=r"^Sample 1 of the data loader is not an \(images, labels\) pair of tensors, got "):
        next(fed)


# --- a group of one process -------------------------------------------------------


@pytest.fixture
def group_of_one(monkeypatch):
    monkeypatch.setenv("LOCAL_RANK", "0")
    dist.init_process_group("gloo", store=dist.HashStore(), rank=0, world_size=1)

    def refuse(*args, **kwargs):
        raise AssertionError("a collective in a group of one process")

    for name in ("broadcast", "all_gather", "all_reduce", "broadcast_object_list", "gather_object"):
        monkeypatch.setattr(dist, name, refuse)
    try:
        yield
    finally:
        monkeypatch.undo()
        dist.destroy_process_group()


def test_group_of_one_process_issues_no_collective(group_of_one, tmp_path):
    assert _queries()[:3] == (1, 0, False)
    batches = [(torch.full((1, 1, 2, 2), float(step)), torch.tensor([step])) for step in range(2)]
    fed = list(c.extract_data_from_queue(batches, data_parallel=False, use_tqdm=False))
    assert [labels.item() for _, _, labels in fed] == [0, 1]
    with pytest.raises(RuntimeError, match="^Master data loader ended after 2 of 3 batches$"):
        list(c.extract_data_from_queue(_LongerThanItIs(batches), data_parallel=False, use_tqdm=False))
    for sample, kind in _NOT_PAIRS:
        message = r"^Sample 0 of the data loader is not an \(images, labels\) pair of tensors, got " + re.escape(kind) + "$"
        with pytest.raises(ValueError, match=message):
            list(c.extract_data_from_queue([sample], data_parallel=False, use_tqdm=False))
    assert c.shared_initializer(lambda: [1, 2])() == ([1, 2], 2)
    c.synchronize_model_with_checkpoint(torch.nn.Linear(1, 1))
    handler = c.ResultHandler()
    handler.write_result([[1]])
    handler.collect_results()
    assert handler.merged_results == [[1]]


class _LongerThanItIs(list):
    def __len__(self):
        return super().__len__() + 1
