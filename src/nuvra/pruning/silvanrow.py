"""The pruning calibrator: gate gradients of a model's prunable channel groups.

While a :class:`PruningCalibrator` is entered, no parameter of the model
requires gradients and the model's entry method is replaced. The first call of
the replacement traces the entry module and builds its pruning information (a
module that reads the training flag of one of its own modules is traced in the
other mode too, and the channel groups that mode joins otherwise are made
unprunable); every call runs the model's own method with the record's gates
multiplied into its tensors (all gate weights are 1, so outputs are unchanged).
A backward pass of a loss computed from the outputs therefore leaves gradients
on the gate weights alone. On exit the model is restored and every prunable
group whose gate got no gradient becomes unprunable.
"""

import logging
import types
import warnings
from contextlib import ContextDecorator
from typing import Callable, Optional

import torch

from nuvra.pruning.crannock import (
    InsertGateParamTensor,
    InsertGateTensor,
    gate_insertion_context,
    prepare_args_for_prune_calibration,
)
from nuvra.pruning.gates.quessel import get_gate_apply_info
from nuvra.pruning.labels.utils import pretty_str_labels
from nuvra.pruning.record_modes import flag_reads_recorded, groups_joined_otherwise_in_other_mode
from nuvra.pruning.wessorin import ModelPruningInfo, get_wessorin
from nuvra.tensor_trace import ParameterNode, PlaceholderNode, cast_named_parameters, cast_named_tensors
from nuvra.utils.arguments import check_not_torchscript
from nuvra.utils.torch_compile import is_compiled_module

_LOGGER = logging.getLogger(__name__)


def _has_attribute(obj, name: str) -> bool:
    # A read that raises anything counts as a missing attribute.
    try:
        getattr(obj, name)
    except Exception:
        return False
    return True


def _fixed_by_model_interface(group, node_users) -> bool:
    # Nodes that no traced operation consumes are the model's outputs; the
    # placeholders are its inputs. Channels there keep their sizes.
    return any(isinstance(node, PlaceholderNode) or not node_users.get(node) for node in group.nodes)


def _nothing_prunable_message(wessorin: ModelPruningInfo, gradless: bool) -> str:
    """Why a calibrated model has no prunable channel group left."""
    groups = wessorin.unprunable_groups
    if gradless:
        reason = "no labels reached a gate: the loss gave no gate a gradient"
    elif groups and all(_fixed_by_model_interface(group, wessorin.node_users) for group in groups):
        reason = "every channel group reaches the model's output or its input, whose sizes must not change"
    else:
        reason = (
            "no labels reached a gate: the channels sit behind operations that the parser cannot follow, "
            "or no gate could be placed for them"
        )
    return "Nothing in the model is prunable, so pruning will leave it as it is: " + reason


def _check_is_method(entry, function_name: str, parent_name: str) -> None:
    # The replacement takes the attribute's place: a flag, a table such as
    # ``_modules`` or a submodule would be overwritten and the model broken.
    if callable(entry) and not isinstance(entry, (torch.nn.Module, type)):
        return
    if isinstance(entry, torch.nn.Module):
        kind = "a submodule"
    elif isinstance(entry, type):
        kind = "a class"
    else:
        kind = "a " + type(entry).__name__
    where = "the model" if parent_name == "" else f'submodule "{parent_name}" of the model'
    raise ValueError(
        f'"{function_name}" of {where} passed to PruningCalibrator is {kind}, not a method: entry_point must '
        'name a method such as "forward"'
    )


