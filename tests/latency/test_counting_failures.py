"""The products of TorchScript code, watched at its calls: noted in the thread
that watches, and the TorchScript types' own calls given back when the last
watcher stops, whatever the code watched raised."""

import threading

import pytest
import torch

from nuvra.latency.counting_failures import ScriptedFunctionCalls

pytestmark = pytest.mark.filterwarnings("ignore::FutureWarning")  # torch.jit is deprecated

_SQUARE = torch.jit.trace(lambda a: torch.mm(a, a), torch.ones(2, 2))
_OWN_CALLS = {kind: kind.__dict__["__call__"] for kind in (torch.jit.ScriptFunction, torch._C.ScriptMethod)}


def _own_calls_back():
    return all(kind.__dict__["__call__"] is call for kind, call in _OWN_CALLS.items())


def _operators(watcher):
    return [operator for _, operator in watcher.found]


def test_only_the_watched_threads_torchscript_calls_are_noted():
    other_thread = threading.Thread(target=_SQUARE, args=(torch.ones(2, 2),))
    with ScriptedFunctionCalls() as watcher:
        other_thread.start()
        other_thread.join()
        torch.mm(torch.ones(2, 2), torch.ones(2, 2))  # Python code, seen by every library
        assert _operators(watcher) == []
        _SQUARE(torch.ones(2, 2))
    assert _operators(watcher) == ["aten::mm"]
    assert _own_calls_back()


def test_the_types_stay_watched_until_the_last_watcher_stops_even_after_a_failure():
    with pytest.raises(RuntimeError):
        with ScriptedFunctionCalls():
            with ScriptedFunctionCalls() as inner:
                _SQUARE(torch.ones(2, 2))
            assert not _own_calls_back()
            _SQUARE(torch.ones(2, 3))  # fails inside the TorchScript code
    assert _operators(inner) == ["aten::mm"]
    assert _own_calls_back()
