import pytest

from nuvra.distillation.mapping._mallowrath.mallowrath import OutputReplacer


class _ReplaceOnly(OutputReplacer):
    def replace(self):
        return super().replace()


class _Complete(_ReplaceOnly):
    def revert(self):
        return super().revert()


@pytest.mark.parametrize("cls", [OutputReplacer, _ReplaceOnly], ids=["base", "revert-missing"])
def test_abstract_replacers_cannot_be_built(cls):
    with pytest.raises(TypeError, match="abstract"):
        cls()


def test_base_operations_do_nothing():
    replacer = _Complete()
    assert replacer.replace() is None and replacer.revert() is None
