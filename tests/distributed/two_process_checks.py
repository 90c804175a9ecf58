"""Checks run in every process of a two-process gloo run.

Started by ``test_multiprocess.py`` as plain interpreters with the launcher's
environment; each process runs every check of ``CHECKS`` in order and writes
``{check name: "ok" or the traceback}`` to ``<out>/rank<R>.json``. Each check
makes the same collectives on both ranks, so a failed assertion in one check
does not desynchronise the ones after it.
"""

import json
import math
import os
import sys
import tempfile
import traceback
import warnings
from datetime import timedelta
from pathlib import Path

import numpy as np
import torch
import torch.distributed as dist

from nuvra.distributed import _feed
from nuvra.distributed import calmonte as c
from tests.distributed.rank_exit import end_rank

CHECKS = []


def check(fn):
    CHECKS.append(fn)
    return fn


def _raises(exception_type, fn, *args, **kwargs):
    try:
        fn(*args, **kwargs)
    except exception_type as error:
        return error
    raise AssertionError(f"{exception_type.__name__} not raised")


def _bn_model(value):
    model = torch.nn.Sequential(torch.nn.Linear(2, 2), torch.nn.BatchNorm1d(2))
    with torch.no_grad():
        for tensor in model.parameters():
            tensor.fill_(value)
        model[1].running_mean.fill_(value)
        model[1].num_batches_tracked.fill_(int(value * 10))
    return model


@check
def queries(rank, out):
    assert (c.get_world_size(), c.get_local_rank(), c.is_dist(), c.is_master(), c.is_local_master()) == (
        2,
        rank,
        True,
        rank == 0,
        rank == 0,
    )


@check
def average_tensor(rank, out):
    tensor = torch.tensor([1.0 if rank == 0 else 3.0])
    c.average_tensor(tensor)
    assert tensor.tolist() == [2.0]
    tensor = torch.tensor([1.0 if rank == 0 else 3.0])
    c.average_tensor(tensor, divider=2)
    assert tensor.tolist() == [1.0]
    # Refused on every rank before the collective: the next one still pairs up.
    for divider in (0, -2):
        _raises(ValueError, c.average_tensor, tensor, divider)
    assert tensor.tolist() == [1.0]
    c.average_tensor(tensor)
    assert tensor.tolist() == [1.0]


@check
def collect_all_in_rank_order(rank, out):
    data = torch.tensor([rank])
    collected = c.collect_all(data)
    assert [t.item() for t in collected] == [0, 1]
    assert all(t is not data for t in collected)


@check
def batch_concat_in_sampler_order(rank, out):
    batch = torch.tensor([10, 11, 12]) + 10 * rank
    assert c.dist_batch_concat(batch).tolist() == [10, 11, 12, 20, 21, 22]
    assert c.dist_batch_concat(batch, restore_ordering=True).tolist() == [10, 20, 11, 21, 12, 22]
    # A last batch of another size on one rank, or another dtype: the same
    # error on every rank, the processes left running.
    for other in (torch.tensor([1, 2, 3, 4]), batch.float()):
        piece = other if rank == 1 else batch
        error = _raises(ValueError, c.dist_batch_concat, piece, restore_ordering=True)
        assert str(error) == (
            "dist_batch_concat needs a tensor of one shape and dtype on every process, got rank 0: (3,) "
            f"torch.int64, rank 1: {tuple(other.shape)} {other.dtype}"
        )
    assert c.dist_batch_concat(batch).tolist() == [10, 11, 12, 20, 21, 22]
    error = _raises(ValueError, c.dist_batch_concat, torch.tensor(float(rank)))
    assert str(error).startswith("dist_batch_concat needs a tensor whose dimension 0 is the batch")


@check
def sync_model_averages_floats_and_broadcasts_integers(rank, out):
    model = _bn_model(rank + 1.0)
    c.sync_model(model)
    assert all(torch.all(p == 1.5) for p in model.parameters())
    assert torch.all(model[1].running_mean == 1.5)
    assert model[1].num_batches_tracked.item() == 10


@check
def sync_model_buffers_from_master_only(rank, out):
    model = _bn_model(rank + 1.0)
    c.sync_model(model, sync_parameters=False, sync_buffers=True, reduce_buffers=False)
    assert all(torch.all(p == rank + 1.0) for p in model.parameters())
    assert torch.all(model[1].running_mean == 1.0)
    assert model[1].num_batches_tracked.item() == 10


