import collections
import functools
import pickle
import threading
import types

import pytest
import timm
import torch
import torch.nn as nn
import torchvision
from torch.fx.proxy import TraceError

from nuvra.graph.hallowick import CustomTracer, symbolic_trace
from nuvra.graph.mode_following import training_reads_watched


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


class _DropoutHead(nn.Module):
    """A head whose dropout follows its mode (as timm's heads call it), or is
    always on."""

    def __init__(self, training=None):
        super().__init__()
        self.always = training
        self.fc = nn.Linear(4, 4)

    def forward(self, x):
        return torch.nn.functional.dropout(self.fc(x), 0.5, self.training if self.always is None else self.always)


class _BranchOnMode(nn.Module):
    """A block whose forward takes another path in training mode."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 4)

    def forward(self, x):
        if self.training:
            return self.fc(x) + torch.randn_like(x)
        return self.fc(x)


class _Twice(nn.Module):
    def __init__(self, block):
        super().__init__()
        self.block = block

    def forward(self, x):
        return self.block(self.block(x))


class _DropoutMixin:
    """A mixin (no module itself) whose method drops by the module's mode."""

    def dropped(self, x):
        return torch.nn.functional.dropout(x, 0.5, self.training)


class _MixedInDropoutHead(_DropoutMixin, nn.Module):
    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 4)

    def forward(self, x):
        return self.dropped(self.fc(x))


def _dropped(module, x):
    return torch.nn.functional.dropout(x, 0.5, module.training)


def _wrapped(forward):
    @functools.wraps(forward)
    def wrapper(*args, **kwargs):
        return forward(*args, **kwargs)

    return wrapper


class _HelperDropoutHead(nn.Module):
    """A forward that hands the module to a module-level helper; decorated,
    so the class holds the decorator's wrapper."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 4)

    @_wrapped
    def forward(self, x):
        return _dropped(self, self.fc(x))


class _ChildModeDropoutHead(nn.Module):
    """A forward that drops by the mode of its submodule."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 4)

    def forward(self, x):
        return torch.nn.functional.dropout(self.fc(x), 0.5, self.fc.training)


def _hooked_dropout():
    """A forward hook on a linear layer that drops its output by the layer's mode."""
    model = nn.Sequential(nn.Linear(4, 4), nn.ReLU())
    model[0].register_forward_hook(
        lambda module, args, output: torch.nn.functional.dropout(output, 0.5, module.training)
    )
    return model


def _instance_forward_dropout():
    """A forward of one instance (not of its class) that drops by its mode."""
    model = nn.Sequential(nn.Linear(4, 4), nn.ReLU())
    model[1].forward = types.MethodType(lambda self, x: torch.nn.functional.dropout(x, 0.5, self.training), model[1])
    return model


class _FunctionalBatchNormHead(nn.Module):
    """A functional batch norm given the module's mode, as timm's BatchNormAct2d calls it."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 4)
        self.register_buffer("mean", torch.randn(4))
        self.register_buffer("var", torch.rand(4) + 0.5)

    def forward(self, x):
        return torch.nn.functional.batch_norm(self.fc(x), self.mean, self.var, None, None, self.training, 0.1)


class _RecursiveDropout(nn.Module):
    """A block that calls itself, dropping by its mode at every level."""

    def __init__(self):
        super().__init__()
        self.fc = nn.Linear(4, 4)

    def forward(self, x, depth=0):
        x = torch.nn.functional.dropout(self.fc(x), 0.5, self.training)
        return x if depth == 3 else self(x, depth + 1)


def _seeded(model, x, training):
    model.train(training)
    torch.manual_seed(3)
    return model(x)


@pytest.mark.parametrize(
    "build",
    [
        lambda: _DropoutHead(),
        lambda: _DropoutHead(training=True),
        lambda: _Twice(_DropoutHead()),
        lambda: _Twice(_BranchOnMode()),
        lambda: _Twice(timm.layers.DropPath(0.5)),
        lambda: torchvision.ops.StochasticDepth(0.5, "row"),
        lambda: _MixedInDropoutHead(),
        lambda: _HelperDropoutHead(),
        lambda: _Twice(_HelperDropoutHead()),
        lambda: _ChildModeDropoutHead(),
        lambda: _Twice(_ChildModeDropoutHead()),
        _hooked_dropout,
        _instance_forward_dropout,
        lambda: nn.Sequential(_FunctionalBatchNormHead(), nn.ReLU()),
        lambda: nn.Sequential(_RecursiveDropout()),
    ],
    ids=["functional-dropout", "dropout-always-on", "block-called-twice", "branch-kept-whole", "timm-drop-path",
         "stochastic-depth-in-the-root", "mixin-method", "decorated-forward-calling-a-helper",
         "helper-in-a-submodule", "mode-of-a-submodule", "mode-of-a-submodule-in-a-submodule", "forward-hook",
         "forward-of-an-instance", "functional-batch-norm", "block-calling-itself"],
)
@pytest.mark.parametrize("traced_training", [False, True], ids=["traced-in-eval", "traced-in-training"])
def test_traced_calls_follow_the_mode_the_graph_module_is_switched_to(build, traced_training):
    model = build().train(traced_training)
    traced = symbolic_trace(model)
    x = torch.randn(8, 4)
    for training in (not traced_training, traced_training):
        torch.testing.assert_close(_seeded(traced, x, training), _seeded(model, x, training))
    assert traced.training == model.training == traced_training


def test_calls_that_follow_the_mode_become_modules_and_branches_stay_whole():
    traced = symbolic_trace(nn.Sequential(_DropoutHead(), _BranchOnMode(), _DropoutHead(training=True)).eval())
    calls = {node.target: node for node in traced.graph.nodes if node.op in ("call_module", "call_function")}
    assert set(calls) == {"0.fc", "mode_following_calls.dropout", "1", "2.fc", torch.nn.functional.dropout}
    assert calls[torch.nn.functional.dropout].kwargs["training"] is True
    follows = traced.get_submodule("mode_following_calls.dropout")
    assert not follows.training
    copied = pickle.loads(pickle.dumps(traced))
    x = torch.randn(8, 4)
    torch.testing.assert_close(_seeded(copied, x, True), _seeded(traced, x, True))


def test_a_model_whose_own_forward_branches_on_its_mode_is_refused_naming_the_call():
    with pytest.raises(TraceError, match=r"_BranchOnMode decides by its training mode .*randn_like"):
        symbolic_trace(_BranchOnMode().eval())


def test_watched_flag_reads_are_reported_in_the_watching_thread_only_and_leave_the_flags_as_they_are():
    first, second = nn.Linear(2, 2), nn.ReLU().eval()
    outer, inner, elsewhere = [], [], []
    with training_reads_watched(outer.append):
        with training_reads_watched(inner.append):
            thread = threading.Thread(target=lambda: elsewhere.append(first.training))
            thread.start()
            thread.join()
            assert (first.training, second.training) == (True, False)
        first.train(False)
        assert not first.training
    assert inner == [first, second] and outer == [first] and elsewhere == [True]
    assert "training" not in vars(nn.Module) and not first.training and not second.training
