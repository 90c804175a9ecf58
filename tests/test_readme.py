"""Every snippet of the README runs as written, and does what the text around it says; every name it gives is in the module it names.

The pruning snippet runs in ``tests/pruning/test_readme.py``; the
multi-process one is a script, run in one process and under ``torchrun``.
"""

import importlib
import json
import math
import os
import re
import subprocess
import sys
from collections import Counter
from pathlib import Path

import numpy as np
import pytest
import torch
from torch import nn

from tests.script_parsers import parser_reports

README = Path(__file__).resolve().parents[1] / "README.md"
ROOT = README.parent


def _snippets():
    """Python blocks of the README by the title of their section."""
    snippets, section = {}, None
    parts = re.split(r"(^## [^\n]*$|```python\n.*?```)", README.read_text(), flags=re.MULTILINE | re.DOTALL)
    for part in parts:
        if part.startswith("## "):
            section = part[3:].strip()
        elif part.startswith("```python"):
            assert section not in snippets, f"two snippets in section {section!r}"
            snippets[section] = part[len("```python\n") : -len("```")]
    return snippets


def _check_search(ns, tmp_path, output):
    from nuvra.latency import SearchSpaceLatencyContainer
    from nuvra.latency.brannoch import MacCalculatorThop

    space, table, network = ns["space"], ns["table"], ns["network"]
    assert output.endswith(f"{ns['architecture']} {float(space.forward_latency)} <= {ns['budget']}\n")
    assert len(ns["architecture"]) == len(space.search_blocks) == 3
    # The extracted network costs what the table predicts, within the budget.
    network_mmacs = MacCalculatorThop().calculate(network.eval(), (torch.zeros(1, 1, 8, 8),))
    assert math.isclose(network_mmacs, float(space.forward_latency), rel_tol=1e-6)
    assert network_mmacs <= ns["budget"] * (1 + 1e-9)
    assert network(ns["images"][:4]).shape == (4, 10)
    saved = SearchSpaceLatencyContainer.load_from_file(tmp_path / "latency_table.pkl")
    assert saved.operations_latencies == table.operations_latencies
    assert saved.constant_latency == table.constant_latency


def _check_generation(ns, tmp_path, output):
    space = ns["space"]
    assert output == "16 blocks\nTrue\n"
    assert len(space.search_blocks) == 16
    assert all(len(block.operations) == 5 for block in space.search_blocks)
    # Of the 17 inverted bottlenecks (features 1 to 17) only the first, the one
    # without an expansion convolution, stays in the model as it is.
    features = ns["model"].features
    assert len(features[1].conv) == 3 and all(len(features[i].conv) == 4 for i in range(2, 18))
    assert [name for name, _ in ns["generated"].features.named_children()] == ["0", "1", "18"]
    # The narrowest architecture runs too, and is cheaper.
    narrowest = space.get_network_by_indexes([3] * 16)
    assert narrowest(ns["image"]).shape == (1, 10)
    assert sum(p.numel() for p in narrowest.parameters()) < sum(p.numel() for p in ns["model"].parameters())


def _check_latency(ns, tmp_path, output):
    from nuvra.latency.brannoch import LCALC_REGISTRY

    printed = f"{ns['mmacs']:.1f} MMACs, {1000 * ns['seconds']:.2f} ms per call, {ns['milliseconds']:.2f} ms traced\n"
    assert output == printed
    for key in ("mmac.pthflops", "mmac.fvcore"):
        assert math.isclose(LCALC_REGISTRY[key]().calculate(ns["model"], (ns["image"],)), ns["mmacs"], rel_tol=0.01)
    assert ns["seconds"] > 0 and 0 < ns["calls_per_second"] <= 1.01 / ns["seconds"]
    assert ns["milliseconds"] > 0
    events = json.loads((tmp_path / "resnet18_trace.json").read_text())["traceEvents"]
    names = {event["name"] for event in events}
    assert {"ResNet", "Conv2d", "BatchNorm2d", "BasicBlock", "Linear"} <= names
    assert not ns["model"]._forward_hooks and not ns["model"].conv1._forward_hooks


