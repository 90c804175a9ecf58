"""Prune a small CNN to a latency target in one call, then fine-tune it.

The whole road on the CPU, offline, in 20 to 25 seconds once installed (on the
machines it was measured on):

1. train a small residual CNN on scikit-learn's bundled 8x8 digits and
   re-estimate its batch-norm statistics for the trained weights (the
   running averages of a short training lag behind them);
2. prune it with ``vantorel_model_optimal`` to half its multiply-accumulates
   (or to a measured CPU latency with ``--latency cpu``): calibration on the
   training images, a multivariate TPE search over the channel counts of every
   prunable group, the pruned model built, its batch norms re-estimated;
3. fine-tune the pruned model for a few epochs and re-estimate its
   batch-norm statistics again;
4. print parameters, MACs, CPU latency and test accuracy before and after
   (each accuracy at chance level is named as such), and the pruned model's
   latency against the target.

Run it with ``make demo``, or with nuvra importable (``PYTHONPATH=src`` in a
checkout; ``--help`` lists the options):

    PYTHONPATH=src python examples/prune_digits.py [--latency cpu] [--target-ratio 0.5]
"""

import argparse
import inspect
import math
import statistics
import time
import warnings
from typing import Callable, Dict, List, NamedTuple, Optional, Sequence

import torch
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from tabulate import tabulate
from torch import nn
from torch.utils.data import DataLoader, TensorDataset
from tqdm.auto import tqdm

from nuvra.pruning.drelwick import DefaultChannelsSelectorConstraint
from nuvra.pruning.vantorel import vantorel_model_optimal
from nuvra.utils.batch_norm import tune_bn_stats

LATENCY_BATCH = 256


class ResidualBlock(nn.Module):
    """Two 3x3 convolutions with batch norm and an identity shortcut."""

    def __init__(self, channels: int):
        super().__init__()
        self.conv1 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn1 = nn.BatchNorm2d(channels)
        self.conv2 = nn.Conv2d(channels, channels, 3, padding=1, bias=False)
        self.bn2 = nn.BatchNorm2d(channels)
        self.relu = nn.ReLU()

    def forward(self, x: torch.Tensor) -> torch.Tensor:
        out = self.relu(self.bn1(self.conv1(x)))
        return self.relu(self.bn2(self.conv2(out)) + x)


def conv_bn_relu(in_channels: int, out_channels: int, stride: int = 1) -> nn.Sequential:
    return nn.Sequential(
        nn.Conv2d(in_channels, out_channels, 3, stride=stride, padding=1, bias=False),
        nn.BatchNorm2d(out_channels),
        nn.ReLU(),
    )


def digits_net(width: int = 24) -> nn.Sequential:
    """A residual CNN for ``(N, 1, 8, 8)`` digit images, 10 classes."""
    return nn.Sequential(
        conv_bn_relu(1, width),
        ResidualBlock(width),
        conv_bn_relu(width, 2 * width, stride=2),
        ResidualBlock(2 * width),
        conv_bn_relu(2 * width, 4 * width),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(4 * width, 10),
    )


def digits_loaders(batch_size: int = 128, seed: int = 0):
    """Train and test loaders over the 1797 digits, ``(N, 1, 8, 8)`` images normalised to zero mean."""
    digits = load_digits()
    images = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    images = (images - images.mean()) / images.std()
    targets = torch.tensor(digits.target, dtype=torch.long)
    train_idx, test_idx = train_test_split(
        list(range(len(targets))), test_size=0.2, random_state=seed, stratify=digits.target
    )
    train = TensorDataset(images[train_idx], targets[train_idx])
    test = TensorDataset(images[test_idx], targets[test_idx])
    generator = torch.Generator().manual_seed(seed)
    train_loader = DataLoader(train, batch_size=batch_size, shuffle=True, generator=generator)
    # Calibration and batch-norm re-estimation read the training images in a fixed order.
    calibration_loader = DataLoader(train, batch_size=batch_size)
    test_loader = DataLoader(test, batch_size=LATENCY_BATCH)
    return train_loader, calibration_loader, test_loader


def cross_entropy(output: torch.Tensor, sample) -> torch.Tensor:
    """The loss of a data-loader sample ``(images, targets)``, as calibration calls it."""
    return nn.functional.cross_entropy(output, sample[1])


