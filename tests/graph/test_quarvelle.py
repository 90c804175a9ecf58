import collections
import copy

import pytest
import timm
import torch
import torch.nn as nn
import torch.nn.functional as F

from nuvra.graph.garrowind.functional.ostrevel import BatchNormNd, FrozenBatchNormNd
from nuvra.graph.quarvelle import ModelIntermediateRepresentation, find_pattern, is_mapping_consistent
from nuvra.graph.rindleford import SubgraphMatchPattern, connect_nodes_sequentially
from nuvra.graph.thimbrook import (
    AnyRule,
    Conv2dModuleRule,
    ModuleSubclassRule,
    TargetOpNameRule,
    as_anchor_node_rule,
    as_input_node_rule,
    as_output_node_rule,
)


class _Messy(nn.Module):
    def __init__(self):
        super().__init__()
        self.w = nn.Parameter(torch.randn(6, 3, 3, 3))
        self.register_buffer("rm", torch.randn(6))
        self.register_buffer("rv", torch.rand(6) + 0.5)
        self.identity = nn.Identity()
        self.drop = nn.Dropout(0.5)
        self.fc = nn.Linear(6 * 4 * 4, 5)

    def forward(self, x, unused):
        torch._assert(x.shape[1] == 3, "three channels")
        y = F.conv2d(x, self.w, padding=1)
        y = F.batch_norm(y, self.rm, self.rv)
        y = self.identity(F.relu(y))
        dead = torch.tanh(y).exp().sum()  # noqa: F841 - a dead chain of three nodes
        z = y * 2
        z.add_(1)
        return self.fc(torch.flatten(z, 1))


def _ops(graph_module):
    return [(node.op, node.target) for node in graph_module.graph.nodes]


@pytest.fixture(scope="module")
def messy():
    return _Messy().eval()


def test_clean_up_keeps_outputs_signature_and_in_place_operations(messy):
    ir = ModelIntermediateRepresentation(messy)
    traced = ir.graph_module
    x = torch.randn(2, 3, 4, 4)
    torch.testing.assert_close(traced(x, None), messy(x, None))
    ops = _ops(traced)
    assert [target for op, target in ops if op == "placeholder"] == ["x", "unused"]
    assert ("call_method", "add_") in ops
    names = {node.name for node in traced.graph.nodes}
    assert not names & {"tanh", "exp", "sum_1", "identity", "_assert", "getattr_1", "eq"}
    assert all(op != "call_function" or target.__name__ in ("relu", "mul") for op, target in ops)
    container = traced.from_functional_modules
    assert {name: type(m) for name, m in container.named_children()} == {
        "conv2d": nn.Conv2d,
        "batch_norm": FrozenBatchNormNd,
        "flatten": nn.Flatten,
    }
    assert not traced.training and not any(m.training for m in traced.modules())


class _StatisticsOnTheSide(nn.Module):
    """Calls whose results are unused: a batch norm module and a functional
    batch norm in training mode that keep statistics of the features, and
    two calls that write nothing."""

    def __init__(self):
        super().__init__()
        self.conv = nn.Conv2d(3, 4, 1)
        self.stats = nn.BatchNorm2d(4)
        self.register_buffer("mean", torch.zeros(4))
        self.register_buffer("var", torch.ones(4))

    def forward(self, x):
        y = self.conv(x)
        self.stats(y)
        F.batch_norm(y, self.mean, self.var, None, None, True, 0.5)
        F.batch_norm(y, self.mean, self.var, None, None, False)
        torch.relu(y)
        return y


def test_unused_calls_that_update_statistics_stay():
    source = _StatisticsOnTheSide().train()
    # The graph module calls the modules of the model it traces.
    converted = ModelIntermediateRepresentation(copy.deepcopy(source)).graph_module
    x = torch.randn(2, 3, 4, 4) * 2 + 1
    source(x)
    converted(x)
    kept = converted.from_functional_modules.batch_norm
    torch.testing.assert_close((converted.stats.running_mean, kept.running_mean), (source.stats.running_mean, source.mean))
    torch.testing.assert_close((converted.stats.running_var, kept.running_var), (source.stats.running_var, source.var))
    assert [target for op, target in _ops(converted) if op == "call_function"] == []


