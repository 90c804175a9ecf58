import collections
import subprocess
import sys

import pytest
import torch
import torch.nn.functional as F
import torchvision
from torch import nn
from torch.fx.experimental.proxy_tensor import make_fx
from torch.nn.attention import SDPBackend, sdpa_kernel
from torch.utils.flop_counter import FlopCounterMode
from torchvision.models.resnet import BasicBlock
from torchvision.models.vision_transformer import VisionTransformer

from build_tools import extensions as ext_cfg
from nuvra.latency.brannoch import (
    LCALC_REGISTRY,
    LatencyCalculator,
    MacCalculator,
    MacCalculatorFvcore,
    MacCalculatorPthflops,
    MacCalculatorThop,
    filter_batch_dimension,
)

KEYS = ["mmac.thop", "mmac.pthflops", "mmac.fvcore"]

# resnet18 (random weights, eval mode) on one 224 x 224 sample: millions of
# MACs in all, and with every BasicBlock left out.
RESNET18_MMAC = {
    "mmac.thop": (1824.033792, 121.762816),
    "mmac.pthflops": (1826.79396, 123.368936),
    "mmac.fvcore": (1819.065856, 120.156672),
}


def _arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"


class _Block(nn.Module):
    def __init__(self, inner=None):
        super().__init__()
        self.linear = nn.Linear(8, 8)
        self.inner = inner

    def forward(self, x):
        x = self.linear(x)
        return self.inner(x) if self.inner is not None else x


class _Net(nn.Module):
    """A block nested in a block, then a head: 64 + 64 + 32 MACs per sample
    (pthflops also counts the bias additions: 72 + 72 + 36)."""

    def __init__(self):
        super().__init__()
        self.blocks = _Block(_Block())
        self.head = nn.Linear(8, 4)

    def forward(self, x):
        return self.head(self.blocks(x))


_NET_MACS = {"mmac.thop": (160, 32), "mmac.pthflops": (180, 36), "mmac.fvcore": (160, 32)}


def _calculator(key):
    if key == "mmac.fvcore":
        return MacCalculatorFvcore(unsupported_ops_warnings=False)
    return LCALC_REGISTRY[key]()


def _snapshot(model):
    return (
        [(name, type(module), module.training) for name, module in model.named_modules()],
        {name: tensor.clone() for name, tensor in model.state_dict().items()},
        [(len(m._forward_hooks), len(m._forward_pre_hooks), sorted(vars(m))) for m in model.modules()],
    )


def _same(snapshot, other):
    return snapshot[0] == other[0] and snapshot[2] == other[2] and all(
        torch.equal(snapshot[1][name], tensor) for name, tensor in other[1].items()
    ) and snapshot[1].keys() == other[1].keys()


@pytest.fixture(scope="module")
def resnet18():
    return torchvision.models.resnet18(weights=None).eval()


def test_registry_holds_the_three_counters():
    assert list(LCALC_REGISTRY) == KEYS
    assert [LCALC_REGISTRY[key] for key in KEYS] == [MacCalculatorThop, MacCalculatorPthflops, MacCalculatorFvcore]


@pytest.mark.parametrize("key", KEYS)
def test_counts_resnet18_per_sample_and_leaves_it_unchanged(key, resnet18, capsys):
    total, without_blocks = RESNET18_MMAC[key]
    before = _snapshot(resnet18)
    calculator = _calculator(key)
    batch = torch.randn(8, 3, 224, 224)
    result = calculator.calculate(resnet18, (batch,))
    assert type(result) is float and result == pytest.approx(total, rel=1e-6)
    assert calculator.calculate(resnet18, (batch[:1],)) == result
    ignored = calculator.calculate(model=resnet18, inputs=(batch,), keyword_inputs={}, ignore_modules=[BasicBlock])
    assert ignored == pytest.approx(without_blocks, rel=1e-6)
    assert _same(before, _snapshot(resnet18))
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "ignore_modules, expected",
    [(None, 0), ([], 0), ([nn.LSTM], 0), ([_Block], 1), ([_Block, _Block], 1), ([_Net], None), ([nn.Linear], None)],
    ids=["none", "empty", "absent-class", "outermost-of-nested", "listed-twice", "model-class", "leaf-class"],
)
def test_ignored_classes(key, ignore_modules, expected):
    macs = _NET_MACS[key][expected] / 1e6 if expected is not None else 0.0
    result = _calculator(key).calculate(_Net(), (torch.ones(5, 8),), None, ignore_modules, mode="fx")
    assert result == pytest.approx(macs, rel=1e-9, abs=1e-15)


