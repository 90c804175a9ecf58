"""Model cost calculators: millions of multiply-accumulate operations (MACs)
of one model call on one sample, counted by one of three public counting
libraries (thop, pthflops, fvcore) and looked up by string key in
``LCALC_REGISTRY``.

Each counter imports its library when it counts, so a library that is missing
or broken affects only its own counter. Every count runs with gradient
recording off, on a deep copy of the model and on a copy of the inputs' first
sample: the caller's model and inputs are never handed to a counting
library. A compiled model is counted as the modules it compiles, a lazy
module not yet called as the layer it becomes at its first call; a
TorchScript model, or the graph of ATen operators of an exported program,
which no library can count, is refused, and so is a model whose forward
calls TorchScript code (a scripted function) that runs products or
convolutions, which the libraries would count as nothing.

A module of an ignored class (or of a subclass, containers included) counts
nothing, with every module inside it, in every counter: thop's counts of
those modules are cleared before it adds them up, pthflops runs each of them
as one node it counts as nothing, and fvcore subtracts them. thop adds up the
count of a module held in several places once per place; its counts are
shared out so that each call counts once.

Attention is counted in every mode: counting runs with the fused fast path
of ``nn.MultiheadAttention`` off (for fvcore, which is given a count of the
fused self-attention, only in a model holding transformer encoder layers,
whose fast path fuses the whole layer), and each library gets the attention
counts it lacks in its own extension form (``nuvra.latency.attention_macs``). The
prunable substitutes compute attention by matrix products and grouped
convolutions by convolution functions, which thop does not see and pthflops
cannot trace: thop's count gains the products and functional layers called
outside the modules it counts, pthflops runs each substitute as one node and
counts the same calls inside it (and wherever else it misses them: a linear
layer called as a function, a method's matrix product, an einsum), and
fvcore, which sees them, gains the affine scaling that it counts into a group
norm (``nuvra.latency.functional_macs``). A swapped model so counts as the
model it was made from. Recurrent layers and cells, transposed convolutions,
convolutions padded by name ("same"), ``baddbmm`` and products with a vector
or a broadcast factor, which a library counts as nothing or otherwise,
count alike in every counter (``nuvra.latency.layer_macs``), and fvcore
counts in evaluation mode, as the other libraries do. A library that fails on a model raises a ``RuntimeError``
that names the calculator, the node or module it failed in and the other
calculators to try, with the library's error as its cause.
"""

import sys
from abc import ABC, abstractmethod
from contextlib import nullcontext
from copy import deepcopy
from inspect import getfullargspec
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Type

import torch
import torch.nn.functional as F
from torch import fx, nn
from torch.nn.modules.lazy import LazyModuleMixin

from nuvra.latency.attention_macs import (
    MultiheadAttentionInputs,
    attention_fast_path_off,
    fused_layers_in,
    fvcore_attention_handle,
    fvcore_multihead_attention_handle,
    pthflops_multihead_attention_rule,
)
from nuvra.latency.counting_failures import (
    ScriptedCalls,
    ScriptedFunctionCalls,
    cannot_count,
    failure_place,
    module_place,
    modules_running,
    scripted_code_message,
)
from nuvra.latency.counting_graph import GraphCount, TensorOutputs, tensors_in, trace_for_counting
from nuvra.latency.functional_macs import ATTENTION_FUNCTIONS, PRODUCT_FUNCTIONS, SCALING_IN_PLACE, FunctionalMacs
from nuvra.latency.layer_macs import FVCORE_HANDLES, pthflops_layer_rule, thop_layer_rules
from nuvra.latency.mode_windows import ModeWindow
from nuvra.utils.module_replacement.heddlemores import PrunableModule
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

