import pytest

from nuvra.latency.latency_estimator.ashcombe import CPUTimeEvent
from nuvra.latency.latency_estimator.sabrequin import ItemLatencyRecord


def _event(duration_ms):
    event = CPUTimeEvent()
    event._start, event._end = 0.0, duration_ms / 1000.0
    return event


@pytest.mark.parametrize("n_samples, samples", [(8, 8.0), (2.5, 2.5), ("4", 4.0)], ids=["int", "fraction", "text"])
def test_sample_count_is_kept_and_read_as_float(n_samples, samples):
    for record in (ItemLatencyRecord(n_samples), ItemLatencyRecord(n_samples=n_samples)):
        assert record._n_samples is n_samples
        assert type(record.total_samples()) is float and record.total_samples() == samples
    assert ItemLatencyRecord().total_samples() == 1.0


def test_bad_sample_count_fails_when_read():
    record = ItemLatencyRecord("four")
    with pytest.raises(ValueError):
        record.total_samples()


def test_total_time_sums_the_events_as_they_stand():
    record = ItemLatencyRecord()
    assert record.ashcombes == [] and record.total_time() == 0.0
    first = _event(1.5)
    assert record.add_event(first) is None
    record.add_event(_event(2.0))
    assert record.total_time() == pytest.approx(3.5)
    record.add_event(first)
    assert record.total_time() == pytest.approx(5.0)
    record.ashcombes.append(_event(1.0))  # the property hands out the record's own list
    assert record.total_time() == pytest.approx(6.0)


def test_unfinished_or_foreign_events_fail_when_totalled():
    record = ItemLatencyRecord()
    record.add_event(CPUTimeEvent())
    with pytest.raises(RuntimeError, match="^Cannot evaluate event"):
        record.total_time()
    other = ItemLatencyRecord()
    other.add_event(object())
    with pytest.raises(AttributeError):
        other.total_time()


def test_events_list_is_read_only_and_checked():
    record = ItemLatencyRecord()
    with pytest.raises(AttributeError):
        record.ashcombes = []
    record._ashcombes = ()
    with pytest.raises(TypeError, match="^Expected list, got tuple$"):
        record.ashcombes
