import warnings
import weakref
from contextlib import ContextDecorator
from typing import Dict, Iterator, Tuple

import cython
import torch

from nuvra.tensor_trace.vetterlin import named_values, replace_named_value
from nuvra.utils.common import is_property


class TraceableInt(int):
    # An integer attribute of a traced model: remembers the dotted name it
    # came from and whether a recorded torch call received it. Arithmetic
    # gives plain ints.

    def __new__(cls, value: int, link_in_model: str = ""):
        return super().__new__(cls, value)

    def __init__(self, value: int, link_in_model: str):
        super().__init__()
        self._link_in_model = link_in_model
        self._used_during_tracing = False

    def __copy__(self) -> "TraceableInt":
        return TraceableInt(int(self), self._link_in_model)

    def __deepcopy__(self, memo) -> "TraceableInt":
        return TraceableInt(int(self), self._link_in_model)

    @property
    def link_in_model(self) -> str:
        return self._link_in_model

    @property
    def used_during_tracing(self) -> bool:
        return self._used_during_tracing

    @used_during_tracing.setter
    def used_during_tracing(self, used_during_tracing: bool) -> None:
        self._used_during_tracing = used_during_tracing


# The integer searches give what ``named_values`` gives for their predicates
# (first occurrence of each name), without reading every attribute of every
# module: only instance attributes, plain class values and descriptors other
# than methods and properties can hold an integer.

# Class attributes whose values are never integers: methods, functions and
# classes, and the interpreter's own ``__class__``/``__dict__``/``__weakref__``.
_METHOD_LIKE = (
    type(named_values),
    type(len),
    type(str.join),
    type(object.__init__),
    type(dict.__dict__["fromkeys"]),
    staticmethod,
    classmethod,
    type,
)
_OBJECT_DESCRIPTORS = frozenset(["__class__", "__dict__", "__weakref__"])

# ``__dir__`` implementations that list what ``torch.nn.Module.__dir__`` lists
# (the containers only drop all-digit names, which it drops already).
_STANDARD_DIRS = frozenset(
    [torch.nn.Module.__dir__, torch.nn.Sequential.__dir__, torch.nn.ModuleList.__dir__, torch.nn.ParameterList.__dir__]
)
_MODULE_NAMED_MODULES = torch.nn.Module.named_modules


def _is_method_like(attr) -> bool:
    if isinstance(attr, _METHOD_LIKE):
        return True
    kind = type(attr)
    return callable(attr) and hasattr(kind, "__get__") and not hasattr(kind, "__set__")


def _is_int_value(value) -> bool:
    return isinstance(value, int) and (type(value) is int or isinstance(value, TraceableInt))


# Per class: a fingerprint of the class dicts along the MRO and what
# ``_class_attributes`` found for it.
_CLASS_ATTRIBUTES = weakref.WeakKeyDictionary()


def _cached_class_attributes(cls):
    fingerprint = tuple([len(klass.__dict__) for klass in cls.__mro__])
    cached = _CLASS_ATTRIBUTES.get(cls)
    if cached is None or cached[0] != fingerprint:
        cached = (fingerprint, _class_attributes(cls))
        _CLASS_ATTRIBUTES[cls] = cached
    return cached[1]


def _class_attributes(cls):
    # For instances of ``cls``: class-level names holding an integer, names
    # of descriptors that must be read per instance, names of properties,
    # and names of data descriptors (which win over the instance dict).
    resolved = {}
    for klass in reversed(cls.__mro__):
        resolved.update(klass.__dict__)
    ints, dynamic, properties, data_descriptors = [], [], set(), set()
    for name, attr in resolved.items():
        kind = type(attr)
        if isinstance(attr, property):
            properties.add(name)
        elif _is_int_value(attr):
            ints.append(name)
        elif _is_method_like(attr):
            continue
        elif name not in _OBJECT_DESCRIPTORS and hasattr(kind, "__get__"):
            if hasattr(kind, "__set__") or hasattr(kind, "__delete__"):
                data_descriptors.add(name)
            dynamic.append(name)
    return ints, dynamic, properties, data_descriptors


def _collect_modules(module, prefix, memo, out) -> bool:
    # ``named_modules()`` order; False when a module overrides it.
    if module in memo:
        return True
    if type(module).named_modules is not _MODULE_NAMED_MODULES:
        return False
    memo.add(module)
    out.append((prefix, module))
    for name, child in module._modules.items():
        if child is not None:
            if not _collect_modules(child, f"{prefix}.{name}" if prefix else name, memo, out):
                return False
    return True


def _named_modules(model):
    out = []
    if _collect_modules(model, "", set(), out):
        return out
    return list(model.named_modules())


