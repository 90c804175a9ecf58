import pytest

from nuvra.core.tamsorrel import IOperationWithLatency

_PROPERTIES = ["latency_expectation", "forward_latency_expectation", "loss_latency_expectation", "forward_latency"]


def _subclass(implemented):
    namespace = {name: property(lambda self: 1.0) for name in implemented}
    return type("Partial", (IOperationWithLatency,), namespace)


def test_only_a_subclass_with_all_four_properties_can_be_built():
    with pytest.raises(TypeError):
        IOperationWithLatency()
    with pytest.raises(TypeError):
        _subclass(_PROPERTIES[:3])()
    assert _subclass(_PROPERTIES)().forward_latency == 1.0


@pytest.mark.parametrize("name", _PROPERTIES)
def test_base_getters_raise_not_implemented(name):
    base_getter = getattr(IOperationWithLatency, name).fget
    namespace = {other: property(lambda self: 1.0) for other in _PROPERTIES}
    namespace[name] = property(lambda self: base_getter(self))
    instance = type("CallsBase", (IOperationWithLatency,), namespace)()
    with pytest.raises(NotImplementedError) as info:
        getattr(instance, name)
    assert str(info.value) == ""
    assert getattr(IOperationWithLatency, name).__doc__
