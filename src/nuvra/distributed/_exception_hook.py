"""The uncaught-exception hook of a multi-process run: it logs the exception
and ends the sibling processes, which would otherwise wait in their next
collective for the process that died.

The distributed utilities log through the root logger.
"""

import logging
import os
import signal
import socket
import sys
from typing import Callable, List, Optional

__all__ = ["GONE", "host_identity", "open_process_handle", "ExceptionHandler"]

_ROOT_LOGGER = logging.getLogger()

# Marks a sibling that was gone already when the hook was installed.
GONE = -1


def host_identity() -> str:
    """Tells apart the processes a process id may be sent to: the host name,
    the boot and the pid namespace of the running system."""
    parts = [socket.gethostname()]
    try:
        with open("/proc/sys/kernel/random/boot_id") as file:
            parts.append(file.read().strip())
    except OSError:
        pass
    try:
        parts.append(str(os.stat("/proc/self/ns/pid").st_ino))
    except OSError:
        pass
    return "\n".join(parts)


def open_process_handle(pid: int) -> Optional[int]:
    """A pidfd of the process, :data:`GONE` when it has ended already, or None
    where pidfds are not available (signals then go by id).

    A pidfd keeps naming its process after the process ends, so a signal sent
    through it never reaches a later process that got the same id.
    """
    if not (hasattr(os, "pidfd_open") and hasattr(signal, "pidfd_send_signal")):
        return None
    try:
        return os.pidfd_open(pid)
    except ProcessLookupError:
        return GONE
    except OSError:
        return None


def _kill(pid: int, handle: Optional[int]) -> None:
    if handle is None:
        os.kill(pid, signal.SIGKILL)
    elif handle == GONE:
        raise ProcessLookupError(pid)
    else:
        signal.pidfd_send_signal(handle, signal.SIGKILL)


class ExceptionHandler:
    """The uncaught-exception hook: logs the exception with the process's
    role and ranks, then sends SIGKILL to the other processes of the run that
    share this process's host.

    Args:
        other_ranks: Global ranks of the processes to end, ascending.
        other_pids: Their process ids, position by position.
        handles: Their process handles (:func:`open_process_handle`).
        describe_process: Gives the text put after "Uncaught exception": the
            process's role and ranks, or nothing in a single-process run.
    """

    def __init__(
        self,
        other_ranks: List[int],
        other_pids: List[int],
        handles: List[Optional[int]],
        describe_process: Callable[[], str],
    ):
        self._other_ranks = other_ranks
        self._other_pids = other_pids
        self._handles = handles
        self._describe_process = describe_process

    def handle_exception(self, exc_type, exc_value, exc_traceback) -> None:
        """The hook itself, called by the interpreter with the exception."""
        if issubclass(exc_type, KeyboardInterrupt):
            sys.__excepthook__(exc_type, exc_value, exc_traceback)
        _ROOT_LOGGER.error(
            "Uncaught exception" + self._describe_process(), exc_info=(exc_type, exc_value, exc_traceback)
        )
        if not self._other_pids:
            return
        _ROOT_LOGGER.error("Sending SIGKILL to other distributed processes")
        if len(self._other_pids) == 1:
            _ROOT_LOGGER.error(
                "Terminating rank " + str(self._other_ranks[0]) + " with pid " + str(self._other_pids[0])
            )
        else:
            _ROOT_LOGGER.error("Terminating ranks " + str(self._other_ranks) + " with pids " + str(self._other_pids))
        permission_error_happened = False
        for rank, pid, handle in zip(self._other_ranks, self._other_pids, self._handles):
            try:
                _kill(pid, handle)
            except PermissionError:
                _ROOT_LOGGER.error("Permission error on killing rank=" + str(rank) + " with pid=" + str(pid))
                permission_error_happened = True
            except ProcessLookupError:
                pass
        if permission_error_happened:
            _ROOT_LOGGER.error("You probably should kill those processes manually")

    def close(self) -> None:
        """Releases the process handles."""
        for handle in self._handles:
            if handle is not None and handle >= 0:
                os.close(handle)
        self._handles = [GONE] * len(self._handles)
