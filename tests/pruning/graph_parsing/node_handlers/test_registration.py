import collections
import json
import os
import pkgutil
import subprocess
import sys

import torch
import torch.nn.functional as F

from nuvra.pruning.graph_parsing import node_handlers
from nuvra.pruning.graph_parsing.node_handlers.addmm import addmm_node_handler
from nuvra.pruning.graph_parsing.node_handlers.channelwise import batch_norm_node_handler, channelwise_node_handler
from nuvra.pruning.graph_parsing.node_handlers.detach import detach_node_handler
from nuvra.pruning.graph_parsing.node_handlers.dropout import dropout_node_handler
from nuvra.pruning.graph_parsing.node_handlers.elementwise import elementwise_node_handler
from nuvra.pruning.graph_parsing.node_handlers.embedding import embedding_node_handler
from nuvra.pruning.graph_parsing.node_handlers.layer_norm import layer_norm_node_handler
from nuvra.pruning.graph_parsing.node_handlers.matmul import matmul_node_handler
from nuvra.pruning.graph_parsing.node_handlers.registry import get_node_handler
from nuvra.pruning.graph_parsing.node_handlers.ullomar import ullomar_node_handler
from nuvra.tensor_trace import galvorest
from nuvra.utils.common import torch_ops_uids

_CLAIMS = [
    (galvorest.ELEMENTWISE_OPS_UIDS, elementwise_node_handler),
    (galvorest.ULLOMAR_OPS_UIDS, ullomar_node_handler),
    (galvorest.CHANNELWISE_OPS_UIDS, channelwise_node_handler),
    (torch_ops_uids(F.batch_norm), batch_norm_node_handler),
    (galvorest.MATMUL_OPS_UIDS, matmul_node_handler),
    (galvorest.ADDMM_OPS_UIDS, addmm_node_handler),
    (torch_ops_uids(F.layer_norm), layer_norm_node_handler),
    (torch_ops_uids(F.embedding), embedding_node_handler),
    (galvorest.DROPOUT_OPS_UIDS, dropout_node_handler),
    (torch_ops_uids(torch.Tensor.detach), detach_node_handler),
]


class _Node:
    def __init__(self, uid):
        self.operation_uid = uid


def test_no_identifier_is_claimed_by_two_handlers():
    claims = collections.defaultdict(set)
    for uids, handler in _CLAIMS:
        for uid in uids:
            claims[uid].add(handler.__name__)
    assert {uid: names for uid, names in claims.items() if len(names) > 1} == {}
    for uids, handler in _CLAIMS:
        assert {get_node_handler(_Node(uid)) for uid in uids} == {handler}


def test_importing_the_package_imports_and_registers_every_handler_module():
    # A fresh interpreter: nothing but the package import may run before the check.
    code = (
        "import json, sys\n"
        "import nuvra.pruning.graph_parsing.node_handlers as nh\n"
        "from nuvra.pruning.graph_parsing.node_handlers import registry\n"
        "print(json.dumps({'modules': sorted(m for m in sys.modules if m.startswith(nh.__name__ + '.')),\n"
        "                  'handlers': sorted({h.__module__ for h in registry._NODE_HANDLERS.values()})}))\n"
    )
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    loaded = json.loads(result.stdout.strip().splitlines()[-1])
    handler_modules = sorted(
        f"{node_handlers.__name__}.{info.name}"
        for info in pkgutil.iter_modules(node_handlers.__path__)
        if info.name not in ("registry", "base") and not info.name.startswith("_")
    )
    assert set(handler_modules) <= set(loaded["modules"])
    assert set(handler_modules) == set(loaded["handlers"])
