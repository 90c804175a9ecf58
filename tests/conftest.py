import contextlib
import importlib.util
import os
import subprocess
import sys
from importlib.machinery import EXTENSION_SUFFIXES
from pathlib import Path
from typing import Optional

import pytest
import torch

from build_tools import extensions as ext_cfg
from tests.memory_guards import HeapTrimmer, RunAloneLock

# Tests run single-threaded per worker (see Makefile); keep torch in line.
torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "1") or 1))

requires_cuda = pytest.mark.skipif(not torch.cuda.is_available(), reason="needs a CUDA device")

_HEAP_TRIMMER = HeapTrimmer(threshold=100 * 2**20)
_RUN_ALONE_LOCK = pytest.StashKey[Optional[RunAloneLock]]()


def pytest_configure(config):
    # A worker's base temporary directory lies in the run's own, which all its workers share.
    basetemp = getattr(config.option, "basetemp", None)
    shared = hasattr(config, "workerinput") and basetemp is not None
    config.stash[_RUN_ALONE_LOCK] = RunAloneLock(Path(basetemp).parent) if shared else None


def pytest_collection_finish(session):
    _HEAP_TRIMMER.after_collection()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    lock = item.config.stash[_RUN_ALONE_LOCK]
    alone = item.get_closest_marker("runs_alone") is not None
    with lock.held(alone) if lock is not None else contextlib.nullcontext():
        yield
    # After the teardown, once pytest has dropped the test's fixture values.
    _HEAP_TRIMMER.after_test()


# Builds one module in the current directory as ``setup.py`` builds the package.
_BUILD_SCRIPT = """
import sys
sys.path.insert(0, {root!r})
from Cython.Build import cythonize
from setuptools import setup
from build_tools import extensions as ext_cfg
setup(
    ext_modules=cythonize(
        [ext_cfg.extension({name!r}, [{name!r} + ".py"])],
        compiler_directives=ext_cfg.CYTHON_DIRECTIVES,
        quiet=True,
    ),
    script_args=["build_ext", "--inplace", "-q"],
)
"""


@pytest.fixture(autouse=True)
def _seed():
    torch.manual_seed(0)
    yield


@pytest.fixture(scope="session")
def compile_module(tmp_path_factory):
    """Compile a module's source with the package's Cython settings.

    Returns a function ``(name, source) -> (module, directory)``: the imported
    extension module and the directory that holds it.
    """

    def compile_and_import(name, source):
        directory = tmp_path_factory.mktemp(name)
        (directory / f"{name}.py").write_text(source)
        done = subprocess.run(
            [sys.executable, "-c", _BUILD_SCRIPT.format(root=str(ext_cfg.ROOT), name=name)],
            cwd=directory,
            capture_output=True,
            text=True,
        )
        if done.returncode != 0:
            raise RuntimeError(f"building {name} failed:\n{done.stdout}\n{done.stderr}")
        (built,) = [path for path in directory.iterdir() if path.name.endswith(tuple(EXTENSION_SUFFIXES))]
        spec = importlib.util.spec_from_file_location(name, built)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        return module, directory

    return compile_and_import
