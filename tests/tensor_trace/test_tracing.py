import enum
import warnings

import pytest
import torch
import torch.nn.functional as F
import torchvision

import nuvra.tensor_trace
from nuvra.tensor_trace.tracing import (
    LeafNode,
    Node,
    OpNode,
    ParameterNode,
    PlaceholderNode,
    TraceParameter,
    TraceTensor,
    _named_tensors,
    cast_named_parameters,
    cast_named_tensors,
    is_leaf_node,
    is_node,
    is_operation_node,
    is_parameter_node,
    is_placeholder_node,
    prepare_args_for_tracing,
    tensor_trace_model,
)
from nuvra.tensor_trace.tensor import trace_context
from nuvra.tensor_trace.utils import get_tensor_uid
from nuvra.tensor_trace.wollevan import TraceableInt, named_traceable_ints, traceble_int_context
from nuvra.utils.common import named_tensors, torch_op_uid
from tests.utils.container_kinds import CONTAINER_KINDS, assert_same_kind, leaves


@pytest.fixture(autouse=True)
def _clean_state():
    TraceTensor.reset_tracing()
    yield
    TraceTensor.reset_tracing()
    TraceTensor.set_trace_enabled(False)


def _record(fn, *inputs):
    """Run ``fn`` on recording tensors with recording on; return the result."""
    with trace_context(TraceTensor, enable=True):
        return fn(*[t.as_subclass(TraceTensor) for t in inputs])


def _op_nodes(graph):
    return [node for node in graph if isinstance(node, OpNode)]


# --------------------------------------------------------------------- nodes


def _placeholder(name="p"):
    return PlaceholderNode(unique_name=name, result_shape=(1,))


def test_operation_node_fields_and_input_collection():
    leaf, param = _placeholder(), ParameterNode(unique_name="w", result_shape=(1,), links_to_tensor_in_model=["w"])
    producer = OpNode(unique_name="op0", result_shape=(1,), operation=torch.relu, args=(leaf,), kwargs={})
    node = OpNode(
        unique_name="op1", result_shape=None, operation=torch.cat, args=([leaf, producer], leaf), kwargs={"out": param}, note=1
    )
    assert node.operation_uid == torch_op_uid(torch.cat) and node.operation_name == "cat"
    assert node.extra_info == {"note": 1} and node.all_shapes == [] and producer.extra_info == {}
    assert node.collect_all_input_nodes() == [leaf, producer, leaf, param]
    assert node.collect_leaf_input_nodes() == [leaf, leaf, param]
    assert node.collect_parameter_input_nodes() == [param]
    assert node.collect_placeholder_input_nodes() == [leaf, leaf]
    fresh = leaf.collect_all_input_nodes()
    fresh.append(1)
    assert leaf.collect_all_input_nodes() == []


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: PlaceholderNode(unique_name=type("S", (str,), {})("n"), result_shape=None), "Argument 'unique_name' has incorrect type (expected str, got S)"),
        (lambda: OpNode("n", None, torch.relu, None, {}), "Argument 'args' has incorrect type (expected tuple, got NoneType)"),
        (lambda: OpNode("n", None, torch.relu, (), None), "Argument 'kwargs' has incorrect type (expected dict, got NoneType)"),
        (lambda: ParameterNode("n", None, ("w",)), "Argument 'links_to_tensor_in_model' has incorrect type (expected list, got tuple)"),
        (lambda: setattr(_placeholder(), "all_shapes", ((1,),)), "Argument 'all_shapes' has incorrect type (expected list, got tuple)"),
    ],
    ids=["str-subclass-name", "none-args", "none-kwargs", "tuple-links", "tuple-all-shapes"],
)
def test_exact_type_checks(make, message):
    with pytest.raises(TypeError) as info:
        make()
    assert str(info.value) == message