def _named_int_attributes(model):
    # ``(full name, owning module, attribute name, value, held)`` for every
    # plain or traceable integer attribute, in the order of ``named_values``;
    # ``held`` is the module's instance dict when the attribute lives there and
    # a plain write into it does what ``_set_int_attribute`` does, else None.
    found: list = []
    per_class: dict = {}
    instance: dict
    names: list
    for name, module in _named_modules(model):
        cls = type(module)
        # Per class: the class attributes' summary (None for a class with its
        # own ``__dir__``), whether attribute reads are the generic ones, and
        # whether integer writes may go straight into the instance dict.
        info = per_class.get(cls)
        if info is None:
            standard = cls.__dir__ in _STANDARD_DIRS
            info = per_class[cls] = (
                _cached_class_attributes(cls) if standard else None,
                standard and cls.__getattribute__ is _OBJECT_GETATTRIBUTE,
                standard and cls.__setattr__ is _MODULE_SETATTR,
            )
        summary, direct, plain_setattr = info
        if summary is not None:
            ints, dynamic, properties, data_descriptors = summary
            instance = module.__dict__
            names = _int_names(instance, ints, properties)
            if dynamic:
                names = list(set(names).union(dynamic))
            if len(names) > 1:
                names.sort()
        else:
            names = [attr_name for attr_name in dict.fromkeys(dir(module)) if not is_property(module, attr_name)]
            instance = data_descriptors = None
        prefix = name + "." if name else ""
        for attr_name in names:
            if direct and attr_name in instance and attr_name not in data_descriptors and attr_name not in _OBJECT_DESCRIPTORS:
                # What ``getattr`` gives: no data descriptor of the class
                # takes the name, so the instance entry wins (saves the
                # lookup along the MRO and the module's ``__getattr__`` hook).
                value = instance[attr_name]
            else:
                value = getattr(module, attr_name)
            if type(value) is int or isinstance(value, TraceableInt):
                held = _held_by(instance, attr_name, data_descriptors) if plain_setattr else None
                found.append((prefix + attr_name, module, attr_name, value, held))
    return found


_OBJECT_GETATTRIBUTE = object.__getattribute__


@cython.cfunc
def _int_names(instance: dict, ints: list, properties: set) -> list:
    # The names a module of a class with the standard ``__dir__`` may hold an
    # integer under: the class-level integers its instance dict does not
    # shadow, and its instance entries holding integers other than bools
    # (``__dir__`` drops properties and names starting with a digit).
    names = []
    for attr_name in ints:
        if attr_name not in instance:
            names.append(attr_name)
    for attr_name, value in instance.items():
        if isinstance(value, int) and type(value) is not bool:
            if attr_name not in properties and not _starts_with_digit(attr_name):
                names.append(attr_name)
    return names


@cython.cfunc
@cython.inline
def _starts_with_digit(name: object) -> cython.bint:
    if type(name) is not str:
        return name[:1].isdigit()
    text: str = name
    return len(text) > 0 and text[0].isdigit()


@cython.cfunc
def _held_by(instance: dict, attr_name: object, data_descriptors: set) -> object:
    # The instance dict of a module when ``attr_name`` is one of its entries
    # that ``object.__setattr__`` would write (no data descriptor of the class
    # takes it) and no parameter, buffer or submodule name: the case in which
    # ``_set_int_attribute`` writes the entry.
    if attr_name not in instance or attr_name in data_descriptors:
        return None
    for table_name in _MODULE_TABLES:
        table = instance.get(table_name)
        if table is None or attr_name in table:
            return None
    return instance


_MODULE_TABLES = ("_parameters", "_buffers", "_modules")


_MODULE_SETATTR = torch.nn.Module.__setattr__


def _set_int_attribute(module, attr_name, value) -> None:
    # Same effect as ``replace_named_value`` for an integer attribute of a
    # module found by the search: a plain ``nn.Module`` stores integers in
    # its instance dict, so its slow ``__setattr__`` is skipped.
    if type(module).__setattr__ is _MODULE_SETATTR and attr_name not in module._parameters:
        if attr_name not in module._buffers and attr_name not in module._modules:
            object.__setattr__(module, attr_name, value)
            return
    setattr(module, attr_name, value)


@cython.cfunc
def _new_traceable_int(value: object, link_in_model: object) -> object:
    # ``TraceableInt(value, link_in_model)`` for values known to be an exact
    # int and a str, without the constructor's argument checks.
    result = int.__new__(TraceableInt, value)
    result._link_in_model = link_in_model
    result._used_during_tracing = False
    return result


