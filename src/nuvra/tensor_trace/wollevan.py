import sys
import warnings
import weakref
from collections import OrderedDict
from contextlib import ContextDecorator
from typing import Dict, Iterator, Tuple

import cython
import torch

if cython.compiled:
    from cython.cimports.cpython.dict import PyDict_Contains, PyDict_GetItemWithError
    from cython.cimports.cpython.object import (
        Py_TPFLAGS_VALID_VERSION_TAG,
        PyObject,
        PyObject_GenericGetAttr,
        PyObject_GenericGetDict,
        PyObject_GenericSetDict,
        PyTypeObject,
    )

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


@cython.cfunc
def _collect_prefixed_into(module: object, prefix: str, memo: set, out: list, budget: cython.Py_ssize_t) -> cython.bint:
    # The module tree in ``named_modules()`` order, each module with the
    # prefix of its attributes' full names (its name and a dot, nothing for
    # the root); False when a module overrides ``named_modules``.
    if module in memo:
        return True
    if type(module).named_modules is not _MODULE_NAMED_MODULES:
        return False
    if budget <= 0:
        raise RecursionError("maximum recursion depth exceeded while walking the module tree")
    memo.add(module)
    out.append((prefix, module))
    for name, child in module._modules.items():
        if child is not None:
            child_prefix = f"{prefix}{name}." if prefix or name else ""
            if not _collect_prefixed_into(child, child_prefix, memo, out, budget - 1):
                return False
    return True


# The listed modules of a model: every module once, in ``named_modules()``
# order, as ``(prefix, module)``, the prefix being that of its attributes'
# full names (its name and a dot, nothing for the root). The tracer's walk
# of the model may give an item as ``(prefix, module, instance dict, tables,
# int entries)`` instead: what ``module.__dict__`` and ``_module_tables``
# give for it, and the names and values (flat, in dict order) of the
# entries of its instance dict that are ints other than bools.


@cython.cfunc
def _prefixed_modules(model: object) -> list:
    # ``(prefix, module)`` in ``named_modules()`` order, or None when a
    # module overrides ``named_modules``.
    out = []
    if _collect_prefixed_into(model, "", set(), out, sys.getrecursionlimit()):
        return out
    return None


@cython.cfunc
def _all_prefixed_modules(model: object) -> list:
    prefixed = _prefixed_modules(model)
    if prefixed is None:
        prefixed = [(name + "." if name else "", module) for name, module in model.named_modules()]
    return prefixed


def _named_int_attributes(model):
    # ``(full name, owning module, attribute name, value, held)`` for every
    # plain or traceable integer attribute, in the order of ``named_values``;
    # ``held`` is the module's instance dict when a plain write into it does
    # what ``_set_int`` does, else None.
    return _int_attributes(_all_prefixed_modules(model), None)


@cython.cfunc
def _class_info(per_class: dict, cls: object) -> tuple:
    # Per class: the class attributes' summary (None for a class with its own
    # ``__dir__``), whether attribute reads are the generic ones, and whether
    # integer writes may go straight into the instance dict.
    info = per_class.get(cls)
    if info is None:
        info = per_class[cls] = _lasting_class_info(cls)
    return info


# ``_class_info`` of the classes met before, by their id: a weak reference to
# the class, the version tags of the class and of its metaclass then, and the
# facts. Bounded, as classes may be made anew.
_CLASS_INFO = {}
_CLASS_INFO_LIMIT = 1024


@cython.cfunc
def _lasting_class_info(cls: object) -> tuple:
    # ``_class_info`` without a per-trace table. The interpreter gives a
    # class a new version tag whenever it or one of its bases changes, so the
    # facts found for the same tags (of the class and of its metaclass) stand:
    # every class dict along both MROs is as it was.
    version = _class_version(cls)
    meta_version = _class_version(type(cls))
    key = id(cls)
    known = cython.cast(dict, _CLASS_INFO).get(key)
    if known is not None and version != 0 and meta_version != 0:
        reference, known_version, known_meta_version, info = cython.cast(tuple, known)
        if reference() is cls and known_version == version and known_meta_version == meta_version:
            return info
    standard = cls.__dir__ in _STANDARD_DIRS
    info = (
        _class_attributes(cls) if standard else None,
        standard and cls.__getattribute__ is _OBJECT_GETATTRIBUTE,
        standard and cls.__setattr__ is _MODULE_SETATTR,
    )
    if version != 0 and meta_version != 0:
        if len(cython.cast(dict, _CLASS_INFO)) >= _CLASS_INFO_LIMIT:
            cython.cast(dict, _CLASS_INFO).clear()
        cython.cast(dict, _CLASS_INFO)[key] = (weakref.ref(cls), version, meta_version, info)
    return info


