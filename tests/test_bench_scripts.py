"""The bench and example scripts' own command lines, and how a bench run reports missed targets."""

import ast
import importlib.util
import os
import re
import shutil
import subprocess
import sys

import pytest
import torch

from tests.script_parsers import ROOT, parser_reports


def _bench_common():
    # Loaded by path: the bench directory is not put on sys.path, where its
    # scripts' names (trace, parse) would shadow other modules.
    spec = importlib.util.spec_from_file_location("bench_common", ROOT / "bench" / "_common.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


_common = _bench_common()
TARGETS_MISSED, Targets = _common.TARGETS_MISSED, _common.Targets


def _scripts():
    scripts = sorted(ROOT.glob("bench/[!_]*.py")) + sorted(ROOT.glob("examples/*.py"))
    return [str(path.relative_to(ROOT)) for path in scripts]


def _docstring(script):
    return ast.get_docstring(ast.parse((ROOT / script).read_text()))


def _first_paragraph(script):
    return " ".join(_docstring(script).split("\n\n")[0].split())


def test_every_script_answers_help_with_its_whole_first_paragraph_and_every_option_explained():
    # The driver stops each script at its argument parsing: a script that
    # parses none (and so would run its whole benchmark on --help) fails it.
    scripts = _scripts()
    assert {"bench/search_road.py", "bench/distributed.py", "examples/prune_digits.py"} <= set(scripts)
    reports = parser_reports({script: [] for script in scripts})
    cut = {
        script: report["description"]
        for script, report in reports.items()
        if _first_paragraph(script) not in " ".join((report["description"] or "").split())
    }
    assert cut == {}
    assert {script: report["undocumented"] for script, report in reports.items() if report["undocumented"]} == {}
    assert {script: report["warnings"] for script, report in reports.items() if report["warnings"]} == {}


_USAGE = re.compile(r"^\s*(?:PYTHONPATH=src )?python (\S+\.py)((?: [^\s`]+)*)", re.MULTILINE)


def test_every_docstring_shows_how_to_run_its_script_with_its_own_options():
    usages = {script: _USAGE.findall(_docstring(script)) for script in _scripts()}
    assert {script: found for script, found in usages.items() if [path for path, _ in found] != [script]} == {}
    # The options a usage line shows, brackets and values aside, are the script's own.
    quoted = {
        script: [[option] for option in re.findall(r"--[\w-]+", options)] for script, ((_, options),) in usages.items()
    }
    reports = parser_reports(quoted)
    assert {script: report["refused"] for script, report in reports.items() if report["refused"]} == {}


@pytest.mark.parametrize(
    "checks, notes, status, printed",
    [
        pytest.param([("at_most", 1.5, 1.5), ("at_least", 0.9, 0.9)], ["", ""], 0, "targets met", id="bounds-are-met"),
        pytest.param(
            [("at_most", 1.51, 1.5), ("at_least", 0.89, 0.9), ("within", 0.94, 0.95, 1.05)],
            ["  above target", "  below target", "  outside target"],
            TARGETS_MISSED,
            "targets missed: row 0; row 1; row 2",
            id="every-missed-row-is-flagged-and-named",
        ),
        pytest.param(
            [("at_most", float("nan"), 1.5), ("within", 1.0, 0.95, 1.05)],
            ["  above target", ""],
            TARGETS_MISSED,
            "targets missed: row 0",
            id="nan-misses",
        ),
    ],
)
def test_targets_flag_missed_rows_and_the_exit_status(checks, notes, status, printed, capsys):
    targets = Targets()
    assert [getattr(targets, check)(f"row {i}", *values) for i, (check, *values) in enumerate(checks)] == notes
    assert targets.exit_status() == status
    assert capsys.readouterr().out == printed + "\n"


def test_a_ratio_is_the_median_of_the_rounds_ratios_which_a_load_burst_does_not_move():
    # Round 2 ran under load, both sides alike; a ratio of medians or of best
    # times would move with it, the ratio within a round does not.
    rounds = [(1.0, 1.1), (3.0, 3.3), (1.2, 1.32), (1.0, 1.1)]
    assert _common.median_ratio(rounds, 1, 0) == pytest.approx(1.1)
    assert _common.median_times(rounds) == pytest.approx((1.1, 1.21))


@pytest.mark.skipif(shutil.which("make") is None, reason="needs make")
def test_make_bench_runs_every_script_and_names_those_that_missed_or_failed(tmp_path):
    scripts = {"met.py": "raise SystemExit(0)", "missed.py": f"raise SystemExit({TARGETS_MISSED})", "fails.py": "1 / 0"}
    for name, body in scripts.items():
        (tmp_path / name).write_text(body)
    done = subprocess.run(
        # -o build: the package is not rebuilt for the scripts, which do not import it.
        ["make", "-s", "-o", "build", "bench", f"PY={sys.executable}", f"BENCH_SCRIPTS={tmp_path}/*.py"],
        cwd=ROOT, capture_output=True, text=True, timeout=120,
    )
    assert done.returncode != 0
    lines = done.stdout.splitlines()
    assert [line for line in lines if line.startswith("== ")] == [f"== {tmp_path}/{name}" for name in sorted(scripts)]
    assert lines[-2:] == [f"targets missed: {tmp_path}/missed.py", f"failed: {tmp_path}/fails.py"]


# Values a user tries next, each refused by the script's parser before anything runs.
_REFUSED = {
    "bench/trace.py": [
        ["--repeats", "0"], ["--threads", "0"], ["--threads", "-1"], ["--models", "resnet"], ["--models", "--repeats", "1"],
    ],
    "bench/qat.py": [["--rounds", "0"], ["--step-threads", "0"], ["--models", "resnet"]],
    "bench/generate.py": [["--models", "resnet18"], ["--epochs", "0"], ["--repeats", "0"]],
    "bench/search_road.py": [
        ["--seeds", "-1"], ["--seeds", "--verbose"], ["--spaces", "--verbose"], ["--budget-fraction", "1.5"],
        ["--randoms", "0"], ["--finetune-orders", "0"], ["--bn-tune-batches", "-1"], ["--widths", "1.0,abc"],
        ["--widths", "1.0,-0.5"], ["--widths", "1.0,"], ["--widths", "nan"], ["--search-lr", "-1"], ["--pretrain-lr", "inf"],
        ["--weight-decay", "nan"],
    ],
    "examples/prune_digits.py": [
        ["--target-ratio", "0"], ["--target-ratio", "1.5"], ["--target-ratio", "nan"], ["--n-search-steps", "0"],
        ["--epochs", "0"], ["--finetune-epochs", "-1"], ["--width", "0"], ["--seed", "-1"], ["--seed", str(2**32)],
    ],
    "examples/search_digits.py": [
        ["--budget-fraction", "1.5"], ["--budget-fraction", "-0.1"], ["--pretrain-epochs", "0"], ["--search-epochs", "0"],
        ["--finetune-epochs", "-1"], ["--bn-tune-batches", "-1"], ["--seed", "-1"], ["--seed", str(2**32)],
    ],
    "bench/gates.py": [["--threads", "0"]],
    "bench/label_selectors.py": [["--steps", "0"], ["--seed", "-1"], ["--rounds", "0"]],
    "bench/nas_gate.py": [["--device", "nonsense"], ["--threads", "0"]]
    + ([] if torch.cuda.is_available() else [["--device", "cuda"]]),
}
_ACCEPTED = {
    "bench/trace.py": [["--repeats", "1", "--models", "resnet18", "vit_b_16", "--threads", "2"]],
    "bench/search_road.py": [
        ["--seeds", "0", "--bn-tune-batches", "0", "--budget-fraction", "1", "--finetune-epochs", "0"],
        ["--widths", "1.0,0.75,0.5,0.25,0.0", "--search-lr", "0.05", "--pretrain-lr", "1e-3", "--weight-decay", "0"],
    ],
    "examples/prune_digits.py": [
        ["--target-ratio", "1", "--finetune-epochs", "0", "--width", "1", "--seed", str(2**32 - 1), "--n-search-steps", "1"],
    ],
    "bench/nas_gate.py": [["--device", "cpu", "--threads", "2"]],
    "examples/search_digits.py": [
        ["--budget-fraction", "0", "--bn-tune-batches", "0", "--finetune-epochs", "0", "--seed", str(2**32 - 1)]
    ],
}


def test_options_out_of_range_are_refused_and_the_others_taken():
    scripts = sorted(set(_REFUSED) | set(_ACCEPTED))
    reports = parser_reports({script: _REFUSED.get(script, []) + _ACCEPTED.get(script, []) for script in scripts})
    assert {script: reports[script]["refused"] for script in scripts} == {script: _REFUSED.get(script, []) for script in scripts}


@pytest.mark.parametrize(
    "script, models, message",
    [
        pytest.param(
            "transform.py", ["resnet18", "squeezenet1_1"],
            "'squeezenet1_1' has no convolution - batch norm - activation chain to fuse", id="nothing-to-fuse",
        ),
        pytest.param(
            "onnx_export.py", ["resnet18", "inception_v3"],
            "'inception_v3' does not run on the 1x3x64x64 input of this script (", id="input-too-small",
        ),
        pytest.param(
            "onnx_export.py", ["squeezenet1_1", "alexnet"],
            "'alexnet' is not exported on the 1x3x64x64 input of this script (Unsupported: ONNX export of operator"
            " adaptive_avg_pool2d", id="float-model-not-exported",
        ),
    ],
)
def test_a_model_the_script_cannot_take_is_refused_before_any_timing(script, models, message):
    done = subprocess.run(
        [sys.executable, f"bench/{script}", "--models", *models, "--repeats", "1"],
        cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT / "src")}, capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 2 and done.stdout == "", done.stderr
    assert done.stderr.splitlines()[-1].startswith(f"{script}: error: argument --models: {message}"), done.stderr


def test_search_road_with_the_budget_at_the_cheapest_architecture_reports_its_row():
    # Nothing of the budget lies above the cheapest architecture, which is
    # the only one within it.
    done = subprocess.run(
        [sys.executable, "bench/search_road.py", "--spaces", "digits", "--seeds", "0", "--budget-fraction", "0",
         "--digits-pretrain-epochs", "1", "--digits-search-epochs", "1", "--finetune-epochs", "0", "--randoms", "1"],
        cwd=ROOT, env={**os.environ, "PYTHONPATH": str(ROOT / "src"), "OMP_NUM_THREADS": "1"},
        capture_output=True, text=True, timeout=600,
    )
    assert done.returncode == 0, done.stderr
    (row,) = [line.split() for line in done.stdout.splitlines() if line.startswith("digits")]
    # Searched and only random architecture alike, at the budget, using all of it.
    assert row[5] == row[9] == "1/1" and row[10] == row[11] and row[12] == "100%"
