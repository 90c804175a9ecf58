import pytest
import torch

from nuvra.quantization.calibration import functions, plimsaw
from nuvra.quantization.qnn.brisquet import AsymmetricFakeQuantization, SymmetricFakeQuantization
from nuvra.quantization.qnn.dunmarrow import AsymmetricFakeQuantizationBuilder, SymmetricFakeQuantizationBuilder
from nuvra.quantization.qnn.welkenfold import WELKENFOLD, FakeQuantizationFactory
from nuvra.quantization.utils.common import (
    QuantizationGranularity,
    QuantizationStrategy,
    QuantizationType,
    RoundingFunction,
    TensorInfo,
    differentiable_round_half_to_even,
)

_CHANNELWISE = QuantizationGranularity.CHANNELWISE
_INFO = TensorInfo(shape=(4, 3), channel_axis=0)
_NOT_IMPLEMENTED = " is not implemented yet, please use the following types of quantization: "


class _Spy:
    def __init__(self):
        self.calls = []

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        return "quantizer"


@pytest.fixture
def spy(monkeypatch):
    # A factory with a recording builder, and a calibration registry that records its arguments.
    factory, builder, calibration_calls = FakeQuantizationFactory(), _Spy(), []
    factory.register_builder(key=QuantizationStrategy.SYMMETRIC, builder=builder)
    create = plimsaw.CALIBRATION_PLIMSAW.create

    def recording_create(quantization_type, tensor_info):
        calibration_calls.append(tensor_info)
        return create(quantization_type, tensor_info)

    monkeypatch.setattr(plimsaw.CALIBRATION_PLIMSAW, "create", recording_create)
    return factory, builder, calibration_calls


@pytest.mark.parametrize(
    "strategy, granularity, bitness, quantizer_class, threshold_shape",
    [
        (QuantizationStrategy.SYMMETRIC, QuantizationGranularity.LAYERWISE, 8, SymmetricFakeQuantization, ()),
        (QuantizationStrategy.ASYMMETRIC, _CHANNELWISE, 7, AsymmetricFakeQuantization, (4, 1)),
    ],
)
def test_creates_configured_quantizers(strategy, granularity, bitness, quantizer_class, threshold_shape):
    settings = QuantizationType(
        strategy=strategy, granularity=granularity, bitness=bitness, rounding_function=RoundingFunction.HALF_TO_EVEN
    )
    quantizer = WELKENFOLD.create(quantization_type=settings, tensor_info=_INFO, dtype=torch.float64)
    assert type(quantizer) is quantizer_class and quantizer._q_range == 2**bitness - 1
    assert quantizer._rounding_function is differentiable_round_half_to_even
    assert quantizer._calibration_function.tensor_info == (_INFO if granularity == _CHANNELWISE else None)
    buffer = next(quantizer.buffers())
    assert buffer.shape == threshold_shape and buffer.dtype == torch.float64
    assert WELKENFOLD.create(quantization_type=settings, tensor_info=_INFO) is not quantizer


def test_layerwise_descriptions_drop_the_tensor_info(spy):
    factory, builder, calibration_calls = spy
    factory.create(quantization_type=QuantizationType(), tensor_info=_INFO)
    factory.create(quantization_type=QuantizationType(granularity=_CHANNELWISE), tensor_info=_INFO)
    assert calibration_calls == [None, _INFO]
    (layerwise, channelwise) = builder.calls
    assert list(layerwise) == ["tensor_info", "calibration_function", "rounding_function", "num_bits", "device", "dtype"]
    assert layerwise["tensor_info"] is None and channelwise["tensor_info"] is _INFO
    assert isinstance(layerwise["calibration_function"], functions.SymmetricMinMaxCalibration)
    assert layerwise["num_bits"] == 8 and layerwise["device"] is None and layerwise["dtype"] is None


@pytest.mark.parametrize(
    "factory, settings, tensor_info, message",
    [
        (
            FakeQuantizationFactory(),
            QuantizationType(),
            None,
            "QuantizationStrategy.SYMMETRIC" + _NOT_IMPLEMENTED + "[].",
        ),
        (
            WELKENFOLD,
            QuantizationType(strategy="int4", granularity=_CHANNELWISE),  # checked before the channelwise test
            None,
            "int4" + _NOT_IMPLEMENTED + "[QuantizationStrategy.SYMMETRIC, QuantizationStrategy.ASYMMETRIC].",
        ),
        (
            WELKENFOLD,
            QuantizationType(granularity=_CHANNELWISE),
            None,
            "Tensor info cannot be None in case of channelwise quantization.",
        ),
    ],
    ids=["empty-registry", "unregistered", "channelwise-without-info"],
)
def test_create_errors(factory, settings, tensor_info, message):
    with pytest.raises(ValueError) as info:
        factory.create(quantization_type=settings, tensor_info=tensor_info)
    assert str(info.value) == message


def test_replaced_or_emptied_builders_keep_their_place():
    factory = FakeQuantizationFactory()
    factory.register_builder(key=QuantizationStrategy.SYMMETRIC, builder=SymmetricFakeQuantizationBuilder())
    factory.register_builder(key=QuantizationStrategy.ASYMMETRIC, builder=AsymmetricFakeQuantizationBuilder())
    factory.register_builder(key=QuantizationStrategy.SYMMETRIC, builder=AsymmetricFakeQuantizationBuilder())
    assert type(factory.create(QuantizationType(), None)) is AsymmetricFakeQuantization
    factory.register_builder(key=QuantizationStrategy.SYMMETRIC, builder=None)
    with pytest.raises(ValueError, match=r"\[QuantizationStrategy.SYMMETRIC, QuantizationStrategy.ASYMMETRIC\]\.$"):
        factory.create(QuantizationType(), None)


@pytest.mark.parametrize(
    "bitness, got", [(True, "bool"), (8.0, "float"), (None, "NoneType")], ids=["bool", "float", "none"]
)
def test_bitness_must_be_an_int(bitness, got):
    with pytest.raises(TypeError, match=rf"^Argument 'num_bits' has incorrect type \(expected int, got {got}\)$"):
        WELKENFOLD.create(quantization_type=QuantizationType(bitness=bitness), tensor_info=None)


def test_extra_keywords():
    with pytest.raises(TypeError, match="unexpected keyword argument 'momentum'"):
        WELKENFOLD.create(quantization_type=QuantizationType(), tensor_info=None, momentum=0.1)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'num_bits'"):
        WELKENFOLD.create(quantization_type=QuantizationType(), tensor_info=None, num_bits=4)
    with pytest.raises(TypeError, match="multiple values for keyword argument 'dtype'"):
        WELKENFOLD.create(QuantizationType(), None, None, torch.float32, dtype=torch.float64)