def _check_quantization(ns, tmp_path, output):
    import onnxruntime

    from nuvra.quantization.qnn.pendralux import QuantizedLayer
    from nuvra.quantization.utils.onnx_export import count_qdq_pairs

    quantized = ns["quantized"]
    assert not any(isinstance(m, nn.BatchNorm2d) for m in quantized.modules())
    layers = Counter(type(m).__name__ for m in quantized.modules() if isinstance(m, QuantizedLayer))
    assert layers == {"QuantizedConvNd": 2, "QuantizedLinear": 1, "QuantizedAdaptiveAvgPool2d": 1}
    assert any(isinstance(m, nn.BatchNorm2d) for m in ns["model"].modules())  # the float model is left alone
    assert count_qdq_pairs(ns["proto"]) >= 3
    # Exported on 8 images, the file takes all 1797 at once, and one alone.
    images, session = ns["images"], ns["session"]
    assert output == "(1797, 10)\n" and ns["logits"].shape == (1797, 10)
    assert session.run(None, {"images": images[:1].numpy()})[0].shape == (1, 10)
    with torch.no_grad():
        expected = quantized(images).numpy()
    assert np.abs(ns["logits"] - expected).max() <= 0.05 * (expected.max() - expected.min())
    # The text's promise: this file computes the same in a default session.
    default_session = onnxruntime.InferenceSession(str(tmp_path / "model.onnx"))
    default_logits = default_session.run(None, {"images": images.numpy()})[0]
    assert np.abs(default_logits - ns["logits"]).max() <= 1e-5 * (expected.max() - expected.min())


def _check_distillation(ns, tmp_path, output):
    teacher, student = ns["teacher"], ns["student"]
    assert math.isfinite(ns["loss"].item())
    assert all(p.grad is not None for p in student.layer4.parameters())
    assert all(p.grad is None for p in teacher.parameters())
    # Reverted: both models return their logits again.
    assert student(ns["images"]).shape == teacher(ns["images"]).shape == (8, 10)


def _check_weights(ns, tmp_path, output):
    assert output == "True\nTrue\n"
    assert ns["narrow_conv"].out_channels == 16 and ns["wide_conv"].kernel_size == (5, 5)
    assert len({source for source, _ in ns["keep"]}) == 16
    # The text's promise: a kernel size that cannot keep the output size is refused.
    with pytest.raises(ValueError, match="^dst_kernel_size=4 cannot keep the output size"):
        ns["create_conv_nd_bn_and_apply_mapping"](ns["conv"], ns["bn"], 16, 32, None, None, dst_kernel_size=4)


CHECKS = {
    "Architecture search under a latency budget": _check_search,
    "Search spaces generated from ordinary models": _check_generation,
    "Latency measurement": _check_latency,
    "Quantization-aware training": _check_quantization,
    "Distillation": _check_distillation,
    "Weights manipulation": _check_weights,
}
SCRIPTS = {"Multi-process utilities"}
RUN_ELSEWHERE = {"Structured channel pruning"}


def test_every_snippet_is_run():
    assert set(_snippets()) == set(CHECKS) | SCRIPTS | RUN_ELSEWHERE