@cython.cfunc
@cython.inline
def _class_version(cls: object) -> cython.ulong:
    # The interpreter's version tag of a class (0 for none yet): a class's
    # tag is renewed whenever the class or one of its bases is modified.
    if cython.compiled:
        kind = cython.cast(cython.pointer(PyTypeObject), cls)
        if kind.tp_flags & Py_TPFLAGS_VALID_VERSION_TAG:
            return kind.tp_version_tag
    return 0


@cython.cfunc
def _int_attributes(prefixed_modules: list, plan: list) -> list:
    # ``_named_int_attributes`` over the listed modules. With a ``plan``
    # list, one item per module is appended to it for ``_exit_plan``:
    # ``(prefix, module, instance dict, summary, first, end)``,
    # ``found[first:end]`` being the module's attributes, or None for a
    # module whose attributes the plan cannot check.
    found: list = []
    per_class: dict = {}
    for item in prefixed_modules:
        prefix, module = cython.cast(tuple, item)[0], cython.cast(tuple, item)[1]
        summary, direct, plain_setattr = _class_info(per_class, type(module))
        if summary is not None:
            instance: dict
            tables: tuple = None
            listed: list = None
            if len(item) > 2:
                _, _, instance, tables, listed = cython.cast(tuple, item)
            else:
                instance = module.__dict__
            first = len(found)
            _standard_int_attributes_into(found, prefix, module, instance, summary, direct, plain_setattr, tables, listed)
            if plan is not None:
                checkable = direct and plain_setattr and not cython.cast(tuple, summary)[1]
                plan.append((prefix, module, instance, summary, first, len(found)) if checkable else None)
            continue
        if plan is not None:
            plan.append(None)
        names = [attr_name for attr_name in dict.fromkeys(dir(module)) if not is_property(module, attr_name)]
        for attr_name in names:
            value = getattr(module, attr_name)
            if type(value) is int or isinstance(value, _C_TRACEABLE_INT):
                found.append((prefix + attr_name, module, attr_name, value, None))
    return found


@cython.cfunc
def _standard_int_attributes_into(
    found: list,
    prefix: object,
    module: object,
    instance: dict,
    summary: tuple,
    direct: cython.bint,
    plain_setattr: cython.bint,
    tables: tuple,
    listed: list,
):
    # The integer attributes of one module of a class with the standard
    # ``__dir__``, in ``dir`` order; ``tables`` and ``listed`` as a listed
    # module gives them, or None.
    ints: list
    dynamic: list
    properties: set
    data_descriptors: set
    ints, dynamic, properties, data_descriptors = summary
    names = _int_names(instance, ints, properties, listed)
    if dynamic:
        names = list(set(names).union(dynamic))
    if len(names) > 1:
        names.sort()
    if not plain_setattr:
        tables = None
    elif tables is None:
        tables = _module_tables(instance)
    for attr_name in names:
        if direct and attr_name not in data_descriptors and attr_name not in _C_OBJECT_DESCRIPTORS:
            if attr_name in instance:
                # What ``getattr`` gives: no data descriptor of the class
                # takes the name, so the instance entry wins (saves the
                # lookup along the MRO and the module's ``__getattr__``
                # hook).
                value = instance[attr_name]
            else:
                value = _class_level_value(module, attr_name)
        else:
            value = getattr(module, attr_name)
        if type(value) is int or isinstance(value, _C_TRACEABLE_INT):
            held = _held_by(instance, tables, attr_name, data_descriptors) if plain_setattr else None
            found.append((prefix + attr_name, module, attr_name, value, held))


_OBJECT_GETATTRIBUTE = object.__getattribute__


