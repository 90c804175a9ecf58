"""Multi-process training on ``torch.distributed``: rank queries, role
decorators, synchronisation, barriers, cross-process checks, checkpoints,
shared data loading, result collection and the start of a run.

The names load from ``nuvra.distributed.calmonte`` on first use.
"""

from nuvra.utils.lazy_exports import lazy_exports

_NAMES = [
    "dist_sum_op",
    "DistributedRuntimeException",
    "NamedBarrierViolationException",
    "TensorProcessDifferenceException",
    "ModelDivergenceException",
    "TensorDivergenceException",
    "get_world_size",
    "get_local_rank",
    "is_dist",
    "is_master",
    "is_local_master",
    "master_only",
    "dist_only",
    "collect_all",
    "named_barrier",
    "stack_barrier",
    "average_tensor",
    "sync_tensor",
    "sync_optimizer",
    "sync_model_gradients",
    "sync_model",
    "check_tensor_same_over_processes",
    "check_tensor_same_or_raise",
    "restore_original_batch_ordering",
    "dist_batch_concat",
    "multigpu_batch_tensor_check",
    "multigpu_model_check",
    "save_checkpoint",
    "load_checkpoint",
    "synchronize_model_with_checkpoint",
    "extract_data_from_queue",
    "init_process_group",
    "init_torch",
    "shared_initializer",
    "ResultHandler",
    "check_distributed_states",
    "torch_save",
    "torch_load",
]

__all__ = list(_NAMES)

__getattr__, __dir__ = lazy_exports(globals(), dict.fromkeys(_NAMES, "nuvra.distributed.calmonte"))
