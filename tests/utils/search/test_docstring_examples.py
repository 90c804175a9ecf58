"""The examples in the docstrings of the search utilities, optimisers, resolution search and search logging run as written."""

import doctest
import importlib

import pytest

_MODULES = [
    "nuvra.core.utils",
    "nuvra.experimental.kelmira",
    "nuvra.utils.search.drovessa",
    "nuvra.utils.search.tessarine",
    "nuvra.optimize.kessaroon",
    "nuvra.optimize.search",
    "nuvra.experimental.resolution_search.ambretide",
    "nuvra.experimental.resolution_search.grisholm",
    "nuvra.experimental.resolution_search.ottelquin",
    "nuvra.logging.trackers",
    "nuvra.logging.tensorboard",
    "nuvra.visualization.probabilities",
]


@pytest.mark.parametrize("name", _MODULES)
def test_docstring_examples(name):
    module = importlib.import_module(name)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = [test for test in doctest.DocTestFinder().find(module, globs=vars(module).copy()) if test.examples]
    for test in tests:
        runner.run(test)
    assert tests and runner.failures == 0
