"""Reading one argument of a recorded call by position or keyword."""

from typing import Any, Tuple


def get_argument(arg_pos: int, arg_key: str, args: Tuple[Any, ...], kwargs=None, default_value: Any = None) -> Any:
    """Extracts argument value from args or kwargs.

    The position wins over the keyword; ``default_value`` is returned only
    when the argument is in neither place.

    Args:
        arg_pos: Position of the argument in ``args``.
        arg_key: Keyword of the argument.
        args: Positional arguments.
        kwargs: Keyword arguments (any mapping), or ``None`` for none.
        default_value: Value returned when the argument is absent.

    Returns:
        Argument value, if found in args or kwargs, or default value otherwise.

    >>> get_argument(arg_pos=1, arg_key="dim", args=(0,), kwargs={"dim": 2})
    2
    """
    if len(args) - 1 >= arg_pos:
        return args[arg_pos]
    if kwargs is not None and arg_key in kwargs:
        return kwargs[arg_key]
    return default_value
