import copy
import pickle

import numpy as np
import pytest
import torch

from nuvra.tensor_trace.pickling import first_unpicklable_value, memory_format_by_name, numpy_scalar, portable_state


def test_portable_state_pickles_and_copies_back_to_the_values():
    state = {"kwargs": {"memory_format": torch.channels_last_3d}, "args": ([np.float16(0.1), np.uint8(7)], np.bool_(1))}
    for copied in (copy.deepcopy(portable_state(state)), pickle.loads(pickle.dumps(portable_state(state), 2))):
        assert copied == state
        assert [type(value) for value in copied["args"][0]] == [np.float16, np.uint8]
        assert copied["kwargs"]["memory_format"] is torch.channels_last_3d
    plain = {"args": (1, "a", slice(0, 2), np.str_("x"))}
    assert portable_state(plain) is plain


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: memory_format_by_name("torch.channels_last"), ValueError, "Unknown memory format"),
        (lambda: numpy_scalar("O", 1), ValueError, "numeric NumPy dtype"),
        (lambda: numpy_scalar("i4,f8", 1), ValueError, "numeric NumPy dtype"),
        (lambda: numpy_scalar("float32", [1.0]), TypeError, "Expected a Python number, got list"),
    ],
    ids=["memory-format-name", "object-dtype", "structured-dtype", "not-a-number"],
)
def test_rebuild_calls_build_only_their_kind_of_value(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_first_unpicklable_value_names_the_leaf():
    local = lambda: None  # noqa: E731
    value, error = first_unpicklable_value({"a": [1, (local,)], "b": local}, 2)
    assert value is local and isinstance(error, (pickle.PicklingError, AttributeError))
    assert first_unpicklable_value(([1], {"a": 2.0}), 2) is None
    assert first_unpicklable_value([local], 2, picklable_types=(type(local),)) is None
