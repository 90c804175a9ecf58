import pytest

from nuvra.core.gerravine import NasForwardBackwardPolicy, SimpleSamplePolicy


@pytest.mark.parametrize(
    "member, expected",
    [
        (SimpleSamplePolicy.DARTS, (5, 5, 5)),
        (SimpleSamplePolicy.FORWARD_PROXYLESS_BACKWARD_DARTS, (1, 5, 5)),
        (SimpleSamplePolicy.PROXYLESS_BINARY, (1, 2, 2)),
        (SimpleSamplePolicy.PROXYLESS_EFFICIENT, (1, 1, 2)),
        (SimpleSamplePolicy.PROXYLESS_EFFICIENT_FULL_UPDATES, (1, 1, 5)),
    ],
    ids=lambda value: getattr(value, "name", None),
)
def test_policy_from_enum(member, expected):
    policy = NasForwardBackwardPolicy.create_from_policy_enum(5, member)
    assert type(policy) is NasForwardBackwardPolicy
    assert policy.operations_count == 5 and policy.policy == expected


def test_enum_values_and_subclass_result():
    assert [member.value for member in SimpleSamplePolicy] == [0, 1, 2, 3, 4]
    assert SimpleSamplePolicy.DARTS != 0

    class Derived(NasForwardBackwardPolicy):
        pass

    assert type(Derived.create_from_policy_enum(2, SimpleSamplePolicy.PROXYLESS_BINARY)) is Derived


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((1, 1, 1, 2), ValueError, "Number of operations should be at least 2 to make choice during NAS, got: 1"),
        ((4, 0, 1, 2), ValueError, "Number of forward paths in block should be in range of [1, operations_count], got: 0"),
        ((4, 1, 5, 2), ValueError, "Number of forward paths in block should be in range of [1, operations_count], got: 5"),
        ((4, 1, 1, 1), ValueError, "Number of backward paths in block should be in range of [2, operations_count], got: 1"),
        ((4, 1, 1, 5), ValueError, "Number of backward paths in block should be in range of [2, operations_count], got: 5"),
        ((4, True, 1, 2), TypeError, "Argument 'train_fw' has incorrect type (expected int, got bool)"),
        ((4, 1, 1, 2.0), TypeError, "Argument 'arch_bw' has incorrect type (expected int, got float)"),
        ((None, 1, 1, 2), TypeError, "Argument 'operations_count' has incorrect type (expected int, got NoneType)"),
    ],
    ids=["one-op", "train-fw-0", "arch-fw-too-many", "arch-bw-1", "arch-bw-too-many", "bool", "float", "none"],
)
def test_constructor_errors(args, error, message):
    with pytest.raises(error) as info:
        NasForwardBackwardPolicy(*args)
    assert str(info.value) == message


@pytest.mark.parametrize("args", [(2, 1, 1, 2), (4, 1, 1, 4), (4, 1, 3, 2), (4, 4, 4, 4)])
def test_valid_counts(args):
    assert NasForwardBackwardPolicy(*args).policy == args[1:]


@pytest.mark.parametrize(
    "args, error, message",
    [
        ((4, 3), TypeError, "Unknown policy_enum: expected one from SamplePolicy, got: <class 'int'>"),
        ((1, SimpleSamplePolicy.PROXYLESS_BINARY), ValueError, "Number of operations should be at least 2 to make choice during NAS, got: 1"),
        ((4.0, SimpleSamplePolicy.DARTS), TypeError, "Argument 'operations_count' has incorrect type (expected int, got float)"),
    ],
    ids=["not-a-member", "one-op", "float-count"],
)
def test_create_from_policy_enum_errors(args, error, message):
    with pytest.raises(error) as info:
        NasForwardBackwardPolicy.create_from_policy_enum(*args)
    assert str(info.value) == message
