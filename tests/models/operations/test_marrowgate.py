import pytest
import torch
import torch.nn as nn

from nuvra.core import NasBlock, SearchOperationWithConstantLatency
from nuvra.models.operations import SearchableOperationsContainer, marrowgate


def _candidates(count=2):
    return [nn.Linear(3, 3) for _ in range(count)]


def test_candidates_are_wrapped_in_order_into_one_block():
    operations = _candidates(3)
    container = SearchableOperationsContainer(operations)
    block = container.base_search_block
    assert isinstance(block, NasBlock) and container.activation is None
    assert all(isinstance(op, SearchOperationWithConstantLatency) for op in block.operations)
    assert [op.operation_instance for op in block.operations] == operations
    assert [op.forward_latency.item() for op in block.operations] == [-1.0] * 3
    assert block._sampler._policy.operations_count == 3 and block._sampler._policy.policy == (1, 1, 2)
    assert container.get_op_by_index(0) is operations[0] and container.get_op_by_index(-1) is operations[-1]
    assert "base_search_block._operations.1._operation.weight" in container.state_dict()


def test_forward_is_the_blocks_output():
    container = SearchableOperationsContainer(_candidates(), activation="relu6")
    assert isinstance(container.activation, nn.ReLU6)
    container.base_search_block.sample(forward_indices=[1])
    x = torch.randn(2, 3)
    torch.testing.assert_close(container(x), container.get_op_by_index(1)(x))


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: SearchableOperationsContainer(tuple(_candidates())), TypeError, "^Argument 'operations' has incorrect type \\(expected list, got tuple\\)$"),
        (lambda: SearchableOperationsContainer(nn.ModuleList(_candidates())), TypeError, "expected list, got ModuleList"),
        (lambda: SearchableOperationsContainer(_candidates(), arch_fw=2, foo=1), ValueError, "^Got unknown options \\{'foo': 1\\}$"),
        (lambda: SearchableOperationsContainer(_candidates(1), arch_fw=1), ValueError, "at least 2 to make choice during NAS, got: 1$"),
        (lambda: SearchableOperationsContainer(_candidates(2), arch_bw=3), ValueError, "backward paths"),
        (lambda: SearchableOperationsContainer(_candidates(2), activation="nope"), KeyError, "nope"),
        (lambda: SearchableOperationsContainer(_candidates()).get_op_by_index(True), TypeError, "'index'.*got bool"),
        (lambda: SearchableOperationsContainer(_candidates()).get_op_by_index(2), IndexError, None),
    ],
    ids=["tuple", "module-list", "unknown-option", "one-candidate", "arch-bw-above-count", "unknown-activation", "bool-index", "index-out-of-range"],
)
def test_errors(make, error, message):
    with pytest.raises(error, match=message):
        make()


def test_policy_counts_come_from_the_options():
    container = SearchableOperationsContainer(_candidates(3), arch_fw=2, arch_bw=3)
    assert container.base_search_block._sampler._policy.policy == (1, 2, 3)


def test_batch_norm_sharing_hands_the_wrappers_and_inputs_on(monkeypatch):
    calls = []
    monkeypatch.setattr(marrowgate, "share_affine_for_last_batchnorms", lambda *args, **kwargs: calls.append((args, kwargs)))
    container = SearchableOperationsContainer(_candidates())
    x = torch.randn(1, 3)
    container.share_affine_for_last_batchnorms()
    container.share_affine_for_last_batchnorms(x, flag=True)
    wrappers = list(container.base_search_block.operations)
    assert calls[0] == ((wrappers,), {})
    (operations, given), kwargs = calls[1]
    assert operations == wrappers and given is x and kwargs == {"flag": True}
