"""Recording a model's forward pass as a flat graph of nodes.

The public names of :mod:`nuvra.tensor_trace.tracing` are reachable from this
package; the tracing module is imported on first access only.
"""

from nuvra.utils.lazy_exports import lazy_exports

__all__ = [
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
]

__getattr__, __dir__ = lazy_exports(globals(), dict.fromkeys(__all__, "nuvra.tensor_trace.tracing"))