def train(model: nn.Module, loader: DataLoader, epochs: int, lr: float, desc: str) -> None:
    optimizer = torch.optim.AdamW(model.parameters(), lr=lr, weight_decay=1e-4)
    scheduler = torch.optim.lr_scheduler.OneCycleLR(optimizer, max_lr=lr, total_steps=max(1, epochs * len(loader)))
    model.train()
    progress = tqdm(range(epochs), desc=desc, unit="epoch")
    for _ in progress:
        total, correct = 0, 0
        for images, targets in loader:
            output = model(images)
            loss = nn.functional.cross_entropy(output, targets)
            optimizer.zero_grad(set_to_none=True)
            loss.backward()
            optimizer.step()
            scheduler.step()
            total += len(targets)
            correct += int((output.argmax(1) == targets).sum())
        progress.set_postfix(loss=f"{loss.item():.3f}", train_acc=f"{correct / total:.3f}")
    model.eval()


def fit_batch_norms(model: nn.Module, loader: DataLoader) -> None:
    """Re-estimates the batch-norm statistics of ``model`` for its present
    weights: the plain average over one pass of ``loader``.

    The running averages that training leaves lag behind the weights (after
    a short run they still hold much of their initial values or of another
    network's), and evaluation mode reads its figures from them.
    """
    tune_bn_stats(model, loader, reset_bns=True, set_momentums_none=True)


def chance_note(figure: float, what: str, n_test: int, advice: str, n_classes: int = 10) -> Optional[str]:
    """The line that says that an accuracy is no better than guessing, or None.

    A guesser's accuracy on ``n_test`` images spreads around ``1 / n_classes``
    by its binomial standard deviation; a figure below three of those above
    chance tells nothing of what the network has learnt.
    """
    chance = 1.0 / n_classes
    if figure >= chance + 3.0 * math.sqrt(chance * (1.0 - chance) / n_test):
        return None
    return (
        f"{what} {figure:.3f} is at chance level ({chance:.3f} for {n_classes} classes on {n_test} test images): "
        f"the network has not learnt to tell the digits apart yet; {advice}"
    )


@torch.inference_mode()
def accuracy(model: nn.Module, loader: DataLoader) -> float:
    model.eval()
    correct = sum(int((model(images).argmax(1) == targets).sum()) for images, targets in loader)
    return correct / len(loader.dataset)


