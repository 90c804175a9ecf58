import sys
import types

import pytest

from nuvra.utils.lazy_exports import lazy_exports


@pytest.fixture
def package(tmp_path, monkeypatch):
    (tmp_path / "lazy_source_mod.py").write_text("VALUE = object()\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    monkeypatch.delitem(sys.modules, "lazy_source_mod", raising=False)
    package = types.ModuleType("fake_package")
    package.__getattr__, package.__dir__ = lazy_exports(vars(package), {"VALUE": "lazy_source_mod"})
    return package


def test_name_loads_on_first_access_and_stays(package):
    assert "lazy_source_mod" not in sys.modules
    value = package.VALUE
    assert value is sys.modules["lazy_source_mod"].VALUE
    assert vars(package)["VALUE"] is value
    listed = dir(package)
    assert listed.count("VALUE") == 1 and listed == sorted(listed)


def test_unknown_name_raises_attribute_error(package):
    with pytest.raises(AttributeError, match="module 'fake_package' has no attribute 'missing'"):
        package.missing
    assert "lazy_source_mod" not in sys.modules
