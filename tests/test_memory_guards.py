"""The run's lock lets a test run alone: it waits for the tests already running, and no test starts beside it."""

import threading
import time

from tests.memory_guards import RunAloneLock


def test_a_test_that_runs_alone_waits_for_the_running_one_and_is_not_passed_by_a_later_one(tmp_path):
    # Each lock opens the files afresh, as each worker of a run does.
    running, alone, later = RunAloneLock(tmp_path), RunAloneLock(tmp_path), RunAloneLock(tmp_path)
    events = []

    def run(lock, is_alone, name):
        with lock.held(is_alone):
            events.append(name + " starts")
            time.sleep(0.1)
            events.append(name + " ends")

    with running.held(False):
        events.append("running starts")
        waiting = threading.Thread(target=run, args=(alone, True, "alone"))
        waiting.start()
        time.sleep(0.3)
        following = threading.Thread(target=run, args=(later, False, "later"))
        following.start()
        time.sleep(0.3)
        events.append("running ends")
    waiting.join()
    following.join()

    assert events == ["running starts", "running ends", "alone starts", "alone ends", "later starts", "later ends"]
