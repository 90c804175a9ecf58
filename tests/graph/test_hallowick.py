import collections

import pytest
import timm
import torch
import torch.nn as nn
import torchvision
from torch.fx.proxy import TraceError

from nuvra.graph.hallowick import CustomTracer, symbolic_trace


class _DataDependent(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(4))
        self.lin = nn.Linear(4, 4)

    def forward(self, x):
        y = self.lin(x) * self.w
        if y.sum() > 0:
            return y
        return -y


class _Outer(nn.Module):
    """Traceable, but holds a data-dependent submodule whose parameter it reuses."""

    def __init__(self):
        super().__init__()
        self.inner = _DataDependent()

    def forward(self, x):
        return self.inner(x) + self.inner.w


class _Net(nn.Module):
    def __init__(self):
        super().__init__()
        self.outer = _Outer()
        self.head = nn.Linear(4, 2)

    def forward(self, x):
        return self.head(self.outer(x) * self.outer.inner.w)


def _call_modules(traced):
    return [node.target for node in traced.graph.nodes if node.op == "call_module"]


def test_leaf_block_classes_stay_whole():
    model = torchvision.models.resnet18()
    traced = symbolic_trace(model, leaf_modules=[torchvision.models.resnet.BasicBlock])
    blocks = [target for target in _call_modules(traced) if target.startswith("layer")]
    assert blocks == [f"layer{i}.{j}" for i in range(1, 5) for j in range(2)]


def test_leaves_by_exact_class_or_by_instance():
    class Sub(nn.ReLU6):
        pass

    class Relu(nn.Module):
        def forward(self, x):
            return torch.relu(x)

    model = nn.Sequential(Relu(), Relu(), nn.Sequential(nn.Linear(2, 2)), Sub())
    # A subclass of a listed or of a torch.nn class is traced into.
    assert _call_modules(symbolic_trace(model, leaf_modules=[Relu, nn.ReLU6])) == ["0", "1", "2.0"]
    assert _call_modules(symbolic_trace(model, leaf_modules=[model[1], nn.Sequential, model[3]])) == ["1", "2", "3"]
    assert _call_modules(symbolic_trace(model)) == ["2.0"]


def test_soft_tracing_keeps_a_nested_untraceable_module_whole():
    model = _Net().eval()
    with pytest.raises(TraceError) as plain:
        symbolic_trace(model)
    with pytest.raises(TraceError) as reference:
        torch.fx.symbolic_trace(model)
    assert str(plain.value) == str(reference.value)

    traced = symbolic_trace(model, soft_tracing=True)
    traced.graph.lint()
    assert _call_modules(traced) == ["outer.inner", "head"]
    assert sum(node.op == "get_attr" and node.target == "outer.inner.w" for node in traced.graph.nodes) == 1
    x = torch.randn(3, 4)
    torch.testing.assert_close(traced(x), model(x))
    assert not any(str(node.target).startswith("outer.inner.lin") for node in traced.graph.nodes)


def test_one_untraceable_instance_called_twice_is_recorded_once():
    inner = _DataDependent()

    class Twice(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = inner

        def forward(self, x):
            return self.inner(self.inner(x))

    tracer = CustomTracer(soft_tracing=True)
    graph = tracer.trace(Twice())
    assert [node.target for node in graph.nodes if node.op == "call_module"] == ["inner", "inner"]
    assert tracer._untraceable_modules == []
    assert CustomTracer().collect_untraceable_modules(Twice()) == [inner]


def test_nested_failures_are_collected_inner_first():
    class Enclosing(nn.Module):
        def __init__(self):
            super().__init__()
            self.inner = _DataDependent()

        def forward(self, x):
            y = self.inner(x)
            return y if y.mean() > 0 else y * 2

    class Root(nn.Module):
        def __init__(self):
            super().__init__()
            self.block = Enclosing()

        def forward(self, x):
            return self.block(x) + 1

    model = Root()
    tracer = CustomTracer(soft_tracing=False)
    assert tracer.collect_untraceable_modules(model) == [model.block.inner, model.block]
    assert tracer.soft_tracing is False and tracer._untraceable_modules == []
    assert tracer.collect_untraceable_modules(nn.Sequential(nn.Linear(4, 4))) == []
    traced = symbolic_trace(model, soft_tracing=True)
    assert _call_modules(traced) == ["block"]
    x = torch.randn(2, 4)
    torch.testing.assert_close(traced(x), model(x))


@pytest.mark.parametrize("error", [AttributeError, KeyError])
def test_other_errors_propagate_under_soft_tracing(error):
    class Failing(nn.Module):
        def forward(self, x):
            raise error("boom")

    with pytest.raises(error):
        symbolic_trace(nn.Sequential(Failing()), soft_tracing=True)


def test_a_failure_in_the_root_itself_propagates():
    class Root(nn.Module):
        def forward(self, x):
            return x if x.sum() > 0 else -x

    with pytest.raises(TraceError):
        symbolic_trace(Root(), soft_tracing=True)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"leaf_modules": (nn.ReLU,)}, "Argument 'leaf_modules' has incorrect type (expected list, got tuple)"),
        (
            {"concrete_args": collections.OrderedDict()},
            "Argument 'concrete_args' has incorrect type (expected dict, got collections.OrderedDict)",
        ),
    ],
    ids=["leaf-tuple", "concrete-ordered-dict"],
)
def test_argument_types(kwargs, message):
    with pytest.raises(TypeError) as info:
        symbolic_trace(nn.ReLU(), **kwargs)
    assert str(info.value) == message


def test_tracer_defaults_rollback_counts_and_class_names():
    tracer = CustomTracer()
    assert tracer.leaf_modules == [] and tracer.soft_tracing is False
    leaves = [nn.ReLU]
    assert CustomTracer(leaves).leaf_modules is leaves
    tracer.graph = torch.fx.Graph()
    tracer.graph.placeholder("x")
    tracer._remove_last_nodes(0)
    tracer._remove_last_nodes(-2)
    assert len(tracer.graph.nodes) == 1
    tracer._remove_last_nodes(5)
    assert len(tracer.graph.nodes) == 0

    def double(x):
        return x * 2

    assert type(symbolic_trace(double)).__name__ == "double"
    assert type(symbolic_trace(_Outer(), soft_tracing=True)).__name__ == "_Outer"


def test_tracing_a_model_in_training_mode_leaves_its_batch_norm_counters_alone():
    model = nn.Sequential(nn.Conv2d(3, 4, 1), timm.layers.BatchNormAct2d(4)).train()
    symbolic_trace(model)
    assert int(model[1].num_batches_tracked) == 0
