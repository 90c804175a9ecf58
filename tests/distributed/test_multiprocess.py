"""Real two-process gloo runs, started as plain interpreters with the
environment a launcher sets (RANK, WORLD_SIZE, LOCAL_RANK, MASTER_ADDR,
MASTER_PORT)."""

import itertools
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

from tests.distributed import two_process_checks

_HERE = Path(__file__).resolve().parent
# Long enough that only a process that never ends runs into it, on a loaded
# machine too.
HANG_S = 600
_SRC = _HERE.parents[1] / "src"


# Ports below the kernel's ephemeral range are never handed to other sockets
# automatically, so a port found free here stays free until the launched
# processes take it; the process id keeps parallel test workers apart.
_NEXT_PORT = itertools.count(20000 + (os.getpid() % 1000) * 10)


def _free_port():
    for port in _NEXT_PORT:
        with socket.socket() as sock:
            try:
                sock.bind(("127.0.0.1", port))
            except OSError:
                continue
        return port


def _start(script, world_size, args=(), tmpdir=None):
    port = str(_free_port())
    processes = []
    for rank in range(world_size):
        env = {
            **os.environ,
            "PYTHONPATH": os.pathsep.join([str(_SRC), str(_HERE.parents[1])]),
            "OMP_NUM_THREADS": "1",
            "RANK": str(rank),
            "LOCAL_RANK": str(rank),
            "WORLD_SIZE": str(world_size),
            "MASTER_ADDR": "127.0.0.1",
            "MASTER_PORT": port,
        }
        if tmpdir is not None:
            # One temporary directory per rank: a check that lists it must not
            # see files the other rank is writing at the same moment.
            rank_tmpdir = Path(tmpdir) / f"rank{rank}"
            rank_tmpdir.mkdir(exist_ok=True)
            env["TMPDIR"] = str(rank_tmpdir)
        processes.append(
            subprocess.Popen(
                [sys.executable, str(script), *map(str, args)],
                env=env,
                stdout=subprocess.PIPE,
                stderr=subprocess.PIPE,
                text=True,
            )
        )
    return processes


def _finish(processes, timeout):
    try:
        return [process.communicate(timeout=timeout) for process in processes]
    finally:
        for process in processes:
            if process.poll() is None:
                process.kill()
                process.wait()


@pytest.fixture(scope="module")
def check_results(tmp_path_factory):
    out = tmp_path_factory.mktemp("two_process_checks")
    tmpdir = tmp_path_factory.mktemp("worker_tmp")
    processes = _start(_HERE / "two_process_checks.py", 2, args=[out], tmpdir=tmpdir)
    outputs = _finish(processes, timeout=HANG_S)
    for process, (stdout, stderr) in zip(processes, outputs):
        assert process.returncode == 0, stderr
    return [json.loads((out / f"rank{rank}.json").read_text()) for rank in range(2)]


@pytest.mark.parametrize("name", [fn.__name__ for fn in two_process_checks.CHECKS])
def test_two_process_check(check_results, name):
    for rank, results in enumerate(check_results):
        assert results[name] == "ok", f"rank {rank}:\n{results[name]}"


def test_failing_rank_ends_its_sibling_and_nothing_else():
    bystander = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(3600)"])  # killed below
    try:
        rank_0, rank_1 = _start(_HERE / "failing_rank.py", 2)
        try:
            _, stderr = rank_1.communicate(timeout=HANG_S)
            _, stderr_0 = rank_0.communicate(timeout=HANG_S)
        finally:
            _finish([rank_0, rank_1], timeout=1)
        # The failed process ends with status 1, or aborts when torch tears
        # down its group after the sibling is gone.
        assert rank_0.returncode == -9 and rank_1.returncode in (1, -6), f"rank 0:\n{stderr_0}\nrank 1:\n{stderr}"
        lines = stderr.splitlines()
        expected = [
            "Uncaught exception on slave (global_rank=1, local_rank=1)",
            "Sending SIGKILL to other distributed processes",
            f"Terminating rank 0 with pid {rank_0.pid}",
        ]
        assert [line for line in lines if line in expected] == expected
        assert "ValueError: rank 1 failed" in lines
        assert bystander.poll() is None
    finally:
        bystander.kill()
        bystander.wait()