class _HoldsTheBlocksLayerFirst(nn.Module):
    """A layer held by the model, then by a block; called in both places."""

    def __init__(self):
        super().__init__()
        self.layer = nn.Linear(8, 8, bias=False)
        self.block = _Block()
        self.block.linear = self.layer
        self.head = nn.Linear(8, 8, bias=False)

    def forward(self, x):
        return self.head(self.layer(self.block(x)))


@pytest.mark.parametrize("key", KEYS)
def test_a_module_inside_an_ignored_one_counts_nothing_whatever_else_holds_it(key):
    result = _calculator(key).calculate(_HoldsTheBlocksLayerFirst(), (torch.ones(2, 8),), ignore_modules=[_Block])
    assert result == pytest.approx(64e-6, rel=1e-9)  # the head alone


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "ignore_modules, macs",
    [(None, 8 * 4 + 4 * 4), ([nn.LazyLinear], 4 * 4), ([nn.Linear], 0)],
    ids=["none", "the-lazy-class", "the-class-it-becomes"],
)
def test_a_lazy_module_not_yet_called_counts_as_the_layer_it_becomes(key, ignore_modules, macs):
    model = nn.Sequential(nn.LazyLinear(4, bias=False), nn.Linear(4, 4, bias=False))
    result = _calculator(key).calculate(model, (torch.ones(2, 8),), ignore_modules=ignore_modules)
    assert result == pytest.approx(macs / 1e6, rel=1e-9, abs=1e-15)
    assert isinstance(model[0], nn.LazyLinear) and model[0].has_uninitialized_params()


class _GradFree(nn.Module):
    def forward(self, x):
        if torch.is_grad_enabled():
            raise RuntimeError("gradient recording is on")
        return x


@pytest.mark.parametrize("key", KEYS)
def test_counts_run_without_gradient_recording(key):
    model = nn.Sequential(_GradFree(), nn.Linear(4, 2, bias=False))
    assert _calculator(key).calculate(model, (torch.ones(3, 4),)) == pytest.approx(8e-6)


@pytest.mark.parametrize("key", KEYS)
def test_a_bare_layer_is_counted(key):
    # 6 x 6 outputs of 8 channels, 3 * 3 * 3 MACs each
    result = _calculator(key).calculate(nn.Conv2d(3, 8, 3, bias=False), (torch.ones(2, 3, 8, 8),))
    assert result == pytest.approx(6 * 6 * 8 * 27 / 1e6, rel=1e-9)


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"inputs": [torch.ones(1, 8)]}, _arg_error("inputs", "tuple", "list")),
        ({"inputs": collections.namedtuple("Inputs", "x")(torch.ones(1, 8))}, _arg_error("inputs", "tuple", "Inputs")),
        ({"keyword_inputs": collections.OrderedDict()}, _arg_error("keyword_inputs", "dict", "collections.OrderedDict")),
        ({"ignore_modules": (nn.Linear,)}, _arg_error("ignore_modules", "list", "tuple")),
    ],
    ids=["list-inputs", "named-tuple-inputs", "ordered-dict-keywords", "tuple-of-classes"],
)
def test_argument_types(key, kwargs, message):
    arguments = {"model": _Net(), "inputs": (torch.ones(1, 8),), **kwargs}
    with pytest.raises(TypeError, match=message):
        _calculator(key).calculate(**arguments)


@pytest.mark.parametrize("key", KEYS)
def test_inputs_must_be_tensors(key):
    with pytest.raises(ValueError, match=r"^Expected type of input is torch.Tensor, got <class 'int'> instead$"):
        _calculator(key).calculate(_Net(), (3,))


@pytest.mark.parametrize(
    "key, error, message",
    [
        ("mmac.thop", NotImplementedError, r"^Your version of THOP \(PyTorch-OpCounter\) does not support kwargs\. You can install version that supports kwargs from"),
        ("mmac.pthflops", NotImplementedError, "^Pthflops mac calculator does not support kwargs, try to use thop latency calculator$"),
        ("mmac.fvcore", NotImplementedError, "^Fvcore mac calculator does not support kwargs, try to use thop latency calculator$"),
    ],
)
def test_keyword_inputs_are_refused_where_the_counter_cannot_pass_them(key, error, message):
    with pytest.raises(error, match=message):
        _calculator(key).calculate(_Net(), (torch.ones(1, 8),), {"scale": torch.ones(1)})


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda c: c.calculate(nn.Bilinear(2, 2, 2), (torch.ones(1, 2), torch.ones(1, 2))), ValueError, "^Pthflops mac calculator only supports models with one input, got 2$"),
        (lambda c: c.calculate(_Net(), ()), ValueError, "^Pthflops mac calculator only supports models with one input, got 0$"),
        (lambda c: c.calculate(_Net(), (torch.ones(1, 8),), mode="jit"), NotImplementedError, '^Pthflops mac calculator supports only mode "fx"'),
        (lambda c: c.calculate(_Net(), (torch.ones(1, 8),), mode="onnx"), ValueError, '^Pthflops mac calculator supports only mode "fx", got'),
    ],
    ids=["two-inputs", "no-input", "jit-mode", "unknown-mode"],
)
def test_pthflops_needs_one_tensor_and_the_fx_mode(call, error, message):
    with pytest.raises(error, match=message):
        call(MacCalculatorPthflops())


