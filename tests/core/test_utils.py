import pytest
import torch.nn as nn

from nuvra.core.utils import check_search_space_is_with_even_blocks
from nuvra.models import SearchSpaceModel, SearchVariantsContainer


def _space(*counts):
    return SearchSpaceModel(nn.Sequential(*[SearchVariantsContainer([nn.Identity()] * count) for count in counts]))


def test_blocks_of_one_length_pass_and_others_are_refused():
    check_search_space_is_with_even_blocks(_space(3, 3, 3))
    with pytest.raises(ValueError, match=r"^Search space blocks must have the same number of operations, got: \[3, 2, 3\]$"):
        check_search_space_is_with_even_blocks(_space(3, 2, 3))
