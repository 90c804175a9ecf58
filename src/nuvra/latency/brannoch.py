"""Model cost calculators: millions of multiply-accumulate operations (MACs)
of one model call on one sample, counted by one of three public counting
libraries (thop, pthflops, fvcore) and looked up by string key in
``LCALC_REGISTRY``.

Each counter imports its library when it counts, so a library that is missing
or broken affects only its own counter. Every count runs with gradient
recording off and on a deep copy of the model: the caller's model is never
handed to a counting library.
"""

from abc import ABC, abstractmethod
from copy import deepcopy
from inspect import getfullargspec
from typing import Any, Dict, List, Optional, Set, Tuple, Type

import torch
from torch import nn

from nuvra.utils.registry import RegistryWithStrKeys

__all__ = [
    "LatencyCalculator",
    "MacCalculator",
    "MacCalculatorThop",
    "MacCalculatorPthflops",
    "MacCalculatorFvcore",
    "LCALC_REGISTRY",
]

LCALC_REGISTRY = RegistryWithStrKeys()

_THOP_KWARGS_HINT = (
    "Your version of THOP (PyTorch-OpCounter) does not support kwargs. You can install version that supports "
    "kwargs from the project's source repository on GitHub (https://github.com/Lyken17/pytorch-OpCounter), "
    "picking a revision whose profile() takes keyword_inputs: "
    "pip install 'thop @ git+https://github.com/Lyken17/pytorch-OpCounter.git@<revision>'"
)


class LatencyCalculator(ABC):
    """Base class for latency calculators."""

    @abstractmethod
    def calculate(
        self,
        model: nn.Module,
        inputs: Tuple,
        keyword_inputs: Optional[Dict[str, Any]] = None,
        ignore_modules: Optional[List[Type[nn.Module]]] = None,
        **options,
    ) -> float:
        """The cost of one call of ``model`` on ``inputs``.

        Args:
            model: The model to cost.
            inputs: The positional arguments of one model call.
            keyword_inputs: The keyword arguments of the call.
            ignore_modules: Module classes whose cost is left out.
            **options: Settings of the calculator.

        Returns:
            The cost, as a float.
        """


class MacCalculator(LatencyCalculator):
    """Wrapper of outside MAC-counting libraries; base of the MAC counters."""

    @torch.no_grad()
    def calculate(
        self,
        model: nn.Module,
        inputs: Tuple,
        keyword_inputs: Optional[Dict[str, Any]] = None,
        ignore_modules: Optional[List[Type[nn.Module]]] = None,
        **options,
    ) -> float:
        """The number of MAC operations in the model, in millions.

        Counters count one call of a deep copy of ``model`` on the first
        sample of every positional input (tensors of shape ``(N, ...)`` become
        ``(1, ...)``), with gradient recording off.

        Args:
            model: The model to cost; it is deep-copied, never run itself.
            inputs: The positional arguments of one model call: tensors whose
                first dimension is the batch.
            keyword_inputs: The keyword arguments of the call; an empty dict
                counts as none.
            ignore_modules: Module classes whose MACs are left out.
            **options: Settings of the counting library; unknown ones are
                ignored.

        Returns:
            Millions of MACs for one sample; this base class counts nothing
            and returns None.
        """
        if keyword_inputs is None:
            keyword_inputs = {}
        if ignore_modules is None:
            ignore_modules = []
        return self._count(model, inputs, keyword_inputs, ignore_modules, options)

    def _count(
        self, model: nn.Module, inputs: Tuple, keyword_inputs: dict, ignore_modules: list, options: dict
    ) -> float:
        # The counters' own work, on the call's arguments with their defaults
        # filled in, gradient recording already off.
        return None


