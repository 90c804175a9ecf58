import os
import warnings

import pytest
import torch

# Tests run single-threaded per worker (see Makefile); keep torch in line.
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1") or 1))

requires_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")


@pytest.fixture(autouse=True)
def _seed():
    torch.manual_seed(0)
    yield