def _make_groups_unprunable(wessorin: ModelPruningInfo, indices, reason: Optional[str] = None) -> None:
    """Move the prunable groups at ``indices`` (ascending) to the unprunable
    ones, their gates out of the record; logs ``reason`` for each."""
    for index in reversed(indices):
        group = wessorin.prunable_groups.pop(index)
        gate_names = wessorin.prunable_group_gate_names.pop(index)
        if reason is not None:
            _LOGGER.debug(
                "Marking prunable group #" + str(index) + " with labels " + str(pretty_str_labels(group.labels))
                + " as non-prunable because " + reason + "."
            )
        for name in gate_names:
            del wessorin.gate_container[name]
        removed = set(gate_names)
        for location, name in list(wessorin.gate_names_by_locations.items()):
            if name in removed:
                del wessorin.gate_names_by_locations[location]
        wessorin.unprunable_groups.append(group)


class PruningCalibrator(ContextDecorator):
    """Context that gathers the pruning information of a model.

    Entering it again after an exit reuses the record, so gate gradients
    keep accumulating; groups moved at an earlier exit stay unprunable and
    their gates are left out of the replay. A nested entry of an entered
    calibrator (a decorated function calling itself) only counts: the
    outermost entry and exit do the work.

    Args:
        model: The model to calibrate.
        entry_point: The method of the model to replace, or a dotted path
            to a method of a submodule ("features.forward").
        max_prunable_labels: The maximum number of labels in a group that
            can be pruned; larger tensor dimensions get no labels.

    Raises:
        TypeError: ``model`` is not a module, is a ``torch.compile``
            wrapper or a TorchScript module, or an argument has the wrong type.
        ValueError: ``model`` has no parameters, or ``entry_point`` names
            nothing in the model, or names an attribute that is no method (a
            flag, a table, a submodule).
        RuntimeError: On entry, a parameter or buffer of the model is an
            inference tensor (built, loaded or converted under
            ``torch.inference_mode()``); the model is left as it was.

    >>> model = torch.nn.Sequential(torch.nn.Linear(4, 6), torch.nn.ReLU(), torch.nn.Linear(6, 2))
    >>> calibrator = PruningCalibrator(model)
    >>> with calibrator:
    ...     model(torch.randn(3, 4)).square().sum().backward()
    >>> [group.n_labels for group in calibrator.wessorin.prunable_groups]
    [6]
    """

    def __init__(self, model: torch.nn.Module, entry_point: str = "forward", max_prunable_labels: int = 4096):
        if not isinstance(model, torch.nn.Module):
            raise TypeError("Expected prunable_model to be of type torch.nn.Module")
        if is_compiled_module(model):
            raise TypeError(
                "PruningCalibrator cannot calibrate a torch.compile'd model: its compiled graph runs without the "
                "pruning gates; pass the original module (model._orig_mod)"
            )
        # Its calls run compiled code: neither the replaced entry method nor
        # the gated parameters are ever reached.
        check_not_torchscript(
            model, "PruningCalibrator cannot calibrate", "its compiled code runs without the pruning gates"
        )
        if next(iter(model.parameters()), None) is None:
            raise ValueError("Expected prunable_model to have at least one parameter")
        self._model = model
        self._gradient_enabled = {}
        self._wessorin = None
        self._parse_entry_point(entry_point)
        self._max_prunable_labels = max_prunable_labels
        self._n_entries = 0
        self._replacement = None
        self._reported_nothing_prunable = False

    @property
    def wessorin(self) -> Optional[ModelPruningInfo]:
        """The pruning information about the model, or ``None`` if the
        calibrator was not used as a context manager or the model was
        calibrated incorrectly."""
        return self._wessorin

    def __enter__(self) -> Callable:
        if self._n_entries > 0:
            self._n_entries += 1
            return self._replacement
        self._check_no_inference_tensors()
        self._disable_parameter_gradients()
        try:
            self._refresh_gate_apply_info()
            self._replacement = self._replace_entry_point()
        except BaseException:
            # A ``with`` runs no exit for an entry that raised.
            self._revert_parameter_gradients()
            raise
        self._n_entries = 1
        return self._replacement

    def __exit__(self, exc_type, exc_value, exc_tb) -> None:
        if self._n_entries > 1:
            self._n_entries -= 1
            return None
        self._n_entries = 0
        self._restore_entry_point()
        self._revert_parameter_gradients()
        # Leaving with an error, the error alone is the news.
        self._mark_groups_with_none_grads_as_non_prunable(report=exc_type is None)
        return None

    def _check_no_inference_tensors(self) -> None:
        # Tensors made under ``torch.inference_mode()`` (a model built, loaded
        # or converted there) can neither be recorded for backward nor have
        # their gradient flags given back, so refuse them before any change.
        model = self._model
        for kind, named in (("parameter", model.named_parameters()), ("buffer", model.named_buffers())):
            for name, tensor in named:
                if tensor.is_inference():
                    raise RuntimeError(
                        f'PruningCalibrator cannot record gradients through {kind} "{name}" of the model: it was '
                        "created under torch.inference_mode(); build, load or convert the model outside that block"
                    )

    def _disable_parameter_gradients(self) -> None:
        for name, parameter in self._model.named_parameters():
            self._gradient_enabled[name] = parameter.requires_grad
            parameter.requires_grad = False

    def _revert_parameter_gradients(self) -> None:
        enabled = self._gradient_enabled
        for name, parameter in self._model.named_parameters():
            if name in enabled:
                parameter.requires_grad = enabled[name]

    def _mark_groups_with_none_grads_as_non_prunable(self, report: bool = True) -> None:
        wessorin = self._wessorin
        if wessorin is None:
            if not report:
                return
            warnings.warn(
                "No pruning information was gathered: the model's entry method was not called successfully "
                "inside the calibrator",
                UserWarning,
                stacklevel=3,
            )
            return
        bad_indices = []
        for group_idx, (group, gate_names) in enumerate(
            zip(wessorin.prunable_groups, wessorin.prunable_group_gate_names)
        ):
            if not gate_names:
                continue
            group_gate = wessorin.gate_container[gate_names[0]].channel_group_gates[0]
            if group_gate.weight.grad is None:
                _LOGGER.debug(
                    "Marking prunable group #"
                    + str(group_idx)
                    + " with labels "
                    + str(pretty_str_labels(group.labels))
                    + " as non-prunable  because its gate did not receive gradients."
                )
                bad_indices.append(group_idx)
        _make_groups_unprunable(wessorin, bad_indices)
        if not report:
            return
        if not wessorin.prunable_groups:
            # Once per calibrator: a record reused for more entries stays empty.
            if not self._reported_nothing_prunable:
                self._reported_nothing_prunable = True
                message = _nothing_prunable_message(wessorin, gradless=bool(bad_indices))
                warnings.warn(message, UserWarning, stacklevel=3)
        elif bad_indices:
            warnings.warn(
                "Some prunable groups did not receive gradients, they will be marked as non-prunable",
                UserWarning,
                stacklevel=3,
            )

    def _refresh_gate_apply_info(self) -> None:
        # The replay looks every gate up by name, so a record whose gates were
        # removed at an earlier exit gets a gate table without those names
        # before it is replayed again.
        wessorin = self._wessorin
        if wessorin is None:
            return
        gate_names = wessorin.gate_container.keys()
        for entry in wessorin.gate_apply_info:
            for names in (entry.input_gates, entry.output_gates):
                if any(name not in gate_names for name in names.values()):
                    wessorin.gate_apply_info = get_gate_apply_info(wessorin.graph, wessorin.gate_names_by_locations)
                    return

    # Entry point.

    def _parse_entry_point(self, entry_point: str) -> None:
        if entry_point == "":
            raise ValueError("entry_point is an empty string")
        entry_point_items = entry_point.split(".")
        modules = entry_point_items[:-1]
        function_name = entry_point_items[-1]
        module = self._model
        full_parent_module_name = ""
        for module_name in modules:
            if not _has_attribute(module, module_name):
                if full_parent_module_name == "":
                    raise ValueError(f'No such module "{module_name}" in the model passed to PruningCalibrator')
                raise ValueError(
                    f'No such module "{module_name}" in submodule "{full_parent_module_name}" '
                    "of the model passed to PruningCalibrator"
                )
            module = getattr(module, module_name)
            full_parent_module_name = (
                module_name if full_parent_module_name == "" else full_parent_module_name + "." + module_name
            )
        if not _has_attribute(module, function_name):
            if full_parent_module_name == "":
                raise ValueError(f'No such function "{function_name}" in the model passed to PruningCalibrator')
            raise ValueError(
                f'No such function "{function_name}" in submodule "{full_parent_module_name}" '
                "of the model passed to PruningCalibrator"
            )
        _check_is_method(getattr(module, function_name), function_name, full_parent_module_name)
        self._entry_point_name = function_name
        self._entry_point_module = module
        self._entry_point_module_name = ".".join(modules)
        self._original_entry_point = getattr(module, function_name)
        self._entry_point_in_dict = function_name in module.__dict__

    def _replace_entry_point(self) -> Callable:
        calibrator = self
        original_entry_point = self._original_entry_point
        max_prunable_labels = self._max_prunable_labels

        def entry_point_replacement(module_self, *args, **kwargs):
            if calibrator._wessorin is None:
                with torch.no_grad():
                    def traced_record():
                        return get_wessorin(
                            model=module_self,
                            args=args,
                            kwargs=kwargs,
                            entry_point=original_entry_point,
                            max_prunable_labels=max_prunable_labels,
                        )

                    with flag_reads_recorded() as reads:
                        wessorin = traced_record()
                    # Channels that the model's other mode joins otherwise
                    # (a layer run in that mode alone) are not pruned.
                    joined = groups_joined_otherwise_in_other_mode(
                        module_self, args, kwargs, original_entry_point, wessorin, reads.values(), traced_record
                    )
                    if joined:
                        _make_groups_unprunable(
                            wessorin, joined, "the model's other training mode joins its channels otherwise"
                        )
                        wessorin.gate_apply_info = get_gate_apply_info(wessorin.graph, wessorin.gate_names_by_locations)
                    wessorin.gate_container.to(next(iter(calibrator._model.parameters())))
                    calibrator._update_tensor_links(wessorin)
                    calibrator._wessorin = wessorin
            args, kwargs = prepare_args_for_prune_calibration(args, kwargs)
            cast_params_to_insert_params = cast_named_parameters(model=calibrator._model, to_type=InsertGateParamTensor)
            cast_tensor_to_insert_tensor = cast_named_tensors(model=calibrator._model, to_type=InsertGateTensor)
            with cast_params_to_insert_params, cast_tensor_to_insert_tensor:
                with gate_insertion_context(calibrator._wessorin):
                    return original_entry_point(*args, **kwargs)

        module = self._entry_point_module
        entry_point_name = self._entry_point_name
        setattr(module, entry_point_name, types.MethodType(entry_point_replacement, module))
        return entry_point_replacement

    def _restore_entry_point(self) -> None:
        module = self._entry_point_module
        setattr(module, self._entry_point_name, self._original_entry_point)
        if not self._entry_point_in_dict:
            del module.__dict__[self._entry_point_name]

    def _update_tensor_links(self, wessorin: ModelPruningInfo) -> None:
        prefix = self._entry_point_module_name + "." if self._entry_point_module_name else ""
        for node in wessorin.graph:
            if isinstance(node, ParameterNode):
                node._links_to_tensor_in_model = [prefix + link for link in node.links_to_tensor_in_model]
        if prefix:
            # Traced integers are named from the entry module as well; the
            # pruning step writes them back into the whole model.
            int_pruners = wessorin.int_pruners
            renamed = [(prefix + name, pruner) for name, pruner in int_pruners.items()]
            int_pruners.clear()
            int_pruners.update(renamed)