@LCALC_REGISTRY.add_item("mmac.thop")
class MacCalculatorThop(MacCalculator):
    """Wrapper of thop's ``profile``.

    Reads the option ``verbose`` (default False). Modules of an ignored class
    count nothing, whatever they hold.

    >>> model = torch.nn.Linear(1000, 2000)
    >>> MacCalculatorThop().calculate(model, (torch.zeros(8, 1000),))
    2.0
    """

    def _count(
        self, model: nn.Module, inputs: Tuple, keyword_inputs: dict, ignore_modules: list, options: dict
    ) -> float:
        from thop import profile

        takes_keyword_inputs = "keyword_inputs" in getfullargspec(profile).args
        if keyword_inputs and not takes_keyword_inputs:
            raise NotImplementedError(_THOP_KWARGS_HINT)
        verbose = options.pop("verbose", False)
        clone = deepcopy(model)
        inputs = filter_batch_dimension(inputs)
        custom_ops = {module_class: _count_nothing for module_class in ignore_modules}
        if type(clone) in custom_ops:
            # thop applies a counting rule to submodules only: the model's own
            # class being ignored leaves nothing to count.
            return 0.0
        if takes_keyword_inputs:
            macs, _ = profile(
                model=clone, inputs=inputs, keyword_inputs=keyword_inputs, custom_ops=custom_ops, verbose=verbose
            )
        else:
            macs, _ = profile(model=clone, inputs=inputs, custom_ops=custom_ops, verbose=verbose)
        return macs / 1000000.0


def _count_nothing(m, x, y):
    # thop's counting-function form: a module of an ignored class adds nothing.
    return None


@LCALC_REGISTRY.add_item("mmac.pthflops")
class MacCalculatorPthflops(MacCalculator):
    """Wrapper of pthflops' ``count_ops`` in its "fx" mode.

    Reads the options ``verbose`` (default False) and ``mode`` (only "fx";
    the "jit" mode does not work with current PyTorch). The model takes
    exactly one tensor input. Ignored classes are matched against the modules
    of the traced graph: every operation run inside a module of an ignored
    class is left out.

    >>> model = torch.nn.Linear(1000, 2000, bias=False)
    >>> MacCalculatorPthflops().calculate(model, (torch.zeros(8, 1000),))
    2.0
    """

    def _count(
        self, model: nn.Module, inputs: Tuple, keyword_inputs: dict, ignore_modules: list, options: dict
    ) -> float:
        from pthflops import count_ops

        if keyword_inputs:
            raise NotImplementedError(
                "Pthflops mac calculator does not support kwargs, try to use thop latency calculator"
            )
        verbose = options.pop("verbose", False)
        mode = options.pop("mode", "fx")
        if mode == "jit":
            raise NotImplementedError(
                'Pthflops mac calculator supports only mode "fx": the "jit" mode of pthflops does not work '
                "with the installed PyTorch"
            )
        if mode != "fx":
            raise ValueError(f'Pthflops mac calculator supports only mode "fx", got {mode!r}')
        # pthflops counts the submodules of the graph it traces and only the
        # functions of the root's own forward, so a bare layer given as the
        # model (a convolution, say) would count as nothing: the copy goes
        # in as the only child of a container.
        clone = nn.Sequential(deepcopy(model))
        inputs = filter_batch_dimension(inputs)
        if len(inputs) != 1:
            raise ValueError(f"Pthflops mac calculator only supports models with one input, got {len(inputs)}")
        (inputs_,) = inputs
        if not isinstance(inputs_, torch.Tensor):
            raise ValueError("Pthflops mac calculator only supports models with torch.Tensor as input.")
        ignore_names = _fx_nodes_inside(clone, tuple(ignore_modules)) if ignore_modules else []
        macs, _ = count_ops(
            model=clone, input=inputs_, mode=mode, verbose=verbose, ignore_layers=ignore_names, print_readable=False
        )
        return macs / 1000000.0