def count_macs(model: nn.Module) -> float:
    """Multiply-accumulates of one ``(1, 1, 8, 8)`` image through the convolutions and linear layers."""
    macs = []

    def conv_hook(module, inputs, output):
        kernel = module.kernel_size[0] * module.kernel_size[1]
        macs.append(output.numel() * kernel * module.in_channels // module.groups)

    def linear_hook(module, inputs, output):
        macs.append(output.numel() * module.in_features)

    handles = []
    for module in model.modules():
        if isinstance(module, nn.Conv2d):
            handles.append(module.register_forward_hook(conv_hook))
        elif isinstance(module, nn.Linear):
            handles.append(module.register_forward_hook(linear_hook))
    try:
        with torch.inference_mode():
            model.eval()(torch.zeros(1, 1, 8, 8))
    finally:
        for handle in handles:
            handle.remove()
    return float(sum(macs))


# Timed runs of one model in a CPU latency measurement; the search, its target
# and the printed table all measure this way, so that their figures compare.
CPU_LATENCY_REPEATS = 7


def cpu_latencies_ms(models: Sequence[nn.Module], repeats: int = CPU_LATENCY_REPEATS) -> List[float]:
    """CPU time of one batch of ``LATENCY_BATCH`` images per model, in milliseconds.

    Each model's time is the median of ``repeats`` runs after three warm-up
    runs. The models run in turns, so a change in the machine's load meets all
    of them alike.
    """
    images = torch.randn(LATENCY_BATCH, 1, 8, 8)
    times: List[List[float]] = [[] for _ in models]
    with torch.inference_mode():
        for model in models:
            model.eval()
            for _ in range(3):  # warm up the allocator and kernels
                model(images)
        for _ in range(repeats):
            for model, model_times in zip(models, times):
                start = time.perf_counter()
                model(images)
                model_times.append((time.perf_counter() - start) * 1000.0)
    return [statistics.median(model_times) for model_times in times]


def cpu_latency_ms(model: nn.Module, repeats: int = CPU_LATENCY_REPEATS) -> float:
    """CPU time of one batch of ``LATENCY_BATCH`` images in milliseconds (median of ``repeats`` runs)."""
    return cpu_latencies_ms([model], repeats)[0]


def n_parameters(model: nn.Module) -> int:
    return sum(parameter.numel() for parameter in model.parameters())


LATENCY_COLUMN = f"CPU latency (ms / {LATENCY_BATCH} images)"


class LatencyKind(NamedTuple):
    """A latency to prune to: how it is measured, the table column that shows it, and how it is written."""

    measure: Callable[[nn.Module], float]
    column: str
    unit: str
    spec: str  # the format of its figures, as the table writes them
    timed: bool  # timed runs vary with the machine's load; counts do not


LATENCY_KINDS = {
    "macs": LatencyKind(count_macs, "MACs", "MACs", ",.0f", timed=False),
    "cpu": LatencyKind(cpu_latency_ms, LATENCY_COLUMN, "ms of CPU time", ".2f", timed=True),
}


def describe(name: str, model: nn.Module, latency_ms: float, test_loader: DataLoader) -> Dict[str, object]:
    return {
        "model": name,
        "parameters": n_parameters(model),
        "MACs": count_macs(model),
        LATENCY_COLUMN: latency_ms,
        "test accuracy": accuracy(model, test_loader),
    }


def main(
    epochs: int = 12,
    finetune_epochs: int = 4,
    n_search_steps: int = 200,
    target_ratio: float = 0.5,
    latency: str = "macs",
    width: int = 24,
    seed: int = 0,
) -> List[Dict[str, object]]:
    """Trains, prunes to ``target_ratio`` of the latency, fine-tunes and prints the comparison.

    Args:
        epochs: training epochs of the original model.
        finetune_epochs: training epochs after pruning.
        n_search_steps: pruning configurations the search measures.
        target_ratio: target latency as a share of the original model's.
        latency: "macs" counts multiply-accumulates; "cpu" times the model.
        width: channels of the first stage (the others have 2x and 4x).
        seed: seed of the data split, the initial weights and the search.

    Returns:
        The rows of the printed table: the original model, then the pruned one.
    """
    torch.manual_seed(seed)
    train_loader, calibration_loader, test_loader = digits_loaders(seed=seed)

    model = digits_net(width)
    train(model, train_loader, epochs, lr=3e-3, desc="training")
    # Every figure below is read in evaluation mode, with statistics that fit the weights.
    fit_batch_norms(model, calibration_loader)

    kind = LATENCY_KINDS[latency]
    original_latency = kind.measure(model)
    target = target_ratio * original_latency
    print(
        f"Pruning to a target of {target:{kind.spec}} {kind.unit} "
        f"({percent(target_ratio)} of the original model's {original_latency:{kind.spec}})"
    )
    with warnings.catch_warnings(record=True) as caught:  # the filters in force stay
        pruned = vantorel_model_optimal(
            model.eval(),
            calibration_loader,
            cross_entropy,
            latency_calculation_function=kind.measure,
            target_latency=target,
            n_search_steps=n_search_steps,
            # Channel counts in steps of 8 suit CPU kernels better than arbitrary widths.
            channels_selection_constraint=DefaultChannelsSelectorConstraint(fixed_step=8),
            finetune_bn=True,
            show_tqdm=True,  # a bar for the calibration and one for the search
            verbose=False,
            seed=seed,
        )
    for warning in caught:  # shown as they would have been, and read for the last line
        warnings.showwarning(warning.message, warning.category, warning.filename, warning.lineno)
    out_of_reach = any(UNREACHABLE_TARGET in str(warning.message) for warning in caught)
    # The call builds a new model: ``model`` keeps all its channels. Both
    # are timed in turns, so that a change of the machine's load meets them
    # alike; a timed target is taken again from the original's time in these
    # runs, as the search's target came from one earlier timing of it.
    latencies = cpu_latencies_ms([model, pruned])
    before = describe("original", model, latencies[0], test_loader)
    after = describe("pruned", pruned, latencies[1], test_loader)
    train(pruned, train_loader, finetune_epochs, lr=1e-3, desc="fine-tuning")
    fit_batch_norms(pruned, calibration_loader)
    after["test accuracy after fine-tuning"] = accuracy(pruned, test_loader)
    before["test accuracy after fine-tuning"] = None

    rows = [before, after]
    print(tabulate(rows, headers="keys", floatfmt=(None, ",.0f", ",.0f", ".2f", ".3f", ".3f"), intfmt=",",
                   missingval="-"))
    figures = [
        ("the original model's test accuracy", before["test accuracy"]),
        ("the pruned model's test accuracy", after["test accuracy"]),
        ("the pruned model's test accuracy after fine-tuning", after["test accuracy after fine-tuning"]),
    ]
    for what, figure in figures:
        note = chance_note(figure, what, len(test_loader.dataset), "train it longer (--epochs, --finetune-epochs)")
        if note is not None:
            print(note)
    print(
        f"parameters x{after['parameters'] / before['parameters']:.2f}, "
        f"MACs x{after['MACs'] / before['MACs']:.2f}, "
        f"CPU latency x{after[LATENCY_COLUMN] / before[LATENCY_COLUMN]:.2f}, "
        f"test accuracy {before['test accuracy']:.3f} -> {after['test accuracy after fine-tuning']:.3f}"
    )
    print(target_report(after[kind.column], target_ratio * before[kind.column], kind, out_of_reach))
    return rows


# What the selectors' warning says when no model they can build meets the
# target (nothing prunable, or even the most pruned model above it).
UNREACHABLE_TARGET = "misses the target latency"


def percent(share: float) -> str:
    """``share`` as a percentage of three significant digits: "50%", "0.1%"."""
    return f"{share * 100:.3g}%"


def target_report(value: float, target: float, kind: LatencyKind, out_of_reach: bool = False) -> str:
    """The line that sets the pruned model's latency against the target it
    was pruned to; a timed ``target`` is the original's share in the runs
    that timed ``value``. ``out_of_reach`` says that the search found no
    model it can build within its target."""
    line = f"pruned model: {value:{kind.spec}} {kind.unit} against the target {target:{kind.spec}}"
    if kind.timed:
        line += " (timed in turns with the original)"
    if value <= target:
        return line + ", within it"
    line += f", above it by {value / target - 1.0:.1%}: "
    if out_of_reach:
        return line + "no model the search can build meets it (see the warning above)"
    # The search's objective trades the distance to the target against the
    # importance kept, on either side of it.
    line += "the search weighs the distance to the target against the channels' importance"
    if kind.timed:
        line += ", and timed runs vary with the machine's load"
    return line


def whole_number(minimum: int, maximum: Optional[int] = None) -> Callable[[str], int]:
    """The type of an option that must be a whole number of at least
    ``minimum`` (and at most ``maximum``), refused by the parser otherwise,
    before anything runs."""

    def parse(text: str) -> int:
        value = int(text)
        if value < minimum or (maximum is not None and value > maximum):
            bounds = f"from {minimum} to {maximum}" if maximum is not None else f"of {minimum} or more"
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number {bounds}")
        return value

    return parse


def share(low: float, high: float, low_included: bool = True) -> Callable[[str], float]:
    """The type of an option that must be a number between ``low`` (included
    unless ``low_included`` is false) and ``high`` (included)."""

    def parse(text: str) -> float:
        value = float(text)
        if not ((low <= value) if low_included else (low < value)) or not value <= high:
            bounds = f"from {low:g} to {high:g}" if low_included else f"above {low:g} and at most {high:g}"
            raise argparse.ArgumentTypeError(f"{text!r} is not a number {bounds}")
        return value

    return parse


# Seeds go to scikit-learn's split too, which takes 32-bit seeds only.
SEED = whole_number(0, 2**32 - 1)


def defaults_of(function: Callable) -> Dict[str, object]:
    """The default of every parameter of ``function``, by name: the defaults
    of a script's options are those of its ``main``."""
    return {name: parameter.default for name, parameter in inspect.signature(function).parameters.items()}


def _parse_args() -> argparse.Namespace:
    defaults = defaults_of(main)
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--epochs", type=whole_number(1), default=defaults["epochs"], help="training epochs of the original model")
    parser.add_argument("--finetune-epochs", type=whole_number(0), default=defaults["finetune_epochs"],
                        help="training epochs after pruning")
    parser.add_argument("--n-search-steps", type=whole_number(1), default=defaults["n_search_steps"],
                        help="pruning configurations the search measures")
    parser.add_argument("--target-ratio", type=share(0.0, 1.0, low_included=False), default=defaults["target_ratio"],
                        help="target latency as a share of the original model's")
    parser.add_argument("--latency", choices=("macs", "cpu"), default=defaults["latency"],
                        help="count multiply-accumulates or time the model on the CPU")
    parser.add_argument("--width", type=whole_number(1), default=defaults["width"],
                        help="channels of the first stage (the others have 2x and 4x)")
    parser.add_argument("--seed", type=SEED, default=defaults["seed"],
                        help="seed of the data split, the initial weights and the search")
    return parser.parse_args()


if __name__ == "__main__":
    main(**vars(_parse_args()))
