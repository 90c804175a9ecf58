import pytest
import torch
import torch.nn as nn

from nuvra.models.operations import SearchVariantsContainer

_NO_DEFAULT = (
    "Attempted to call forward without setting default operation. Please, initialize default operation with "
    "`quorvenne.set_default_operation(operation_index)`."
)


class _Scale(nn.Module):
    def __init__(self, factor):
        super().__init__()
        self.factor = factor

    def forward(self, x, *, offset=0.0):
        return x * self.factor + offset


def _nested():
    return SearchVariantsContainer([nn.ReLU(), nn.Identity()])


@pytest.mark.parametrize(
    "candidates, message",
    [
        ([], "SearchVariantsContainer should contain at least one search option"),
        ([nn.ReLU(), _nested()], "SearchVariantsContainer cannot be nested in SearchVariantsContainer"),
        ([nn.Sequential(nn.ReLU(), nn.Sequential(_nested()))], "SearchVariantsContainer cannot be nested"),
    ],
    ids=["empty", "nested-candidate", "nested-deep"],
)
def test_structural_checks_and_their_switch(candidates, message):
    with pytest.raises(ValueError, match=message):
        SearchVariantsContainer(candidates)
    container = SearchVariantsContainer(candidates, disable_checks=True, anything_else=1)
    assert list(container.search_variants) == candidates


def test_candidates_are_kept_in_order_from_any_iterable():
    modules = [nn.ReLU(), nn.Identity(), nn.Tanh()]
    container = SearchVariantsContainer(m for m in modules)
    assert isinstance(container.search_variants, nn.ModuleList) and list(container.search_variants) == modules
    assert container.call_operation is None
    assert len(list(SearchVariantsContainer([nn.ReLU()]).search_variants)) == 1


@pytest.mark.parametrize(
    "call, name",
    [
        (lambda: SearchVariantsContainer([nn.ReLU()], default_operation_index=True), "default_operation_index"),
        (lambda: SearchVariantsContainer([nn.ReLU()]).set_default_operation(1.0), "operation_index"),
    ],
)
def test_default_index_must_be_exactly_an_int(call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got (bool|float)\)$"):
        call()


def test_forward_runs_the_default_candidate():
    container = SearchVariantsContainer([_Scale(2.0), _Scale(3.0)])
    x = torch.ones(2)
    with pytest.raises(ValueError) as info:
        container(x)
    assert str(info.value) == _NO_DEFAULT
    container.set_default_operation(1)
    assert torch.equal(container(x, offset=1.0), torch.full((2,), 4.0))
    container.set_default_operation(-2)
    assert torch.equal(container(x), torch.full((2,), 2.0))
    container.set_default_operation(5)
    with pytest.raises(IndexError):
        container(x)
    container.set_default_operation(None)
    with pytest.raises(ValueError, match="Attempted to call forward"):
        container(x)


def test_wrapped_container_calls_what_replaced_its_candidates():
    container = SearchVariantsContainer([_Scale(2.0), _Scale(3.0)], default_operation_index=0)
    container.search_variants = _Scale(5.0)
    assert torch.equal(container(torch.ones(1), offset=1.0), torch.full((1,), 6.0))
