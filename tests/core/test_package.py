import importlib
import os
import subprocess
import sys

import pytest

import nuvra.core

_DEFINED_IN = {
    "IOperationWithLatency": "nuvra.core.tamsorrel",
    "NasModule": "nuvra.core.dallowend",
    "SimpleSamplePolicy": "nuvra.core.gerravine",
    "NasForwardBackwardPolicy": "nuvra.core.gerravine",
    "BlockOperationSampler": "nuvra.core.samplers",
    "SearchOperationWrapper": "nuvra.core.vintrasse",
    "SearchOperationWithConstantLatency": "nuvra.core.vintrasse",
    "NasBlock": "nuvra.core.kettrisan",
}


@pytest.mark.parametrize("name", sorted(_DEFINED_IN))
def test_reexports_are_the_defining_modules_objects(name):
    assert name in nuvra.core.__all__ and name in dir(nuvra.core)
    assert getattr(nuvra.core, name) is getattr(importlib.import_module(_DEFINED_IN[name]), name)


def test_search_space_is_exported_and_the_package_imports_nothing_eagerly():
    assert "SearchSpace" in nuvra.core.__all__
    code = "import sys, nuvra.core; print(sorted(m for m in sys.modules if m.startswith('nuvra.core.')))"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert done.stdout.strip() == "[]"