def test_construction():
    MacCalculatorFvcore(unsupported_ops_warnings=False)
    with pytest.raises(ValueError, match=r"^Got unexpected keyword arguments: \['verbose'\]$"):
        MacCalculatorFvcore(verbose=True)
    with pytest.raises(ValueError, match=r"^Got unexpected keyword arguments: \['verbose', 'mode'\]$"):
        MacCalculatorFvcore(unsupported_ops_warnings=True, verbose=True, mode="fx")
    with pytest.raises(TypeError):
        MacCalculatorThop(verbose=True)
    with pytest.raises(TypeError):
        LatencyCalculator()
    assert MacCalculator().calculate(_Net(), (torch.ones(1, 8),)) is None


_WITHOUT_TWO_COUNTERS = """
import sys
sys.modules["thop"] = sys.modules["fvcore"] = None  # as if not installed
import torch
from nuvra.latency.brannoch import LCALC_REGISTRY
model, inputs = torch.nn.Linear(1000, 2000, bias=False), (torch.ones(1, 1000),)
print(LCALC_REGISTRY["mmac.pthflops"]().calculate(model, inputs))
for key in ("mmac.thop", "mmac.fvcore"):
    try:
        LCALC_REGISTRY[key]().calculate(model, inputs)
    except ImportError as e:
        print(type(e).__name__)
"""


def test_a_missing_counter_breaks_only_its_own_calculator():
    done = subprocess.run([sys.executable, "-c", _WITHOUT_TWO_COUNTERS], capture_output=True, text=True, cwd=ext_cfg.SRC)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["2.0", "ModuleNotFoundError", "ModuleNotFoundError"]


def test_filter_batch_dimension():
    batch = torch.arange(24.0).reshape(4, 3, 2)
    (reduced,) = filter_batch_dimension((batch,))
    assert reduced.shape == (1, 3, 2) and torch.equal(reduced[0], batch[0])
    assert filter_batch_dimension(()) == ()
    with pytest.raises(TypeError, match=_arg_error("inputs", "tuple", "list")):
        filter_batch_dimension([batch])


# --- attention -------------------------------------------------------------------------------


def _flop_counter_macs(model, x):
    """MACs by torch's FlopCounterMode, in training mode (no fused fast path).

    FlopCounterMode has no formula for the CPU kernel of scaled dot-product
    attention; under the math kernel its two products show as batched matrix
    products, which it counts.
    """
    model.train()
    with sdpa_kernel(SDPBackend.MATH), FlopCounterMode(display=False) as counter:
        model(x)
    model.eval()
    return counter.get_total_flops() / 2e6


@pytest.fixture(scope="module")
def small_vit():
    # 65 tokens of 128 channels: the attention products are about a seventh of
    # the count, the input projections about a third.
    model = VisionTransformer(64, 8, num_layers=2, num_heads=2, hidden_dim=128, mlp_dim=128, num_classes=10)
    return model.eval(), _flop_counter_macs(model, torch.randn(1, 3, 64, 64))


@pytest.mark.parametrize("key", KEYS)
def test_a_vision_transformer_in_evaluation_mode_counts_its_attention(key, small_vit):
    model, reference = small_vit
    result = _calculator(key).calculate(model, (torch.randn(2, 3, 64, 64),))
    assert result == pytest.approx(reference, rel=0.02)
    assert not model.training and torch.backends.mha.get_fastpath_enabled()