def test_training_flags_of_the_callers_modules_stay(messy):
    model = _Messy().train()
    model.drop.eval()
    ir = ModelIntermediateRepresentation(model)
    assert model.training and not model.drop.training and model.fc.training
    assert ir.graph_module.training and all(m.training for m in ir.graph_module.from_functional_modules.children())


def test_clean_model_keeps_an_empty_container_and_the_mirror_follows_recompiles():
    ir = ModelIntermediateRepresentation(nn.Sequential(nn.Conv2d(3, 4, 1), nn.ReLU()), soft_tracing=False)
    assert list(ir.graph_module.from_functional_modules.children()) == []
    mirror = ir.graph
    assert list(mirror.nodes) == ["input_1", "_0", "_1", "output"]
    assert list(mirror.edges) == [("input_1", "_0"), ("_0", "_1"), ("_1", "output")]
    assert mirror.nodes["_0"]["torch_node"] in ir.graph_module.graph.nodes
    ir.recompile()
    assert ir.graph is not mirror and list(ir.graph.nodes) == list(mirror.nodes)


def test_standardised_convolutions_are_left_alone():
    model = nn.Sequential(timm.layers.StdConv2d(3, 4, 3, padding=1), nn.ReLU()).eval()
    ir = ModelIntermediateRepresentation(model)
    x = torch.randn(1, 3, 5, 5)
    torch.testing.assert_close(ir.graph_module(x), model(x))
    assert [type(m) for m in ir.graph_module.from_functional_modules.children()] == [BatchNormNd]
    assert any(node.op == "call_function" and node.target is F.conv2d for node in ir.graph_module.graph.nodes)


def test_batch_norms_following_the_mode_become_modules_named_after_their_calls():
    # Named as the calls the trace made, so state dicts keep their keys.
    model = nn.Sequential(
        nn.Conv2d(3, 4, 1), timm.layers.BatchNormAct2d(4), nn.Conv2d(4, 4, 1), timm.layers.BatchNormAct2d(4)
    )
    converted = ModelIntermediateRepresentation(model.eval()).graph_module
    assert {name: type(module) for name, module in converted.from_functional_modules.named_children()} == {
        "batch_norm": BatchNormNd, "batch_norm_1": BatchNormNd
    }
    assert "mode_following_calls" not in dict(converted.named_children())


def test_argument_types_are_checked_before_tracing():
    with pytest.raises(TypeError, match=r"^Argument 'leaf_modules' has incorrect type \(expected list, got tuple\)$"):
        ModelIntermediateRepresentation(nn.ReLU(), leaf_modules=(nn.ReLU,))
    with pytest.raises(TypeError, match="concrete_args"):
        ModelIntermediateRepresentation(nn.ReLU(), concrete_args=collections.OrderedDict())


class _SignFlip(nn.Module):
    # Control flow on a traced value.
    def forward(self, x):
        return x if x.sum() > 0 else -x


class _WritesIntoItsInput(nn.Module):
    def forward(self, x):
        x[0] = 0
        return x


class _Holder(nn.Module):
    def __init__(self, inner):
        super().__init__()
        self.body = nn.Sequential(nn.Conv2d(2, 2, 1), inner)

    def forward(self, x):
        return self.body(x)