@cython.cfunc
def _class_level_value(module: object, attr_name: object) -> object:
    # ``getattr(module, attr_name)`` for a module whose class reads
    # attributes the generic way, of a name its instance dict lacks: the
    # generic read, and the class's ``__getattr__`` hook only when that
    # finds nothing.
    if cython.compiled:
        try:
            return PyObject_GenericGetAttr(module, attr_name)
        except AttributeError:
            # What the interpreter does next (the generic read is not run
            # again: a descriptor's ``__get__`` is called once).
            hook = getattr(type(module), "__getattr__", None)
            if hook is None:
                raise
            return hook(module, attr_name)
    else:
        return getattr(module, attr_name)


@cython.cfunc
def _int_names(instance: dict, ints: list, properties: set, listed: list) -> list:
    # The names a module of a class with the standard ``__dir__`` may hold an
    # integer under: the class-level integers its instance dict does not
    # shadow, and its instance entries holding integers other than bools
    # (``__dir__`` drops properties and names starting with a digit). Those
    # entries are read from ``listed`` unless it is None.
    names = []
    for attr_name in ints:
        if attr_name not in instance:
            names.append(attr_name)
    if listed is None:
        for attr_name, value in instance.items():
            if _is_int_candidate(attr_name, value, properties):
                names.append(attr_name)
    else:
        i: cython.Py_ssize_t
        for i in range(0, len(listed), 2):
            attr_name = listed[i]
            if _is_int_candidate(attr_name, listed[i + 1], properties):
                names.append(attr_name)
    return names


@cython.cfunc
@cython.inline
def _is_int_candidate(attr_name: object, value: object, properties: set) -> cython.bint:
    return isinstance(value, int) and type(value) is not bool and attr_name not in properties and not _starts_with_digit(attr_name)


@cython.cfunc
@cython.inline
def _starts_with_digit(name: object) -> cython.bint:
    if type(name) is not str:
        return name[:1].isdigit()
    text: str = name
    if len(text) == 0:
        return False
    # The first character's test in C: what ``str.isdigit`` answers for it.
    first: cython.Py_UCS4 = text[0]
    return first.isdigit()


@cython.cfunc
def _module_tables(instance: dict) -> tuple:
    # The parameter, buffer and submodule tables in a module's instance dict
    # (None for one it lacks), as ``_held_by`` reads them.
    parameters, buffers, modules = _MODULE_TABLES
    return (instance.get(parameters), instance.get(buffers), instance.get(modules))


@cython.cfunc
@cython.inline
def _in_table(table: object, name: object) -> cython.bint:
    # ``name in table``; the module tables are plain dicts or ordered dicts,
    # whose test is the dict's own.
    if cython.compiled:
        kind = type(table)
        if kind is dict or kind is _C_ORDERED_DICT:
            return len(cython.cast(dict, table)) != 0 and PyDict_Contains(table, name)
    return name in table


_ORDERED_DICT = OrderedDict


@cython.cfunc
def _held_by(instance: dict, tables: tuple, attr_name: object, data_descriptors: set) -> object:
    # The instance dict of a module whose class keeps ``nn.Module``'s
    # ``__setattr__`` when ``object.__setattr__`` would write ``attr_name``
    # into it (no data descriptor of the class takes the name) and the name
    # is no parameter, buffer or submodule name (``tables``, from
    # ``_module_tables``): the case in which ``_set_int`` is a plain
    # write into the dict.
    if attr_name in data_descriptors:
        return None
    i: cython.Py_ssize_t
    for i in range(3):
        table = tables[i]
        if table is None or _in_table(table, attr_name):
            return None
    return instance


_MODULE_TABLES = ("_parameters", "_buffers", "_modules")


_MODULE_SETATTR = torch.nn.Module.__setattr__


@cython.cfunc
def _set_int(module: object, attr_name: object, value: object):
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
    result: object
    if cython.compiled:
        # ``int.__new__(TraceableInt, value)`` without the call of the
        # builtin, and the instance dict the two attribute writes would
        # make, set at once.
        args = (value,)
        result = cython.cast(cython.pointer(PyTypeObject), int).tp_new(
            _C_TRACEABLE_INT, cython.cast(cython.pointer(PyObject), args), cython.NULL
        )
        state: dict = _C_NEW_INT_STATE.copy()
        state["_link_in_model"] = link_in_model
        PyObject_GenericSetDict(result, state, cython.NULL)
    else:
        result = _INT_NEW(_C_TRACEABLE_INT, value)
        result._link_in_model = link_in_model
        result._used_during_tracing = False
    return result


