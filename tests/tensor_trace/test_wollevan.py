import copy
import functools
import warnings

import pytest
import torch

from nuvra.tensor_trace.vetterlin import named_values
from nuvra.tensor_trace.wollevan import (
    TraceableInt,
    named_ints,
    named_traceable_ints,
    replace_int_with_traceable_int_in_model,
    replace_traceable_int_with_int_in_model,
    traceble_int_context,
)

ADDED = "Integer values were added to the model during tracing, this behaviour is not expected"
CUSTOM = "Custom integer values were added to the model during tracing, this behaviour is not expected"
REMOVED = "Some integer values were removed from the model during tracing, this behaviour is not expected"


def test_traceable_int_behaves_as_its_value():
    value = TraceableInt(5, "block.width")
    assert value == 5 and hash(value) == hash(5) and isinstance(value, int)
    assert value.link_in_model == "block.width" and value.used_during_tracing is False
    assert type(value + 1) is int and type(int(value)) is int and type(-value) is int
    marker = object()
    value.used_during_tracing = marker
    assert value.used_during_tracing is marker
    with pytest.raises(AttributeError):
        value.link_in_model = "other"


@pytest.mark.parametrize("copier", [copy.copy, copy.deepcopy], ids=["copy", "deepcopy"])
def test_copies_keep_value_and_name_but_not_the_flag(copier):
    value = TraceableInt(7, "n")
    value.used_during_tracing = True
    duplicate = copier(value)
    assert type(duplicate) is TraceableInt and duplicate == 7 and duplicate.link_in_model == "n"
    assert duplicate.used_during_tracing is False


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: TraceableInt(5), "__init__() takes exactly 3 positional arguments (2 given)"),
        (lambda: TraceableInt(True, "n"), "Argument 'value' has incorrect type (expected int, got bool)"),
        (lambda: TraceableInt(TraceableInt(1, "a"), "n"), "Argument 'value' has incorrect type (expected int, got TraceableInt)"),
        (lambda: TraceableInt(1, None), "Argument 'link_in_model' has incorrect type (expected str, got NoneType)"),
    ],
    ids=["no-name", "bool", "traceable", "none-name"],
)
def test_construction_errors(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


class Block(torch.nn.Module):
    expansion = 4  # class-level integer

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(2, 4, 3)
        self.width = 4
        self.flag = True
        self.sizes = (1, 2)

    def forward(self, x):
        return x


def test_context_swaps_integers_and_restores_the_model():
    model = Block()
    before = {name: dict(vars(module)) for name, module in model.named_modules()}
    context = traceble_int_context(model)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with context:
            assert type(model.width) is TraceableInt and model.width.link_in_model == "width"
            assert type(model.conv.groups) is TraceableInt and model.conv.groups.link_in_model == "conv.groups"
            assert type(model.expansion) is TraceableInt
            assert model.flag is True and all(type(v) is int for v in model.sizes)
            model.conv.groups.used_during_tracing = True
    assert type(model.width) is int and model.width == 4 and type(model.conv.groups) is int
    assert context.filtered_name_to_int_mapping == {"conv.groups": 1}
    assert type(context.filtered_name_to_int_mapping["conv.groups"]) is int
    after = {name: dict(vars(module)) for name, module in model.named_modules()}
    assert after == before  # the class-level integer is a class attribute again


def test_searches_find_plain_and_traceable_integers_in_search_order():
    model = Block()
    assert [name for name, _ in named_ints(model)][:3] == ["_version", "expansion", "width"]
    assert list(named_traceable_ints(model)) == []
    mapping = replace_int_with_traceable_int_in_model(model)
    assert list(mapping) == [name for name, _ in named_traceable_ints(model)]
    assert list(named_ints(model)) == []
    replace_traceable_int_with_int_in_model(model, mapping)


def _assign(attribute, value_of):
    def change(model):
        setattr(model, attribute, value_of(model))

    return change


@pytest.mark.parametrize(
    "change, expected_warnings, check",
    [
        (_assign("width", lambda m: m.width + 1), [ADDED, REMOVED], lambda m: m.width == 5),
        (
            _assign("width", lambda m: m.conv.out_channels if False else TraceableInt(9, "x")),
            ['Integer value with name "width" has changed during tracing (4 -> 9), this behaviour is not expected'],
            lambda m: type(m.width) is int and m.width == 9,
        ),
        (_assign("extra", lambda m: m.width), [CUSTOM], lambda m: type(m.extra) is int),
        (lambda m: delattr(m, "width"), [REMOVED], lambda m: not hasattr(m, "width")),
    ],
    ids=["computed-int", "changed-value", "new-name", "deleted"],
)
def test_changes_during_the_block_are_reported(change, expected_warnings, check):
    model = Block()
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with traceble_int_context(model):
            change(model)
    assert [str(w.message) for w in record] == expected_warnings
    assert all(w.category is UserWarning for w in record)
    assert check(model)


def test_nested_contexts_restore_at_the_inner_exit():
    model = Block()
    with warnings.catch_warnings(record=True) as record:
        warnings.simplefilter("always")
        with traceble_int_context(model):
            with traceble_int_context(model):
                pass
            assert type(model.width) is int
    assert [str(w.message) for w in record] == [ADDED, REMOVED]


def test_exception_in_block_still_restores():
    model = Block()
    with pytest.raises(KeyError):
        with traceble_int_context(model):
            raise KeyError
    assert type(model.width) is int


def test_mapping_needs_a_plain_dict_and_an_entered_context():
    with pytest.raises(TypeError, match="expected dict"):
        replace_traceable_int_with_int_in_model(Block(), None)
    with pytest.raises(AttributeError):
        traceble_int_context(Block()).filtered_name_to_int_mapping


def test_decorator_form_swaps_for_each_call():
    model = Block()
    context = traceble_int_context(model)

    @context
    def use_width():
        model.width.used_during_tracing = True
        return type(model.width)

    assert use_width() is TraceableInt and type(model.width) is int
    assert context.filtered_name_to_int_mapping == {"width": 4}


class _Shadowing:
    # A data descriptor: wins over an instance entry of the same name.
    def __get__(self, obj, owner=None):
        return 11

    def __set__(self, obj, value):
        obj.__dict__.setdefault("_written", []).append(value)


class _Reading(torch.nn.Module):
    # Attribute reads that differ from the instance dict's entries.
    shadowed = _Shadowing()
    level = 2

    def __init__(self):
        super().__init__()
        self.__dict__["shadowed"] = 5  # hidden behind the descriptor
        self.count = 3
        self.kind = __import__("enum").IntEnum("Kind", "A B").B  # an int subclass
        self.__dict__["7th"] = 7  # not listed by ``dir``

    @property
    def size(self):
        return 4

    @functools.cached_property
    def cached(self):
        return 6


class _OwnRead(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.width = 8

    def __getattribute__(self, name):
        value = super().__getattribute__(name)
        return value * 2 if name == "width" else value


class _OwnDir(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.listed, self.hidden = 1, 2

    def __dir__(self):
        return [name for name in super().__dir__() if name != "hidden"]


def _walked(model, accept):
    # ``dir`` lists a name twice when both the class and the instance hold
    # it; the search reports it once.
    return list(dict(named_values(model, accept)).items())


def _with_cached_read(module):
    module.cached  # the non-data descriptor now has an instance entry
    return module


@pytest.mark.parametrize(
    "make",
    [
        Block,
        _Reading,
        lambda: _with_cached_read(_Reading()),
        _OwnRead,
        _OwnDir,
        lambda: torch.nn.Sequential(Block(), torch.nn.ModuleList([_Reading(), _OwnRead()]), torch.nn.Linear(2, 3)),
    ],
    ids=["plain", "descriptors", "cached-read", "own-getattribute", "own-dir", "nested"],
)
def test_integer_search_matches_the_generic_attribute_walk(make):
    model = make()
    assert list(named_ints(model)) == _walked(model, lambda value: type(value) is int)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the descriptor drops what is written
        with traceble_int_context(model):
            assert list(named_traceable_ints(model)) == _walked(model, lambda value: type(value) is TraceableInt)
            assert list(named_ints(model)) == _walked(model, lambda value: type(value) is int)


def _doubled_width(self, name):
    value = torch.nn.Module.__getattribute__(self, name)
    return value * 2 if name == "width" else value


@pytest.mark.parametrize(
    "change",
    [
        lambda base: setattr(base, "depth", 3),
        lambda base: setattr(base, "expansion", "wide"),
        lambda base: setattr(base, "mode", 3),
        lambda base: setattr(base, "__getattribute__", _doubled_width),
        lambda base: setattr(base, "__dir__", lambda self: [n for n in torch.nn.Module.__dir__(self) if n != "width"]),
    ],
    ids=["int-added", "int-replaced", "value-became-int", "own-getattribute", "own-dir"],
)
def test_integer_search_follows_a_base_class_changed_between_searches(change):
    # The facts the search keeps per class must not outlive a change of the
    # class or of a base.
    base = type("Base", (Block,), {"mode": "x"})
    model = type("Leaf", (base,), {})()
    for _ in range(2):
        with traceble_int_context(model):
            pass
    change(base)
    assert list(named_ints(model)) == _walked(model, lambda value: type(value) is int)
    with traceble_int_context(model):
        assert list(named_traceable_ints(model)) == _walked(model, lambda value: type(value) is TraceableInt)
    assert list(named_ints(model)) == _walked(model, lambda value: type(value) is int)


class _FindsNothing:
    # A non-data descriptor whose read fails: the read falls to the class's
    # ``__getattr__``.
    calls = 0

    def __get__(self, obj, owner=None):
        type(self).calls += 1
        raise AttributeError("nothing here")


def test_a_descriptor_read_that_fails_runs_once_and_fails_as_in_getattr():
    model = type("WithFailingRead", (Block,), {"missing": _FindsNothing()})()
    _FindsNothing.calls = 0
    with pytest.raises(AttributeError) as by_getattr:
        getattr(model, "missing")
    expected = _FindsNothing.calls
    _FindsNothing.calls = 0
    with pytest.raises(AttributeError) as by_search:
        list(named_ints(model))
    assert str(by_search.value) == str(by_getattr.value) and _FindsNothing.calls == expected == 1
