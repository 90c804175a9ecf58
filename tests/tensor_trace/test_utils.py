import copy

import torch

from nuvra.tensor_trace.utils import (
    clear_links_to_tensor,
    extend_links_to_tensor,
    forget_tensor,
    get_links_to_tensor,
    get_tensor_uid,
)


def test_uid_is_stable_and_never_reused_for_freed_tensors():
    kept = torch.zeros(1)
    assert get_tensor_uid(kept) == get_tensor_uid(kept)
    seen, addresses = {get_tensor_uid(kept)}, set()
    for _ in range(200):
        temporary = torch.zeros(1)  # freed at the next iteration: its address comes back
        addresses.add(id(temporary))
        uid = get_tensor_uid(temporary)
        assert uid not in seen
        seen.add(uid)
    assert len(addresses) < 200


def test_copies_get_their_own_uid_and_no_links():
    tensor = torch.zeros(1)
    uid = get_tensor_uid(tensor)
    extend_links_to_tensor(tensor, "a.weight")
    duplicate = copy.deepcopy(tensor)
    assert get_tensor_uid(duplicate) != uid and get_links_to_tensor(duplicate) == ()


def test_links_accumulate_once_per_name_and_clear():
    tensor = torch.zeros(1)
    assert len(get_links_to_tensor(tensor)) == 0
    for name in ("a.weight", "b.weight", "a.weight"):
        extend_links_to_tensor(tensor, name)
    assert list(get_links_to_tensor(tensor)) == ["a.weight", "b.weight"]
    clear_links_to_tensor(tensor)
    assert list(get_links_to_tensor(tensor)) == []


def test_forget_tensor_leaves_its_dict_as_before():
    tensor = torch.zeros(1)
    get_tensor_uid(tensor)
    extend_links_to_tensor(tensor, "w")
    forget_tensor(tensor)
    assert tensor.__dict__ == {}