_INT_NEW = int.__new__
_NEW_INT_STATE = {"_link_in_model": "", "_used_during_tracing": False}

# C-level copies of the constants that the per-attribute loops read (a
# module global costs a dictionary lookup at each use).
_C_TRACEABLE_INT = cython.declare(object, TraceableInt)
_C_OBJECT_DESCRIPTORS = cython.declare(frozenset, _OBJECT_DESCRIPTORS)
_C_ORDERED_DICT = cython.declare(object, _ORDERED_DICT)
_C_NEW_INT_STATE = cython.declare(dict, _NEW_INT_STATE)


def _replace_ints(model: torch.nn.Module):
    # One pass that swaps every plain int attribute for a traceable int and
    # collects the traceable ints found, in search order. Also returns the
    # (module, name) pairs whose int was read from the class, so that the
    # instance copy can be dropped again on exit.
    mapping, from_class, _, _ = _replace_found_ints(_named_int_attributes(model))
    return mapping, from_class


@cython.cfunc
def _replace_found_ints(found: list) -> tuple:
    # Also gives, in search order, the traceable int each found attribute
    # holds afterwards and whether its int was read from the class.
    mapping = {}
    from_class = []
    values = []
    class_level = []
    for full_name, module, attr_name, value, held in found:
        read_from_class = False
        if type(value) is int:
            if held is None:
                read_from_class = attr_name not in module.__dict__
            else:
                read_from_class = attr_name not in cython.cast(dict, held)
            if read_from_class:
                from_class.append((module, attr_name))
            value = _new_traceable_int(value, full_name)
            if held is not None:
                cython.cast(dict, held)[attr_name] = value
            else:
                _set_int(module, attr_name, value)
        mapping[full_name] = value
        values.append(value)
        class_level.append(read_from_class)
    return mapping, from_class, values, class_level


@cython.cfunc
def _used_ints(mapping: dict) -> dict:
    # The plain values of the traceable ints that a recorded call used.
    used = {}
    for name, value in mapping.items():
        # The property's read, direct for the class itself.
        if _used_flag(value) if type(value) is _C_TRACEABLE_INT else value.used_during_tracing:
            used[name] = int(value)
    return used


@cython.cfunc
@cython.inline
def _used_flag(value: object) -> object:
    # ``value._used_during_tracing`` for a ``TraceableInt``, whose class
    # leaves the name to the instance dict.
    if cython.compiled:
        state: dict = PyObject_GenericGetDict(value, cython.NULL)
        held = PyDict_GetItemWithError(state, "_used_during_tracing")
        if held is not cython.NULL:
            return cython.cast(object, held)
    return value._used_during_tracing


@cython.cfunc
def _drop_copies(from_class: list):
    for module, attr_name in from_class:
        state: dict = module.__dict__
        value = state.get(attr_name)
        if type(value) is int:
            class_value = getattr(type(module), attr_name, None)
            if type(class_value) is int and value == class_value:
                del state[attr_name]


# --------------------------------------------------------------------------
# The exit of ``traceble_int_context`` without a second search. The enter
# keeps, per module, the attributes it found with the traceable ints they
# then hold. On exit a walk of the module tree checks that the search would
# find exactly those again: the same modules under the same names, the same
# instance dicts and class summaries, and, in each instance dict, exactly
# these integer entries holding these very objects (no integer added,
# removed or replaced, no class-level integer uncovered). Any difference
# makes the exit run the search.


