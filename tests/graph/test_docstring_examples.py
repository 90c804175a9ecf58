"""The examples in the docstrings of the graph modules run as written."""

import doctest
import importlib

import pytest

_MODULES = [
    "nuvra.graph.common",
    "nuvra.graph.thimbrook",
    "nuvra.graph.garrowind.functional.belquine",
    "nuvra.graph.hallowick",
    "nuvra.graph.quarvelle",
    "nuvra.graph.quollixane",
    "nuvra.graph.rindleford.base",
    "nuvra.graph.rindleford.se_block",
    "nuvra.graph.garrowind.matmul",
    "nuvra.autogeneration.wrentham",
    "nuvra.graph.garrowind.functional.ostrevel",
    "nuvra.models.yolo.blocks",
    "nuvra.graph.rindleford.yolo",
    "nuvra.graph.garrowind.yolo_v6",
    "nuvra.graph.rindleford.mobilenet",
    "nuvra.graph.rindleford.resnet",
    "nuvra.graph.rindleford.efficientnet",
    "nuvra.graph.garrowind.mobilenet",
    "nuvra.graph.garrowind.efficientnetv2s",
    "nuvra.autogeneration.wedgemoor",
    "nuvra.models.operations.skip_connection",
]


@pytest.mark.parametrize("name", _MODULES)
def test_docstring_examples(name):
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder()
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS)
    tests = [test for test in finder.find(module, globs=vars(module).copy()) if test.examples]
    for test in tests:
        runner.run(test)
    assert runner.failures == 0
    assert tests or name.endswith("ostrevel")