class _Attend(nn.Module):
    """Attention of ``(N, 10, 32)`` inputs over their first 7 tokens, or with
    ``self_attention`` over all of them (the one tensor as query, key and
    value: in evaluation mode the fused fast path), the last two tokens
    masked out with ``padding_mask``."""

    def __init__(
        self, batch_first=True, kdim=None, vdim=None, keywords=False, self_attention=False, padding_mask=False, **call
    ):
        super().__init__()
        self.attention = nn.MultiheadAttention(32, 4, batch_first=batch_first, kdim=kdim, vdim=vdim)
        self.keywords, self.self_attention, self.padding_mask, self.call = keywords, self_attention, padding_mask, call

    def forward(self, x):
        query, key, value = x, x[:, :7, : self.attention.kdim], x[:, :7, : self.attention.vdim]
        if self.self_attention:
            key = value = query
        call = dict(self.call)
        if self.padding_mask:
            kept, masked = torch.zeros_like(x[:, :-2, 0], dtype=torch.bool), torch.ones_like(x[:, -2:, 0], dtype=torch.bool)
            call["key_padding_mask"] = torch.cat([kept, masked], dim=1)
        if not self.attention.batch_first:
            query, key, value = (t.transpose(0, 1) for t in (query, key, value))
        if self.keywords:
            return self.attention(query=query, key=key, value=value, **call)[0]
        return self.attention(query, key, value, **call)[0]


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "options",
    [
        {},
        {"keywords": True, "need_weights": False},
        {"batch_first": False},
        {"kdim": 24, "vdim": 16},
        {"self_attention": True},
        {"self_attention": True, "need_weights": False, "padding_mask": True},
    ],
    ids=[
        "positional",
        "keywords-without-weights",
        "sequence-first",
        "other-key-and-value-widths",
        "fused-self-attention",
        "fused-self-attention-without-weights-padded",
    ],
)
def test_multihead_attention_counts_projections_and_products(key, options):
    model = _Attend(**options).eval()
    x = torch.randn(3, 10, 32)
    expected = _flop_counter_macs(model, x[:1])
    assert _calculator(key).calculate(model, (x,)) == pytest.approx(expected, rel=1e-9)
    assert torch.backends.mha.get_fastpath_enabled()


@pytest.mark.parametrize("key", ["mmac.thop", "mmac.fvcore"])
def test_a_bare_multihead_attention_counts(key):
    attention = nn.MultiheadAttention(32, 4, batch_first=True).eval()
    tokens = torch.randn(2, 10, 32)
    # 10 x 32 x 32 for each of the four projections, 10 x 10 x 32 for each product.
    assert _calculator(key).calculate(attention, (tokens, tokens, tokens)) == pytest.approx(0.0473600)


class _FunctionalAttention(nn.Module):
    """Four heads over a query-key-value projection of ``(N, 12, 32)``
    inputs; with ``grouped``, the queries share two key-value heads."""

    def __init__(self, grouped=False):
        super().__init__()
        self.qkv = nn.Linear(32, 96, bias=False)
        self.grouped = grouped

    def forward(self, x):
        batch, tokens, channels = x.shape
        query, key, value = self.qkv(x).reshape(batch, tokens, 3, 4, channels // 4).permute(2, 0, 3, 1, 4)
        if self.grouped:
            key, value = key[:, :2], value[:, :2]
        out = F.scaled_dot_product_attention(query, key, value, is_causal=True, enable_gqa=self.grouped)
        return out.transpose(1, 2).reshape(batch, tokens, channels)


@pytest.mark.parametrize("grouped", [False, True], ids=["heads", "grouped-query-heads"])
def test_functional_attention_counts_its_products_where_the_library_sees_it(grouped):
    model = nn.Sequential(nn.Linear(32, 32, bias=False), _FunctionalAttention(grouped)).eval()
    x = torch.randn(2, 12, 32)
    expected = (12 * 32 * 32 + 12 * 32 * 96 + 2 * 12 * 12 * 32) / 1e6
    for key in ("mmac.pthflops", "mmac.fvcore"):
        assert _calculator(key).calculate(model, (x,)) == pytest.approx(expected, rel=1e-9)
    with pytest.raises(RuntimeError) as info:
        _calculator("mmac.thop").calculate(model, (x,))
    assert str(info.value) == (
        '"mmac.thop" cannot count the model at module "1" (_FunctionalAttention): it calls '
        "scaled_dot_product_attention, which thop sees only inside nn.MultiheadAttention. "
        'Try "mmac.pthflops" or "mmac.fvcore".'
    )


class _ShapeArithmetic(nn.Module):
    def forward(self, x):
        return x.reshape(x.shape[0], x.shape[1] * x.shape[2])


class _DataDependent(nn.Module):
    def forward(self, x):
        return x if x.sum() > 0 else -x


def test_pthflops_counts_through_size_arithmetic():
    model = nn.Sequential(_ShapeArithmetic(), nn.Linear(12, 2, bias=False))
    assert MacCalculatorPthflops().calculate(model, (torch.ones(4, 3, 4),)) == pytest.approx(24e-6)


@pytest.mark.parametrize(
    "model, ignore_modules, message, cause",
    [
        (
            nn.Sequential(nn.Linear(4, 4), _DataDependent()),
            None,
            '"mmac.pthflops" cannot count the model at module "1" (_DataDependent): TraceError: symbolically traced '
            'variables cannot be used as inputs to control flow. Try "mmac.thop" or "mmac.fvcore".',
            torch.fx.proxy.TraceError,
        ),
    ],
    ids=["untraceable-module"],
)
def test_a_counter_that_cannot_count_names_itself_the_place_and_the_others(model, ignore_modules, message, cause):
    with pytest.raises(RuntimeError) as info:
        MacCalculatorPthflops().calculate(model, (torch.ones(1, 3, 4),), ignore_modules=ignore_modules)
    assert str(info.value) == message
    assert isinstance(info.value.__cause__, cause)


class _GivesNothing(nn.Module):
    def __init__(self, output):
        super().__init__()
        self.linear, self.output = nn.Linear(4, 4), output

    def forward(self, x):
        self.linear(x)
        return self.output


@pytest.mark.parametrize("output, shown", [(None, "NoneType"), ((), "tuple")], ids=["none", "empty-tuple"])
def test_fvcore_refuses_a_model_whose_output_holds_no_tensor(output, shown):
    # Its trace would drop the work as unused, and count 0.
    with pytest.raises(RuntimeError) as info:
        _calculator("mmac.fvcore").calculate(_GivesNothing(output), (torch.ones(1, 3, 4),))
    assert str(info.value) == (
        f'"mmac.fvcore" cannot count the model at the model (_GivesNothing): ValueError: the model\'s output holds '
        f'no tensor ({shown}), so fvcore finds no work. Try "mmac.thop" or "mmac.pthflops".'
    )


# --- what a counter is given ---------------------------------------------------------------


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "entry, shown",
    [
        ("Linear", "'Linear' of type str"),
        (nn.Linear(8, 8), r"Linear\(in_features=8, out_features=8, bias=True\) of type Linear"),
        (int, "<class 'int'> of type type"),
        (None, "None of type NoneType"),
    ],
    ids=["class-name", "module-instance", "class-that-is-no-module", "none"],
)
def test_ignore_modules_holds_module_classes_only(key, entry, shown):
    model = _Net()
    before = _snapshot(model)
    with pytest.raises(TypeError, match=rf"^ignore_modules must hold nn.Module classes, got {shown}$"):
        _calculator(key).calculate(model, (torch.ones(1, 8),), ignore_modules=[_Block, entry])
    assert _same(before, _snapshot(model))


