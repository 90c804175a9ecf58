"""How a process of the multi-process tests ends once its results are written."""

import logging
import os
import sys

import torch.distributed as dist


def end_rank():
    """Leaves the process group, flushes what the process printed or logged,
    and ends the process with status 0 without the interpreter's teardown.

    Now and then torch's distributed objects abort a finished process while
    the interpreter tears its modules down ("terminate called without an
    active exception", with no Python frame on the stack). The results are on
    disk by then, and a fault during the run still ends the process with
    another status before it gets here.
    """
    dist.destroy_process_group()
    logging.shutdown()
    sys.stdout.flush()
    sys.stderr.flush()
    os._exit(0)
