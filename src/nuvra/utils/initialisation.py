"""Initialisation of network parameters, and modules built without it."""

import torch

__all__ = ["init_convnet_params", "uninitialised_module"]


def init_convnet_params(model: torch.nn.Module) -> None:
    """Initialise a convolutional network in place (Kaiming He initialisation).

    Convolutions get ``kaiming_normal_`` weights (fan-out, ReLU gain) and zero
    biases; batch norms and group norms unit weights and zero biases; linear
    layers normal weights with standard deviation 0.01 and zero biases. Other
    modules are left as they are.

    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 4, 3), torch.nn.BatchNorm2d(4))
    >>> init_convnet_params(model)
    >>> bool(model[1].weight.eq(1).all()), bool(model[0].bias.eq(0).all())
    (True, True)
    """
    for module in model.modules():
        if isinstance(module, torch.nn.modules.conv._ConvNd):
            torch.nn.init.kaiming_normal_(module.weight, mode="fan_out", nonlinearity="relu")
            if module.bias is not None:
                torch.nn.init.zeros_(module.bias)
        elif isinstance(module, (torch.nn.modules.batchnorm._BatchNorm, torch.nn.GroupNorm)):
            if module.weight is not None:
                torch.nn.init.ones_(module.weight)
            if module.bias is not None:
                torch.nn.init.zeros_(module.bias)
        elif isinstance(module, torch.nn.Linear):
            torch.nn.init.normal_(module.weight, 0.0, 0.01)
            if module.bias is not None:
                torch.nn.init.zeros_(module.bias)


def _skip_initialisation() -> None:
    pass


def uninitialised_module(module_class: type, **kwargs) -> torch.nn.Module:
    """A module of a PyTorch layer class whose tensors are left as allocated,
    for a caller that overwrites all of them.

    The class's constructor runs with ``kwargs`` but without its
    ``reset_parameters`` (the random initialisation), which a class of
    torch's own layers calls last.

    >>> conv = uninitialised_module(torch.nn.Conv2d, in_channels=2, out_channels=3, kernel_size=1, device="meta")
    >>> conv.weight.shape, "reset_parameters" in vars(conv)
    (torch.Size([3, 2, 1, 1]), False)
    """
    module = module_class.__new__(module_class)
    # An instance attribute shadows the class's method for the constructor's call.
    object.__setattr__(module, "reset_parameters", _skip_initialisation)
    try:
        module_class.__init__(module, **kwargs)
    finally:
        del module.__dict__["reset_parameters"]
    return module
