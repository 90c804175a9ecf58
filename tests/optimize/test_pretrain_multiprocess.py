"""Pretraining on two real gloo processes (one launch for every check)."""

import json
from pathlib import Path

import pytest
import torch

from tests.distributed.test_multiprocess import HANG_S, _finish, _start

_HERE = Path(__file__).resolve().parent


@pytest.fixture(scope="module")
def runs(tmp_path_factory):
    out = tmp_path_factory.mktemp("pretrain_two_process")
    processes = _start(_HERE / "pretrain_two_process.py", 2, args=[out])
    outputs = _finish(processes, timeout=HANG_S)
    for process, (_, stderr) in zip(processes, outputs):
        assert process.returncode == 0, stderr
    return out, [json.loads((out / f"rank{rank}.json").read_text()) for rank in range(2)]


def _results(runs, name):
    out, results = runs
    for rank, rank_results in enumerate(results):
        assert "error" not in rank_results[name], f"rank {rank}:\n{rank_results[name]['error']}"
    return out, [rank_results[name] for rank_results in results]


def _states(out, name):
    return [torch.load(out / f"{name}_rank{rank}.pt", weights_only=True) for rank in range(2)]


@pytest.mark.parametrize("name, same_architectures", [("async_on", False), ("async_off", True)])
def test_parameters_and_batch_norm_buffers_agree_after_three_steps(runs, name, same_architectures):
    out, results = _results(runs, name)
    first, second = _states(out, name)
    assert first.keys() == second.keys()
    for key in first:
        assert torch.equal(first[key], second[key]), key
    changed = results[0]["changed"]
    assert any(key.endswith("running_mean") for key in changed) and any(key.endswith("weight") for key in changed)
    architectures = [rank_results["architectures"] for rank_results in results]
    assert (architectures[0] == architectures[1]) == same_architectures


def test_a_path_reached_on_one_process_only_synchronises_zeros_from_the_other(runs):
    out, results = _results(runs, "path_reached_on_one_rank")
    first, second = _states(out, "path")
    assert first["reached"] is not None and torch.equal(first["reached"], second["reached"])
    assert first["reached"].abs().sum() > 0
    for rank_results in results:
        assert rank_results == {
            "never_reached": [True, True],
            "architecture_gradients": [True, True],
        }


def test_tensors_and_gradients_are_averaged_over_the_processes(runs):
    _, results = _results(runs, "averaging")
    for rank_results in results:
        assert rank_results == {"tensor": [2.0, 3.0], "halved": [1.0, 1.5], "outer": 3.0, "block": 4.0}
