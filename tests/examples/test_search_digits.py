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


@pytest.mark.slow
def test_a_short_evolutionary_search_reports_the_network_it_found_not_stale_statistics(capsys):
    # One epoch of fair pretraining leaves batch-norm statistics of the mix
    # of candidates: read with those, every network scores at chance (0.1),
    # and so does every candidate the evolution rates.
    result = main("evolution", pretrain_epochs=1, search_epochs=1, finetune_epochs=0)
    assert result["MMACs"] <= result["budget (MMACs)"]
    assert result["test accuracy"] > 0.3
    assert result["test accuracy after fine-tuning"] == result["test accuracy"]
    assert "chance level" not in capsys.readouterr().out
