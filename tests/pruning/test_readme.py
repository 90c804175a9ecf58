"""The pruning snippet of the README runs as written, on a shorter search."""

import re
from pathlib import Path

import pytest
import torch
from torch.nn.attention import SDPBackend, sdpa_kernel
from torch.utils.flop_counter import FlopCounterMode
from torchvision.models.vision_transformer import VisionTransformer

README = Path(__file__).resolve().parents[2] / "README.md"


def _pruning_snippet() -> str:
    blocks = re.findall(r"```python\n(.*?)```", README.read_text(), flags=re.DOTALL)
    (snippet,) = [block for block in blocks if "vantorel_model_optimal(" in block]
    return snippet


def test_the_readme_snippet_runs_and_prunes():
    snippet = _pruning_snippet()
    # Only the search is shortened; the model, the loader and the MAC counter run as written.
    assert snippet.count("n_search_steps=100") == 1
    namespace = {}
    exec(compile(snippet.replace("n_search_steps=100", "n_search_steps=4"), str(README), "exec"), namespace)
    model, pruned, count_macs = namespace["model"], namespace["pruned"], namespace["count_macs"]
    assert pruned is not model and count_macs(pruned) < count_macs(model)
    assert pruned.eval()(torch.randn(2, 3, 32, 32)).shape == (2, 10)


def test_the_readme_mac_counter_counts_attention_in_evaluation_mode():
    namespace = {}
    exec(compile(_pruning_snippet().split("\nmodel = ")[0], str(README), "exec"), namespace)
    model = VisionTransformer(32, 4, num_layers=1, num_heads=2, hidden_dim=128, mlp_dim=128, num_classes=10)
    model.train()
    # FlopCounterMode sees the attention products only under the math kernel.
    with sdpa_kernel(SDPBackend.MATH), FlopCounterMode(display=False) as counter:
        model(torch.randn(1, 3, 32, 32))
    assert namespace["count_macs"](model.eval()) == pytest.approx(counter.get_total_flops() / 2e6, rel=0.02)
