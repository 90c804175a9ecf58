import pytest
import torch

from nuvra.tensor_trace.tensor import BaseTraceTensor, convert_args, tensor_to_custom_tensor, trace_context


class Recorder(BaseTraceTensor):
    CALLS = []

    @classmethod
    def ignore_list(cls):
        return {torch.Tensor.dim}

    @classmethod
    def _process_torch_call(cls, func, types, args, kwargs):
        cls.CALLS.append((func, types, kwargs))
        with trace_context(cls, enable=False):
            return super().__torch_function__(func, types, args, kwargs)


class SubRecorder(Recorder):
    pass


class RecorderParameter(torch.nn.Parameter, Recorder):
    __torch_function__ = Recorder.__torch_function__


@pytest.fixture(autouse=True)
def _clean_switches():
    yield
    for cls in (BaseTraceTensor, Recorder, SubRecorder):
        BaseTraceTensor._TRACE_ENABLED.pop(cls, None)
    Recorder.CALLS.clear()


def test_unswitched_class_reads_off_and_gets_an_entry():
    assert Recorder.is_trace_enabled() is False
    assert BaseTraceTensor._TRACE_ENABLED[Recorder] is False


def test_switches_are_per_exact_class():
    SubRecorder.set_trace_enabled(True)
    assert not Recorder.is_trace_enabled()
    Recorder.set_trace_enabled(True)
    SubRecorder.set_trace_enabled(False)
    assert Recorder.is_trace_enabled() and not SubRecorder.is_trace_enabled()


def test_interception_routes_calls_with_empty_types_and_a_kwargs_dict():
    x = torch.ones(2, 3).as_subclass(Recorder)
    with trace_context(Recorder):
        result = torch.relu(x)
        x.dim()  # ignored
    assert [(func, types, kwargs) for func, types, kwargs in Recorder.CALLS] == [(torch.relu, (), {})]
    assert type(result) is Recorder and torch.equal(result, torch.ones(2, 3))
    assert Recorder.is_trace_enabled() is False


def test_switched_off_calls_pass_through_and_ignore_list_is_not_asked():
    class Asking(Recorder):
        @classmethod
        def ignore_list(cls):
            raise AssertionError("ignore_list asked while off")

    assert type(torch.relu(torch.ones(1).as_subclass(Asking))) is Asking
    BaseTraceTensor._TRACE_ENABLED.pop(Asking, None)


def test_parameter_variant_uses_the_bound_class_switch():
    weight = torch.nn.Parameter(torch.ones(2)).as_subclass(RecorderParameter)
    with trace_context(Recorder):
        result = weight * 2
    assert len(Recorder.CALLS) == 1 and type(result) is Recorder


def test_base_instance_with_switch_on_yields_none():
    x = torch.ones(1).as_subclass(BaseTraceTensor)
    with trace_context(BaseTraceTensor):
        assert torch.relu(x) is None


@pytest.mark.parametrize(
    "args, kwargs, name, expected, got",
    [([1], None, "args", "tuple", "list"), ((), type("D", (dict,), {})(), "kwargs", "dict", "D")],
    ids=["list-args", "dict-subclass-kwargs"],
)
def test_hook_and_convert_args_refuse_wrong_containers(args, kwargs, name, expected, got):
    message = f"Argument '{name}' has incorrect type (expected {expected}, got {got})"
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        convert_args(Recorder, args, kwargs)
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        BaseTraceTensor.__torch_function__(torch.relu, (), args, kwargs)


def test_trace_context_nests_restores_on_error_and_decorates():
    with trace_context(Recorder):
        with trace_context(Recorder, enable=False):
            assert not Recorder.is_trace_enabled()
        assert Recorder.is_trace_enabled()
    assert not Recorder.is_trace_enabled()

    with pytest.raises(ValueError):
        with trace_context(Recorder):
            raise ValueError
    assert not Recorder.is_trace_enabled()

    @trace_context(Recorder)
    def probe():
        return Recorder.is_trace_enabled()

    assert probe() and not Recorder.is_trace_enabled()


def test_same_context_entered_twice_ends_at_its_setting():
    context = trace_context(Recorder)
    with context:
        with context:
            pass
    assert Recorder.is_trace_enabled() is True


def test_convert_args_retypes_nested_tensors_only():
    a, b, c = torch.zeros(1), torch.zeros(2), torch.nn.Parameter(torch.zeros(3))
    args, kwargs = convert_args(Recorder, (a, 3, [b, {"k": c}]), None)
    assert kwargs == {} and type(args) is tuple
    assert [type(t) for t in (args[0], args[2][0], args[2][1]["k"])] == [Recorder] * 3
    assert args[1] == 3
    assert type(tensor_to_custom_tensor(Recorder, a)) is Recorder
