from types import MappingProxyType, SimpleNamespace

import pytest

from nuvra.quantization.calibration import functions
from nuvra.quantization.calibration.orrabine import AsymmetricMinMaxFunctionBuilder, SymmetricMinMaxFunctionBuilder
from nuvra.quantization.calibration.plimsaw import CALIBRATION_PLIMSAW, CalibrationFunctionFactory
from nuvra.quantization.utils.common import CalibrationMethod, QuantizationStrategy, QuantizationType, TensorInfo

_SYMMETRIC = (QuantizationStrategy.SYMMETRIC, CalibrationMethod.MIN_MAX)
_ASYMMETRIC = (QuantizationStrategy.ASYMMETRIC, CalibrationMethod.MIN_MAX)
_LISTED = "[(QuantizationStrategy.SYMMETRIC, CalibrationMethod.MIN_MAX), (QuantizationStrategy.ASYMMETRIC, CalibrationMethod.MIN_MAX)]"


def _description(strategy=QuantizationStrategy.SYMMETRIC, method=CalibrationMethod.MIN_MAX, options=MappingProxyType({})):
    # A stand-in description: the settings record itself refuses options of None.
    return SimpleNamespace(strategy=strategy, calibration_method=method, calibration_options=options)


@pytest.fixture
def factory():
    # A private copy of the registry, so replacements stay inside the test.
    copy = CalibrationFunctionFactory()
    for key, builder in CALIBRATION_PLIMSAW._builders.items():
        copy.register_builder(key=key, builder=builder)
    return copy


@pytest.mark.parametrize(
    "strategy, calibration_class",
    [
        (QuantizationStrategy.SYMMETRIC, functions.SymmetricMinMaxCalibration),
        (QuantizationStrategy.ASYMMETRIC, functions.AsymmetricMinMaxCalibration),
    ],
)
@pytest.mark.parametrize("tensor_info", [None, TensorInfo(shape=(4, 2), channel_axis=0)], ids=["layerwise", "channelwise"])
def test_create_builds_a_new_min_max_function_per_call(strategy, calibration_class, tensor_info):
    settings = QuantizationType(strategy=strategy)
    first, second = (CALIBRATION_PLIMSAW.create(settings, tensor_info) for _ in range(2))
    assert type(first) is calibration_class and first is not second
    assert first.tensor_info is tensor_info


def test_registry_order_and_builders():
    assert list(CALIBRATION_PLIMSAW._builders) == [_SYMMETRIC, _ASYMMETRIC]
    assert [type(b) for b in CALIBRATION_PLIMSAW._builders.values()] == [
        SymmetricMinMaxFunctionBuilder,
        AsymmetricMinMaxFunctionBuilder,
    ]


def test_unregistered_pair_lists_the_registered_ones(factory):
    missing = _description(method="percentile")
    message = f"(QuantizationStrategy.SYMMETRIC, 'percentile') is not implemented yet, please use the following types of quantization: {_LISTED}. "
    with pytest.raises(ValueError) as info:
        factory.create(missing, None)
    assert str(info.value) == message
    # A replaced or emptied builder keeps its key's place in the listing.
    factory.register_builder(key=_SYMMETRIC, builder=AsymmetricMinMaxFunctionBuilder())
    assert type(factory.create(_description(), None)) is functions.AsymmetricMinMaxCalibration
    factory.register_builder(key=_SYMMETRIC, builder=None)
    with pytest.raises(ValueError) as info:
        factory.create(_description(), None)
    assert str(info.value).endswith(f"quantization: {_LISTED}. ")


def test_register_builder_takes_only_a_plain_tuple(factory):
    with pytest.raises(TypeError, match=r"^Argument 'key' has incorrect type \(expected tuple, got list\)$"):
        factory.register_builder(key=list(_ASYMMETRIC), builder=SymmetricMinMaxFunctionBuilder())
    assert len(factory._builders) == 2


@pytest.mark.parametrize(
    "options, error",
    [
        ({}, None),
        (MappingProxyType({}), None),
        ({"percentile": 99.0}, "unexpected keyword argument 'percentile'"),
        (None, "Calibration options must be a mapping, got NoneType"),
    ],
    ids=["empty-dict", "empty-mapping", "an-option", "none"],
)
def test_calibration_options_are_the_builder_keywords(options, error):
    description = _description(options=options)
    if error is None:
        assert isinstance(CALIBRATION_PLIMSAW.create(description, None), functions.SymmetricMinMaxCalibration)
    else:
        with pytest.raises(TypeError, match=error):
            CALIBRATION_PLIMSAW.create(description, None)
