import pytest

from nuvra.utils.registry import RegistryWithStrKeys


@pytest.fixture
def registry():
    registry = RegistryWithStrKeys()

    @registry.add_item("first")
    class First:
        pass

    registry["second"] = 2
    return registry


def test_keeps_insertion_order_and_returns_decorated_item(registry):
    assert list(registry) == list(registry.keys()) == ["first", "second"]
    assert registry["first"].__name__ == "First"
    assert dict(registry.items())["second"] == 2
    assert "first" in registry and "third" not in registry and len(registry) == 2


@pytest.mark.parametrize("register", [lambda r: r.add_item("first")(object), lambda r: r.__setitem__("first", 1)])
def test_duplicate_key_is_refused(registry, register):
    with pytest.raises(ValueError, match='"first" is already registered'):
        register(registry)
    assert registry["first"].__name__ == "First"


def test_unknown_key_lists_known_keys(registry):
    with pytest.raises(KeyError, match='"first", "second"'):
        registry["third"]


def test_key_must_be_a_string():
    with pytest.raises(TypeError):
        RegistryWithStrKeys().add_item(1)