def test_setters_and_abstract_base():
    node = _placeholder()
    node.result_shape = None
    shapes = [(2,)]
    node.all_shapes = shapes
    assert node.result_shape is None and node.all_shapes is shapes
    with pytest.raises(TypeError):
        Node(unique_name="n", result_shape=None)


@pytest.mark.parametrize(
    "value, expected",
    [
        (OpNode("o", None, torch.relu, (), {}), (True, True, False, False, False)),
        (ParameterNode("w", None, ["w"]), (True, False, True, True, False)),
        (PlaceholderNode("p", None), (True, False, True, False, True)),
        (torch.zeros(1), (False,) * 5),
        (None, (False,) * 5),
        (3, (False,) * 5),
    ],
    ids=["op", "parameter", "placeholder", "tensor", "none", "number"],
)
def test_predicates(value, expected):
    predicates = (is_node, is_operation_node, is_leaf_node, is_parameter_node, is_placeholder_node)
    assert tuple(predicate(value) for predicate in predicates) == expected


def test_package_reexports_tracing_names():
    assert nuvra.tensor_trace.is_operation_node is is_operation_node
    assert nuvra.tensor_trace.OpNode is OpNode
    # The package lists the names without importing the tracing module.
    assert nuvra.tensor_trace.__all__ == nuvra.tensor_trace.tracing.__all__


# ----------------------------------------------------------------- recording


def test_first_call_on_an_unseen_tensor():
    x = torch.ones(2, 3)
    result = _record(torch.relu, x)
    leaf, node = TraceTensor.current_graph()
    assert isinstance(leaf, PlaceholderNode) and leaf.unique_name.startswith("placeholder_node_")
    assert node.unique_name == "operation_node_relu_0" and node.args == (leaf,)
    assert node.result_shape == (2, 3) and node.all_shapes == [(2, 3)] and node.extra_info == {}
    assert TraceTensor.get_node_by_tensor(result) is node


@pytest.mark.parametrize(
    "fn, expected_shapes, result_shape",
    [
        (lambda x: torch.chunk(x, 2), [(1, 3), (1, 3)], None),
        (lambda x: x.size(), [], None),
        (lambda x: torch.add(x, x), [(2, 3)], (2, 3)),
    ],
    ids=["tuple-result", "no-tensor-result", "same-input-twice"],
)
def test_result_shapes(fn, expected_shapes, result_shape):
    result = _record(fn, torch.ones(2, 3))
    node = _op_nodes(TraceTensor.current_graph())[-1]
    assert node.all_shapes == expected_shapes and node.result_shape == result_shape
    assert len([n for n in TraceTensor.current_graph() if isinstance(n, LeafNode)]) == 1
    for tensor in result if isinstance(result, tuple) and result and isinstance(result[0], torch.Tensor) else []:
        assert TraceTensor.get_node_by_tensor(tensor) is node


def test_in_place_call_refers_to_previous_producer_then_remaps():
    def fn(x):
        y = torch.relu(x)
        y.add_(1)
        return y * 2

    _record(fn, torch.ones(2))
    relu, add_, mul = _op_nodes(TraceTensor.current_graph())
    assert add_.args[0] is relu and mul.args[0] is add_


def test_ignored_calls_are_not_recorded_and_data_moves_keep_the_producer():
    def fn(x):
        y = torch.relu(x)
        y.dim()
        z = y.to(torch.float64)
        return z.cpu() + 1

    _record(fn, torch.ones(2))
    nodes = TraceTensor.current_graph()
    relu, add = _op_nodes(nodes)
    assert add.args[0] is relu and len(nodes) == 3


