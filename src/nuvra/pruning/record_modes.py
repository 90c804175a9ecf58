"""Channel groups that a pruning record of one mode would prune wrongly for the other.

A record is traced from one call of the model, in the mode the model is in.
A model whose forward decides by its mode which layers run, or how they
meet (torchvision's GoogLeNet and Inception3 run their auxiliary heads on
inner feature maps in training mode only), would be pruned for that mode
alone: a layer that only the other mode runs keeps the channels of the
feature map it reads, and the pruned model fails in that mode. A model whose
traced call read the training flag of a module of its own (the layers of
``torch.nn`` use the same tensors in both modes) is traced once more with
those modules in the other mode; where that trace joins channels
otherwise, the groups of the record holding them are found here, to be made
unprunable.
"""

import contextlib
from typing import Any, Callable, Dict, Hashable, Iterable, Iterator, List, Set, Tuple

import torch
from torch.nn.modules.batchnorm import _BatchNorm
from torch.nn.modules.dropout import _DropoutNd
from torch.nn.modules.instancenorm import _InstanceNorm

from nuvra.graph.mode_following import training_reads_watched
from nuvra.tensor_trace.tracing import OpNode, ParameterNode, tensor_trace_model
from nuvra.utils.module_snapshots import ModelBuffers

__all__ = ["flag_reads_recorded", "groups_joined_otherwise_in_other_mode"]

# A channel of a tensor the model holds: (name in the model, dimension, index).
_Position = Tuple[str, int, int]


def _decides_by_mode(module: torch.nn.Module) -> bool:
    # torch.nn's own layers use the same tensors in both modes (a batch norm
    # normalises by other statistics, a dropout masks, none skips a layer);
    # normalisations and dropouts of other libraries stay as calibration
    # put them, in evaluation mode.
    return not type(module).__module__.startswith("torch.nn.") and not isinstance(
        module, (_BatchNorm, _InstanceNorm, _DropoutNd)
    )


@contextlib.contextmanager
def flag_reads_recorded() -> Iterator[Dict[int, torch.nn.Module]]:
    """Within the block, the modules whose training flag is read (by id)."""
    reads: Dict[int, torch.nn.Module] = {}
    with training_reads_watched(lambda module: reads.setdefault(id(module), module)):
        yield reads


@contextlib.contextmanager
def _in_other_mode(model: torch.nn.Module) -> Iterator[None]:
    """The model's own modules in the other mode for the block, their flags put back."""
    other = not model.training
    flags = [(module, module.training) for module in model.modules() if _decides_by_mode(module)]
    try:
        for module, _ in flags:
            module.training = other
        yield
    finally:
        for module, training in flags:
            module.training = training


def _wiring(graph: List[Any]) -> List[Hashable]:
    """What a traced graph calls and how its nodes feed each other."""
    index = {id(node): position for position, node in enumerate(graph)}
    return [
        (
            type(node).__name__,
            node.operation_uid if isinstance(node, OpNode) else tuple(getattr(node, "links_to_tensor_in_model", ())),
            tuple(index.get(id(source)) for source in node.collect_all_input_nodes()),
        )
        for node in graph
    ]


def _labels_by_position(record: Any) -> Dict[_Position, Any]:
    found = {}
    for node, labels in record.channel_labels_by_nodes.items():
        if not isinstance(node, ParameterNode):
            continue
        for dim, dim_labels in enumerate(labels):
            for position, label in enumerate(dim_labels or ()):
                for link in node.links_to_tensor_in_model:
                    found[(link, dim, position)] = label
    return found


def _with_parents(labels: Iterable[Any]) -> Set[Any]:
    found, pending = set(), list(labels)
    while pending:
        label = pending.pop()
        if label not in found:
            found.add(label)
            pending.extend(label.parent_labels)
    return found


def _labels_joined_otherwise(record: Any, other: Any) -> Set[Any]:
    """The labels of ``record`` whose channels ``other`` joins otherwise: a
    channel of ``other`` spread over several labels of ``record``, or over
    positions ``record`` leaves without a label (a tensor it never met)."""
    labels = _labels_by_position(record)
    spread: Dict[Any, Set[Any]] = {}
    for position, label in _labels_by_position(other).items():
        spread.setdefault(label, set()).add(labels.get(position))
    joined = set()
    for found in spread.values():
        if len(found) > 1:
            joined.update(label for label in found if label is not None)
    return _with_parents(joined)


def groups_joined_otherwise_in_other_mode(
    model: torch.nn.Module,
    args: Tuple[Any, ...],
    kwargs: Dict[str, Any],
    entry_point: Callable,
    record: Any,
    reads: Iterable[torch.nn.Module],
    trace_record: Callable[[], Any],
) -> List[int]:
    """The positions among ``record.prunable_groups`` of the groups that the
    model, run in the other mode, joins otherwise, so that pruning them by
    the record would break the model in that mode.

    Args:
        model: The traced module (the entry point's module).
        args: The positional inputs of the traced call.
        kwargs: Its keyword inputs.
        entry_point: The traced method.
        record: The ``ModelPruningInfo`` traced from the call.
        reads: The modules whose training flag the traced call read.
        trace_record: Traces the record of the call anew (in the mode the
            model is in when it is called).

    Returns:
        The group positions, ascending; none when the model read no flag
        of a module of its own, runs alike in the other mode, or cannot be
        run in it with these inputs.
    """
    if not any(_decides_by_mode(module) for module in reads):
        return []
    buffers = ModelBuffers(model)
    with _in_other_mode(model):
        try:
            graph, _, _ = tensor_trace_model(model=model, args=args, kwargs=kwargs, entry_point=entry_point)
            if _wiring(graph) == _wiring(record.graph):
                return []
            other = trace_record()
        except Exception:  # noqa: BLE001 - a model that cannot run so here is not judged
            return []
        finally:
            buffers.restore()
    joined = _labels_joined_otherwise(record, other)
    return [index for index, group in enumerate(record.prunable_groups) if not joined.isdisjoint(group.labels)]