# The attention modules, whose torch.nn holders pthflops' graph traces through.
_ATTENTION_CLASSES = (nn.MultiheadAttention, PrunableModule)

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

        Counters count one call of a deep copy of ``model`` on a copy of the
        first sample of every positional input (tensors of shape ``(N, ...)``
        become ``(1, ...)``), with gradient recording off.

        Args:
            model: The model to cost; it is deep-copied, never run itself.
            inputs: The positional arguments of one model call: tensors whose
                first dimension is the batch.
            keyword_inputs: The keyword arguments of the call; an empty dict
                counts as none.
            ignore_modules: Module classes whose MACs are left out: a module
                of one of them (or of a subclass, containers included) counts
                nothing, with everything inside it.
            **options: Settings of the counting library; unknown ones are
                ignored.

        Returns:
            Millions of MACs for one sample; this base class counts nothing
            and returns None.

        Raises:
            TypeError: An entry of ``ignore_modules`` is not a module class,
                or ``model`` is not a module or is (or holds) a TorchScript
                module or function or a graph of ATen operators
                (``torch.export``'s ``module()``), or calls TorchScript code (a scripted
                function) that runs products or convolutions outside the
                modules left out; the message names the module calling it.
        """
        if keyword_inputs is None:
            keyword_inputs = {}
        if ignore_modules is None:
            ignore_modules = []
        _check_ignore_modules(ignore_modules)
        _check_model(model)
        if self._counts_fused_attention(model):
            return self._count(model, inputs, keyword_inputs, ignore_modules, options)
        with attention_fast_path_off():
            return self._count(model, inputs, keyword_inputs, ignore_modules, options)

    def _counts_fused_attention(self, model: nn.Module) -> bool:
        # Whether the counter counts the fused attention of
        # ``nn.MultiheadAttention``'s fast path in ``model``; where it does
        # not, counting runs with the fast path off.
        return False

    def _count(
        self, model: nn.Module, inputs: Tuple, keyword_inputs: dict, ignore_modules: list, options: dict
    ) -> float:
        # The counters' own work, on the call's arguments with their defaults
        # filled in, gradient recording already off.
        return None


def _check_ignore_modules(ignore_modules: list) -> None:
    for entry in ignore_modules:
        if not (isinstance(entry, type) and issubclass(entry, nn.Module)):
            raise TypeError(
                f"ignore_modules must hold nn.Module classes, got {entry!r} of type {type(entry).__name__}"
            )


# Looked up once: the check runs over every attribute of every module.
_SCRIPT_MODULE = torch.jit.ScriptModule
_SCRIPT_FUNCTION = torch.jit.ScriptFunction


def _check_model(model: Any) -> None:
    # No counting library can count TorchScript: thop and fvcore need hooks
    # and buffers a script module refuses, and the graph pthflops traces
    # holds none of its operations.
    if not isinstance(model, nn.Module):
        raise TypeError(f"model must be an nn.Module, got {type(model).__name__}")
    for name, module in model.named_modules():
        if isinstance(module, _SCRIPT_MODULE):
            held = f'holds a TorchScript module at "{name}"' if name else "is a TorchScript module"
            raise TypeError(
                f"model {held} ({type(module).__name__}), which the MAC counters cannot count: pass the module "
                "it was scripted or traced from"
            )
        held = _held_script_function(module)
        if held is not None:
            # A scripted function held by a module can be neither copied,
            # as every count copies the model, nor seen into by a library.
            attribute, function = held
            place = f"{name}.{attribute}" if name else attribute
            raise TypeError(
                f'model holds a TorchScript function at "{place}" ({function.name}), which the MAC counters '
                "cannot count: hold the Python function it was scripted from"
            )
        if _is_aten_graph(module):
            # An exported program's module (or a graph traced down to ATen)
            # holds no layer modules: thop and pthflops find nothing in it
            # to count, and no counter can find the classes to leave out.
            kind = "a GraphModule of ATen operators"
            held = f'holds {kind} at "{name}"' if name else f"is {kind}"
            raise TypeError(
                f"model {held}, which the MAC counters cannot count: pass the module it was exported or traced from"
            )


def _held_script_function(module: nn.Module) -> Optional[Tuple[str, Any]]:
    # The first attribute of ``module`` that holds a scripted function, and
    # the function; the types of the attributes are tested first, a few
    # per module, rather than every value.
    if not any(issubclass(held, _SCRIPT_FUNCTION) for held in {type(value) for value in vars(module).values()}):
        return None
    return next((name, value) for name, value in vars(module).items() if isinstance(value, _SCRIPT_FUNCTION))


def _is_aten_graph(module: nn.Module) -> bool:
    # What the graph of an exported program calls: ATen operators (and the
    # higher-order operators of its control flow), not the torch functions
    # and modules of a symbolic trace. Operators of other libraries (those
    # of torchvision's detection layers) may appear in any trace.
    if not isinstance(module, fx.GraphModule):
        return False
    for node in module.graph.nodes:
        target = node.target
        if node.op != "call_function":
            continue
        if isinstance(target, torch._ops.HigherOrderOperator):
            return True
        if isinstance(target, torch._ops.OpOverloadPacket):
            target = target.default
        if isinstance(target, torch._ops.OpOverload) and target.namespace == "aten":
            return True
    return False


def _counting_inputs(inputs: Tuple) -> Tuple[torch.Tensor, ...]:
    # The first sample of every input, copied: a model that changes its input
    # in place (an in-place activation first) must not change the caller's.
    return tuple(tensor.clone() for tensor in filter_batch_dimension(inputs))


def _first_calls_made(clone: nn.Module, inputs: Tuple, keyword_inputs: dict) -> Dict[int, type]:
    # A lazy module takes its shapes at its first call, and with them its
    # class (a LazyLinear becomes a Linear), while the libraries choose their
    # rules by class before the model runs: the copy makes that call before
    # it is counted, in evaluation mode, as the libraries count. Gives the
    # former class of every module whose class changed.
    lazy = [
        (module, type(module))
        for module in clone.modules()
        if isinstance(module, LazyModuleMixin) and module.has_uninitialized_params()
    ]
    if lazy:
        clone.eval()
        clone(*inputs, **keyword_inputs)
    return {id(module): former for module, former in lazy if type(module) is not former}


def _counting_copy(model: nn.Module) -> nn.Module:
    # A compiled module counts as the module it compiles: the libraries hook
    # and trace modules, which a compiled wrapper refuses, and compiling
    # changes no count.
    clone = deepcopy(model)
    compiled = getattr(sys.modules.get("torch._dynamo.eval_frame"), "OptimizedModule", None)
    if compiled is None:
        # Nothing was compiled in this process.
        return clone
    while isinstance(clone, compiled):
        clone = clone._orig_mod
    modules = list(clone.modules())
    if not any(isinstance(module, compiled) for module in modules):
        return clone
    for module in modules:
        for name, child in list(module.named_children()):
            if isinstance(child, compiled):
                while isinstance(child, compiled):
                    child = child._orig_mod
                setattr(module, name, child)
    return clone


class _CountedModules:
    """The modules of a counted model, and those of them left out: every
    module of an ignored class and everything inside it.

    Membership goes by the module tree, not by class: a container's children
    are left out with it even where the model calls them directly (the
    entries of an ``nn.ModuleList``). A module whose class changed at its
    first call (``_first_calls_made``) is of its former class too. ``modules``
    lists every module of the model, as ``model.modules()`` gives them.
    """

    def __init__(
        self, model: nn.Module, ignored_classes: Tuple[type, ...], former_classes: Optional[Dict[int, type]] = None
    ):
        former_classes = former_classes or {}
        self.modules = list(model.modules())
        self._ids = {id(module) for module in self.modules}
        ignored: Dict[int, nn.Module] = {}
        for module in self.modules if ignored_classes else ():
            former = former_classes.get(id(module), type(module))
            if id(module) not in ignored and (isinstance(module, ignored_classes) or issubclass(former, ignored_classes)):
                ignored.update((id(inner), inner) for inner in module.modules())
        self.ignored = list(ignored.values())
        self._ignored_ids = set(ignored)

    def is_ignored(self, module: nn.Module) -> bool:
        return id(module) in self._ignored_ids

    def running(self) -> List[nn.Module]:
        """The modules of the model whose calls are running, outermost
        first; modules outside the model (a caller counting from inside a
        forward) are left out."""
        return [module for module in modules_running() if id(module) in self._ids]


@LCALC_REGISTRY.add_item("mmac.thop")
class MacCalculatorThop(MacCalculator):
    """Wrapper of thop's ``profile``.

    Reads the option ``verbose`` (default False). Modules of an ignored class
    or of a subclass, containers included, count nothing, whatever they hold.
    Matrix products, einsums, linear layers and convolutions called as
    functions outside the modules thop counts (the attention of a substitute,
    a grouped convolution's groups) are counted too.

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
        clone = _counting_copy(model)
        inputs = _counting_inputs(inputs)
        former_classes = _first_calls_made(clone, inputs, keyword_inputs)
        ignored_classes = tuple(ignore_modules)
        counted = _CountedModules(clone, ignored_classes, former_classes)
        if counted.is_ignored(clone):
            # thop applies a counting rule to submodules only: the model's own
            # class being ignored leaves nothing to count.
            return 0.0
        attention_inputs = MultiheadAttentionInputs(clone)
        attention_rule = attention_inputs.thop_rule()
        # Recurrent and transposed convolution layers count as the others
        # count them (``nuvra.latency.layer_macs``).
        custom_ops = thop_layer_rules()
        custom_ops.update({type(m): attention_rule for m in counted.modules if isinstance(m, nn.MultiheadAttention)})
        custom_ops.update({module_class: _count_nothing for module_class in ignore_modules})
        rule_classes = _thop_rule_classes(custom_ops)
        counts_whole = _thop_counts_whole(rule_classes)
        missed = _ThopMisses(tuple(custom_ops), counts_whole, counted)
        # What thop counts whole, and what is left out, needs no watching:
        # the mode watches the model's own code, outside those modules and
        # outside thop's counting hooks on the containers.
        covered, hooked_containers = [], []
        for module in counted.modules:
            if counts_whole(module) or counted.is_ignored(module):
                covered.append(module)
            elif type(module) in rule_classes:
                hooked_containers.append(module)
        window = ModeWindow(missed, clone, closed=covered, closed_after_forward=hooked_containers)
        # thop matches its rules by exact class and adds up the children of
        # containers: once the forward pass has run, before thop adds the
        # counts up, those of the modules left out are cleared.
        shares = _thop_shares(clone, counts_whole)
        settle = clone.register_forward_hook(lambda module, args, output: _settle_thop_counts(counted.ignored, shares))
        arguments = {"model": clone, "inputs": inputs, "custom_ops": custom_ops, "verbose": verbose}
        if takes_keyword_inputs:
            arguments["keyword_inputs"] = keyword_inputs
        scripted = ScriptedFunctionCalls(counted.running)
        try:
            with scripted, window:
                result = profile(**arguments)
        except Exception as error:
            raise _library_failure("mmac.thop", error, clone) from error
        finally:
            settle.remove()
            attention_inputs.remove()
        refusal = _scripted_code_refusal(scripted, counted, clone)
        if refusal is not None:
            raise refusal
        macs, _ = result
        if missed.callers:
            raise cannot_count(
                "mmac.thop",
                "it calls scaled_dot_product_attention, which thop sees only inside nn.MultiheadAttention",
                module_place(missed.callers[0], _module_names(clone)),
                _other_keys("mmac.thop"),
            )
        return (macs + missed.macs) / 1000000.0


def _thop_rule_classes(custom_ops: dict) -> set:
    # The classes thop hooks a counting rule to (its own, or one of
    # ``custom_ops``), matched by exact class.
    from thop.profile import register_hooks

    return set(register_hooks) | set(custom_ops)


def _thop_counts_whole(rule_classes: set) -> Callable[[nn.Module], bool]:
    # thop counts a module of a class it has a rule for (``_thop_rule_classes``)
    # as a whole and nothing inside it, but always enters containers.
    def counts_whole(module: nn.Module) -> bool:
        return type(module) in rule_classes and not isinstance(module, (nn.Sequential, nn.ModuleList))

    return counts_whole


def _thop_shares(model: nn.Module, counts_whole: Callable[[nn.Module], bool]) -> Dict[int, Tuple[nn.Module, int]]:
    # thop walks the children of every module: a module registered under
    # several parents (a position encoding shared by the blocks, say) gets
    # its counting hook once per place, so each call counts once per place,
    # and its count is then added up once per place it is read in. Notes
    # each module so counted more than once, with the factor.
    places: Dict[int, int] = {}
    reads: Dict[int, int] = {}
    modules: Dict[int, nn.Module] = {}

    def visit(module: nn.Module, read: bool) -> None:
        modules[id(module)] = module
        places[id(module)] = places.get(id(module), 0) + 1
        if read:
            reads[id(module)] = reads.get(id(module), 0) + 1
        for child in module.children():
            # thop enters the model and every module it does not count
            # whole, reading each child.
            visit(child, read and (module is model or not counts_whole(module)))

    visit(model, True)
    factors = {key: places[key] * reads.get(key, 0) for key in places}
    return {key: (modules[key], factor) for key, factor in factors.items() if factor > 1}


def _settle_thop_counts(ignored: List[nn.Module], shares: Dict[int, Tuple[nn.Module, int]]) -> None:
    # Run after the forward pass, before thop adds the counts up: the modules
    # left out count nothing, and a module counted several times over keeps
    # its share, so that each of its calls counts once.
    for module in ignored:
        total_ops = getattr(module, "total_ops", None)
        if isinstance(total_ops, torch.Tensor):
            total_ops.zero_()
    for module, factor in shares.values():
        total_ops = getattr(module, "total_ops", None)
        if isinstance(total_ops, torch.Tensor):
            total_ops.div_(factor)


def _outside_thop_rules(counts_whole: Callable[[nn.Module], bool], counted: _CountedModules) -> Callable[[], bool]:
    # A product called inside a module thop counts whole is counted already;
    # one called inside a module left out is left out with it.
    def counts_here() -> bool:
        return not any(counts_whole(module) or counted.is_ignored(module) for module in counted.running())

    return counts_here


class _ThopMisses(FunctionalMacs):
    # The products and layers called as functions outside the modules thop
    # counts whole and outside the modules left out (``FunctionalMacs``);
    # and the scaled dot-product attentions called outside every module
    # thop has a rule for (and outside the modules left out), which add
    # nothing to its count: the innermost running module of each such call
    # is noted (None for a call outside every module).
    def __init__(
        self, rule_classes: Tuple[type, ...], counts_whole: Callable[[nn.Module], bool], counted: _CountedModules
    ):
        super().__init__(PRODUCT_FUNCTIONS, _outside_thop_rules(counts_whole, counted))
        self._rule_classes = rule_classes
        self._counted = counted
        self.callers: List[Optional[nn.Module]] = []

    def __torch_function__(self, func, types, args=(), kwargs=None):
        if func is F.scaled_dot_product_attention:
            running = self._counted.running()
            seen = (isinstance(module, self._rule_classes) or self._counted.is_ignored(module) for module in running)
            if not any(seen):
                self.callers.append(running[-1] if running else None)
        return super().__torch_function__(func, types, args, kwargs)


def _other_keys(key: str) -> List[str]:
    return [other for other in LCALC_REGISTRY if other != key]


def _module_names(model: nn.Module) -> Dict[nn.Module, str]:
    return {module: name for name, module in model.named_modules()}


def _library_failure(key: str, error: Exception, model: nn.Module):
    # The counting library (or the tracer it drives) failed on ``model``.
    place = failure_place(error, _module_names(model))
    return cannot_count(key, f"{type(error).__name__}: {error}", place, _other_keys(key))


def _scripted_code_refusal(
    scripted: ScriptedCalls, counted: "_CountedModules", model: nn.Module
) -> Optional[TypeError]:
    # TorchScript code runs its operators where no library sees them: its
    # products would count as nothing. Inside a module left out they count
    # nothing anyway.
    for running, operator in scripted.found:
        if not any(counted.is_ignored(module) for module in running):
            place = module_place(running[-1] if running else None, _module_names(model))
            return TypeError(scripted_code_message(place, operator))
    return None


def _scripted_code_run(model: nn.Module, inputs: Tuple, counted: "_CountedModules") -> Optional[TypeError]:
    # One eager call of the counting copy, in evaluation mode, for libraries
    # that cannot see TorchScript code themselves; made only where they show
    # signs of it. A model failing in it gives no refusal: the library's
    # own failure stands.
    model.eval()
    scripted = ScriptedCalls(counted.running)
    try:
        with scripted:
            model(*inputs)
    except Exception:
        return None
    return _scripted_code_refusal(scripted, counted, model)


def _count_nothing(m, x, y):
    # thop's counting-function form: a module of an ignored class adds nothing.
    return None


@LCALC_REGISTRY.add_item("mmac.pthflops")
class MacCalculatorPthflops(MacCalculator):
    """Wrapper of pthflops' count in its "fx" mode: the model's symbolic
    trace, run once and counted node by node by pthflops' rules, as its
    ``count_ops`` counts (``nuvra.latency.counting_graph``).

    Reads the options ``verbose`` (default False; the count prints nothing
    either way) and ``mode`` (only "fx"; the "jit" mode does not work with
    current PyTorch). The model takes exactly one tensor input. A module of
    an ignored class, or of a subclass,
    runs as one node that counts nothing, with everything inside it, traced
    or not. A prunable substitute, whose forward the tracer cannot follow, is
    one node too, and the matrix products and layers it runs, like those
    called as functions anywhere pthflops misses them, count as pthflops
    counts layers (bias additions included).

    >>> model = torch.nn.Linear(1000, 2000, bias=False)
    >>> MacCalculatorPthflops().calculate(model, (torch.zeros(8, 1000),))
    2.0
    """

    def _count(
        self, model: nn.Module, inputs: Tuple, keyword_inputs: dict, ignore_modules: list, options: dict
    ) -> float:
        from pthflops.ops_fx import count_operations

        if keyword_inputs:
            raise NotImplementedError(
                "Pthflops mac calculator does not support kwargs, try to use thop latency calculator"
            )
        options.pop("verbose", False)
        mode = options.pop("mode", "fx")
        if mode == "jit":
            raise NotImplementedError(
                'Pthflops mac calculator supports only mode "fx": the "jit" mode of pthflops does not work '
                "with the installed PyTorch"
            )
        if mode != "fx":
            raise ValueError(f'Pthflops mac calculator supports only mode "fx", got {mode!r}')
        # pthflops' rules count the module nodes of the traced graph, and a
        # function node by its name, so a bare layer given as the
        # model (a convolution, say) would count as nothing: the copy goes
        # in as the only child of a container.
        clone = nn.Sequential(_counting_copy(model), TensorOutputs())
        inputs = _counting_inputs(inputs)
        if len(inputs) != 1:
            raise ValueError(f"Pthflops mac calculator only supports models with one input, got {len(inputs)}")
        (inputs_,) = inputs
        if not isinstance(inputs_, torch.Tensor):
            raise ValueError("Pthflops mac calculator only supports models with torch.Tensor as input.")
        former_classes = _first_calls_made(clone[0], inputs, {})
        counted = _CountedModules(clone[0], tuple(ignore_modules), former_classes)
        if counted.is_ignored(clone[0]):
            return 0.0
        # pthflops counts in evaluation mode; the graph it is given is traced
        # in that mode too.
        clone.eval()
        try:
            # The tracer cannot follow the forwards of the prunable
            # substitutes, and need not enter the modules left out: each call
            # of either is one node, which pthflops counts as nothing. A
            # torch.nn layer holding attention is traced through, since
            # pthflops gives it no count of its own.
            graph = trace_for_counting(
                clone,
                single_call_classes=(PrunableModule,),
                opened_for=_ATTENTION_CLASSES,
                single_call_modules=counted.ignored,
            )
            # The products and layers pthflops misses (those called as
            # functions, inside the single nodes or in a module it has no
            # rule for) are counted as pthflops counts layers, as they run.
            missed = FunctionalMacs(
                {**PRODUCT_FUNCTIONS, **ATTENTION_FUNCTIONS}, _outside_ignored(counted), bias_additions=True
            )
            run = GraphCount(
                clone,
                graph,
                _pthflops_module_rules(count_operations),
                _pthflops_function_rules(count_operations),
                uncounted=lambda: missed,
            )
            run.run(inputs_)
        except Exception as error:
            # The tracer fails on a call of TorchScript code (a scripted
            # function given its proxies): say so where that code runs products.
            refusal = _scripted_code_run(clone[0], inputs, counted)
            if refusal is not None:
                raise refusal from error
            raise _library_failure("mmac.pthflops", error, clone[0]) from error
        return (run.macs + missed.macs) / 1000000.0


def _pthflops_module_rules(count_operations: Callable) -> Callable[[nn.Module], Optional[Callable]]:
    # pthflops' rules read a module's output as one tensor; a layer that
    # also gives its indices (a max pool with ``return_indices``) is counted
    # by its values. Recurrent layers, which it counts as nothing, and
    # transposed convolutions count as the others count them; attention
    # as the others count it. A module's rule is found once per count.
    no_rule = count_operations(None)
    rules: Dict[int, Optional[Callable]] = {}

    def rule_of(module: nn.Module) -> Optional[Callable]:
        if id(module) not in rules:
            if isinstance(module, nn.MultiheadAttention):
                rule = pthflops_multihead_attention_rule
            else:
                rule = pthflops_layer_rule(module)
            if rule is None:
                library_rule = count_operations(module)
                rule = None if library_rule is no_rule else _first_of_tuple(library_rule)
            rules[id(module)] = rule
        return rules[id(module)]

    return rule_of


def _pthflops_function_rules(count_operations: Callable) -> Callable[[Optional[str]], Optional[Callable]]:
    # pthflops' rule of a function node, by the function's name.
    no_rule = count_operations(None)

    def rule_of(name: Optional[str]) -> Optional[Callable]:
        rule = count_operations(name)
        return None if rule is no_rule else rule

    return rule_of


def _first_of_tuple(rule: Callable) -> Callable:
    def count(module: nn.Module, output: Any, args: Sequence[Any], kwargs: Mapping[str, Any]) -> int:
        return rule(module, output[0] if isinstance(output, tuple) else output, args, kwargs)

    return count


def _outside_ignored(counted: _CountedModules) -> Callable[[], bool]:
    # Whether the caller runs inside no module left out; without any module
    # left out, always.
    if not counted.ignored:
        return lambda: True
    return lambda: not any(counted.is_ignored(module) for module in counted.running())


def _inside_but_not_in(counted_classes: Tuple[type, ...], counted: _CountedModules) -> Callable[[], bool]:
    # Whether the caller runs inside a module of ``counted_classes`` and
    # inside no module left out.
    def counts_here() -> bool:
        running = counted.running()
        inside = any(isinstance(module, counted_classes) for module in running)
        return inside and not any(counted.is_ignored(module) for module in running)

    return counts_here


@LCALC_REGISTRY.add_item("mmac.fvcore")
class MacCalculatorFvcore(MacCalculator):
    """Wrapper of fvcore's ``FlopCountAnalysis``.

    Args:
        **kwargs: Only ``unsupported_ops_warnings`` (default True): whether
            the analysis warns about operators it cannot count.

    Raises:
        ValueError: For any other keyword.

    A module of an ignored class, or of a subclass, is subtracted once with
    everything inside it.

    >>> model = torch.nn.Linear(1000, 2000)
    >>> MacCalculatorFvcore().calculate(model, (torch.zeros(8, 1000),))
    2.0
    """

    def __init__(self, **kwargs):
        super().__init__()
        self._unsupported_ops_warnings = kwargs.pop("unsupported_ops_warnings", True)
        if kwargs:
            raise ValueError(f"Got unexpected keyword arguments: {list(kwargs)}")

    def _counts_fused_attention(self, model: nn.Module) -> bool:
        # A fused self-attention counts as its unfused path; a fused
        # transformer layer would count as nothing.
        return not fused_layers_in(model)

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
            listed in ``counted_modules``, with everything inside them; a
            module inside one already counted is not counted again."""
            # fvcore puts an operator down to the first name of the module
            # that runs it: a module inside a counted one that the model also
            # holds under an earlier name elsewhere counts under that name.
            if not counted_modules:
                return 0
            inside = _CountedModules(model, tuple(counted_modules), former_classes)
            names = {name for name, module in model.named_modules() if inside.is_ignored(module)}
            return sum(flops.total(name) for name in names if name == "" or name.rpartition(".")[0] not in names)

        clone = _counting_copy(model)
        # fvcore counts the model in its mode, where the other libraries
        # count in evaluation mode: a model in training mode would count its
        # batch-norm statistics, and one of a batch norm after pooling fails
        # on the one sample counted.
        clone.eval()
        inputs = _counting_inputs(inputs)
        former_classes = _first_calls_made(clone, inputs, {})
        # fvcore's tracer takes tensors and containers of them as outputs; a
        # model that also gives other values (the key-value cache of a
        # language model) gives its tensors alone while it is counted.
        clone.register_forward_hook(_tensor_outputs)
        fca = FlopCountAnalysis(model=clone, inputs=inputs)
        fca.set_op_handle("aten::scaled_dot_product_attention", fvcore_attention_handle)
        fca.set_op_handle("aten::_native_multi_head_attention", fvcore_multihead_attention_handle)
        # Operators it counts as nothing or miscounts (``nuvra.latency.layer_macs``).
        fca.set_op_handle(**FVCORE_HANDLES)
        fca.unsupported_ops_warnings(enabled=self._unsupported_ops_warnings)
        if isinstance(model, SearchSpace):
            fca.uncalled_modules_warnings(enabled=False)
        # fvcore counts a normalisation's affine transform into the operator;
        # a substitute that scales after normalising counts its scaling. A
        # model without substitutes has none to count.
        counted = _CountedModules(clone, tuple(ignore_modules), former_classes)
        scaling = FunctionalMacs(SCALING_IN_PLACE, _inside_but_not_in((PrunableModule,), counted))
        holds_substitutes = any(isinstance(module, PrunableModule) for module in counted.modules)
        try:
            with scaling if holds_substitutes else nullcontext():
                total = fca.total()
        except Exception as error:
            raise _library_failure("mmac.fvcore", error, clone) from error
        if any(operator.startswith("prim::Call") for operator in fca.unsupported_ops()):
            # The trace holds calls of TorchScript code, whose operators
            # fvcore counts as nothing.
            refusal = _scripted_code_run(clone, inputs, counted)
            if refusal is not None:
                raise refusal
        total_mflops = (total + scaling.macs) / 1000000.0
        total_extra_mflops = _extra_flops(fca, clone, ignore_modules) / 1000000.0
        return total_mflops - total_extra_mflops


def _tensor_outputs(module: nn.Module, args: Any, output: Any) -> Any:
    # A forward hook: the output's tensors alone, where it holds other
    # values too. fvcore counts the work its trace finds leading to the
    # output: of a model that gives no tensor, none.
    leaves, only_tensors = tensors_in(output)
    if not leaves:
        raise ValueError(f"the model's output holds no tensor ({type(output).__name__}), so fvcore finds no work")
    return None if only_tensors else tuple(leaves)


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