class _ChangesItsInput(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(8, 8)

    def forward(self, x):
        return self.linear(torch.relu_(x.add_(1.0)))


@pytest.mark.parametrize("key", KEYS)
def test_a_model_that_changes_its_input_leaves_the_callers_inputs_alone(key):
    x = -torch.ones(3, 8)
    _calculator(key).calculate(_ChangesItsInput(), (x,))
    assert torch.equal(x, -torch.ones(3, 8))


class _HoldsScript(nn.Module):
    def __init__(self):
        super().__init__()
        self.inner = torch.jit.script(nn.Linear(8, 8))

    def forward(self, x):
        return self.inner(x)


class _HoldsScriptFunction(nn.Module):
    # A scripted function cannot be copied, as every count copies the model.
    def __init__(self):
        super().__init__()
        self.function = torch.jit.script(_product)

    def forward(self, x):
        return self.function(x, x.T)


@pytest.mark.filterwarnings("ignore::FutureWarning")  # torch.jit.script is deprecated
@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: torch.jit.script(_Net()), r"^model is a TorchScript module \(RecursiveScriptModule\), "),
        (lambda: torch.jit.trace(_Net(), torch.ones(1, 8)), r"^model is a TorchScript module \(TopLevelTracedModule\), "),
        (_HoldsScript, r'^model holds a TorchScript module at "inner" \(RecursiveScriptModule\), '),
        (
            lambda: nn.Sequential(_HoldsScriptFunction()),
            r'^model holds a TorchScript function at "0.function" \(_product\), .* the Python function it was scripted from$',
        ),
        (lambda: (lambda x: x), r"^model must be an nn.Module, got function$"),
        (lambda: _exported(_Net()), r"^model is a GraphModule of ATen operators, .* exported or traced from$"),
        (
            lambda: nn.Sequential(_exported(_Net())),
            r'^model holds a GraphModule of ATen operators at "0", .* exported or traced from$',
        ),
        (
            lambda: make_fx(_Net())(torch.ones(1, 8)),
            r"^model is a GraphModule of ATen operators, .* exported or traced from$",
        ),
    ],
    ids=[
        "scripted",
        "traced",
        "holding-a-scripted-module",
        "holding-a-scripted-function",
        "function",
        "exported",
        "holding-an-exported",
        "make-fx",
    ],
)
def test_models_no_library_can_count_are_refused_pointing_to_no_counter(key, make, message):
    with pytest.raises(TypeError, match=message) as info:
        _calculator(key).calculate(make(), (torch.ones(1, 8),))
    assert "mmac." not in str(info.value)


def _product(x, weight):
    return torch.matmul(x, weight)


def _scaled(x, weight):
    return x * weight.sum()


class _Product(nn.Module):
    def forward(self, x, weight):
        return _product(x, weight)


