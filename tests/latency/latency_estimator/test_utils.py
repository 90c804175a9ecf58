import pytest
import torch

from nuvra.latency.latency_estimator.ashcombe import CPUTimeEvent, CUDATimeEvent
from nuvra.latency.latency_estimator.sabrequin import ItemLatencyRecord
from nuvra.latency.latency_estimator.utils import default_get_base_samples, get_ashcombe, get_total_time


def test_get_ashcombe_gives_a_new_event_per_call():
    first, second = get_ashcombe("cpu"), get_ashcombe("cpu")
    assert type(first) is CPUTimeEvent and first is not second and first._start is None
    assert type(get_ashcombe("cuda")) is CUDATimeEvent  # nothing touches the device before recording
    with pytest.raises(ValueError, match=r"^Unknown latency type 'CPU'; expected one of \['cpu', 'cuda'\]$"):
        get_ashcombe("CPU")


def test_get_total_time_adds_every_record():
    records = [ItemLatencyRecord(8), ItemLatencyRecord(4)]
    assert get_total_time(records) == 0.0
    for record, duration_s in zip(records, (0.002, 0.0005)):
        event = CPUTimeEvent()
        event._start, event._end = 1.0, 1.0 + duration_s
        record.add_event(event)
    assert get_total_time(records) == pytest.approx(2.5)


def test_default_base_samples_is_the_first_inputs_batch():
    assert default_get_base_samples((torch.zeros(8, 3), torch.zeros(2)), {"mask": torch.zeros(5)}) == 8


@pytest.mark.parametrize(
    "inputs, error, found",
    [
        ((), TypeError, "a tensor, got no positional input"),
        (({"x": torch.zeros(8, 3)},), TypeError, "a tensor, got a dict"),
        ((torch.tensor(1.0),), ValueError, "got a 0-d tensor"),
    ],
    ids=["keyword-inputs-only", "dict-input", "0-d-input"],
)
def test_default_base_samples_of_a_call_it_cannot_count_are_refused_naming_the_option(inputs, error, found):
    with pytest.raises(error) as info:
        default_get_base_samples(inputs, {"x": torch.zeros(8, 3)})
    message = str(info.value)
    assert found in message and message.endswith("give a get_base_samples(inputs, keyword_inputs) that counts them")