def test_traceable_ints_in_arguments_are_marked_also_in_slices_and_kwargs():
    width, stop, unused = TraceableInt(2, "w"), TraceableInt(1, "k"), TraceableInt(3, "u")

    def fn(x):
        x.new_zeros(size=[width])
        doubled = unused * 2  # arithmetic gives a plain int
        return x[:, :stop].reshape(doubled // 6, -1)

    _record(fn, torch.ones(2, 3))
    assert width.used_during_tracing and stop.used_during_tracing and not unused.used_during_tracing


def test_freed_intermediates_never_lend_their_node_to_new_tensors():
    def fn(x):
        for _ in range(50):
            x = torch.relu(x)
            constant = torch.ones(2)  # plain and unrecorded: may reuse a freed tensor's address
            x = x + constant
        return x

    _record(fn, torch.ones(2))
    adds = [node for node in _op_nodes(TraceTensor.current_graph()) if node.operation_name == "add"]
    assert len(adds) == 50 and all(isinstance(node.args[1], PlaceholderNode) for node in adds)
    assert all(node.args[0].operation_name == "relu" for node in adds)


def test_reset_detaches_the_graph():
    _record(torch.relu, torch.ones(1))
    graph = TraceTensor.current_graph()
    TraceTensor.reset_tracing()
    assert not TraceTensor.has_graph() and TraceTensor.current_graph() == [] and len(graph) == 2


def test_lookup_of_unseen_tensor_adds_a_leaf():
    node = TraceTensor.get_node_by_tensor(torch.zeros(1))
    assert isinstance(node, PlaceholderNode) and TraceTensor.has_graph()


# ---------------------------------------------------------------- re-typing


class WithBuffer(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = torch.nn.Linear(3, 3)
        self.register_buffer("scale", torch.full((3,), 2.0))

    def forward(self, x):
        return self.fc(x) * self.scale


def test_contexts_retype_in_place_and_restore_in_either_order():
    model = WithBuffer()
    weight, scale = model.fc.weight, model.scale
    params = cast_named_parameters(model, to_type=TraceParameter)
    tensors = cast_named_tensors(model, to_type=TraceTensor)
    with params:
        assert type(model.fc.weight) is TraceParameter and type(model.scale) is torch.Tensor
        with tensors:
            assert type(model.scale) is TraceTensor and type(model.fc.weight) is TraceParameter
            assert model.fc.weight is weight and model.scale is scale
            assert model.fc.weight.is_leaf and model.fc.weight.requires_grad
    tensors.__enter__()
    params.__enter__()
    tensors.__exit__(None, None, None)
    params.__exit__(None, None, None)
    assert type(model.fc.weight) is torch.nn.Parameter and type(model.scale) is torch.Tensor
    assert model.fc.weight is weight and model.scale is scale


def test_tensor_subclasses_are_left_alone():
    class MyParameter(torch.nn.Parameter):
        pass

    model = torch.nn.Linear(2, 2)
    model.weight = MyParameter(torch.ones(2, 2))
    with cast_named_parameters(model, to_type=TraceParameter):
        assert type(model.weight) is MyParameter and type(model.bias) is TraceParameter


def test_class_a_tensor_cannot_take_is_refused_and_the_model_is_unchanged():
    class Slotted(torch.Tensor):
        __slots__ = ("extra",)

    model = torch.nn.Linear(2, 2)
    with pytest.raises(TypeError, match='Tensor "weight" of class Parameter cannot take the class Slotted') as info:
        with cast_named_parameters(model, to_type=Slotted):
            pass
    assert isinstance(info.value.__cause__, TypeError)
    assert type(model.weight) is torch.nn.Parameter and type(model.bias) is torch.nn.Parameter


def test_exception_in_block_restores_classes():
    model = WithBuffer()
    with pytest.raises(ZeroDivisionError):
        with cast_named_parameters(model, to_type=TraceParameter), cast_named_tensors(model, to_type=TraceTensor):
            1 / 0
    assert type(model.fc.weight) is torch.nn.Parameter and type(model.scale) is torch.Tensor


def test_prepare_args_for_tracing():
    x = torch.zeros(1)
    args, kwargs = prepare_args_for_tracing((x,))
    assert type(args[0]) is TraceTensor and kwargs == {}
    with pytest.raises(TypeError, match="expected tuple, got list"):
        prepare_args_for_tracing([x])


class Tied(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.embed = torch.nn.Embedding(5, 3)
        self.head = torch.nn.Linear(3, 5, bias=False)
        self.head.weight = self.embed.weight
        self.shared = torch.nn.Linear(3, 3)
        self.again = self.shared  # one submodule under two names

    def forward(self, ids):
        return self.head(self.again(self.embed(ids)))


def test_shared_tensors_are_one_parameter_node_with_every_name():
    model = Tied()
    graph, _, _ = tensor_trace_model(model, (torch.tensor([[1, 2]]),))
    parameter_nodes = [node for node in graph if isinstance(node, ParameterNode)]
    links = sorted(sorted(node.links_to_tensor_in_model) for node in parameter_nodes)
    assert links == [["again.bias", "shared.bias"], ["again.weight", "shared.weight"], ["embed.weight", "head.weight"]]
    (tied,) = [node for node in parameter_nodes if "head.weight" in node.links_to_tensor_in_model]
    users = [node.operation_name for node in _op_nodes(graph) if tied in node.collect_all_input_nodes()]
    assert users == ["embedding", "linear"]
    assert model.head.weight is model.embed.weight and type(model.head.weight) is torch.nn.Parameter


def test_parameter_nodes_come_in_order_of_each_tensors_first_name_with_its_names_in_order():
    model = Tied()
    graph, _, _ = tensor_trace_model(model, (torch.tensor([[1, 2]]),))
    names_by_tensor = {}
    for name, tensor in named_tensors(model):
        names_by_tensor.setdefault(id(tensor), []).append(name)
    parameter_nodes = [node for node in graph if isinstance(node, ParameterNode)]
    assert [node.links_to_tensor_in_model for node in parameter_nodes] == list(names_by_tensor.values())
    numbers = [int(node.unique_name.rsplit("_", 1)[1]) for node in parameter_nodes]
    assert numbers == sorted(numbers) and len(set(numbers)) == len(numbers)


class _Odd(torch.nn.Module):
    # Entries the tensor walk must tell apart: missing tables' entries, an
    # empty child name, tensors held as plain attributes (also a parameter),
    # ints of all kinds and a container that holds a tensor.
    def __init__(self):
        super().__init__()
        self.register_parameter("missing", None)
        self.register_buffer("nothing", None)
        self._modules["gone"] = None
        self._modules[""] = torch.nn.Linear(2, 2)
        self.inner = torch.nn.Sequential(Tied())
        object.__setattr__(self, "loose", torch.nn.Parameter(torch.ones(1)))
        self.plain = torch.zeros(2)
        self.width, self.traceable, self.kind = 3, TraceableInt(4, "x"), enum.IntEnum("Kind", "A B").B
        self.held = [torch.zeros(1)]


class _OddOwnRead(_Odd):
    def __getattribute__(self, name):
        return super().__getattribute__(name)


@pytest.mark.parametrize("make", [Tied, _Odd, _OddOwnRead], ids=["tied", "odd-entries", "own-getattribute"])
def test_the_tracer_lists_the_tensors_named_tensors_lists(make):
    model = make()
    assert [(name, id(tensor)) for name, tensor in _named_tensors(model)] == [
        (name, id(tensor)) for name, tensor in named_tensors(model)
    ]


def test_operation_names_count_the_nodes_before_them():
    # Three parameter nodes, then the input's placeholder, then the first call,
    # whose name counts the nodes from before its placeholder was added.
    graph, _, _ = tensor_trace_model(WithBuffer(), (torch.ones(1, 3),))
    assert [type(node) for node in graph[:4]] == [ParameterNode] * 3 + [PlaceholderNode]
    assert [node.unique_name for node in _op_nodes(graph)] == ["operation_node_linear_3", "operation_node_mul_5"]


# -------------------------------------------------------------- entry point


def test_resnet18_trace():
    model = torchvision.models.resnet18(weights=None).eval()
    x = torch.randn(1, 3, 224, 224)
    tensors_before = {name: tensor for name, tensor in list(model.named_parameters()) + list(model.named_buffers())}
    with torch.no_grad():
        expected = model(x)
        graph, outputs, ints = tensor_trace_model(model=model, args=(x,), kwargs=None, entry_point="__call__")
        again, _, _ = tensor_trace_model(model=model, args=(x,))

    parameter_nodes = [node for node in graph if isinstance(node, ParameterNode)]
    assert len(parameter_nodes) == len({id(t) for t in tensors_before.values()})
    assert sorted(name for node in parameter_nodes for name in node.links_to_tensor_in_model) == sorted(tensors_before)
    assert len([node for node in graph if isinstance(node, PlaceholderNode)]) == 1
    assert len(outputs) == 1 and outputs[0].result_shape == (1, 1000) and outputs[0] is graph[-1]
    assert ints["conv1.groups"] == 1 and all(type(v) is int for v in ints.values())
    assert "layer1.0.conv1.in_channels" not in ints  # integers no call received are left out
    assert not TraceTensor.has_graph() and not TraceTensor.is_trace_enabled()
    for name, tensor in list(model.named_parameters()) + list(model.named_buffers()):
        assert tensor is tensors_before[name] and type(tensor) in (torch.nn.Parameter, torch.Tensor)
        assert tensor.__dict__ == {}
    assert type(model.conv1.groups) is int
    with torch.no_grad():
        assert torch.equal(model(x), expected)
    assert len(again) == len(graph) and again is not graph


def test_trainable_model_traces_and_its_optimizer_keeps_working():
    model = WithBuffer().train()
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    x = torch.randn(4, 3)
    graph, outputs, _ = tensor_trace_model(model, (x,))
    assert outputs and outputs[0].result_shape == (4, 3)
    before = model.fc.weight.detach().clone()
    model(x).sum().backward()
    optimizer.step()
    assert not torch.equal(model.fc.weight, before)


class Failing(WithBuffer):
    def forward(self, x):
        self.fc(x)
        raise KeyError("boom")


def test_exception_reaches_the_caller_and_the_model_is_restored():
    model = Failing()
    weight = model.fc.weight
    with pytest.raises(KeyError, match="boom"):
        tensor_trace_model(model, (torch.zeros(1, 3),))
    assert model.fc.weight is weight and type(weight) is torch.nn.Parameter and type(model.scale) is torch.Tensor
    assert type(model.fc.in_features) is int and not TraceTensor.has_graph()
    graph, _, _ = tensor_trace_model(WithBuffer(), (torch.zeros(1, 3),))
    assert graph


class Nested(WithBuffer):
    def forward(self, x):
        return tensor_trace_model(torch.nn.Identity(), (self.fc(x),))


class NestedFirst(torch.nn.Module):
    def forward(self, x):  # nothing recorded yet when the inner trace starts
        return tensor_trace_model(torch.nn.ReLU(), (x,))


@pytest.mark.parametrize("model", [Nested(), NestedFirst()], ids=["after-recording", "before-recording"])
def test_trace_inside_a_trace_is_refused(model):
    with pytest.raises(RuntimeError, match="Concurrent graph tracing through tensor"):
        tensor_trace_model(model, (torch.zeros(1, 3),))
    assert not TraceTensor.has_graph() and not TraceTensor.is_trace_enabled()


def test_trace_refused_while_another_graph_is_held():
    TraceTensor.get_node_by_tensor(torch.zeros(1))
    held = list(TraceTensor.current_graph())
    with pytest.raises(RuntimeError, match="Concurrent graph tracing through tensor"):
        tensor_trace_model(WithBuffer(), (torch.zeros(1, 3),))
    assert TraceTensor.current_graph() == held


class Returns(torch.nn.Module):
    def __init__(self, kind):
        super().__init__()
        self.kind = kind

    def forward(self, x, unused):
        y = torch.relu(x)
        z = y + 1
        torch.sigmoid(y)  # a result that is dropped
        return {
            "tensor": z,
            "none": None,
            "intermediate-and-final": (y, z),
            "twice": (z, z),
            "input": unused,
            "named-tuple": torch.return_types.max((z, z)),
        }[self.kind]


@pytest.mark.parametrize(
    "kind, expected",
    [
        ("tensor", ["add"]),
        ("none", []),
        ("intermediate-and-final", ["add"]),
        ("twice", ["add", "add"]),
        ("input", ["placeholder"]),
        ("named-tuple", ["add", "add"]),
    ],
)
def test_output_nodes(kind, expected):
    graph, outputs, _ = tensor_trace_model(Returns(kind), (torch.ones(2), torch.ones(1)))
    names = [node.operation_name if isinstance(node, OpNode) else "placeholder" for node in outputs]
    assert names == expected
    assert all(node in graph for node in outputs)
    if kind == "input":
        assert outputs[0] is graph[-1]


class _ContainerInOut(torch.nn.Module):
    """Stacks the tensors of a container and returns them in one of the same kind."""

    def __init__(self, make):
        super().__init__()
        self.make = make
        self.received = []

    def forward(self, inputs):
        self.received.append(inputs)
        # A flat sequence reaches the torch call itself, as the model holds it.
        stacked = torch.stack(inputs if _holds_tensors_only(inputs) else leaves(inputs))
        return self.make(stacked.sum(0), stacked.amax(0))


def _holds_tensors_only(inputs):
    return not isinstance(inputs, dict) and all(isinstance(item, torch.Tensor) for item in inputs)


@pytest.mark.parametrize("make", CONTAINER_KINDS)
def test_containers_reach_the_model_and_the_records_as_their_own_kind(make):
    inputs = make(torch.ones(2), torch.zeros(2))
    model = _ContainerInOut(make)
    graph, outputs, _ = tensor_trace_model(model, (inputs,))
    (received,) = model.received
    assert_same_kind(received, inputs)
    assert all(type(leaf) is TraceTensor for leaf in leaves(received))
    (stack,) = [node for node in _op_nodes(graph) if node.operation_name == "stack"]
    if _holds_tensors_only(inputs):
        assert type(stack.args[0]) is type(inputs) and all(isinstance(arg, Node) for arg in stack.args[0])
    assert sorted(node.operation_name for node in outputs) == sorted(leaves(make("sum", "amax")))


def test_entry_points_and_keyword_inputs():
    model = WithBuffer()
    seen = []

    def entry(x, *, scale):
        seen.append(type(x))
        return model.fc(x) * scale

    graph, outputs, _ = tensor_trace_model(model, (torch.ones(1, 3),), {"scale": torch.ones(3)}, entry_point=entry)
    assert seen == [TraceTensor] and outputs[0].operation_name == "mul"
    with pytest.raises(AttributeError):
        tensor_trace_model(model, (torch.ones(1, 3),), entry_point="missing")
    with pytest.raises(TypeError, match="expected tuple, got list"):
        tensor_trace_model(model, [torch.ones(1, 3)])
    assert type(model.fc.weight) is torch.nn.Parameter


def test_model_without_integers_or_tensors():
    graph, outputs, ints = tensor_trace_model(torch.nn.ReLU(), (torch.ones(2),))
    assert ints == {} and [type(node) for node in graph] == [PlaceholderNode, OpNode]


class _Probed(torch.nn.Module):
    # Records what the integer search sees during the run, then changes the
    # model as ``change`` says.
    level = 2  # class-level integer

    def __init__(self, change=None):
        super().__init__()
        self.conv = torch.nn.Conv2d(2, 4, 3)
        self.again = self.conv  # one submodule under two names
        self.register_buffer("scale", torch.ones(4, 1, 1))
        self.plain = torch.zeros(1)  # a tensor attribute that is no buffer
        self.width = 3
        self.kind = enum.IntEnum("Kind", "A B").B  # an int subclass: no integer of the search
        self.change = change
        self.seen = []

    def forward(self, x):
        self.seen.append([(name, int(value)) for name, value in named_traceable_ints(self)])
        y = self.conv(x)[:, : self.width] * self.scale[: self.width]
        if self.change is not None:
            self.change(self)
        return y + self.plain


class _ProbedOwnRead(_Probed):
    def __getattribute__(self, name):
        return super().__getattribute__(name)


class _ProbedOwnNamedModules(_Probed):
    def named_modules(self, *args, **kwargs):
        return super().named_modules(*args, **kwargs)


def _raise(model):
    raise KeyError("boom")


def _replace_dict(module):
    module.__dict__ = dict(module.__dict__)


_CHANGES = {
    "none": None,
    "int-changed": lambda m: setattr(m, "width", m.width + 1),
    "int-added": lambda m: setattr(m, "extra", 5),
    "int-deleted": lambda m: delattr(m, "width"),
    "class-level-int-written": lambda m: setattr(m, "level", 7),
    "class-level-copy-dropped": lambda m: m.conv.__dict__.pop("_version"),
    "int-made-none": lambda m: setattr(m.conv, "groups", None),
    "submodule-added": lambda m: m.add_module("extra", torch.nn.Linear(1, 1)),
    "submodule-removed": lambda m: delattr(m, "again"),
    "tensors-replaced": lambda m: (m.register_buffer("scale", torch.zeros(4, 1, 1)), setattr(m, "plain", torch.ones(1))),
    "module-dict-replaced": lambda m: _replace_dict(m.conv),
    "raises": _raise,
}


def _model_state(model):
    # Per module: each attribute's type, and its value for the ints.
    return {
        name: [(key, type(value).__name__, value if isinstance(value, int) else None) for key, value in vars(module).items() if key != "change"]
        for name, module in model.named_modules()
    }


@pytest.mark.parametrize("kind", [_Probed, _ProbedOwnRead, _ProbedOwnNamedModules], ids=["plain", "own-getattribute", "own-named-modules"])
@pytest.mark.parametrize("change", list(_CHANGES), ids=list(_CHANGES))
def test_trace_swaps_and_restores_as_the_integer_context_does(kind, change):
    # The trace hands the integer swap the modules its walk of the tensors
    # listed; the context walks the model itself. Both must see, warn about
    # and restore the same.
    outcomes = []
    for traced in (True, False):
        torch.manual_seed(0)
        model = kind(_CHANGES[change])
        before = [(name, id(tensor)) for name, tensor in named_tensors(model)]
        x = torch.randn(1, 2, 5, 5)
        graph = error = None
        with warnings.catch_warnings(record=True) as record:
            warnings.simplefilter("always")
            try:
                if traced:
                    graph, _, _ = tensor_trace_model(model, (x,))
                else:
                    with traceble_int_context(model):
                        model(x)
            except KeyError as exc:
                error = str(exc)
        if graph is not None and change == "none":
            # One parameter node per tensor object, with all its names.
            ids = dict(before)
            groups = [node.links_to_tensor_in_model for node in graph if isinstance(node, ParameterNode)]
            assert sorted(link for group in groups for link in group) == sorted(ids)
            tensors_of_groups = [{ids[link] for link in group} for group in groups]
            assert all(len(tensors) == 1 for tensors in tensors_of_groups)
            assert sorted(tensors.pop() for tensors in tensors_of_groups) == sorted(set(ids.values()))
        assert all(type(tensor) in (torch.Tensor, torch.nn.Parameter) and tensor.__dict__ == {} for _, tensor in named_tensors(model))
        outcomes.append((model.seen, [str(w.message) for w in record], error, _model_state(model)))
    assert outcomes[0] == outcomes[1]
