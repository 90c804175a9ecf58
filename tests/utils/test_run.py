import random

import numpy as np
import pytest
import torch
import torch.backends.cudnn as cudnn

from nuvra.utils.run import prepare_cuda, prepare_seed
from tests.conftest import requires_cuda


def _draws():
    return random.random(), float(np.random.rand()), float(torch.rand(1))


@pytest.fixture
def cudnn_flags():
    saved = cudnn.benchmark, cudnn.deterministic, cudnn.enabled
    yield
    cudnn.benchmark, cudnn.deterministic, cudnn.enabled = saved


@pytest.mark.parametrize("seed", [0, 1234])
def test_same_seed_gives_same_draws(seed):
    prepare_seed(seed)
    first = _draws()
    _draws()
    prepare_seed(seed)
    assert _draws() == first


@pytest.mark.parametrize("call", [lambda: prepare_seed(), lambda: prepare_seed(None)], ids=["default", "none"])
def test_no_seed_touches_nothing(call):
    prepare_seed(5)
    expected = _draws()
    prepare_seed(5)
    call()
    assert _draws() == expected


@pytest.mark.parametrize(
    "seed, type_name", [(True, "bool"), (3.0, "float"), (np.int64(3), "numpy.int64")], ids=["bool", "float", "numpy"]
)
def test_seed_type_refused_before_seeding(seed, type_name):
    prepare_seed(5)
    expected = _draws()
    prepare_seed(5)
    with pytest.raises(TypeError, match=rf"^Argument 'seed' has incorrect type \(expected int, got {type_name}\)$"):
        prepare_seed(seed)
    assert _draws() == expected


@pytest.mark.parametrize("seed", [-1, 2**32], ids=["negative", "too-large"])
def test_seed_numpy_refuses_after_random_before_torch(seed):
    torch.manual_seed(7)
    expected_torch = torch.rand(1)
    torch.manual_seed(7)
    with pytest.raises(ValueError):
        prepare_seed(seed)
    assert random.random() == random.Random(seed).random()
    assert torch.equal(torch.rand(1), expected_torch)


@pytest.mark.skipif(torch.cuda.is_available(), reason="checks the CPU-only path")
def test_prepare_cuda_without_gpu_raises_and_keeps_switches(cudnn_flags):
    cudnn.benchmark = False
    with pytest.raises(RuntimeError, match="^No gpu device available$"):
        prepare_cuda()
    assert cudnn.benchmark is False


@pytest.mark.parametrize(
    "benchmark, deterministic", [(True, True), (False, True), (True, False)], ids=["default", "reproducible", "fast"]
)
def test_prepare_cuda_sets_switches(cudnn_flags, benchmark, deterministic):
    cudnn.enabled = False
    prepare_cuda(benchmark, deterministic, exit_on_no_cuda=False)
    assert (cudnn.benchmark, cudnn.deterministic, cudnn.enabled) == (benchmark, deterministic, True)


@requires_cuda
def test_prepare_cuda_with_gpu(cudnn_flags):
    prepare_cuda()
    assert (cudnn.benchmark, cudnn.deterministic, cudnn.enabled) == (True, True, True)


@requires_cuda
def test_seed_reproduces_cuda_draws():
    prepare_seed(3)
    first = torch.rand(2, device="cuda")
    prepare_seed(3)
    assert torch.equal(torch.rand(2, device="cuda"), first)
