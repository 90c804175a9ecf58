"""The ``>>>`` examples in the docstrings of every module under ``src/nuvra`` run and pass.

Compiled modules are found by name like plain ones, so the examples of every
module count, whichever way it is built.
"""

import doctest
import importlib

import pytest

from build_tools import extensions as ext_cfg


def _module_names():
    packages = sorted(
        ".".join(path.parent.relative_to(ext_cfg.SRC).parts) for path in (ext_cfg.SRC / ext_cfg.PACKAGE).rglob("__init__.py")
    )
    return packages + ext_cfg.all_python_modules()


@pytest.mark.parametrize("name", _module_names())
def test_docstring_examples_pass(name):
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE)
    failures = []
    for test in finder.find(module, name, globs=dict(vars(module))):
        if ".__test__." in test.name:
            continue  # Cython's copy of a compiled function's docstring, found above already
        result = runner.run(test, out=failures.append, clear_globs=True)
        assert result.failed == 0, "".join(failures)