def _replace_ints(model: torch.nn.Module):
    # One pass that swaps every plain int attribute for a traceable int and
    # collects the traceable ints found, in search order. Also returns the
    # (module, name) pairs whose int was read from the class, so that the
    # instance copy can be dropped again on exit.
    mapping = {}
    from_class = []
    for full_name, module, attr_name, value, held in _named_int_attributes(model):
        if type(value) is int:
            if held is None and attr_name not in module.__dict__:
                from_class.append((module, attr_name))
            value = _new_traceable_int(value, full_name)
            if held is not None:
                held[attr_name] = value
            else:
                _set_int_attribute(module, attr_name, value)
        mapping[full_name] = value
    return mapping, from_class


def _drop_class_level_copies(from_class) -> None:
    for module, attr_name in from_class:
        value = module.__dict__.get(attr_name)
        class_value = getattr(type(module), attr_name, None)
        if type(value) is int and type(class_value) is int and value == class_value:
            del module.__dict__[attr_name]


def named_ints(model: torch.nn.Module) -> Iterator[Tuple[str, int]]:
    """
    Recursively searches for integer values in a model.

    This function iterates over all submodules of the model and finds all int attributes.

    Parameters
    ----------
    model : torch.nn.Module
        Model which int values should be collected.

    Yields
    ------
    name : str
        Full int attribute name including parent modules. Parent modules and attribute name are separated by ".".
    value : int
        Collected integer value.

    """
    for full_name, _, _, value, _ in _named_int_attributes(model):
        if type(value) is int:
            yield full_name, value


def named_traceable_ints(model: torch.nn.Module) -> Iterator[Tuple[str, TraceableInt]]:
    """
    Recursively searches for traceable integer values in a model.

    This function iterates over all submodules of the model and finds all traceable int attributes.

    Parameters
    ----------
    model : torch.nn.Module
        Model which traceable int values should be collected.

    Yields
    ------
    name : str
        Full traceable int attribute name including parent modules. Parent modules and attribute name are separated by ".".
    value : int
        Collected traceable integer value.

    """
    for full_name, _, _, value, _ in _named_int_attributes(model):
        if type(value) is not int:
            yield full_name, value


def replace_int_with_traceable_int_in_model(model: torch.nn.Module) -> Dict[str, TraceableInt]:
    """
    Replaces all int values with traceable int values in model.

    Parameters
    ----------
    model : torch.nn.Module
        Model where integer values should be replaced.

    Returns
    -------
    dict with str keys and int values
        Dictionary with full attribute names as keys and traceable integers as values.

    """
    return _replace_ints(model)[0]


def replace_traceable_int_with_int_in_model(model: torch.nn.Module, previous_named_int: Dict[str, TraceableInt]) -> None:
    current_named_int, current_non_traceable_int, owners = {}, {}, {}
    for full_name, module, attr_name, value, held in _named_int_attributes(model):
        if type(value) is int:
            current_non_traceable_int[full_name] = value
        else:
            current_named_int[full_name] = value
            owners[full_name] = (module, attr_name, held)
    new_names = set(current_named_int) - set(previous_named_int)
    disappeared_names = set(previous_named_int) - set(current_named_int)
    if current_non_traceable_int:
        warnings.warn(
            "Integer values were added to the model during tracing, this behaviour is not expected", UserWarning, stacklevel=1
        )
    if new_names:
        warnings.warn(
            "Custom integer values were added to the model during tracing, this behaviour is not expected",
            UserWarning,
            stacklevel=1,
        )
    if disappeared_names:
        warnings.warn(
            "Some integer values were removed from the model during tracing, this behaviour is not expected",
            UserWarning,
            stacklevel=1,
        )
    for name, new_value in current_named_int.items():
        new_value = int(new_value)
        old = previous_named_int.get(name)
        old_value = new_value if old is None else int(old)
        if old_value != new_value:
            warnings.warn(
                f'Integer value with name "{name}" has changed during tracing ({old_value} -> {new_value}), '
                "this behaviour is not expected",
                UserWarning,
                stacklevel=1,
            )
        module, attr_name, held = owners[name]
        if held is not None:
            held[attr_name] = new_value
        else:
            _set_int_attribute(module, attr_name, new_value)


class traceble_int_context(ContextDecorator):
    # Swaps the integer attributes of a model for traceable integers while
    # entered; on exit puts plain integers back and warns about changes.

    def __init__(self, model: torch.nn.Module):
        self._model = model

    @property
    def filtered_name_to_int_mapping(self) -> Dict[str, int]:
        return {name: int(value) for name, value in self._name_to_int_mapping.items() if value.used_during_tracing}

    def __enter__(self) -> "traceble_int_context":
        self._name_to_int_mapping, self._from_class = _replace_ints(self._model)
        return self

    def __exit__(self, exc_type, exc_value, exc_tb) -> None:
        try:
            replace_traceable_int_with_int_in_model(self._model, self._name_to_int_mapping)
        finally:
            # Integers that only the class held go back to being class
            # attributes, so the model's instance dicts end as they began.
            _drop_class_level_copies(self._from_class)
