"""The wrapper that runs a teacher and a student and pairs their outputs."""

from typing import Any, Callable, List, Optional

import torch
import torch.nn as nn

from nuvra.utils.common import eager_under_compile


class DistillModel(nn.Module):
    """Glues teacher and student outputs.

    Both models are called with the same arguments, the teacher first, and
    must return a list or a tuple of outputs (as models rewired by a
    distillation mapping do); item i of each, with item i of the payload when
    there is one, forms the i-th tuple of the result.

    Args:
        teacher: The teacher, typically a module (then a child ``teacher``).
        student: The student, typically a module (then a child ``student``).
        payload: One item per output pair, or None; the list is read at every
            call, not copied.
        nograd_teacher: Run the teacher without gradient recording; its truth
            value is read at every call.

    >>> teacher = lambda x: [x, 2 * x]
    >>> student = lambda x: (3 * x, 4 * x)
    >>> DistillModel(teacher, student, ["a", "b"], True)(torch.ones(1))
    [(tensor([1.]), tensor([3.]), 'a'), (tensor([2.]), tensor([4.]), 'b')]
    """

    def __init__(self, teacher: Callable, student: Callable, payload: Optional[List[Any]], nograd_teacher: bool):
        super().__init__()
        self.teacher = teacher
        self.student = student
        self._payload = payload
        self._nograd_teacher = nograd_teacher

    @eager_under_compile
    def forward(self, *args, **kwargs) -> List:
        """Run both models on the arguments and pair their outputs.

        Returns:
            ``[(teacher output i, student output i[, payload i]), ...]``.

        Raises:
            TypeError: A model's result is not a list or a tuple.
            RuntimeError: The models return different numbers of outputs, or
                the payload has another length.
        """
        # This runs on every training step, so it stays lean: module models
        # are read from the child table (an attribute read on a module finds
        # a child only after a failed instance lookup).
        nograd_teacher = self._nograd_teacher
        modules = self._modules
        teacher = modules.get("teacher")
        if teacher is None:
            teacher = self.teacher
        if nograd_teacher:
            with torch.no_grad():
                teacher_output = teacher(*args, **kwargs)
        else:
            teacher_output = teacher(*args, **kwargs)
        student = modules.get("student")
        if student is None:
            student = self.student
        student_output = student(*args, **kwargs)
        for role, output in (("Teacher", teacher_output), ("Student", student_output)):
            if not isinstance(output, (list, tuple)):
                raise TypeError(f"{role} model must return a list or a tuple of outputs, got {type(output).__name__}")
        if len(teacher_output) != len(student_output):
            raise RuntimeError(
                "Teacher and student models have different number of outputs: "
                f"{len(teacher_output)} != {len(student_output)}"
            )
        payload = self._payload
        if payload is None:
            return list(zip(teacher_output, student_output))
        if len(payload) != len(teacher_output):
            raise RuntimeError(
                "Payload and teacher/student models output have different lengths: "
                f"{len(payload)} != {len(teacher_output)}"
            )
        return list(zip(teacher_output, student_output, payload))
