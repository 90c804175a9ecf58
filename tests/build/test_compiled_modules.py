"""The split between compiled and plain modules, as the build reads it."""

import importlib
from importlib.machinery import EXTENSION_SUFFIXES, SOURCE_SUFFIXES

import pytest

from build_tools import extensions as ext_cfg


@pytest.mark.parametrize("name", ext_cfg.compiled_modules())
def test_compiled_module_imports_from_an_extension_module(name):
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(EXTENSION_SUFFIXES)), f"{name} was imported from {module.__file__}"


@pytest.mark.parametrize("name", ext_cfg.plain_modules())
def test_plain_module_is_a_source_file_and_stays_one(name):
    assert ext_cfg.module_source(name).exists(), f"{name} is listed as plain but has no source"
    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(SOURCE_SUFFIXES))


def test_every_module_is_compiled_or_plain_and_initialisers_are_neither():
    compiled, plain = set(ext_cfg.compiled_modules()), set(ext_cfg.plain_modules())
    assert compiled.isdisjoint(plain)
    assert compiled | plain == set(ext_cfg.all_python_modules())
    assert not any(name.endswith("__init__") for name in compiled | plain)
    assert importlib.import_module("nuvra").__file__.endswith("__init__.py")


@pytest.mark.parametrize("name", ext_cfg.native_modules())
def test_torch_extension_imports_from_an_extension_module(name):
    import torch  # noqa: F401  (loads the libraries the extension links against)

    module = importlib.import_module(name)
    assert module.__file__.endswith(tuple(EXTENSION_SUFFIXES)), f"{name} was imported from {module.__file__}"