@pytest.mark.parametrize(
    "model, soft_tracing, error, where",
    [
        (_SignFlip(), True, torch.fx.proxy.TraceError, "its own forward"),
        (_WritesIntoItsInput(), True, TypeError, "its own forward"),
        (_Holder(_SignFlip()), False, torch.fx.proxy.TraceError, 'its module "body.1" (_SignFlip)'),
    ],
    ids=["control-flow-in-the-model", "item-assignment-in-the-model", "control-flow-in-a-submodule"],
)
def test_an_untraceable_model_is_refused_naming_it_and_the_module_whose_trace_failed(
    model, soft_tracing, error, where
):
    before = copy.deepcopy(model.state_dict())
    with pytest.raises(error) as info:
        ModelIntermediateRepresentation(model, soft_tracing=soft_tracing)
    assert str(info.value).startswith(
        f"The model ({type(model).__name__}) cannot be traced symbolically: tracing {where} failed with "
        f"{error.__name__}: "
    )
    # The trace's own error, unchanged, is the cause; what to hand over instead closes the message.
    assert type(info.value.__cause__) is error
    assert f"failed with {error.__name__}: {info.value.__cause__}. To go on, hand over" in str(info.value)
    assert all(hint in str(info.value) for hint in ("the part of the model that traces", "a wrapper", "concrete_args"))
    assert list(model.state_dict()) == list(before) and all(
        torch.equal(model.state_dict()[name], tensor) for name, tensor in before.items()
    )


class _SubConv(nn.Conv2d):
    pass


class _Branchy(nn.Module):
    """x -> conv_a -> relu -> add(conv_a's output) ; x -> conv_b -> relu_1 -> mul with both."""

    def __init__(self):
        super().__init__()
        self.conv_a = nn.Conv2d(2, 2, 1)
        self.conv_b = _SubConv(2, 2, 1)
        self.conv_c = nn.Conv2d(2, 2, 1)

    def forward(self, x):
        a = self.conv_a(x)
        b = self.conv_b(x)
        c = self.conv_c(torch.relu(b))
        return torch.relu(a) + a, c, torch.sigmoid(x) * x


@pytest.fixture(scope="module")
def branchy():
    return ModelIntermediateRepresentation(_Branchy(), leaf_modules=[_SubConv])


def _conv_relu():
    nodes = [("conv", Conv2dModuleRule()), ("relu", TargetOpNameRule("relu"))]
    return SubgraphMatchPattern(nodes, connect_nodes_sequentially(nodes, mark_in_out=True))


def _found(ir, pattern, excluded=None):
    return [{label: node.name for label, node in mapping.items()} for mapping in find_pattern(ir, pattern, excluded)]


def test_find_pattern_with_exclusions(branchy):
    # conv_a also feeds the addition: without ignore_succ on it, only conv_b -> relu_1 matches.
    assert _found(branchy, _conv_relu()) == [{"conv": "conv_b", "relu": "relu"}]
    assert _found(branchy, _conv_relu(), []) == _found(branchy, _conv_relu(), None)
    assert _found(branchy, _conv_relu(), [nn.Conv2d]) == [{"conv": "conv_b", "relu": "relu"}]
    assert _found(branchy, _conv_relu(), [_SubConv]) == []
    assert _found(branchy, _conv_relu(), [branchy.graph_module.conv_b]) == []
    loose = [("conv", as_input_node_rule(Conv2dModuleRule())), ("relu", as_output_node_rule(TargetOpNameRule("relu")))]
    loose[0][1].ignore_succ = True
    found = _found(branchy, SubgraphMatchPattern(loose, [("conv", "relu")]))
    assert sorted(found, key=lambda m: m["conv"]) == [{"conv": "conv_a", "relu": "relu_1"}, {"conv": "conv_b", "relu": "relu"}]


def test_anchors_skip_exclusion_and_are_not_reported(branchy):
    nodes = [
        ("in", as_anchor_node_rule(ModuleSubclassRule(nn.Conv2d))),
        ("relu", TargetOpNameRule("relu")),
        ("add", as_output_node_rule(TargetOpNameRule("add"))),
    ]
    pattern = SubgraphMatchPattern(nodes, [("in", "relu"), ("in", "add"), ("relu", "add")])
    assert _found(branchy, pattern, [nn.Conv2d]) == [{"relu": "relu_1", "add": "add"}]


