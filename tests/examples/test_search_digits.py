import pytest

from examples.search_digits import main


@pytest.mark.slow
def test_fixed_latency_search_on_digits_meets_the_mac_budget(capsys):
    result = main("fixed", pretrain_epochs=3, search_epochs=2, finetune_epochs=2)
    fastest, slowest = result["fastest / slowest (MMACs)"]
    assert fastest <= result["MMACs"] <= result["budget (MMACs)"] < slowest
    # Ten classes: chance is 0.1.
    assert result["test accuracy after fine-tuning"] > 0.8
    assert "test accuracy after fine-tuning" in capsys.readouterr().out
