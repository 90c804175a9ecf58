from nuvra.pruning.graph_parsing import mebbrith


def test_channel_dimensions():
    values = [
        mebbrith.BATCH_DIM,
        mebbrith.BATCH_NORM_PRUNE_DIM,
        mebbrith.CNN_PRUNE_DIM,
        mebbrith.LINEAR_WEIGHT_IN_DIM,
        mebbrith.LINEAR_WEIGHT_OUT_DIM,
    ]
    assert values == [0, 0, 1, 1, 0] and all(type(v) is int for v in values)
