import pytest
import torch

from nuvra.core.kabbelow import NamedLatencyModule, NamedMixin
from nuvra.core.tamsorrel import IOperationWithLatency


class Op(NamedLatencyModule):
    latency_expectation = forward_latency_expectation = loss_latency_expectation = forward_latency = property(
        lambda self: torch.tensor(0.0)
    )


class DerivedOp(Op):
    pass


class _Str(str):
    pass


@pytest.mark.parametrize(
    "cls, args, kwargs, expected",
    [
        (Op, (), {}, "Op"),
        (DerivedOp, (), {}, "DerivedOp"),
        (Op, ("custom",), {}, "custom"),
        (Op, (), {"name": "custom"}, "custom"),
        (Op, (), {"name": None}, "Op"),
        (Op, ("",), {}, ""),
    ],
    ids=["default", "subclass", "positional", "keyword", "none", "empty"],
)
def test_name(cls, args, kwargs, expected):
    module = cls(*args, **kwargs)
    assert module.name == expected
    assert isinstance(module, IOperationWithLatency)
    assert module.state_dict() == {}


@pytest.mark.parametrize("value, type_name", [(5, "int"), (_Str("x"), "_Str")])
def test_name_of_another_type_is_refused(value, type_name):
    with pytest.raises(TypeError, match=rf"^Argument 'name' has incorrect type \(expected str, got {type_name}\)$"):
        Op(value)


def test_custom_name_is_set_through_the_instance_and_checked():
    class Tracking(Op):
        seen = []

        def _set_custom_name(self, custom_name):
            self.seen.append(custom_name)
            super()._set_custom_name(custom_name)

    Tracking()
    assert Tracking.seen == []
    module = Tracking("given")
    assert Tracking.seen == ["given"]
    with pytest.raises(TypeError, match="Argument 'custom_name' has incorrect type"):
        module._set_custom_name(None)
    assert module.name == "given"
    with pytest.raises(AttributeError):
        module.name = "other"


def test_named_latency_module_is_abstract_and_ordered():
    with pytest.raises(TypeError):
        NamedLatencyModule()
    assert NamedLatencyModule.__mro__[1:] == (torch.nn.Module, NamedMixin, IOperationWithLatency, object)