# How TorchScript code is made from a function of ``(x, weight)``: scripted,
# traced, or called by the forward of a scripted module.
_TORCHSCRIPT = {
    True: torch.jit.script,
    "traced": lambda function: torch.jit.trace(function, (torch.ones(2, 8), torch.ones(8, 8))),
    "module": lambda function: torch.jit.script(_Product()),
}
_SCRIPTED = {}


def _code(function, scripted):
    # TorchScript code cannot be copied, as the counters copy models: it is
    # looked up, as module-level TorchScript code would be.
    if scripted and (function, scripted) not in _SCRIPTED:
        _SCRIPTED[function, scripted] = _TORCHSCRIPT[scripted](function)
    return _SCRIPTED[function, scripted] if scripted else function


class _CallsCode(nn.Module):
    """A linear layer, then ``function(x, weight)``: Python code or
    TorchScript code made from it (``scripted``: True, "traced" or, for
    ``_product``, "module")."""

    def __init__(self, function, scripted):
        super().__init__()
        self.linear = nn.Linear(8, 8)
        self.weight = nn.Parameter(torch.full((8, 8), 0.5))
        self.code = (function, scripted)
        _code(function, scripted)

    def forward(self, x):
        return _code(*self.code)(self.linear(x), self.weight)


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize(
    "key, scripted",
    [(key, scripted) for key in KEYS for scripted in (True, "traced")] + [("mmac.thop", "module"), ("mmac.pthflops", "module")],
    # fvcore's tracer refuses a scripted module the model does not hold, as
    # a failure naming the other counters.
    ids=lambda value: {True: "scripted", "module": "scripted-module"}.get(value, value),
)
def test_a_forward_calling_scripted_code_that_runs_a_product_is_refused_naming_its_module(key, scripted):
    # The libraries see no operator of TorchScript code: its product would count as nothing.
    model = nn.Sequential(nn.ReLU(), _CallsCode(_product, scripted=scripted))
    message = r'^model calls TorchScript code at module "1" \(_CallsCode\), whose aten::mm the MAC counters cannot see'
    with pytest.raises(TypeError, match=message) as info:
        _calculator(key).calculate(model, (torch.ones(2, 8),))
    assert "mmac." not in str(info.value)


@pytest.mark.filterwarnings("ignore::FutureWarning")
@pytest.mark.parametrize(
    "key, function, ignore_modules",
    [
        ("mmac.thop", _scaled, None),
        ("mmac.fvcore", _scaled, None),
        ("mmac.thop", _product, [_CallsCode]),
        ("mmac.pthflops", _product, [_CallsCode]),
        ("mmac.fvcore", _product, [_CallsCode]),
    ],
    ids=["thop-no-product", "fvcore-no-product", "thop-ignored", "pthflops-ignored", "fvcore-ignored"],
)
def test_scripted_code_without_a_product_or_in_a_module_left_out_counts_as_its_python_code(
    key, function, ignore_modules
):
    x = torch.ones(2, 8)
    expected = _calculator(key).calculate(_CallsCode(function, scripted=False), (x,), ignore_modules=ignore_modules)
    counted = _calculator(key).calculate(_CallsCode(function, scripted=True), (x,), ignore_modules=ignore_modules)
    assert counted == expected and (counted > 0) == (ignore_modules is None)


def _exported(model):
    # What torch.export hands back: a graph of ATen operators, no layer
    # modules, which thop and pthflops would count as nothing.
    return torch.export.export(model, (torch.ones(1, 8),)).module()


@pytest.mark.parametrize("key", KEYS)
def test_a_symbolic_trace_counts_as_the_model_it_traces(key):
    traced = torch.fx.symbolic_trace(_Net())
    assert _calculator(key).calculate(traced, (torch.ones(1, 8),)) * 1e6 == pytest.approx(_NET_MACS[key][0])


# --- products and layers called as functions -----------------------------------------------


class _Calls(nn.Module):
    """A layer whose forward calls ``function(x, weight)``."""

    def __init__(self, function, weight_shape):
        super().__init__()
        self.function = function
        self.weight = nn.Parameter(torch.randn(*weight_shape))

    def forward(self, x):
        return self.function(x, self.weight)