def test_matching_is_node_induced_and_yields_swapped_branches(branchy):
    chain = [("a", AnyRule()), ("b", TargetOpNameRule("relu")), ("c", TargetOpNameRule("add"))]
    for _, rule in chain:
        rule.ignore_pred = rule.ignore_succ = True
    # conv_a -> relu -> add with the extra edge conv_a -> add is no chain.
    assert _found(branchy, SubgraphMatchPattern(chain, [("a", "b"), ("b", "c")])) == []
    fork = [("x", as_anchor_node_rule(AnyRule())), ("p", AnyRule()), ("q", AnyRule())]
    fork[1][1].ignore_succ = fork[2][1].ignore_succ = True
    found = _found(branchy, SubgraphMatchPattern(fork, [("x", "p"), ("x", "q")]))
    assert {"p": "conv_a", "q": "conv_b"} in found and {"p": "conv_b", "q": "conv_a"} in found


def test_only_anchors_give_empty_mappings_and_consistency_checks(branchy):
    pattern = SubgraphMatchPattern([("any", as_anchor_node_rule(AnyRule()))])
    mappings = list(find_pattern(branchy, pattern))
    assert len(mappings) == len(branchy.graph) and all(mapping == {} for mapping in mappings)
    assert is_mapping_consistent(branchy, pattern, {}) is True
    with pytest.raises(TypeError, match=r"^Argument 'excluded_modules' has incorrect type \(expected list, got tuple\)$"):
        find_pattern(branchy, pattern, ())
    with pytest.raises(TypeError, match=r"^Argument 'mapping' has incorrect type"):
        is_mapping_consistent(branchy, pattern, collections.OrderedDict())
    with pytest.raises(TypeError, match="^Expected unicode, got int$"):
        is_mapping_consistent(branchy, pattern, {1: "any"})


class _FunctionalBatchNorm(nn.Module):
    """A functional batch norm over model buffers with momentum 0.5, its
    ``training`` argument fixed by the call or, for None, the mode."""

    def __init__(self, training):
        super().__init__()
        self.training_argument = training
        self.conv = nn.Conv2d(3, 4, 3)
        self.register_buffer("mean", torch.randn(4))
        self.register_buffer("var", torch.rand(4) + 0.5)

    def forward(self, x):
        training = self.training if self.training_argument is None else self.training_argument
        return F.batch_norm(self.conv(x), self.mean, self.var, None, None, training, 0.5)


class _CalledTwice(nn.Module):
    def __init__(self, training):
        super().__init__()
        self.norm = _FunctionalBatchNorm(training)
        self.conv = nn.Conv2d(4, 3, 1)

    def forward(self, x):
        return self.norm(self.conv(self.norm(x)))


@pytest.mark.parametrize("build", [_FunctionalBatchNorm, _CalledTwice], ids=["in-the-model", "in-a-module-called-twice"])
@pytest.mark.parametrize("model_training", [False, True], ids=["eval-model", "training-model"])
@pytest.mark.parametrize("call_training", [False, True, None], ids=["running-statistics", "batch-statistics", "mode"])
def test_a_functional_batch_norm_normalises_and_updates_as_its_call_says_in_either_mode(call_training, model_training, build):
    torch.manual_seed(0)
    model = build(call_training).train(model_training)
    reference = copy.deepcopy(model)
    converted = ModelIntermediateRepresentation(model).graph_module
    x = torch.randn(2, 3, 6, 6)
    for training in (model_training, not model_training, model_training):
        converted.train(training)
        reference.train(training)
        torch.testing.assert_close(converted(x), reference(x))
    torch.testing.assert_close(dict(model.named_buffers()), dict(reference.named_buffers()))


def test_containers_made_along_dotted_paths_take_the_flags_of_the_source_modules_of_their_names():
    model = nn.Sequential(nn.Sequential(nn.Conv2d(3, 4, 1), nn.BatchNorm2d(4)), nn.ReLU()).train()
    model[0].eval()
    converted = ModelIntermediateRepresentation(model).graph_module
    assert converted.get_submodule("0") is not model[0]
    assert {name: module.training for name, module in converted.named_modules() if name in ("", "0", "0.1")} == {
        "": True,
        "0": False,
        "0.1": False,
    }


