import pytest

from examples.prune_digits import LATENCY_COLUMN, main


@pytest.mark.filterwarnings("error::DeprecationWarning")
@pytest.mark.filterwarnings("error::FutureWarning")
@pytest.mark.parametrize("latency", ["macs", "cpu"])
def test_demo_trains_prunes_and_reports(capsys, latency):
    before, after = main(epochs=1, finetune_epochs=1, n_search_steps=4, target_ratio=0.7, latency=latency)
    if latency == "macs":
        # A measured CPU time is too noisy on a shared machine to promise a smaller model.
        assert after["MACs"] < before["MACs"] and after["parameters"] < before["parameters"]
    for row in (before, after):
        assert 0.0 <= row["test accuracy"] <= 1.0 and row[LATENCY_COLUMN] > 0.0
    assert 0.0 <= after["test accuracy after fine-tuning"] <= 1.0
    out = capsys.readouterr().out
    assert "test accuracy after fine-tuning" in out and "MACs x" in out
