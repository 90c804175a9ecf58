import numpy as np
import pytest
import torch

from nuvra.utils.trembask import apply_sample_to_model, default_sample_to_model_inputs, default_sample_to_n_samples

IMAGES = torch.zeros(4, 3, 8, 8)
LABELS = torch.arange(4)


@pytest.mark.parametrize(
    "sample",
    [(IMAGES, LABELS), (IMAGES,), (IMAGES, LABELS, torch.ones(4)), [IMAGES, LABELS]],
    ids=["pair", "single", "extra-elements-dropped", "list"],
)
def test_default_inputs_take_first_element(sample):
    args, kwargs = default_sample_to_model_inputs(sample)
    assert len(args) == 1 and args[0] is IMAGES
    assert kwargs == {}


def test_default_inputs_give_fresh_dict_each_call():
    _, first = default_sample_to_model_inputs((IMAGES,))
    first["changed"] = 1
    assert default_sample_to_model_inputs((IMAGES,))[1] == {}


def test_bare_tensor_sample_is_the_input_itself():
    # A loader over one tensor yields batches, not (inputs, labels) pairs.
    (batch,), kwargs = default_sample_to_model_inputs(IMAGES)
    assert batch is IMAGES and kwargs == {}
    assert default_sample_to_n_samples(IMAGES) == 4


@pytest.mark.parametrize(
    "sample, error, names_the_callback",
    [({"images": IMAGES}, KeyError, True), ((), IndexError, False), (3, TypeError, False)],
    ids=["dict-with-str-keys-names-the-callback-and-the-keys", "empty", "not-subscriptable"],
)
def test_default_inputs_errors(sample, error, names_the_callback):
    with pytest.raises(error) as info:
        default_sample_to_model_inputs(sample)
    assert ("pass sample_to_model_inputs, a function" in str(info.value)) == names_the_callback
    if names_the_callback:
        assert "(its keys: 'images')" in str(info.value)


@pytest.mark.parametrize(
    "sample, expected",
    [((torch.zeros(32, 3, 224, 224), LABELS), 32), ((np.zeros(7),), 7), ((torch.zeros(0, 5),), 0)],
    ids=["tensor-batch", "numpy-array", "empty-batch"],
)
def test_n_samples(sample, expected):
    count = default_sample_to_n_samples(sample)
    assert count == expected and type(count) is int


class _NumpyShaped:
    shape = (np.int64(3),)


_COUNT_REMEDY = "pass sample_to_n_samples, a function that returns the number of instances in a sample"


@pytest.mark.parametrize(
    "sample, error, message",
    [
        (([1, 2],), AttributeError, "and that element (list) has no shape: " + _COUNT_REMEDY),
        (((IMAGES, LABELS), LABELS), AttributeError, "and that element (tuple) has no shape: " + _COUNT_REMEDY),
        ((torch.tensor(5.0),), IndexError, "and that element has no dimension (shape ()): " + _COUNT_REMEDY),
        ({"input_ids": IMAGES, "label": LABELS}, KeyError, "(its keys: 'input_ids', 'label'): " + _COUNT_REMEDY),
        ((_NumpyShaped(),), TypeError, "Expected int, got numpy.int64"),
    ],
    ids=["list-has-no-shape", "several-inputs-have-no-shape", "zero-dim-tensor", "dict-sample", "count-not-plain-int"],
)
def test_n_samples_errors_name_the_callback_to_pass(sample, error, message):
    with pytest.raises(error) as info:
        default_sample_to_n_samples(sample)
    assert type(info.value) is error and message in str(info.value)


class _Recorder(torch.nn.Module):
    def forward(self, *args, **kwargs):
        return args, kwargs


def test_apply_sample_to_model_unpacks_args_and_kwargs():
    a, b, m = torch.ones(1), torch.zeros(1), torch.full((1,), 2.0)
    mapping = {"mask": m}
    args, kwargs = apply_sample_to_model("sample", _Recorder(), lambda s: ([a, b], mapping))
    assert args[0] is a and args[1] is b
    assert kwargs == {"mask": m} and kwargs is not mapping


@pytest.mark.parametrize(
    "conversion, error",
    [(lambda s: ((s,), None), TypeError), (lambda s: ((s,), {}, {}), ValueError)],
    ids=["kwargs-none", "three-values"],
)
def test_apply_sample_to_model_bad_conversion(conversion, error):
    with pytest.raises(error):
        apply_sample_to_model(IMAGES, _Recorder(), conversion)


def test_apply_sample_to_model_needs_all_arguments():
    with pytest.raises(TypeError):
        apply_sample_to_model(IMAGES, _Recorder())
