"""What keeps the test suite within the memory of the machine it runs on.

Two guards, wired into every test by ``conftest.py``:

* :class:`HeapTrimmer` gives the memory that tests freed back to the system,
  so that a worker does not keep the peak of every large test it ran;
* :class:`RunAloneLock` lets the tests marked ``runs_alone`` run with no
  other test of the run beside them, in any worker of pytest-xdist.
"""

import contextlib
import ctypes
import fcntl
import gc
import os
from pathlib import Path
from typing import Iterator


def _glibc_malloc_trim():
    try:
        return ctypes.CDLL("libc.so.6").malloc_trim
    except (OSError, AttributeError):
        return None


def _resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


class HeapTrimmer:
    """Gives the memory that tests freed back to the system.

    glibc keeps freed blocks in its heaps, so without this a worker holds on to
    the peak of every large model it built, and one worker's resident set adds
    up the largest tests it ran. Once the resident set has grown by more than
    ``threshold`` bytes since the last trim, reference cycles are collected
    (much of what a zoo test builds is only freed by the cycle collector, and
    a worker would otherwise keep gigabytes of it) and the heaps trimmed.
    Reading the resident set costs microseconds, so most tests pay nothing.
    Does nothing where glibc is not the C library.
    """

    def __init__(self, threshold: int):
        self._trim = _glibc_malloc_trim() if Path("/proc/self/statm").exists() else None
        self._threshold = threshold
        self._resident_after_trim = _resident_bytes() if self._trim else 0

    def after_collection(self) -> None:
        """Takes what lives once the tests are collected out of the cycle
        collector's reach: the modules and test items live as long as the
        session, and a collection after a test then costs what the tests
        left behind instead of the whole heap (a fifth of a second)."""
        if self._trim is None:
            return
        gc.collect()
        gc.freeze()
        self._resident_after_trim = _resident_bytes()

    def after_test(self) -> None:
        if self._trim is None or _resident_bytes() - self._resident_after_trim <= self._threshold:
            return
        gc.collect()
        self._trim(0)
        self._resident_after_trim = _resident_bytes()


class RunAloneLock:
    """The run's lock, shared by the workers of one pytest-xdist run.

    Every test holds it shared while it runs; a test that must run alone
    holds it exclusively, so it starts once the tests running elsewhere have
    ended, and no other starts before it ends. A gate in front of the lock
    keeps tests that follow one another in the other workers from starving a
    test that waits to run alone: that test closes the gate before it waits
    for the lock, and the others pass the gate before they take the lock.

    Args:
        directory: A directory of the run's own, which every worker sees.
    """

    def __init__(self, directory: Path):
        self._gate = open(directory / "run-alone.gate", "a")
        self._lock = open(directory / "run-alone.lock", "a")

    @contextlib.contextmanager
    def held(self, alone: bool) -> Iterator[None]:
        """Holds the lock, exclusively when ``alone``, for the ``with`` block."""
        if alone:
            fcntl.flock(self._gate, fcntl.LOCK_EX)
            try:
                fcntl.flock(self._lock, fcntl.LOCK_EX)
            except BaseException:
                fcntl.flock(self._gate, fcntl.LOCK_UN)
                raise
        else:
            fcntl.flock(self._gate, fcntl.LOCK_SH)
            try:
                fcntl.flock(self._lock, fcntl.LOCK_SH)
            finally:
                fcntl.flock(self._gate, fcntl.LOCK_UN)
        try:
            yield
        finally:
            fcntl.flock(self._lock, fcntl.LOCK_UN)
            if alone:
                fcntl.flock(self._gate, fcntl.LOCK_UN)
