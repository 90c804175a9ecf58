"""The suite's memory sampler sums the resident sets of a whole process tree and finds its largest process."""

import re
import subprocess
import sys

from build_tools import extensions as ext_cfg

# A parent that holds 150 MB while its child holds 250 MB for a second, then fails.
_TREE = """
import subprocess, sys
held = b"1" * 150_000_000
subprocess.run([sys.executable, "-c", "import time; held = b'1' * 250_000_000; time.sleep(1)"], check=True)
sys.exit(3)
"""


def _gigabytes(printed, heading):
    return float(re.search(heading + r"[^:]*: ([\d.]+) GB", printed).group(1))


def test_peaks_of_the_tree_and_of_its_largest_process_and_the_exit_status():
    # Run as a script: the kernel counts a child's memory from its parent's at the fork, which here is small.
    done = subprocess.run(
        [sys.executable, "build_tools/suite_memory.py", "--interval", "0.05", "--", sys.executable, "-c", _TREE],
        cwd=ext_cfg.ROOT, capture_output=True, text=True,
    )
    printed = done.stdout

    assert done.returncode == 3, done.stderr
    # Both hold their bytes at once; each interpreter adds some megabytes of its own.
    assert 0.40 <= _gigabytes(printed, "peak of the whole process tree") < 0.50
    assert 0.25 <= _gigabytes(printed, "peak of the largest single process") < 0.30
    assert "time.sleep(1)" in printed.split("peak of the largest single process")[1]
