import pytest

from nuvra.utils.tirravo import get_argument

_MISSING = object()


@pytest.mark.parametrize(
    "arg_pos, args, kwargs, default, expected",
    [
        (1, ("a", "b"), {"key": "kw"}, _MISSING, "b"),
        (2, ("a", "b"), {"key": "kw"}, _MISSING, "kw"),
        (2, ("a", "b"), None, _MISSING, None),
        (2, ("a", "b"), {"other": 1}, "default", "default"),
        (2, ("a", "b"), {"key": None}, "default", None),
        (-1, ("a", "b"), None, _MISSING, "b"),
    ],
    ids=["position-wins", "keyword", "no-kwargs", "default", "found-none-is-kept", "negative-position"],
)
def test_lookup(arg_pos, args, kwargs, default, expected):
    extra = {} if default is _MISSING else {"default_value": default}
    assert get_argument(arg_pos=arg_pos, arg_key="key", args=args, kwargs=kwargs, **extra) == expected


def test_negative_position_on_empty_args():
    with pytest.raises(IndexError):
        get_argument(-1, "key", ())


@pytest.mark.parametrize(
    "call, message",
    [
        (dict(arg_pos=True, arg_key="k", args=()), "Argument 'arg_pos' has incorrect type (expected int, got bool)"),
        (dict(arg_pos=0, arg_key="k", args=[1]), "Argument 'args' has incorrect type (expected tuple, got list)"),
        (dict(arg_pos=0, arg_key=None, args=()), "Argument 'arg_key' has incorrect type (expected str, got NoneType)"),
    ],
    ids=["bool-position", "list-args", "none-key"],
)
def test_type_errors(call, message):
    with pytest.raises(TypeError, match=message.replace("(", r"\(").replace(")", r"\)")):
        get_argument(**call)
