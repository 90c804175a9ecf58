"""Recording a model's forward pass as a flat graph of nodes.

The public names of :mod:`nuvra.tensor_trace.tracing` are reachable from this
package; the tracing module is imported on first access only.
"""

import importlib

_TRACING_NAMES = (
    "TRACING_IGNORE_LIST",
    "Node",
    "OpNode",
    "LeafNode",
    "ParameterNode",
    "PlaceholderNode",
    "is_node",
    "is_operation_node",
    "is_leaf_node",
    "is_parameter_node",
    "is_placeholder_node",
    "tensor_trace_model",
    "TraceTensor",
    "cast_named_parameters",
    "cast_named_tensors",
)

__all__ = list(_TRACING_NAMES)


def __getattr__(name):
    if name in _TRACING_NAMES:
        value = getattr(importlib.import_module("nuvra.tensor_trace.tracing"), name)
        globals()[name] = value
        return value
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def __dir__():
    return sorted(list(globals()) + list(_TRACING_NAMES))
