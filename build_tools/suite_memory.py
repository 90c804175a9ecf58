"""Peak memory of a command's whole process tree, as the test suite uses it.

Runs the command given after ``--`` and samples, every ``--interval``
seconds, the resident set of the command and of every process below it
(pytest's workers and the subprocesses tests start), from ``/proc``. When
the command ends it prints:

* the tree's peak: the largest sum of the resident sets of all processes
  alive at one sample, with the processes of that sample;
* the largest single process's peak: the largest high-water mark of the
  resident set (``VmHWM``) read from any process of the tree, or the kernel's
  own maximum over the waited-for descendants (``getrusage``), whichever is
  larger, with the command line of that process;
* the wall time.

Sizes are in GB of 10^9 bytes. The command's exit status is passed on (128
plus the signal's number for a command ended by a signal), so a failing run
still fails.

Usage (``make test-memory`` runs the suite as ``make test`` does)::

    OMP_NUM_THREADS=1 python build_tools/suite_memory.py -- python -m pytest -n 2
"""

import argparse
import os
import resource
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional, Tuple

_GB = 1e9
# Processes at the tree's peak with less than this are not listed.
_SHOWN = 50_000_000


def _parent_pid(pid: int) -> Optional[int]:
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except OSError:
        return None
    # The command name, in parentheses, may hold spaces: the fields follow the last ")".
    return int(stat[stat.rindex(")") + 2:].split()[1])


def _tree(root: int) -> List[int]:
    """The pid ``root`` and the pids of all its living descendants."""
    children: Dict[int, List[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            parent = _parent_pid(int(entry))
            if parent is not None:
                children.setdefault(parent, []).append(int(entry))
    found, todo = [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def _resident_bytes(pid: int) -> Tuple[int, int]:
    """The current and the peak resident set of ``pid``, in bytes (zeros once it is gone)."""
    current = peak = 0
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                current = int(line.split()[1]) * 1024
            elif line.startswith("VmHWM:"):
                peak = int(line.split()[1]) * 1024
    except OSError:
        pass
    return current, peak


def _command_line(pid: int) -> str:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


class TreeSampler:
    """The peaks seen over the samples of one process tree."""

    def __init__(self, root: int):
        self.root = root
        self.tree_peak = 0
        # (pid, resident bytes, command line) of each process at the tree's peak.
        self.tree_peak_processes: List[Tuple[int, int, str]] = []
        self.process_peak = 0
        self.process_peak_command = ""
        self.samples = 0

    def sample(self) -> None:
        residents = []
        for pid in _tree(self.root):
            current, peak = _resident_bytes(pid)
            residents.append((pid, current))
            if peak > self.process_peak:
                self.process_peak = peak
                self.process_peak_command = _command_line(pid) or self.process_peak_command
        total = sum(current for _, current in residents)
        if total > self.tree_peak:
            self.tree_peak = total
            self.tree_peak_processes = [(pid, current, _command_line(pid)) for pid, current in residents]
        self.samples += 1


def _sampled_run(command: List[str], interval: float) -> Tuple[TreeSampler, int, float, int]:
    """Runs ``command`` to its end, sampling its tree; returns the sampler, the
    kernel's peak over the waited-for descendants (bytes), the wall time (s)
    and the exit status."""
    start = time.perf_counter()
    process = subprocess.Popen(command)
    sampler = TreeSampler(process.pid)
    while process.poll() is None:
        sampler.sample()
        time.sleep(interval)
    wall = time.perf_counter() - start
    # The kernel's maximum resident set over every descendant that was waited
    # for, in kilobytes: it catches processes too short-lived to be sampled.
    # A process's count starts with its parent's resident set at the fork, so
    # it never exceeds the peak of the tree's largest process (only this
    # small sampler's own megabytes are added to the command's).
    waited_peak = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss * 1024
    status = process.returncode if process.returncode >= 0 else 128 - process.returncode
    return sampler, waited_peak, wall, status


def main(argv: Optional[List[str]] = None) -> int:
    parser = argparse.ArgumentParser(
        description=__doc__.split("\n\n")[0].replace("\n", " "),
        usage="%(prog)s [--interval SECONDS] -- COMMAND [ARG ...]",
    )
    parser.add_argument("--interval", type=float, default=0.2, help="seconds between samples (default 0.2)")
    parser.add_argument("command", nargs=argparse.REMAINDER, help="the command to run, after --")
    args = parser.parse_args(argv)
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    if not command:
        parser.error("no command given")
    sampler, waited_peak, wall, status = _sampled_run(command, args.interval)
    process_peak = max(sampler.process_peak, waited_peak)
    command_note = f"  ({sampler.process_peak_command[:120]})" if sampler.process_peak >= waited_peak else ""
    print(f"peak of the whole process tree (summed RSS, {sampler.samples} samples): {sampler.tree_peak / _GB:.2f} GB")
    for pid, current, command_line in sorted(sampler.tree_peak_processes, key=lambda process: -process[1]):
        if current >= _SHOWN:
            print(f"  {current / _GB:6.2f} GB  pid {pid}  {command_line[:100]}")
    print(f"peak of the largest single process: {process_peak / _GB:.2f} GB{command_note}")
    print(f"wall time: {wall:.0f} s, exit status {status}")
    sys.stdout.flush()
    return status


if __name__ == "__main__":
    sys.exit(main())
