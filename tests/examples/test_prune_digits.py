import re

import pytest

import examples.prune_digits as prune_digits
from examples.prune_digits import LATENCY_KINDS, chance_note, main, target_report


def _number(text):
    return float(text.replace(",", ""))


@pytest.mark.filterwarnings("error::DeprecationWarning")
@pytest.mark.filterwarnings("error::FutureWarning")
@pytest.mark.parametrize("latency", ["macs", "cpu"])
def test_demo_trains_prunes_and_reports(capsys, monkeypatch, latency):
    timings = []

    def recorded(models, *args):
        times = real_cpu_latencies_ms(models, *args)
        timings.append(times)
        return times

    real_cpu_latencies_ms = prune_digits.cpu_latencies_ms
    monkeypatch.setattr(prune_digits, "cpu_latencies_ms", recorded)
    before, after = main(epochs=1, finetune_epochs=1, n_search_steps=4, target_ratio=0.7, latency=latency)
    cpu_column = LATENCY_KINDS["cpu"].column
    # The table's times are those of one measurement that timed both models in turns.
    assert timings[-1] == [before[cpu_column], after[cpu_column]]
    if latency == "macs":
        # A measured CPU time is too noisy on a shared machine to promise a smaller model.
        assert after["MACs"] < before["MACs"] and after["parameters"] < before["parameters"]
    for row in (before, after):
        assert 0.0 <= row["test accuracy"] <= 1.0 and row[cpu_column] > 0.0
    # One epoch leaves running averages far from the weights' statistics
    # (read with those, the original scores about 0.4); re-estimated, it is
    # the network the epoch trained.
    assert before["test accuracy"] > 0.8
    assert 0.0 <= after["test accuracy after fine-tuning"] <= 1.0
    out = capsys.readouterr().out
    assert "test accuracy after fine-tuning" in out and "MACs x" in out
    # The last line sets the pruned model's figure in the table against the
    # share of the original's figure in the table: for timed runs both come
    # from the same runs in turns, not from the timing the search targeted.
    kind = LATENCY_KINDS[latency]
    reported = re.search(r"pruned model: ([\d,.]*\d) .* against the target ([\d,.]*\d)", out)
    assert _number(reported[1]) == pytest.approx(after[kind.column], rel=1e-3, abs=0.01)
    assert reported[2] == f"{0.7 * before[kind.column]:{kind.spec}}"
    announced = re.search(r"Pruning to a target of ([\d,.]*\d) .* model's ([\d,.]*\d)\)", out)
    if not kind.timed:
        assert _number(announced[2]) == pytest.approx(before[kind.column], rel=1e-3)
        assert announced[1] == reported[2]


@pytest.mark.parametrize(
    "value, latency, within",
    [
        pytest.param(9.0, "cpu", True, id="below-the-target-is-within"),
        pytest.param(10.0, "cpu", True, id="on-the-target-is-within"),
        pytest.param(10.5, "cpu", False, id="timed-above-says-timings-vary"),
        pytest.param(10.5, "macs", False, id="counted-above-blames-no-timing"),
    ],
)
@pytest.mark.parametrize("out_of_reach", [False, True], ids=["reachable", "out-of-reach"])
def test_target_report_says_whether_the_pruned_model_is_within_its_target(value, latency, within, out_of_reach):
    kind = LATENCY_KINDS[latency]
    line = target_report(value, 10.0, kind, out_of_reach)
    assert line.startswith(f"pruned model: {value:{kind.spec}} {kind.unit} against the target {10.0:{kind.spec}}")
    assert line.endswith("within it") == within
    assert ("above it by 5.0%" in line) == (not within)
    # Above a target out of reach, the line names that cause, not the search's trade-off or the load.
    assert ("no model the search can build meets it" in line) == (out_of_reach and not within)
    assert ("machine's load" in line) == (kind.timed and not within and not out_of_reach)
    assert ("channels' importance" in line) == (not within and not out_of_reach)


@pytest.mark.parametrize(
    "width, target_ratio, announced",
    [
        pytest.param(1, 0.5, "50%", id="nothing-prunable"),
        pytest.param(24, 0.001, "0.1%", id="below-the-most-pruned-model"),
    ],
)
def test_a_target_out_of_reach_is_announced_as_given_and_named_as_the_cause(
    capsys, recwarn, width, target_ratio, announced
):
    main(epochs=1, finetune_epochs=0, n_search_steps=2, target_ratio=target_ratio, width=width)
    out = capsys.readouterr().out
    assert f"({announced} of the original model's" in out
    assert any(prune_digits.UNREACHABLE_TARGET in str(warning.message) for warning in recwarn)
    last = out.strip().splitlines()[-1]
    assert last.endswith("no model the search can build meets it (see the warning above)"), last


@pytest.mark.parametrize(
    "figure, at_chance",
    [
        pytest.param(0.1, True, id="chance"),
        pytest.param(0.147, True, id="within-three-deviations-of-a-guesser"),
        pytest.param(0.148, False, id="beyond-them"),
        pytest.param(0.9, False, id="trained"),
    ],
)
def test_an_accuracy_at_chance_level_is_named_as_such(figure, at_chance):
    # A guesser on 360 images of 10 classes: 0.1 with a deviation of 0.0158.
    note = chance_note(figure, "the test accuracy", 360, "train longer")
    assert (note is not None) == at_chance
    if at_chance:
        assert note.startswith(f"the test accuracy {figure:.3f} is at chance level (0.100 for 10 classes on 360 test")
        assert note.endswith("; train longer")
