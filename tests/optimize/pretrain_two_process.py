"""Pretraining in every process of a two-process gloo run.

Started by ``test_pretrain_multiprocess.py`` with the launcher's environment
and an output folder. Each scenario of ``SCENARIOS`` runs in order and makes
the same collectives on both ranks; the process writes ``{scenario: result}``
to ``<out>/rank<R>.json`` (a result holds "error" with the traceback when the
scenario failed) and the model states to ``<out>/<scenario>_rank<R>.pt``.
"""

import json
import sys
import traceback
from datetime import timedelta
from pathlib import Path

import torch
import torch.distributed as dist
from torch import nn

from nuvra.core.pretrain_utils import barrier_average_gradients, barrier_average_tensor
from nuvra.optimize import PretrainOptimizer
from tests.core.pretrain_utils.spaces import TinySpace
from tests.distributed.rank_exit import end_rank
from tests.optimize.toy import make_closure, toy_data, toy_search_space

SCENARIOS = []


def scenario(fn):
    SCENARIOS.append(fn)
    return fn


def _pretrain(rank, out, name, steps=3, **options):
    torch.manual_seed(0)  # the same initial model on both ranks
    search_space = toy_search_space()
    sgd = torch.optim.SGD(search_space.model_parameters(), lr=0.1, momentum=0.9)
    optimizer = PretrainOptimizer(search_space, sgd, check_recommended_optimizations=False, **options)
    x, y = toy_data(seed=rank)  # different data on each rank
    closure = make_closure(optimizer, search_space, x, y)
    initial = {key: value.clone() for key, value in search_space.state_dict().items()}
    architectures = []
    for _ in range(steps):
        optimizer.step(closure)
        architectures.append(optimizer._next_step_indices)
    state = search_space.state_dict()
    torch.save(state, out / f"{name}_rank{rank}.pt")
    changed = sorted(key for key in state if not torch.equal(state[key], initial[key]))
    return {"architectures": architectures, "changed": changed}


@scenario
def async_on(rank, out):
    return _pretrain(rank, out, "async_on")


@scenario
def async_off(rank, out):
    return _pretrain(rank, out, "async_off", async_samplers=False)


@scenario
def path_reached_on_one_rank(rank, out):
    torch.manual_seed(0)
    search_space = toy_search_space()
    search_space.reached_on_rank_1 = nn.Linear(3, 3)
    search_space.never_reached = nn.Linear(3, 3)
    sgd = torch.optim.SGD(search_space.parameters(), lr=0.1)
    optimizer = PretrainOptimizer(search_space, sgd, check_recommended_optimizations=False)
    x, y = toy_data(seed=rank)

    def closure():
        optimizer.zero_grad()
        output = search_space(x)
        loss = nn.functional.cross_entropy(output, y)
        if rank == 1:
            loss = loss + search_space.reached_on_rank_1(output).square().mean()
        loss.backward()
        return loss

    optimizer._step(closure)
    gradient = search_space.reached_on_rank_1.weight.grad
    torch.save({"reached": gradient}, out / f"path_rank{rank}.pt")
    return {
        "never_reached": [p.grad is None for p in search_space.never_reached.parameters()],
        "architecture_gradients": [p.grad is None for p in search_space.architecture_parameters()],
    }


@scenario
def averaging(rank, out):
    tensor = torch.tensor([1.0, 2.0]) if rank == 0 else torch.tensor([3.0, 4.0])
    barrier_average_tensor(tensor)
    halved = tensor.clone()
    barrier_average_tensor(halved, 2)
    space = TinySpace((2, 2), features=1)
    space.stem.weight.grad = torch.tensor([[4.0 if rank == 0 else 8.0]])
    block_weight = space.blocks[0].operations[0][0].weight
    block_weight.grad = torch.tensor([[2.0 if rank == 0 else 6.0]])
    barrier_average_gradients(space, 2)
    return {
        "tensor": tensor.tolist(),
        "halved": halved.tolist(),
        "outer": space.stem.weight.grad.item(),
        "block": block_weight.grad.item(),
    }


def main(out):
    dist.init_process_group("gloo", timeout=timedelta(seconds=300))
    rank = dist.get_rank()
    results = {}
    for fn in SCENARIOS:
        try:
            results[fn.__name__] = fn(rank, out)
        except Exception:
            results[fn.__name__] = {"error": traceback.format_exc()}
    (out / f"rank{rank}.json").write_text(json.dumps(results))
    end_rank()


if __name__ == "__main__":
    main(Path(sys.argv[1]))
