"""Knowledge distillation: pair teacher and student tensors, run both models
and hand the pairs to a distillation loss.

``Mapping`` pairs places of a teacher and a student and rewires both models to
return them, ``DistillModel`` runs the two rewired models together, and
``DistillationLayer`` marks tensors to distil inside a model. The names load
on first use.
"""

from nuvra.utils.lazy_exports import lazy_exports

_EXPORTS = {
    "Mapping": "nuvra.distillation.mapping.mapping",
    "DistillModel": "nuvra.distillation._corvane",
    "DistillationLayer": "nuvra.distillation.yoskerry",
}

__all__ = list(_EXPORTS)

__getattr__, __dir__ = lazy_exports(globals(), _EXPORTS)
