import math

import matplotlib
import numpy as np
import pytest
import torch
from tensorboard.backend.event_processing.event_accumulator import EventAccumulator
from torch.utils.tensorboard import SummaryWriter

from nuvra.logging.tensorboard import log_begin, log_step, log_train_end, log_validation_end
from nuvra.optimize import PretrainOptimizer
from nuvra.optimize.search import (
    EvolutionSearch,
    FixedLatencySearchOptimizer,
    SearchOptimizer,
    WeightedLatencyLossSearchOptimizer,
)
from tests.utils.search.helpers import table_space

matplotlib.use("Agg")


class _RecordingWriter:
    """Records the calls a writer receives: (method, tag, global step)."""

    def __init__(self):
        self.calls = []

    def add_scalar(self, tag, value, global_step=None):
        self.calls.append(("scalar", tag, global_step))

    def add_figure(self, tag, figure, global_step=None):
        matplotlib.pyplot.close(figure)
        self.calls.append(("figure", tag, global_step))

    def add_text(self, tag, text, global_step=None):
        self.calls.append(("text", tag, global_step))


def _space(table, probabilities, constant=10.0, latency_type="mmac"):
    logits = [np.log(np.asarray(row)) for row in probabilities]
    return table_space(table, constant, logits=logits, latency_type=latency_type)


def _adam(space):
    return torch.optim.Adam(space.architecture_parameters(), lr=0.1)


def _read_back(directory):
    events = EventAccumulator(str(directory), size_guidance={"scalars": 0, "images": 0, "tensors": 0})
    events.Reload()
    return events


def test_fixed_latency_search_entries_read_back_from_the_event_file(tmp_path):
    # Blocks of two and three operations.
    space = _space([[1.0, 2.0], [3.0, 4.0, 5.0]], [[0.5, 0.5], [0.25, 0.25, 0.5]])
    optimizer = FixedLatencySearchOptimizer(space, _adam(space), 20.0)
    with torch.no_grad():
        optimizer.latency_lagrangian_multiplier.fill_(0.75)
    space.sample([1, 2])
    writer = SummaryWriter(log_dir=str(tmp_path))
    log_begin(writer, optimizer)
    log_step(writer, optimizer, 7)
    log_train_end(writer, optimizer, 3)
    log_validation_end(writer, optimizer, 3)
    writer.close()
    matplotlib.pyplot.close("all")

    events = _read_back(tmp_path)
    assert sorted(events.Tags()["images"]) == ["search/batch_probabilities", "search/operation_latencies", "search/probabilities"]
    assert [event.step for event in events.Images("search/batch_probabilities")] == [7]
    expected_latency = 10.0 + 0.5 * 1.0 + 0.5 * 2.0 + 0.25 * 3.0 + 0.25 * 4.0 + 0.5 * 5.0
    scalars = {
        "search/batch_latency_expectation": (7, expected_latency),
        "search/batch_lagrangian_multiplier": (7, 0.75),
        "search/latency_expectation": (3, expected_latency),
        "search/lagrangian_multiplier": (3, 0.75),
        "search/validation_architecture_log_probability": (3, math.log(0.5) + math.log(0.5)),
        "search/validation_architecture_latency": (3, 10.0 + 2.0 + 5.0),
    }
    assert sorted(events.Tags()["scalars"]) == sorted(scalars)
    for tag, (step, value) in scalars.items():
        (event,) = events.Scalars(tag)
        assert event.step == step and event.value == pytest.approx(value, rel=1e-6), tag
    (text,) = events.Tensors("search/validation_architecture/text_summary")
    assert text.step == 3 and text.tensor_proto.string_val == [b"[1, 2]"]


@pytest.mark.parametrize("dtype", [torch.bfloat16, torch.float16, torch.float64], ids=str)
def test_search_of_a_space_of_any_floating_dtype_is_logged(tmp_path, dtype):
    space = _space([[1.0, 2.0], [3.0, 4.0, 5.0]], [[0.5, 0.5], [0.25, 0.25, 0.5]]).to(dtype)
    optimizer = FixedLatencySearchOptimizer(space, torch.optim.SGD(space.architecture_parameters(), lr=0.1), 20.0)
    writer = SummaryWriter(log_dir=str(tmp_path))
    log_begin(writer, optimizer)
    log_step(writer, optimizer, 1)
    log_train_end(writer, optimizer, 1)
    optimizer.prepare_validation_model()
    log_validation_end(writer, optimizer, 1)
    writer.close()
    matplotlib.pyplot.close("all")

    events = _read_back(tmp_path)
    expected_latency = 10.0 + 0.5 * 1.0 + 0.5 * 2.0 + 0.25 * 3.0 + 0.25 * 4.0 + 0.5 * 5.0
    (event,) = events.Scalars("search/latency_expectation")
    assert event.value == pytest.approx(expected_latency, rel=1e-2)
    (event,) = events.Scalars("search/validation_architecture_latency")
    assert event.value == 10.0 + 1.0 + 5.0  # the most probable architecture, within the bound
    assert len(events.Scalars("search/batch_lagrangian_multiplier")) == 1


