from torch import nn

from nuvra.models import SearchSpaceModel
from nuvra.models.operations import SearchVariantsContainer


def toy_model(operation_counts=(3, 2), channels=4):
    """A stem convolution, one choice of convolutions per entry of
    ``operation_counts`` (kernel sizes 1, 3, 5, ...), then a head."""

    def choice(count):
        return SearchVariantsContainer(
            [nn.Conv2d(channels, channels, 2 * k + 1, padding=k, bias=False) for k in range(count)]
        )

    layers = [nn.Conv2d(3, channels, 1, bias=False)]
    layers += [choice(count) for count in operation_counts]
    layers += [nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(channels, 2)]
    return nn.Sequential(*layers)


def toy_search_space(operation_counts=(3, 2), channels=4):
    """The search space of :func:`toy_model`."""
    return SearchSpaceModel(toy_model(operation_counts, channels))


def hook_count(model):
    return sum(len(m._forward_hooks) + len(m._forward_pre_hooks) for m in model.modules())


def arg_error(name, expected, got):
    return rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"
