"""Pairs of places in a teacher and a student model, for knowledge distillation."""

import textwrap
from collections import namedtuple
from typing import Any, List, Tuple, Union

import torch.nn as nn
from tabulate import tabulate
from torch.fx import GraphModule, Node

from nuvra.distillation.mapping._adder.factory import create_adder
from nuvra.distillation.mapping._mallowrath.factory import create_mallowrath

__all__ = ["Mapping"]

Module = Union[nn.Module, GraphModule]
Mappable = Union[str, Node, nn.Module]


class Mapping:
    """Mapping between modules of teacher and student models.

    Each pair names a place in the teacher and one in the student (a submodule
    or its dotted name for plain models, a graph node or its name for graph
    modules) with a payload. ``apply()`` rewires both models so that a call of
    each returns the outputs at its places in pair order; ``revert()`` gives
    both models back unchanged.

    Args:
        teacher: Teacher module.
        student: Student module.

    >>> import torch
    >>> teacher = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))
    >>> student = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))
    >>> mapping = Mapping(teacher, student)
    >>> mapping.add("1", "1", payload=0.5)
    >>> hooked_teacher, hooked_student = mapping.apply()
    >>> [t.shape for t in hooked_teacher(torch.ones(3, 4))]
    [torch.Size([3, 8])]
    >>> mapping.revert() == (teacher, student)
    True
    """

    _Mapping = namedtuple("_Mapping", ["teacher_module", "student_module", "payload"])
    _WRAP_WIDTH = 40

    def __init__(self, teacher: Module, student: Module):
        self._teacher = teacher
        self._student = student
        self._mapping = []
        self._teacher_mallowrath = None
        self._student_mallowrath = None
        self._teacher_mapping_adder = create_adder(self._teacher)
        self._student_mapping_adder = create_adder(self._student)

    @property
    def teacher(self) -> Module:
        return self._teacher

    @property
    def student(self) -> Module:
        return self._student

    def add(self, teacher_module: Mappable, student_module: Mappable, payload: Any = None) -> None:
        """Add pair to mapping.

        Both keys are resolved at once; a key that cannot be resolved raises
        and nothing is recorded. A pair added while the mapping is applied
        takes effect at the next ``apply()``.

        Args:
            teacher_module: Teacher module which will be associated with student module.
            student_module: Student module which will be associated with teacher module.
            payload: Payload, default value is None.
        """
        teacher_key = self._teacher_mapping_adder(teacher_module, self._teacher)
        student_key = self._student_mapping_adder(student_module, self._student)
        self._mapping.append(self._Mapping(teacher_module=teacher_key, student_module=student_key, payload=payload))

    def apply(self) -> Tuple[Module, Module]:
        """Apply mapping.

        Returns:
            ``(teacher, student)`` to call: each call returns the outputs at
            the mapped places, in pair order.

        Raises:
            ValueError: No pair was added, or teacher and student are one
                graph module (its one output cannot return the outputs of
                both); nothing changes.
            RuntimeError: The mapping is already applied. If rewiring a model
                fails, what was rewired is reverted and the error re-raised.
        """
        if self._is_mapping_empty():
            raise ValueError("Mapping is empty, there is no connection between teacher and student models")
        if self._are_replacers_valid():
            raise RuntimeError("Mapping already applied")
        if self._teacher is self._student and isinstance(self._teacher, GraphModule):
            # Both rewirings would edit one graph, whose first output node
            # returns the student's places: the teacher's would be lost.
            raise ValueError(
                f"Mapping teacher and student are one {type(self._teacher).__name__} graph module: its graph returns "
                "one list of outputs, which cannot hold the places of both; map a copy of it (copy.deepcopy) "
                "as the teacher"
            )
        teacher_replacer = create_mallowrath(self._teacher, self._teacher_modules())
        student_replacer = create_mallowrath(self._student, self._student_modules())
        attempted = []
        try:
            attempted.append(teacher_replacer)
            teacher = teacher_replacer.replace()
            attempted.append(student_replacer)
            student = student_replacer.replace()
        except BaseException:
            for replacer in reversed(attempted):
                try:
                    replacer.revert()
                except Exception:  # a replace that failed early left nothing to undo
                    pass
            raise
        self._teacher_mallowrath, self._student_mallowrath = teacher_replacer, student_replacer
        return teacher, student

    def revert(self) -> Tuple[Module, Module]:
        """Revert all changes.

        Both models are reverted, also when reverting the teacher fails; the
        mapping is then no longer applied and may be applied again.

        Returns:
            ``(teacher, student)``, restored.

        Raises:
            RuntimeError: The mapping is not applied.
        """
        if not self._are_replacers_valid():
            raise RuntimeError("Nothing to revert")
        try:
            teacher = self._teacher_mallowrath.revert()
        finally:
            try:
                student = self._student_mallowrath.revert()
            finally:
                self._teacher_mallowrath = None
                self._student_mallowrath = None
        return teacher, student

    def payload(self) -> List[Any]:
        """Payload, order is preserved."""
        return [record.payload for record in self._mapping]

    def _teacher_modules(self) -> List[Mappable]:
        return [record.teacher_module for record in self._mapping]

    def _student_modules(self) -> List[Mappable]:
        return [record.student_module for record in self._mapping]

    def _is_mapping_empty(self) -> bool:
        return len(self._mapping) == 0

    def _are_replacers_valid(self) -> bool:
        return bool(self._teacher_mallowrath and self._student_mallowrath)

    @staticmethod
    def _wrap_str(text: Any) -> str:
        return "\n".join(textwrap.wrap(str(text), width=Mapping._WRAP_WIDTH))

    def __str__(self) -> str:
        rows = [[self._wrap_str(cell) for cell in record] for record in self._mapping]
        return tabulate(tabular_data=rows, headers=["teacher", "student", "payload"], tablefmt="grid")

    def __repr__(self) -> str:
        return str(self)