def test_validation_worked_example():
    space = _space([[1.0, 2.0], [3.0, 4.0]], [[0.5, 0.5], [0.25, 0.75]])
    space.sample([1, 0])
    values = {}

    class Writer(_RecordingWriter):
        def add_scalar(self, tag, value, global_step=None):
            values[tag] = value

    log_validation_end(Writer(), SearchOptimizer(space, _adam(space)), 0)
    assert values["search/validation_architecture_log_probability"] == pytest.approx(math.log(0.125), rel=1e-6)
    assert values["search/validation_architecture_latency"] == 15.0


def test_entries_follow_the_optimizer_and_the_latency_table():
    with_table = _space([[1.0, 2.0]], [[0.5, 0.5]])
    without_table = _space([[1.0, 2.0]], [[0.5, 0.5]], latency_type=None)
    without_table.sample([0])

    writer = _RecordingWriter()
    plain = SearchOptimizer(with_table, _adam(with_table))
    log_begin(writer, plain)
    log_step(writer, plain, 7)
    assert writer.calls == [
        ("figure", "search/operation_latencies", None),
        ("figure", "search/batch_probabilities", 7),
        ("scalar", "search/batch_latency_expectation", 7),
    ]

    writer = _RecordingWriter()
    weighted = WeightedLatencyLossSearchOptimizer(without_table, _adam(without_table), 0.5)
    log_begin(writer, weighted)
    log_step(writer, weighted, 2)
    log_validation_end(writer, weighted, 1)
    assert writer.calls == [
        ("scalar", "search/latency_loss_weight", 0),
        ("figure", "search/batch_probabilities", 2),
        ("text", "search/validation_architecture", 1),
        ("scalar", "search/validation_architecture_log_probability", 1),
    ]


def test_other_optimizers_get_nothing_written_and_steps_are_checked():
    space = _space([[1.0, 2.0]], [[0.5, 0.5]])
    writer = _RecordingWriter()
    pretrain = PretrainOptimizer(space, torch.optim.SGD([torch.nn.Parameter(torch.zeros(1))], lr=0.1), check_recommended_optimizations=False)
    evolution = EvolutionSearch(space, lambda s: 0.0, 1, population_size=2)
    for optimizer in (torch.optim.SGD(space.architecture_parameters(), lr=0.1), pretrain, evolution):
        log_begin(writer, optimizer)
        log_step(writer, optimizer, 1)
        log_train_end(writer, optimizer, 1)
        log_validation_end(writer, optimizer, 1)
    assert writer.calls == []
    assert log_step(None, FixedLatencySearchOptimizer(space, _adam(space), 5.0), 5) is None
    for call, name in ((log_step, "step"), (log_train_end, "epoch"), (log_validation_end, "epoch")):
        with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected int, got bool\)$"):
            call(None, pretrain, True)


def _after_a_search_step(space, optimizer):
    # A search step samples its own architecture and leaves none selected.
    def closure():
        optimizer.zero_grad()
        loss = optimizer.modify_loss(space(torch.ones(2, 3, requires_grad=True)).sum())
        loss.backward()
        return loss

    space.sample([1, 0])
    optimizer.step(closure)


@pytest.mark.parametrize(
    "select, unselected",
    [(_after_a_search_step, r"\[0, 1\]"), (lambda space, optimizer: space.sample([[], 1]), r"\[0\]")],
    ids=["after-a-search-step", "one-block-without"],
)
def test_validation_without_a_selected_architecture_writes_nothing(select, unselected):
    space = _space([[1.0, 2.0], [3.0, 4.0]], [[0.5, 0.5], [0.25, 0.75]])
    optimizer = SearchOptimizer(space, _adam(space))
    select(space, optimizer)
    state = {name: tensor.clone() for name, tensor in space.state_dict().items()}
    architecture = space.forward_architecture_int
    writer = _RecordingWriter()
    with pytest.raises(RuntimeError, match=f"^No architecture is selected: search blocks {unselected} have no forward"):
        log_validation_end(writer, optimizer, 1)
    assert writer.calls == [] and space.forward_architecture_int == architecture
    assert all(torch.equal(space.state_dict()[name], tensor) for name, tensor in state.items())