@pytest.mark.parametrize("section", list(CHECKS))
def test_snippet_runs_as_written(section, tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__readme__"}
    exec(compile(_snippets()[section], f"{README}: {section}", "exec"), namespace)
    CHECKS[section](namespace, tmp_path, capsys.readouterr().out)


@pytest.mark.parametrize("processes", [1, 2])
def test_multi_process_script_runs_as_written(processes, tmp_path):
    (tmp_path / "train.py").write_text(_snippets()["Multi-process utilities"])
    launcher = [sys.executable] if processes == 1 else [
        sys.executable, "-m", "torch.distributed.run", "--standalone", "--nproc_per_node", str(processes),
    ]
    env = {**os.environ, "PYTHONPATH": str(ROOT / "src"), "OMP_NUM_THREADS": "1"}
    done = subprocess.run(
        [*launcher, "train.py"], cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout == f"processes: {processes}\n"
    assert "Warning:" not in done.stderr, done.stderr
    state = torch.load(tmp_path / "model.pt", weights_only=True)
    assert sorted(state) == ["0.bias", "0.weight", "2.bias", "2.weight"]


def _quoted_options():
    """Command-line options the README quotes, by the script they are quoted for.

    Options go with the script named last before them in the same section
    (``bench/x.py``, ``examples/x.py``, or a bench script by its file name),
    or with the script of the same code span or command line.
    """
    text = re.sub(r"```.*?```", "", README.read_text(), flags=re.DOTALL)
    quoted, script = {}, None
    pattern = r"^## .*$|^    (?:PYTHONPATH=\S+ )?\S*python ((?:bench|examples)/\S+\.py)(.*)$|`([^`]+)`"
    for match in re.finditer(pattern, text, flags=re.MULTILINE):
        command_script, command_options, span = match.groups()
        if command_script is None and span is None:  # a new section
            script = None
            continue
        named = re.match(r"(\S+\.py)(.*)", command_script or span)
        if named:
            script = named[1] if "/" in named[1] else f"bench/{named[1]}"
            options = named[2] if command_script is None else command_options
        elif span.startswith("--"):
            options = span
        else:
            continue
        if options.strip():
            assert script is not None, f"{options!r} quoted for no script"
            quoted.setdefault(script, []).append(options.split())
    return quoted


def test_quoted_options_name_their_scripts():
    quoted = _quoted_options()
    assert {"bench/search_road.py", "examples/prune_digits.py", "bench/qat.py"} <= set(quoted)
    assert all((ROOT / script).is_file() for script in quoted), sorted(quoted)


def test_every_bench_script_is_named():
    # The benchmark section lists the scripts by file name.
    text = README.read_text()
    unnamed = [path.name for path in sorted((ROOT / "bench").glob("[!_]*.py")) if f"`{path.name}`" not in text]
    assert unnamed == []


def test_quoted_options_are_the_scripts_own():
    reports = parser_reports(_quoted_options())
    assert {script: report["refused"] for script, report in reports.items() if report["refused"]} == {}


# Names of other libraries and of environment variables, which no nuvra module holds.
_OUTSIDE_NAMES = {
    "SummaryWriter", "ValueError", "TypeError", "NotImplementedError", "QuantizeLinear", "Cast", "NaN", "ORT_ENABLE_ALL",
    "ORT_ENABLE_BASIC", "ENABLE_LOGGING", "NUVRA_BUILD_JOBS",
}
_OUTSIDE_PREFIXES = ("torch.", "nn.", "onnx.")
_CLASS_LIKE = re.compile(r"(?:[A-Z]\w*[a-z]\w*|[A-Z][A-Z0-9_]{2,})(?:\.\w+)?")
# Names listed with the module they come from: "`A`, `B` and `C` of `nuvra.m`", "`A` (`nuvra.m`)".
_LISTED_FROM = re.compile(r"((?:`[\w.]+`(?:,? and |, |,? or ))*`[\w.]+`) (?:of |\()`(nuvra[\w.]*)`")


def _holder(dotted):
    """The module a dotted name starts with, and the names that follow it."""
    parts = dotted.split(".")
    for cut in range(len(parts), 0, -1):
        try:
            return importlib.import_module(".".join(parts[:cut])), parts[cut:]
        except ModuleNotFoundError:
            continue
    raise AssertionError(f"{dotted!r} starts with no module")


def _holds(obj, names):
    for name in names:
        if not hasattr(obj, name):
            return False
        obj = getattr(obj, name)
    return True


def _modules_under(package):
    """Dotted names of the modules and packages of ``package``."""
    root = ROOT / "src" / Path(*package.split("."))
    names = (".".join(path.relative_to(ROOT / "src").with_suffix("").parts) for path in root.rglob("*.py"))
    return sorted(name.removesuffix(".__init__") for name in names)


def _misplaced_names(text):
    """``(name, where the text says it is)`` for every name of ``text``, a
    README, that is not where its paragraph says.

    Names listed with a module (" of `nuvra.m`", " (`nuvra.m`)") must be in
    that module; a dotted ``nuvra.`` name must resolve; any other class (or
    registry) must be in a module its paragraph or its section's snippet
    names. In the layout, a paragraph is a directory: `mod.Name` (or
    `dir/mod.Name`) must be in the one module of that directory so named, a
    bare class in one of the directory's modules.
    """
    misplaced = []
    for title, body in re.findall(r"^## (.*)\n((?:(?!^## ).*\n?)*)", text, flags=re.MULTILINE):
        imported = re.findall(r"^from (nuvra[\w.]*) import", body, flags=re.MULTILINE)
        prose = re.sub(r"```.*?```", "\n\n", body, flags=re.DOTALL)
        for paragraph in re.split(r"\n\s*\n|\n(?=- )", prose):
            paragraph = " ".join(paragraph.split())
            directory = re.match(r"- `(\w+)/`", paragraph) if title.startswith("Layout") else None
            listed = {
                name: module
                for names, module in _LISTED_FROM.findall(paragraph)
                for name in re.findall(r"`([^`]+)`", names)
            }
            spans = re.findall(r"`([^`]+)`", paragraph)
            named = [_holder(span)[0].__name__ for span in spans if re.fullmatch(r"nuvra(\.\w+)*", span)]
            for span in spans:
                if span in _OUTSIDE_NAMES or span.startswith(_OUTSIDE_PREFIXES):
                    continue
                if span in listed:
                    module, rest = _holder(listed[span])
                    if rest or not _holds(module, span.split(".")):
                        misplaced.append((span, listed[span]))
                elif re.fullmatch(r"nuvra(\.\w+)+", span):
                    module, rest = _holder(span)
                    if not _holds(module, rest):
                        misplaced.append((span, span))
                elif directory and re.fullmatch(r"[a-z_]\w*(?:[./]\w+)+", span):
                    *path, name = re.split(r"[./]", span)
                    modules = [m for m in _modules_under(f"nuvra.{directory[1]}") if m.endswith("." + ".".join(path))]
                    if len(modules) != 1 or not _holds(importlib.import_module(modules[0]), [name]):
                        misplaced.append((span, f"nuvra.{directory[1]}"))
                elif _CLASS_LIKE.fullmatch(span):
                    places = _modules_under(f"nuvra.{directory[1]}") if directory else named + imported
                    if not any(_holds(importlib.import_module(place), span.split(".")) for place in places):
                        misplaced.append((span, f"nuvra.{directory[1]}" if directory else ", ".join(places)))
    return misplaced


def test_every_name_is_where_the_text_says():
    assert _misplaced_names(README.read_text()) == []


@pytest.mark.parametrize(
    "text, misplaced",
    [
        pytest.param(
            "(`TrtFakeQuantizedModel`, `OpenvinoFakeQuantizedModel` of\n`nuvra.quantization.iskerwell`)",
            [("TrtFakeQuantizedModel", "nuvra.quantization.iskerwell")],
            id="a-list-before-of-names-the-module-of-each-item",
        ),
        pytest.param(
            "`SCBOPruningLabelSelector` and `prune_model` (`nuvra.pruning.drelwick`)",
            [("SCBOPruningLabelSelector", "nuvra.pruning.drelwick"), ("prune_model", "nuvra.pruning.drelwick")],
            id="a-name-in-parentheses-names-the-module-of-each-item",
        ),
        pytest.param(
            "`prune_model` (`nuvra.pruning.prune`).\n\n`SCBOPruningLabelSelector` takes a constraint.",
            [("SCBOPruningLabelSelector", "")],
            id="a-class-needs-a-module-in-its-own-paragraph",
        ),
        pytest.param(
            "`KnapsackPruningLabelSelector` and `SCBOPruningLabelSelector`, of the selectors of `nuvra.pruning.drelwick`",
            [("SCBOPruningLabelSelector", "nuvra.pruning.drelwick")],
            id="a-class-missing-from-the-paragraphs-modules",
        ),
        pytest.param("`nuvra.utils.search.get_best_arch_of`", [("nuvra.utils.search.get_best_arch_of",) * 2], id="dotted-path"),
        pytest.param(
            "- `quantization/` — `iskerwell.TrtFakeQuantizedModel`, `qnn/welkenfold.WELKENFOLD`, `QuantizedLayer`, `Quantizer`",
            [("iskerwell.TrtFakeQuantizedModel", "nuvra.quantization"), ("Quantizer", "nuvra.quantization")],
            id="layout-names-relative-to-their-directory",
        ),
    ],
)
def test_misplaced_names_are_found(text, misplaced):
    title = "Layout of `src/nuvra`" if text.startswith("- ") else "Some section"
    assert _misplaced_names(f"## {title}\n\n{text}\n") == misplaced
