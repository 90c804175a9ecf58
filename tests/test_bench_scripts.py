"""The bench and example scripts' own command lines."""

import ast
import re

from tests.script_parsers import ROOT, parser_reports

# Scripts that take options; the others run as they are.
_OPTION_HELPERS = r"ArgumentParser|model_options\(|set_threads_option\(|compare_with_fx_trace\("


def _scripts_with_options():
    scripts = sorted(ROOT.glob("bench/[!_]*.py")) + sorted(ROOT.glob("examples/*.py"))
    return [str(path.relative_to(ROOT)) for path in scripts if re.search(_OPTION_HELPERS, path.read_text())]


def _first_paragraph(script):
    doc = ast.get_docstring(ast.parse((ROOT / script).read_text()))
    return " ".join(doc.split("\n\n")[0].split())


def test_help_describes_each_script_by_its_whole_first_paragraph():
    scripts = _scripts_with_options()
    assert {"bench/search_road.py", "bench/onnx_export.py", "examples/prune_digits.py"} <= set(scripts)
    reports = parser_reports({script: [] for script in scripts})
    cut = {
        script: report["description"]
        for script, report in reports.items()
        if _first_paragraph(script) not in " ".join((report["description"] or "").split())
    }
    assert cut == {}
