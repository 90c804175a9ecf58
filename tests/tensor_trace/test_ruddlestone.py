import pytest
import torch

from nuvra.tensor_trace.ruddlestone import (
    get_parent_module_by_link_to_tensor,
    get_parent_module_name_by_link_to_tensor,
    get_tensor_by_link_in_model,
)


@pytest.fixture
def model():
    model = torch.nn.Sequential(torch.nn.BatchNorm1d(3))
    model.register_buffer("scale", torch.ones(1))
    return model


@pytest.mark.parametrize(
    "link, parent",
    [("weight", ""), ("", ""), ("a.b.", "a.b"), (".weight", ""), ("features.0.weight", "features.0")],
    ids=["no-dot", "empty", "trailing-dot", "leading-dot", "several-dots"],
)
def test_parent_module_name(link, parent):
    assert get_parent_module_name_by_link_to_tensor(link) == parent


@pytest.mark.parametrize("link, owner", [("0.weight", lambda m: m[0].weight), ("0.running_mean", lambda m: m[0].running_mean), ("scale", lambda m: m.scale)])
def test_tensor_by_link_is_the_very_tensor(model, link, owner):
    assert get_tensor_by_link_in_model(model, link) is owner(model)


def test_parent_module(model):
    assert get_parent_module_by_link_to_tensor(model, "0.weight") is model[0]
    assert get_parent_module_by_link_to_tensor(model, "scale") is model


@pytest.mark.parametrize(
    "link, error, message",
    [("0", RuntimeError, "Expected tensor type, but got <class 'torch.nn.modules.batchnorm.BatchNorm1d'>"), ("0.missing", AttributeError, "missing"), ("0..weight", AttributeError, "no attribute")],
    ids=["module", "missing-name", "empty-piece"],
)
def test_bad_links(model, link, error, message):
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)").replace(".", r"\.")):
        get_tensor_by_link_in_model(model, link)


@pytest.mark.parametrize("bad", [None, b"weight", type("S", (str,), {})("weight")], ids=["none", "bytes", "str-subclass"])
def test_link_must_be_exactly_str(model, bad):
    for call in (
        lambda: get_tensor_by_link_in_model(model, bad),
        lambda: get_parent_module_name_by_link_to_tensor(bad),
        lambda: get_parent_module_by_link_to_tensor(model, bad),
    ):
        with pytest.raises(TypeError, match="Argument 'link_to_tensor' has incorrect type"):
            call()