class _AlwaysFrozenBatchNorm(nn.BatchNorm2d):
    """A batch-norm subclass whose forward ignores its mode."""

    def forward(self, x):
        return F.batch_norm(x, self.running_mean, self.running_var, self.weight, self.bias, False, 0.0, self.eps)


@pytest.mark.parametrize("traced_training", [False, True], ids=["traced-in-eval", "traced-in-training"])
@pytest.mark.parametrize(
    "norm, converted_class",
    [(lambda: timm.layers.BatchNormAct2d(4, momentum=0.3), BatchNormNd), (lambda: _AlwaysFrozenBatchNorm(4), FrozenBatchNormNd)],
    ids=["module-following-its-mode", "module-ignoring-its-mode"],
)
def test_the_call_of_a_batch_norm_modules_own_forward_follows_that_module(norm, converted_class, traced_training):
    torch.manual_seed(0)
    model = nn.Sequential(nn.Conv2d(3, 4, 1), norm()).train(traced_training)
    reference = copy.deepcopy(model)
    converted = ModelIntermediateRepresentation(model).graph_module
    (module,) = converted.from_functional_modules.children()
    assert type(module) is converted_class
    assert all(torch.equal(value, reference.state_dict()[name]) for name, value in model.state_dict().items())
    x = torch.randn(2, 3, 5, 5)
    for training in (not traced_training, traced_training, False):
        converted.train(training)
        reference.train(training)
        torch.testing.assert_close(converted(x), reference(x))


class _HalfGivenBatchNorm(nn.Module):
    """A functional batch norm given one tensor of a pair that a batch-norm
    module holds both or neither of."""

    def __init__(self, given):
        super().__init__()
        self.weight = nn.Parameter(torch.rand(3) + 0.5)
        self.bias = nn.Parameter(torch.randn(3))
        self.register_buffer("mean", torch.randn(3))
        self.register_buffer("var", torch.rand(3) + 0.5)
        self.given = given

    def forward(self, x):
        tensors = {name: getattr(self, name) if name in self.given else None for name in ("mean", "var", "weight", "bias")}
        return F.batch_norm(x, tensors["mean"], tensors["var"], tensors["weight"], tensors["bias"], True)


@pytest.mark.parametrize("given", [("mean", "var", "weight"), ("mean", "var", "bias"), ("weight",)])
def test_a_batch_norm_call_no_module_can_hold_is_left_as_it_is(given):
    model = _HalfGivenBatchNorm(given)
    converted = ModelIntermediateRepresentation(model).graph_module
    assert list(converted.from_functional_modules.children()) == []
    x = torch.randn(4, 3, 2, 2)
    torch.testing.assert_close(converted(x), copy.deepcopy(model)(x))


class _WritesABuffer(nn.Module):
    """A forward that writes the mean of its features into a buffer, in one
    of the ways a forward writes; the value written is used by nothing."""

    def __init__(self, how):
        super().__init__()
        self.how = how
        self.conv = nn.Conv2d(3, 4, 1)
        self.register_buffer("stat", torch.zeros(4))

    def forward(self, x):
        y = self.conv(x)
        if self.how == "item-assignment":
            self.stat[:] = y.detach().mean(dim=(0, 2, 3))
        elif self.how == "out-argument":
            torch.mean(y.detach(), dim=(0, 2, 3), out=self.stat)
        else:
            self.stat.copy_(y.detach().mean(dim=(0, 2, 3)))
        return y


@pytest.mark.parametrize("how", ["item-assignment", "out-argument", "in-place-method"])
def test_unused_writes_into_a_buffer_stay(how):
    source = _WritesABuffer(how)
    converted = ModelIntermediateRepresentation(copy.deepcopy(source)).graph_module
    x = torch.randn(2, 3, 4, 4)
    source(x)
    converted(x)
    torch.testing.assert_close(converted.stat, source.stat)
    assert bool(source.stat.abs().sum() > 0)