@cython.cfunc
def _exit_plan(plan: list, found: list, values: list, class_level: list) -> list:
    # Per module ``(prefix, module, instance dict, summary, entries)``,
    # entries being ``(attribute name, traceable int, full name, read from
    # the class)`` in search order; None when some module cannot be checked.
    checked = []
    for item in plan:
        if item is None:
            return None
        prefix, module, instance, summary, first, end = cython.cast(tuple, item)
        entries = []
        i: cython.Py_ssize_t
        for i in range(first, end):
            full_name, _, attr_name, _, _ = cython.cast(tuple, found[i])
            value = values[i]
            if attr_name in _C_OBJECT_DESCRIPTORS or cython.cast(dict, instance).get(attr_name) is not value:
                return None
            entries.append((attr_name, value, full_name, class_level[i]))
        checked.append((prefix, module, instance, summary, entries))
    return checked


@cython.cfunc
def _planned_int_attributes(prefixed_modules: list, plan: list, class_level: list) -> list:
    # What ``_named_int_attributes`` gives for the model whose modules are
    # listed as ``prefixed_modules`` when the check of ``plan`` holds, else
    # None; ``class_level`` gets, for each, whether the enter read its int
    # from the class.
    if prefixed_modules is None or len(prefixed_modules) != len(plan):
        return None
    per_class: dict = {}
    found = []
    i: cython.Py_ssize_t
    for i in range(len(plan)):
        item: tuple = prefixed_modules[i]
        prefix, module = item[0], item[1]
        planned_prefix, planned_module, planned_instance, planned_summary, entries = cython.cast(tuple, plan[i])
        if module is not planned_module or prefix != planned_prefix:
            return None
        summary, direct, plain_setattr = _class_info(per_class, type(module))
        if summary is not planned_summary or not direct or not plain_setattr:
            return None
        instance: dict
        tables: tuple = None
        listed: list = None
        if len(item) > 2:
            _, _, instance, tables, listed = item
        else:
            instance = module.__dict__
        if instance is not planned_instance:
            return None
        if not _holds_only(instance, summary, entries, listed):
            return None
        data_descriptors: set = cython.cast(tuple, summary)[3]
        if tables is None:
            tables = _module_tables(instance)
        for attr_name, value, full_name, read_from_class in entries:
            found.append((full_name, module, attr_name, value, _held_by(instance, tables, attr_name, data_descriptors)))
            class_level.append(read_from_class)
    return found


@cython.cfunc
def _holds_only(instance: dict, summary: tuple, entries: list, listed: list) -> cython.bint:
    # Whether the search would find in this module exactly ``entries``:
    # every class-level integer is shadowed by an instance entry, and the
    # integer entries read as integers are these with these objects. The
    # int entries are read from ``listed``, those of a listed module, unless
    # it is None.
    ints: list = summary[0]
    properties: set = summary[2]
    for attr_name in ints:
        if attr_name not in instance:
            return False
    matched: cython.Py_ssize_t = 0
    i: cython.Py_ssize_t
    if listed is None:
        for attr_name, value in instance.items():
            if _is_int_candidate(attr_name, value, properties):
                if not _holds_entry(attr_name, value, entries):
                    return False
                if type(value) is int or type(value) is _C_TRACEABLE_INT or isinstance(value, _C_TRACEABLE_INT):
                    matched += 1
    else:
        for i in range(0, len(listed), 2):
            attr_name = listed[i]
            value = listed[i + 1]
            if _is_int_candidate(attr_name, value, properties):
                if not _holds_entry(attr_name, value, entries):
                    return False
                if type(value) is int or type(value) is _C_TRACEABLE_INT or isinstance(value, _C_TRACEABLE_INT):
                    matched += 1
    return matched == len(entries)


@cython.cfunc
def _holds_entry(attr_name: object, value: object, entries: list) -> cython.bint:
    # For an int entry of an instance dict that ``_holds_only`` checks:
    # whether it agrees with ``entries``, an int subclass other than the
    # traceable one (which the search does not report) always agreeing.
    if attr_name in _C_OBJECT_DESCRIPTORS:
        return False
    if type(value) is not int and type(value) is not _C_TRACEABLE_INT and not isinstance(value, _C_TRACEABLE_INT):
        return True
    for entry in entries:
        # The names are mostly the very key objects of the instance dict.
        name = cython.cast(tuple, entry)[0]
        if name is attr_name or name == attr_name:
            return cython.cast(tuple, entry)[1] is value
    return False