@check
def parameters_broadcast_from_master_stay_out_of_autograd(rank, out):
    model = _bn_model(rank + 1.0)
    c.sync_model(model, reduce_parameters=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        model(torch.ones(3, 2)).sum().backward()
    assert all(torch.all(p == 1.0) and p.is_leaf and p.grad is not None for p in model.parameters())


@check
def sync_tensor_broadcasts_integers_and_unreduced_floats(rank, out):
    integer = torch.tensor([7 + rank])
    c.sync_tensor(integer, reduce=True)
    floating = torch.tensor([1.0 + rank])
    c.sync_tensor(floating, reduce=False)
    assert (integer.item(), floating.item()) == (7, 1.0)


@check
def sync_model_gradients_averages_existing_gradients(rank, out):
    model = torch.nn.Sequential(torch.nn.Linear(2, 1), torch.nn.Linear(1, 1))
    model[0].weight.grad = torch.full_like(model[0].weight, rank + 1.0)
    c.sync_model_gradients(model)
    assert torch.all(model[0].weight.grad == 1.5)
    assert model[0].bias.grad is None and model[1].weight.grad is None


@check
def sync_model_gradients_averages_as_sync_tensor_does_whatever_the_layout(rank, out):
    # Gradients of three dtypes, one of them not contiguous (staged through a
    # copy): each becomes exactly the mean sync_tensor leaves.
    def gradients(of_rank):
        generator = torch.Generator().manual_seed(of_rank)
        return [
            torch.randn(3, 4, generator=generator),
            torch.randn(4, 3, generator=generator, dtype=torch.float64).t(),
            torch.randn(5, generator=generator).half(),
        ]

    model = torch.nn.ParameterList(
        [torch.nn.Parameter(torch.zeros(3, 4)), torch.nn.Parameter(torch.zeros(3, 4, dtype=torch.float64)),
         torch.nn.Parameter(torch.zeros(5, dtype=torch.float16)), torch.nn.Parameter(torch.zeros(2))]
    )
    for parameter, gradient in zip(model, gradients(rank)):
        parameter.grad = gradient
    held = [parameter.grad for parameter in model]
    expected = [gradient.clone() for gradient in gradients(rank)]
    for tensor in expected:
        c.sync_tensor(tensor)
    c.sync_model_gradients(model)
    assert [parameter.grad is gradient for parameter, gradient in zip(model, held)] == [True] * 4
    assert model[3].grad is None
    for gradient, mean, other in zip(held, expected, gradients(1 - rank)):
        assert gradient.dtype == mean.dtype and torch.equal(gradient, mean), (gradient, mean)
        assert not torch.equal(gradient, other)


@check
def sync_model_gradients_averages_a_sparse_embedding_gradient(rank, out):
    embedding = torch.nn.Embedding(4, 2, sparse=True)
    embedding(torch.tensor([rank, 3])).sum().backward()
    c.sync_model_gradients(embedding)
    assert embedding.weight.grad.is_sparse
    assert embedding.weight.grad.to_dense().tolist() == [[0.5, 0.5], [0.5, 0.5], [0.0, 0.0], [1.0, 1.0]]


@check
def sync_optimizer_on_adam(rank, out):
    model = torch.nn.Linear(2, 1)
    optimizer = torch.optim.Adam(model.parameters(), lr=0.1)
    model(torch.full((1, 2), rank + 1.0)).sum().backward()
    optimizer.step()
    state = optimizer.state[model.weight]
    assert state["step"].dim() == 0 and state["step"].device.type == "cpu"
    expected = torch.stack(c.collect_all(state["exp_avg"].clone())).mean(0)
    c.sync_optimizer(optimizer)
    assert torch.allclose(state["exp_avg"], expected) and state["step"].item() == 1.0
    c.check_distributed_states(
        model, optimizer, check_model_parameters=False, check_model_gradients=False, check_optimizer_states=True
    )


@check
def named_barrier_violation_raises_on_both_ranks(rank, out):
    c.named_barrier("same")
    error = _raises(c.NamedBarrierViolationException, c.named_barrier, f"phase-{rank}")
    assert str(error) == f"named_barrier failed: phase-{rank}"


@check
def stack_barrier_tells_lines_apart(rank, out):
    c.stack_barrier("same line")
    # The same callers, the calls on different lines: only the caller's own
    # line tells them apart.
    try:
        if rank == 0:
            c.stack_barrier()
        else:
            c.stack_barrier()
    except c.NamedBarrierViolationException as error:
        assert str(error).startswith("named_barrier failed: " + __file__ + ":")
    else:
        raise AssertionError("the barriers passed each other")


@check
def tensor_differences(rank, out):
    cases = [
        (torch.tensor([0.0, 0.5 * rank]), (False, 1, 0.5)),
        (torch.tensor([1 + rank], dtype=torch.uint8), (False, 1, 1)),
        (torch.tensor([True, rank == 0]), (False, 1, 1)),
        (torch.tensor([3, 4]), (True, 0, 0.0)),
        (torch.zeros(0), (True, 0, 0.0)),
    ]
    for tensor, expected in cases:
        assert c.check_tensor_same_over_processes(tensor) == expected, (tensor, expected)
    same, index, difference = c.check_tensor_same_over_processes(torch.tensor([math.nan]))
    assert (same, index, math.isnan(difference)) == (False, 1, True)


@check
def parameter_difference_is_reported(rank, out):
    model = torch.nn.Linear(1, 1, bias=False)
    with torch.no_grad():
        model.weight.fill_(0.5 * rank)
    error = _raises(c.TensorProcessDifferenceException, c.check_distributed_states, model)
    assert str(error) == "Tensor differs over processes\nParameter difference found in [0, 1] pair, and equals 0.5."


@check
def synchronize_model_with_checkpoint_leaves_no_file(rank, out):
    before = sorted(os.listdir(tempfile.gettempdir()))
    model = _bn_model(rank + 1.0)
    c.synchronize_model_with_checkpoint(model)
    assert all(torch.all(p == 1.0) for p in model.parameters())
    assert torch.all(model[1].running_mean == 1.0) and model[1].num_batches_tracked.item() == 10
    assert sorted(os.listdir(tempfile.gettempdir())) == before


@check
def checkpoint_saved_by_master_loads_everywhere(rank, out):
    path = out / "model.pth"
    c.save_checkpoint(_bn_model(rank + 1.0), path)
    model = _bn_model(5.0)
    c.load_checkpoint(model, path)
    assert all(torch.all(p == 1.0) for p in model.parameters())


@check
def results_merged_in_rank_order(rank, out):
    handler = c.ResultHandler()
    handler.write_result([[rank], [10 * rank]])
    handler.collect_results()
    assert handler.merged_results == ([[0, 1], [0, 10]] if rank == 0 else None)
    # Results of different lengths: every element is kept.
    handler.write_result([[1], [2]] if rank == 0 else [[3], [4], [5]])
    handler.collect_results()
    assert handler.merged_results == ([[1, 3], [2, 4], [5]] if rank == 0 else None)
    # One list at both positions of rank 0's result.
    handler.write_result([[]] * 2 if rank == 0 else [[3], [4]])
    handler.collect_results()
    assert handler.merged_results == ([[3], [4]] if rank == 0 else None)
    handler.write_result([[1], [2], [3]] if rank == 0 else None)
    handler.collect_results()
    assert handler.merged_results == ([[1], [2], [3]] if rank == 0 else None)


class _Loader:
    """A loader that states a length of 3 and gives ``batches``."""

    def __init__(self, batches):
        self._batches = batches

    def __len__(self):
        return 3

    def __iter__(self):
        return iter(self._batches)


def _batch(step, dtype=torch.float32):
    return torch.full((2, 1, 2, 2), float(step), dtype=dtype), torch.tensor([step, step + 1])


@check
def shared_loading_gives_every_rank_the_master_batches(rank, out):
    queue = _Loader([_batch(step) for step in range(3)]) if rank == 0 else None
    fed = list(c.extract_data_from_queue(queue, data_parallel=False, use_tqdm=False))
    assert [step for step, _, _ in fed] == [0, 1, 2]
    for step, images, labels in fed:
        expected_images, expected_labels = _batch(step)
        assert images.dtype == torch.float32 and torch.equal(images, expected_images)
        assert labels.dtype == torch.int64 and torch.equal(labels, expected_labels)


@check
def shared_loading_ends_every_rank_when_the_master_loader_ends_early(rank, out):
    queue = _Loader([_batch(0)]) if rank == 0 else None
    error = _raises(RuntimeError, list, c.extract_data_from_queue(queue, data_parallel=False, use_tqdm=False))
    assert str(error) == "Master data loader ended after 1 of 3 batches"


@check
def shared_loading_refuses_a_master_loader_without_a_length_on_every_rank(rank, out):
    queue = (batch for batch in [_batch(0)]) if rank == 0 else None
    error = _raises(TypeError, list, c.extract_data_from_queue(queue, data_parallel=False, use_tqdm=False))
    assert str(error) == _feed.NO_LENGTH_MESSAGE
    # The processes go on together.
    fed = c.extract_data_from_queue([_batch(0)] if rank == 0 else None, data_parallel=False, use_tqdm=False)
    assert [step for step, _, _ in fed] == [0]


@check
def shared_loading_refuses_a_batch_outside_the_protocol_on_every_rank(rank, out):
    queue = _Loader([_batch(0), _batch(1, torch.float64)]) if rank == 0 else None
    error = _raises(ValueError, list, c.extract_data_from_queue(queue, data_parallel=False, use_tqdm=False))
    assert str(error) == _feed.BAD_BATCH_MESSAGE


@check
def shared_loading_refuses_a_sample_that_is_no_pair_on_every_rank(rank, out):
    images, labels = _batch(1)
    queue = _Loader([_batch(0), {"images": images, "labels": labels}]) if rank == 0 else None
    fed = c.extract_data_from_queue(queue, data_parallel=False, use_tqdm=False)
    assert next(fed)[0] == 0
    error = _raises(ValueError, next, fed)
    whose = "the data loader is not an (images, labels) pair of tensors, got dict" if rank == 0 else (
        "the master's data loader is not an (images, labels) pair of tensors"
    )
    assert str(error) == "Sample 1 of " + whose
    # Each rank's own loader: the same rule.
    fed = c.extract_data_from_queue([_batch(0), ("ab", "cd")], data_parallel=True, use_tqdm=False)
    error = _raises(ValueError, list, fed)
    assert str(error) == "Sample 1 of the data loader is not an (images, labels) pair of tensors, got tuple (str, str)"


@check
def shared_initializer_shares_the_master_length(rank, out):
    calls = []

    @c.shared_initializer
    def make_loader():
        calls.append(rank)
        return [1, 2, 3]

    assert make_loader() == (([1, 2, 3], 3) if rank == 0 else (None, 3))
    assert calls == ([0] if rank == 0 else [])
    # A failed initialiser or one without a length ends the call on every
    # rank, the others not left waiting for the length.
    for failing in (lambda: 1 / 0, lambda: iter([1, 2])):
        error = _raises((ZeroDivisionError, TypeError) if rank == 0 else RuntimeError, c.shared_initializer(failing))
        assert rank == 0 or str(error).startswith("The master's initialiser failed or gave an object without a length")
    assert c.shared_initializer(lambda: [4])() == (([4], 1) if rank == 0 else (None, 1))


@check
def batch_tensor_divergence(rank, out):
    exp_dir = out / "batches"
    if rank == 0:
        (exp_dir / "saved_single_gpu_batch_tensors").mkdir(parents=True)
        np.save(exp_dir / "saved_single_gpu_batch_tensors" / "array-3.npy", np.arange(6, dtype=np.float32))
    dist.barrier()
    c.multigpu_batch_tensor_check(torch.tensor([0.0, 2.0, 4.0]) + rank, exp_dir, 3)
    diverged = c.TensorDivergenceException
    error = _raises(diverged, c.multigpu_batch_tensor_check, torch.full((3,), math.nan), exp_dir, 3)
    assert str(error).endswith("reached nan%, expected distance should not be greater than 10.0%.")
    # Twice the reference: the largest difference, 5, is half the peak, 10.
    error = _raises(diverged, c.multigpu_batch_tensor_check, 2 * torch.tensor([0.0, 2.0, 4.0]) + 2 * rank, exp_dir, 3)
    reached, expected = str(error).split("reached ")[1].split("%, expected distance should not be greater than ")
    assert math.isclose(float(reached), 50.0, rel_tol=1e-5) and expected == "10.0%."


@check
def model_divergence_on_master_only(rank, out):
    exp_dir = out / f"models{rank}"
    model = torch.nn.Linear(2, 2)
    if rank == 0:
        (exp_dir / "saved_single_gpu_model_checkpoints").mkdir(parents=True)
        torch.save(model.state_dict(), exp_dir / "saved_single_gpu_model_checkpoints" / "checkpoint-3.pth")
    c.multigpu_model_check(model, exp_dir, 3)
    with torch.no_grad():
        model.weight[0, 0] = math.nan
    if rank == 0:
        error = _raises(c.ModelDivergenceException, c.multigpu_model_check, model, exp_dir, 3)
        assert str(error).endswith("reached nan%, expected distance not greater than 10.0%.")
    else:
        c.multigpu_model_check(model, exp_dir, 3)
        assert not exp_dir.exists()


def main():
    out = Path(sys.argv[1])
    c.init_process_group("gloo", timeout=timedelta(seconds=300))
    rank = dist.get_rank()
    results = {}
    for fn in CHECKS:
        try:
            fn(rank, out)
            results[fn.__name__] = "ok"
        except BaseException:
            results[fn.__name__] = traceback.format_exc()
    (out / f"rank{rank}.json").write_text(json.dumps(results))
    end_rank()


if __name__ == "__main__":
    main()