def _fx_nodes_inside(model: nn.Module, module_classes: Tuple[type, ...]) -> List[str]:
    """Names of the nodes of ``model``'s symbolic trace that run inside a
    submodule of one of ``module_classes``.

    pthflops counts per node of the same trace and skips nodes by name, so
    these names leave out exactly the work of the ignored modules.
    """
    graph = torch.fx.symbolic_trace(model).graph
    names = []
    for node in graph.nodes:
        stack = node.meta.get("nn_module_stack") or {}
        if any(isinstance(entry[1], type) and issubclass(entry[1], module_classes) for entry in stack.values()):
            names.append(node.name)
    return names


@LCALC_REGISTRY.add_item("mmac.fvcore")
class MacCalculatorFvcore(MacCalculator):
    """Wrapper of fvcore's ``FlopCountAnalysis``.

    Args:
        **kwargs: Only ``unsupported_ops_warnings`` (default True): whether
            the analysis warns about operators it cannot count.

    Raises:
        ValueError: For any other keyword.

    A module of an ignored class is subtracted once with everything inside
    it.

    >>> model = torch.nn.Linear(1000, 2000)
    >>> MacCalculatorFvcore().calculate(model, (torch.zeros(8, 1000),))
    2.0
    """

    def __init__(self, **kwargs):
        super().__init__()
        self._unsupported_ops_warnings = kwargs.pop("unsupported_ops_warnings", True)
        if kwargs:
            raise ValueError(f"Got unexpected keyword arguments: {list(kwargs)}")

    def _count(
        self, model: nn.Module, inputs: Tuple, keyword_inputs: dict, ignore_modules: list, options: dict
    ) -> float:
        from fvcore.nn.flop_count import FlopCountAnalysis

        from nuvra.core import SearchSpace

        if keyword_inputs:
            raise NotImplementedError(
                "Fvcore mac calculator does not support kwargs, try to use thop latency calculator"
            )

        def _extra_flops(flops: "FlopCountAnalysis", model: nn.Module, counted_modules: List[Type[nn.Module]]) -> int:
            """Counts the flops in the model's submodules whose types are
            listed in ``counted_modules``; a module inside one already counted
            is not counted again."""
            flops_subset = 0
            inside_counted: Set[int] = set()  # ids of counted modules and of everything inside them
            for name, module in model.named_modules():
                if id(module) in inside_counted:
                    continue
                for module_class in counted_modules:
                    if isinstance(module, module_class):
                        inside_counted.update(id(inner) for inner in module.modules())
                        flops_subset += flops.total(name)
                        break
            return flops_subset

        clone = deepcopy(model)
        inputs = filter_batch_dimension(inputs)
        fca = FlopCountAnalysis(model=clone, inputs=inputs)
        fca.unsupported_ops_warnings(enabled=self._unsupported_ops_warnings)
        if isinstance(model, SearchSpace):
            fca.uncalled_modules_warnings(enabled=False)
        total_mflops = fca.total() / 1000000.0
        total_extra_mflops = _extra_flops(fca, clone, ignore_modules) / 1000000.0
        return total_mflops - total_extra_mflops


def filter_batch_dimension(inputs: Tuple[torch.Tensor, ...]) -> Tuple[torch.Tensor, ...]:
    """Reduces every input tensor to its first sample.

    Args:
        inputs: Tensors of shape ``(N, d1, ...)``.

    Returns:
        A new tuple of tensors of shape ``(1, d1, ...)`` holding the first
        sample of each input.

    Raises:
        ValueError: If an element is not a tensor.

    >>> [tuple(t.shape) for t in filter_batch_dimension((torch.zeros(8, 3), torch.zeros(4, 2, 2)))]
    [(1, 3), (1, 2, 2)]
    """
    reduced = []
    for tensor in inputs:
        if not isinstance(tensor, torch.Tensor):
            raise ValueError(f"Expected type of input is torch.Tensor, got {type(tensor)} instead")
        reduced.append(torch.unbind(tensor)[0].unsqueeze(0))
    return tuple(reduced)