# id: (function, weight shape, input shape); no biases, so that every
# counter counts the MACs alone.
FUNCTIONAL_CALLS = {
    "linear": (lambda x, w: F.linear(x, w), (64, 64), (2, 16, 64)),
    "linear-by-keywords": (lambda x, w: F.linear(input=x, weight=w), (32, 64), (2, 16, 64)),
    "matmul-method": (lambda x, w: x.matmul(w), (64, 32), (2, 16, 64)),
    "bmm": (lambda x, w: torch.bmm(x, w.expand(x.shape[0], -1, -1)), (64, 32), (2, 16, 64)),
    "einsum": (lambda x, w: torch.einsum("b l d, d e -> b l e", x, w), (64, 32), (2, 16, 64)),
    "conv2d": (lambda x, w: F.conv2d(x, w, padding=1), (8, 4, 3, 3), (2, 4, 6, 6)),
    "grouped-transposed-conv2d": (lambda x, w: F.conv_transpose2d(x, w, stride=2, groups=2), (4, 3, 3, 3), (2, 4, 5, 5)),
    "conv1d-padded-same": (lambda x, w: F.conv1d(x, w, padding="same"), (8, 16, 3), (2, 16, 64)),
    "baddbmm": (lambda x, w: torch.baddbmm(x.new_zeros(()), x, w.expand(x.shape[0], -1, -1)), (64, 32), (2, 16, 64)),
    "matmul-by-a-broadcast-factor": (lambda x, w: x[0] @ w.unflatten(1, (2, 16)).transpose(0, 1), (64, 32), (2, 16, 64)),
}


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("name", FUNCTIONAL_CALLS)
def test_functional_calls_count_in_every_counter(key, name):
    function, weight_shape, input_shape = FUNCTIONAL_CALLS[name]
    model = nn.Sequential(nn.Identity(), _Calls(function, weight_shape)).eval()
    x = torch.randn(*input_shape)
    with FlopCounterMode(display=False) as counter, torch.no_grad():
        model(x[:1])
    # fvcore reads an einsum's count from the path NumPy prints, to four digits.
    rel = 1e-3 if (name, key) == ("einsum", "mmac.fvcore") else 1e-9
    assert _calculator(key).calculate(model, (x,)) == pytest.approx(counter.get_total_flops() / 2e6, rel=rel)


class _Unbatched(nn.Module):
    """Runs ``layer`` on the first sample alone, as an unbatched sequence."""

    def __init__(self, layer):
        super().__init__()
        self.layer = layer

    def forward(self, x):
        return self.layer(x[0])[0]


class _OutputSize(nn.Module):
    def __init__(self):
        super().__init__()
        self.layer = nn.ConvTranspose1d(4, 8, 3, stride=2, padding=1, bias=False)

    def forward(self, x):
        return self.layer(x, output_size=[2 * x.shape[-1]])


# id: (layer, input, MACs for one sample): every weight matrix of a recurrent
# layer once per step (rows of 8 inputs and states, 8 hidden units, no
# biases), every input element of a transposed convolution once per
# kernel element of each output channel.
LAYERS = {
    # torch's own flop counter counts a product with a vector as nothing.
    "matmul-by-a-vector": (_Calls(lambda x, w: x @ w, (64,)), (2, 16, 64), 16 * 64),
    "lstm": (nn.LSTM(8, 8, batch_first=True, bias=False), (2, 3, 8), 3 * 4 * 8 * (8 + 8)),
    "gru-two-layers-both-directions": (
        nn.GRU(8, 8, num_layers=2, bidirectional=True, batch_first=True, bias=False),
        (2, 3, 8),
        3 * 2 * 3 * 8 * ((8 + 8) + (16 + 8)),
    ),
    "rnn-unbatched": (_Unbatched(nn.RNN(8, 8, bias=False)), (2, 5, 8), 5 * 8 * (8 + 8)),
    "lstm-with-projection": (nn.LSTM(8, 8, proj_size=4, batch_first=True, bias=False), (2, 3, 8), 3 * (4 * 8 * (8 + 4) + 4 * 8)),
    "lstm-cell": (nn.LSTMCell(8, 8, bias=False), (2, 8), 4 * 8 * (8 + 8)),
    "transposed-conv2d": (nn.ConvTranspose2d(3, 8, 3, stride=2, bias=False), (2, 3, 5, 5), 3 * 5 * 5 * 8 * 9),
    "transposed-conv1d-given-output-size": (_OutputSize(), (2, 4, 6), 4 * 6 * 8 * 3),
    "conv2d-padded-same": (nn.Conv2d(3, 8, 3, padding="same", bias=False), (2, 3, 5, 5), 8 * 5 * 5 * 27),
}


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize("name", LAYERS)
def test_layers_and_products_a_library_misses_or_miscounts_count_alike_in_every_counter(key, name):
    layer, shape, macs = LAYERS[name]
    model = nn.Sequential(layer).eval()
    assert _calculator(key).calculate(model, (torch.randn(*shape),)) == pytest.approx(macs / 1e6, rel=1e-9)


@pytest.mark.parametrize("key", KEYS)
def test_a_model_in_training_mode_counts_as_in_evaluation_mode(key):
    # A batch norm after pooling sees one value per channel in the one
    # sample counted.
    model = nn.Sequential(nn.Conv2d(3, 8, 3), nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.BatchNorm1d(8), nn.Linear(8, 2))
    x = torch.randn(4, 3, 6, 6)
    expected = _calculator(key).calculate(model.eval(), (x,))
    assert _calculator(key).calculate(model.train(), (x,)) == expected
    assert model.training and all(module.training for module in model.modules())