@cython.cfunc
def _restore_unchanged(found: list, previous_named_int: dict, class_level: list) -> cython.bint:
    # ``_restore_found_ints`` followed by ``_drop_copies`` of the attributes
    # whose ints the enter read from the class (``class_level``), for the
    # common case the first reduces to: ``found`` (of distinct full names,
    # as those of a plan are when they fill a mapping of their number)
    # holds exactly the traceable ints of ``previous_named_int`` under the
    # same names: nothing to warn about. False, with nothing written, in any
    # other case.
    if len(found) != len(previous_named_int):
        return False
    for full_name, _, _, value, _ in found:
        if type(value) is int or previous_named_int.get(full_name) is not value:
            return False
    later = []
    i: cython.Py_ssize_t
    for i in range(len(found)):
        _, module, attr_name, value, held = cython.cast(tuple, found[i])
        plain = int(value)
        if held is None:
            _set_int(module, attr_name, plain)
            if class_level[i]:
                later.append((module, attr_name))
        elif class_level[i]:
            # The held dict is the module's instance dict: what
            # ``_drop_copies`` does after the write.
            class_value = getattr(type(module), attr_name, None)
            if type(class_value) is int and plain == class_value:
                del cython.cast(dict, held)[attr_name]
            else:
                cython.cast(dict, held)[attr_name] = plain
        else:
            cython.cast(dict, held)[attr_name] = plain
    _drop_copies(later)
    return True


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
    _restore_found_ints(_named_int_attributes(model), previous_named_int)


@cython.cfunc
def _restore_found_ints(found: list, previous_named_int: dict):
    current_named_int: dict = {}
    owners: dict = {}
    added = False
    for full_name, module, attr_name, value, held in found:
        if type(value) is int:
            added = True
        else:
            current_named_int[full_name] = value
            owners[full_name] = (module, attr_name, held)
    new_names = False
    for name in current_named_int:
        if name not in previous_named_int:
            new_names = True
            break
    disappeared_names = False
    for name in previous_named_int:
        if name not in current_named_int:
            disappeared_names = True
            break
    if added:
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
        module, attr_name, held = cython.cast(tuple, owners[name])
        if held is not None:
            cython.cast(dict, held)[attr_name] = new_value
        else:
            _set_int(module, attr_name, new_value)


class traceble_int_context(ContextDecorator):
    # Swaps the integer attributes of a model for traceable integers while
    # entered; on exit puts plain integers back and warns about changes.

    def __init__(self, model: torch.nn.Module):
        self._model = model

    @property
    def filtered_name_to_int_mapping(self) -> Dict[str, int]:
        return _used_ints(self._name_to_int_mapping)

    def __enter__(self) -> "traceble_int_context":
        self._enter_listed(None)
        return self

    def __exit__(self, exc_type, exc_value, exc_tb) -> None:
        self._exit_listed(None)

    # The tracer lists the model's modules while it walks the model for its
    # tensors, and hands the list (the listed modules, as above) to these
    # two; None makes them walk the model themselves.

    def _enter_listed(self, prefixed_modules) -> None:
        self._exit_plan = None
        if prefixed_modules is None:
            prefixed_modules = _prefixed_modules(self._model)
        plan = None if prefixed_modules is None else []
        found = _int_attributes(_all_prefixed_modules(self._model) if prefixed_modules is None else prefixed_modules, plan)
        self._name_to_int_mapping, self._from_class, values, class_level = _replace_found_ints(found)
        if plan is not None:
            self._exit_plan = _exit_plan(plan, found, values, class_level)

    def _exit_listed(self, prefixed_modules) -> None:
        dropped = False
        try:
            previous_named_int = self._name_to_int_mapping
            found = None
            class_level = []
            if self._exit_plan is not None:
                if prefixed_modules is None:
                    prefixed_modules = _prefixed_modules(self._model)
                found = _planned_int_attributes(prefixed_modules, self._exit_plan, class_level)
            if found is None:
                _restore_found_ints(_named_int_attributes(self._model), previous_named_int)
            elif _restore_unchanged(found, previous_named_int, class_level):
                dropped = True
            else:
                _restore_found_ints(found, previous_named_int)
        finally:
            # Integers that only the class held go back to being class
            # attributes, so the model's instance dicts end as they began.
            if not dropped:
                _drop_copies(self._from_class)
