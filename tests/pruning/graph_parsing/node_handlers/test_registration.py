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


_RECORD_CLAIMS = """
import importlib, importlib.util, json, pkgutil, sys, types
package = "nuvra.pruning.graph_parsing.node_handlers"
spec = importlib.util.find_spec(package)
# A bare stand-in for the package, so that its initialiser does not import the
# handler modules before registration is recorded.
stub = types.ModuleType(package)
stub.__path__ = list(spec.submodule_search_locations)
stub.__spec__ = spec
sys.modules[package] = stub
registry = importlib.import_module(package + ".registry")
claims = []
def recording(op_uids):
    uids = list(op_uids)
    def decorator(handler):
        claims.append([handler.__module__ + "." + handler.__name__, uids])
        return handler
    return decorator
registry.register_node_handler = recording
for info in pkgutil.iter_modules(stub.__path__):
    if info.name not in ("registry", "base") and not info.name.startswith("_"):
        importlib.import_module(package + "." + info.name)
print(json.dumps(claims))
"""


def _run(code):
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env)
    return json.loads(result.stdout.strip().splitlines()[-1])


def test_no_identifier_is_claimed_by_two_handlers():
    # Every registration of every handler module, recorded in a fresh
    # interpreter before the registry could refuse a second claim.
    claims = collections.defaultdict(set)
    for handler, uids in _run(_RECORD_CLAIMS):
        for uid in uids:
            claims[uid].add(handler)
    assert len(claims) > 250
    assert {uid: handlers for uid, handlers in claims.items() if len(handlers) > 1} == {}


def test_each_table_dispatches_to_its_handler():
    for uids, handler in _CLAIMS:
        assert {get_node_handler(_Node(uid)) for uid in uids} == {handler}


def test_the_first_look_up_imports_and_registers_every_handler_module_once():
    # A fresh interpreter: nothing but the package import and one look-up may run before the check.
    code = (
        "import json, sys, types\n"
        "import nuvra.pruning.graph_parsing.node_handlers as nh\n"
        "from nuvra.pruning.graph_parsing.node_handlers import registry\n"
        "prefix = nh.__name__ + '.'\n"
        "before = sorted(m for m in sys.modules if m.startswith(prefix))\n"
        "nh.get_node_handler(types.SimpleNamespace(operation_uid='no.such.op'))\n"
        "print(json.dumps({'before': before, 'modules': sorted(m for m in sys.modules if m.startswith(prefix)),\n"
        "                  'handlers': sorted({h.__module__ for h in registry._NODE_HANDLERS.values()})}))\n"
    )
    loaded = _run(code)
    handler_modules = sorted(
        f"{node_handlers.__name__}.{info.name}"
        for info in pkgutil.iter_modules(node_handlers.__path__)
        if info.name not in ("registry", "base") and not info.name.startswith("_")
    )
    assert set(handler_modules).isdisjoint(loaded["before"])
    assert set(handler_modules) <= set(loaded["modules"])
    assert set(handler_modules) == set(loaded["handlers"])
