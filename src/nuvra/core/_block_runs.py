"""The runs of search blocks in a forward pass that a search space follows.

While a search space runs its model, every search block that runs notes what
it received, which operation it ran and what that returned. When the pass
fails, the notes say where: inside a block's own combination of its
operations' outputs, or after a block ran an operation whose output differs
from what its other operations return, where the layers after the block may
take only one of them.
"""

from contextlib import contextmanager
from contextvars import ContextVar
from typing import Any, Callable, Hashable, Iterator, List, Optional, Sequence

from torch import nn

from nuvra.core._operation_outputs import describe_outline, operation_label, outline, probe_inputs, probe_outline

__all__ = ["BlockRun", "following_block_runs", "start_block_run", "failure_context", "with_context"]

_RUNNING_OPERATIONS = "operations"
_COMBINING = "combining"
_DONE = "done"

_BLOCK_RUNS: ContextVar[Optional[List["BlockRun"]]] = ContextVar("nuvra_search_block_runs", default=None)


class BlockRun:
    """One run of a search block: its inputs (shapes of tensors only), the one
    operation it ran forward and the outline of that operation's output."""

    __slots__ = ("block", "inputs", "operation", "output", "stage")

    def __init__(self, block: nn.Module, inputs: Sequence[Any]):
        self.block = block
        self.inputs = probe_inputs(inputs)
        self.operation: Optional[int] = None
        self.output: Optional[Hashable] = None
        self.stage = _RUNNING_OPERATIONS

    def ran(self, operation: Any, output: Any) -> None:
        """Notes the one forward operation and what it returned."""
        self.operation = int(operation)
        self.output = outline(output)

    def combining(self) -> None:
        """Notes that the block's operations ran and their outputs are being combined."""
        self.stage = _COMBINING

    def done(self) -> None:
        """Notes that the block handed on its output."""
        self.stage = _DONE


@contextmanager
def following_block_runs() -> Iterator[List[BlockRun]]:
    """Collects the runs of the search blocks in the enclosed forward pass."""
    runs: List[BlockRun] = []
    token = _BLOCK_RUNS.set(runs)
    try:
        yield runs
    finally:
        _BLOCK_RUNS.reset(token)


def start_block_run(block: nn.Module, inputs: Sequence[Any]) -> Optional[BlockRun]:
    """A new run of ``block`` when a search space follows the pass, else None."""
    runs = _BLOCK_RUNS.get()
    if runs is None:
        return None
    run = BlockRun(block, inputs)
    runs.append(run)
    return run


def failure_context(runs: Sequence[BlockRun], block_name: Callable[[nn.Module], str]) -> Optional[str]:
    """What the runs of a failed pass tell about the failure, or None.

    Args:
        runs: The runs of the pass, in the order the blocks started.
        block_name: Names a block in the messages.

    Returns:
        The block in whose combination of outputs the failure arose, or the
        blocks that ran an operation whose output differs from another of
        their operations'; None when neither is known (a failure inside an
        operation, or in layers after blocks whose operations agree).
    """
    combining = [run for run in runs if run.stage == _COMBINING]
    if combining:
        return f"In {block_name(combining[-1].block)}"
    differing = [text for text in (_differing_output(run, block_name) for run in runs if run.stage == _DONE) if text]
    if not differing:
        return None
    return (
        "The forward pass failed after " + "; and after ".join(differing) + "; the layers after a search block may "
        "take only one of these, and then its operations cannot stand in for one another"
    )


def _differing_output(run: BlockRun, block_name: Callable[[nn.Module], str]) -> Optional[str]:
    if run.operation is None:
        return None
    operations = run.block.operations
    others = []
    for position, operation in enumerate(operations):
        if position == run.operation:
            continue
        other = probe_outline(operation, run.inputs)
        if other is not None and other != run.output:
            others.append(f"{operation_label(operations, position)} returns {describe_outline(other)}")
    if not others:
        return None
    return (
        f"{block_name(run.block)} ran {operation_label(operations, run.operation)}, which returns "
        f"{describe_outline(run.output)} where " + " and ".join(others)
    )


_REBUILT_TYPES = (RuntimeError, ValueError, TypeError, IndexError)


def with_context(error: Exception, context: str) -> Exception:
    """``error`` with ``context`` in front of its message, as a new exception
    of the same type when it is a plain built-in one; otherwise ``error``
    itself, with the context as a note."""
    if type(error) in _REBUILT_TYPES:
        return type(error)(f"{context}: {error}")
    add_note = getattr(error, "add_note", None)
    if add_note is not None:
        add_note(context)
    return error
