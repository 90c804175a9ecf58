"""The examples in the docstrings of the latency-table modules run as written."""

import doctest
import importlib

import pytest

_MODULES = [
    "nuvra.latency",
    "nuvra.latency.roldharrow",
    "nuvra.latency.brindlemoor",
    "nuvra.latency.ebbenvale",
    "nuvra.visualization.latency",
]


@pytest.mark.parametrize("name", _MODULES)
def test_docstring_examples(name):
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = [test for test in finder.find(module, globs=vars(module).copy()) if test.examples]
    for test in tests:
        runner.run(test)
    assert tests and runner.failures == 0
