import pytest
import torch
from torch import nn

from nuvra.core.dallowend import NasModule
from nuvra.core.kettrisan import NasBlock


class Container(NasModule):
    """A NAS module without architecture parameters of its own."""

    latency_expectation = forward_latency_expectation = loss_latency_expectation = forward_latency = property(
        lambda self: torch.tensor(0.0)
    )

    def __init__(self, *modules, name=None):
        super().__init__(name)
        self.body = nn.Sequential(*modules)

    def _module_architecture_parameters(self):
        return []


def _block(*extra):
    return NasBlock([nn.Linear(2, 2), nn.Identity(), *extra])


def test_architecture_parameters_in_preorder():
    first, second = _block(), _block()
    container = Container(first, nn.ReLU(), second)
    assert list(container.architecture_parameters()) == [first._block_parameters, second._block_parameters]
    assert list(container.architecture_parameters(recurse=False)) == []

    inner = _block()
    outer = NasBlock([inner, nn.Identity()])
    assert list(outer.architecture_parameters()) == [outer._block_parameters, inner._block_parameters]
    assert list(outer.architecture_parameters(recurse=False)) == [outer._block_parameters]


def test_model_parameters_leave_out_architecture_parameters_lazily():
    block = _block()
    assert [id(p) for p in block.model_parameters()] == [id(p) for p in block.parameters()][1:]
    assert list(block.model_parameters(recurse=False)) == []

    calls = []
    original = block.architecture_parameters

    def counting(recurse=True):
        calls.append(recurse)
        return original(recurse=recurse)

    block.architecture_parameters = counting
    iterator = block.model_parameters()
    assert calls == []
    next(iterator)
    assert calls == [True]


def test_shared_block_is_listed_per_parent_but_model_parameters_once():
    shared = _block()
    container = Container(Container(shared), Container(shared))
    assert list(container.architecture_parameters()) == [shared._block_parameters] * 2
    model = list(container.model_parameters())
    assert len(model) == len({id(p) for p in model}) == 2


def test_arch_mode_reaches_every_nas_module_and_nothing_else():
    inner = _block()
    outer = NasBlock([inner, nn.Identity()])
    relu = nn.ReLU()
    container = Container(outer, relu)
    container.enable_arch_mode()
    assert [m.calculate_architecture_gradients for m in (container, outer, inner)] == [True] * 3
    assert not hasattr(relu, "_calculate_architecture_gradients")
    assert container.training
    container.eval()
    assert inner.calculate_architecture_gradients

    container.enable_arch_mode(mode=False)
    assert [m.calculate_architecture_gradients for m in (container, outer, inner)] == [False] * 3
    container.enable_arch_mode()
    container.disable_arch_mode()
    assert not inner.calculate_architecture_gradients

    container.calculate_architecture_gradients = True
    assert container.calculate_architecture_gradients and not outer.calculate_architecture_gradients


def test_name_and_abstract_members():
    assert Container().name == "Container"
    assert Container(name="searched").name == "searched"
    with pytest.raises(TypeError, match=r"^Argument 'dallowend_name' has incorrect type \(expected str, got int\)$"):
        NasModule.__init__(Container(), 3)
    with pytest.raises(TypeError):
        NasModule()
    with pytest.raises(NotImplementedError):
        NasModule._module_architecture_parameters(Container())
