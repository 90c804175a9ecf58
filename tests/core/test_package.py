import importlib
import os
import subprocess
import sys

import pytest

import nuvra.core

# The names that other modules import from the package.
_REQUIRED = {"NasBlock", "NasForwardBackwardPolicy", "SearchOperationWithConstantLatency", "SearchSpace"}


@pytest.mark.parametrize("name", sorted(set(nuvra.core.__all__) - {"SearchSpace"}))
def test_reexports_are_the_defining_modules_objects(name):
    assert name in dir(nuvra.core)
    module = importlib.import_module(nuvra.core._EXPORTS[name])
    assert name in module.__all__ and getattr(nuvra.core, name) is getattr(module, name)


def test_search_space_is_exported_and_the_package_imports_nothing_eagerly():
    assert _REQUIRED <= set(nuvra.core.__all__)
    code = "import sys, nuvra.core; print(sorted(m for m in sys.modules if m.startswith('nuvra.core.')))"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(path for path in sys.path if path)}
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    assert done.stdout.strip() == "[]"
