"""One process of a two-process gloo run in which rank 1 fails.

Rank 0 waits at a barrier that rank 1 never reaches: rank 1 raises instead,
and the uncaught-exception hook must end rank 0.
"""

import time
from datetime import timedelta

import torch.distributed as dist

from nuvra.distributed import calmonte as c

c.init_process_group("gloo", timeout=timedelta(seconds=300))
if dist.get_rank() == 1:
    raise ValueError("rank 1 failed")
dist.barrier()
time.sleep(60)
