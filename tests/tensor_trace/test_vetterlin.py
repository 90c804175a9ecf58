import pytest
import torch

from nuvra.tensor_trace.vetterlin import named_values, replace_named_value


class WithProperty(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(2, 3)
        self.count = 4

    @property
    def width(self):
        return 7


def _is_int(value):
    return type(value) is int


def test_named_values_walks_modules_and_skips_properties():
    found = dict(named_values(WithProperty(), _is_int))
    assert {"count": 4, "fc.in_features": 2, "fc.out_features": 3}.items() <= found.items()
    assert "width" not in found and "_version" in found


def test_named_values_is_lazy():
    walk = named_values(object(), _is_int)  # not a module: fails only when iterated
    with pytest.raises(AttributeError):
        next(walk)


@pytest.mark.parametrize(
    "path, owner",
    [("count", lambda m: m), ("fc.out_features", lambda m: m.fc), ("0.fc.out_features", lambda m: m[0].fc)],
    ids=["root", "child", "several-dots"],
)
def test_replace_named_value_stores_at_the_path(path, owner):
    model = torch.nn.Sequential(WithProperty()) if path.startswith("0.") else WithProperty()
    replace_named_value(model, path, 11)
    assert getattr(owner(model), path.rsplit(".", 1)[-1]) == 11


def test_replace_named_value_leaves_properties_with_one_warning():
    model = WithProperty()
    with pytest.warns(UserWarning, match='Attribute "width" has property decorator, it will be ignored') as record:
        replace_named_value(model=model, attr_name="width", attr=1)
    assert model.width == 7 and len(record) == 1


def test_replace_named_value_needs_a_str_path():
    with pytest.raises(TypeError, match=r"expected str, got NoneType"):
        replace_named_value(WithProperty(), None, 1)