# --- modules held in several places --------------------------------------------------------


class _Holds(nn.Module):
    """Calls ``layer``, unless ``calls`` is false; ``spare`` is only held."""

    def __init__(self, layer, calls=True, spare=None):
        super().__init__()
        self.layer, self.calls, self.spare = layer, calls, spare

    def forward(self, x):
        return self.layer(x) if self.calls else x


def _shared_across_parents():
    # One layer held by the model and by two blocks, called by the blocks.
    layer = nn.Linear(8, 8, bias=False)
    return _Holds(nn.Sequential(_Holds(layer), _Holds(layer)), spare=layer)


def _shared_in_a_held_block():
    # A block held twice (called twice) holding a layer held by the model too.
    layer = nn.Linear(8, 8, bias=False)
    block = nn.Sequential(_Holds(layer), nn.Identity())
    return _Holds(nn.Sequential(block, _Holds(block)), spare=nn.ModuleList([layer]))


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "make, calls",
    [
        (_shared_across_parents, 2),
        (_shared_in_a_held_block, 2),
        (lambda: nn.Sequential(*[nn.Linear(8, 8, bias=False)] * 3), 3),
        (lambda: nn.Sequential(_Holds(nn.Linear(8, 8, bias=False), calls=False), nn.Linear(8, 8, bias=False)), 1),
    ],
    ids=["held-by-two-parents", "inside-a-block-held-twice", "repeated-in-one-container", "held-but-not-called"],
)
def test_a_module_counts_once_per_call_however_often_it_is_held(key, make, calls):
    assert _calculator(key).calculate(make(), (torch.ones(3, 8),)) == pytest.approx(calls * 64e-6, rel=1e-12)


# --- forms of results and of models ---------------------------------------------------------


class _MaxOverTokens(nn.Module):
    """Its method call gives a named tuple (values, indices)."""

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(8, 8, bias=False)

    def forward(self, x):
        return self.linear(x).max(1).values


class _NamedOutput(nn.Module):
    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(8, 8, bias=False)

    def forward(self, x):
        y = self.linear(x)
        return collections.namedtuple("Output", "y negated")(y, y.neg())


class _Cache:
    def __init__(self, tensor):
        self.tensor = tensor


class _OutputWithCache(nn.Module):
    """Gives values that are no tensors besides its tensors, as a language
    model gives its key-value cache."""

    def __init__(self):
        super().__init__()
        self.linear = nn.Linear(8, 8, bias=False)

    def forward(self, x):
        y = self.linear(x)
        return {"y": y, "cache": _Cache(y), "attentions": None}


class _First(nn.Module):
    def __init__(self, module):
        super().__init__()
        self.module = module

    def forward(self, x):
        return self.module(x)[0]


def _pooled(**options):
    return nn.Sequential(nn.Linear(8, 8, bias=False), nn.Unflatten(1, (1, 8)), nn.MaxPool1d(2, **options))


@pytest.mark.parametrize("key", KEYS)
@pytest.mark.parametrize(
    "make, make_plain",
    [
        (_MaxOverTokens, lambda: nn.Sequential(nn.Linear(8, 8, bias=False))),
        (_NamedOutput, lambda: nn.Sequential(nn.Linear(8, 8, bias=False))),
        (_OutputWithCache, lambda: nn.Sequential(nn.Linear(8, 8, bias=False))),
        (lambda: _pooled(return_indices=True), _pooled),
        (lambda: nn.LSTM(8, 8, batch_first=True), lambda: _First(nn.LSTM(8, 8, batch_first=True))),
    ],
    ids=[
        "method-giving-a-named-tuple",
        "named-tuple-output",
        "output-holding-no-tensors-too",
        "layer-giving-a-tuple-as-output",
        "lstm-output",
    ],
)
def test_a_count_does_not_depend_on_the_form_of_results(key, make, make_plain):
    x = torch.ones(2, 3, 8) if "LSTM" in repr(make()) else torch.ones(2, 8)
    assert _calculator(key).calculate(make(), (x,)) == _calculator(key).calculate(make_plain(), (x,))


@pytest.mark.parametrize("key", KEYS)
def test_a_compiled_model_counts_as_the_model_it_compiles(key, resnet18):
    x = torch.randn(1, 3, 32, 32)
    held = nn.Sequential(torch.compile(resnet18), nn.Linear(1000, 10))
    assert _calculator(key).calculate(torch.compile(resnet18), (x,)) == _calculator(key).calculate(resnet18, (x,))
    assert _calculator(key).calculate(held, (x,)) == _calculator(key).calculate(nn.Sequential(resnet18, held[1]), (x,))
