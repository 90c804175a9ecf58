import pytest

from examples.search_digits import main


@pytest.mark.slow
@pytest.mark.parametrize("optimizer", ["bn", "fixed"])
def test_search_on_digits_meets_the_mac_budget(optimizer, capsys):
    # The batch-norm-tuned search has no latency term: the budget holds only
    # through the selection of the architecture within it.
    result = main(optimizer, pretrain_epochs=3, search_epochs=2, finetune_epochs=2)
    fastest, slowest = result["fastest / slowest (MMACs)"]
    assert fastest <= result["MMACs"] <= result["budget (MMACs)"] < slowest
    # Ten classes: chance is 0.1.
    assert result["test accuracy after fine-tuning"] > 0.8
    assert "test accuracy after fine-tuning" in capsys.readouterr().out
