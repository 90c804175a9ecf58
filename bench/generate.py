"""Search-space generation: cost, size and speed of the generated space.

Per model, on one torch thread, each pair timed in turn round after round
(``--repeats`` rounds of the builds, with garbage collected outside the
clock, and ten times as many of the forwards), the median of the per-round
ratios kept:

- generation: ``generate_pruned_search_variants_model`` (default widths 1.0,
  0.75, 0.5, 0.25, 0.0) over ``copy.deepcopy`` of the same model (target at
  most 12);
- parameters: the generated space's over the source model's;
- forward: the widest architecture, extracted as a plain network, over the
  source model, one image (target at most 1.15).

How the generation target was set: on a 15-core x86-64 machine shared with
other engineers' builds and tests, 11 runs on one core gave generation /
copy 7.7 to 8.9 on mobilenet_v2 and 6.5 to 10.0 on efficientnet_v2_s, the
highest at a load average of 25, and 7.3 to 8.1 with the machine to itself
(once 11.1 under load): the generation is Python work that load stretches
more than a copy, so the target sits above what load alone was seen to do.
Forward was 0.89 to 1.12.

End to end (``--end-to-end``): mobilenet_v2 (width 0.5, 10 classes) trained
on scikit-learn's digits at 32 px (``--epochs``) and its batch-norm
statistics re-estimated, its generated space (default widths) pretrained
fairly for a quarter of those epochs (AdamW, 1e-3), searched for two epochs
under a MAC budget half-way between the cheapest and the dearest
architecture with the fixed-latency search optimiser (two batch-norm
re-estimation batches per step), extracted (batch-norm statistics
re-estimated) and fine-tuned for a quarter of the epochs (re-estimated
again); MACs and test accuracy of the source and the extracted network are
printed, each accuracy at chance level marked as such. The search
needs ``nuvra.optimize.search``. ``bench/search_road.py`` compares such a
search with random architectures of the same budget.

    PYTHONPATH=src python bench/generate.py [--models mobilenet_v2 ...] [--repeats 5] [--end-to-end]
"""

import argparse
import copy
import sys
import warnings
from pathlib import Path

import torch
import torch.nn.functional as F
import torchvision
from torch.utils.data import DataLoader, TensorDataset

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from _common import Targets, alternating_seconds, median_ratio, positive_int, summary  # noqa: E402
from examples.prune_digits import chance_note  # noqa: E402
from nuvra.autogeneration import generate_pruned_search_variants_model  # noqa: E402
from nuvra.models.larkspire import SearchSpaceModel  # noqa: E402

MODELS = {
    "mobilenet_v2": (lambda: torchvision.models.mobilenet_v2(weights=None), 96),
    "efficientnet_v2_s": (lambda: torchvision.models.efficientnet_v2_s(weights=None), 96),
}
GENERATION_TARGET = 12.0
FORWARD_TARGET = 1.15
# Rounds of the forwards per round of the builds: a forward of one image is
# short, and a burst of load moves the ratio of one round more.
FORWARD_ROUNDS = 10


def n_parameters(model: torch.nn.Module) -> int:
    return sum(parameter.numel() for parameter in model.parameters())


def widest_network(generated: torch.nn.Module) -> torch.nn.Module:
    space = SearchSpaceModel(copy.deepcopy(generated))
    return space.get_network_by_indexes([0] * len(space.search_blocks)).eval()


def ratios(name: str, rounds: int) -> dict:
    build, size = MODELS[name]
    model = build().eval()
    generation_rounds = alternating_seconds(
        lambda: copy.deepcopy(model),
        lambda: generate_pruned_search_variants_model(model),
        rounds,
        collect_garbage=True,
    )
    generated = generate_pruned_search_variants_model(model)
    widest = widest_network(generated)
    x = torch.randn(1, 3, size, size)
    with torch.no_grad():
        error = (widest(x) - model(x)).abs().max().item()
        forward_rounds = alternating_seconds(lambda: model(x), lambda: widest(x), FORWARD_ROUNDS * rounds)
    return {
        "model": name,
        "generation": median_ratio(generation_rounds, 1, 0),
        "parameters": n_parameters(generated) / n_parameters(model),
        "forward": median_ratio(forward_rounds, 1, 0),
        "error": error,
    }


def digits_loaders(size: int = 32, batch_size: int = 64):
    """Digits as ``(N, 3, size, size)`` images, split 80/20."""
    from sklearn.datasets import load_digits

    digits = load_digits()
    images = torch.tensor(digits.images, dtype=torch.float32).unsqueeze(1) / 16.0
    images = F.interpolate((images - images.mean()) / images.std(), size=size, mode="bilinear").expand(-1, 3, -1, -1)
    targets = torch.tensor(digits.target)
    order = torch.randperm(len(targets), generator=torch.Generator().manual_seed(0))
    split = int(0.8 * len(order))
    train = TensorDataset(images[order[:split]].contiguous(), targets[order[:split]])
    test = TensorDataset(images[order[split:]].contiguous(), targets[order[split:]])
    return DataLoader(train, batch_size=batch_size, shuffle=True), DataLoader(test, batch_size=256)


def accuracy(model: torch.nn.Module, loader: DataLoader) -> float:
    model.eval()
    with torch.no_grad():
        hits = sum((model(images).argmax(1) == targets).sum().item() for images, targets in loader)
    return hits / len(loader.dataset)


def train(model: torch.nn.Module, loader: DataLoader, epochs: int, lr: float = 3e-3) -> None:
    optimizer = torch.optim.AdamW(model.parameters(), lr=lr)
    model.train()
    for _ in range(epochs):
        for images, targets in loader:
            optimizer.zero_grad()
            F.cross_entropy(model(images), targets).backward()
            optimizer.step()
    model.eval()


def pretrain(space: SearchSpaceModel, loader: DataLoader, epochs: int, lr: float = 1e-3, weight_decay: float = 1e-2) -> None:
    """Fair pretraining of a generated space (AdamW)."""
    from nuvra.optimize import PretrainOptimizer

    space.initialize_output_distribution_optimization(next(iter(loader))[0])
    optimizer = PretrainOptimizer(space, torch.optim.AdamW(space.model_parameters(), lr=lr, weight_decay=weight_decay))
    space.train()
    for _ in range(epochs):
        for images, targets in loader:

            def closure():
                optimizer.zero_grad()
                loss = F.cross_entropy(space(images), targets)
                loss.backward()
                return loss

            optimizer.step(closure)


def search(space: SearchSpaceModel, loader: DataLoader, budget: float, epochs: int = 1, lr: float = 0.05, bn_tune_batches: int = 2) -> list:
    """The fixed-latency search under ``budget``; returns the architecture it validates."""
    from nuvra.optimize.search import FixedLatencySearchOptimizer

    optimizer = FixedLatencySearchOptimizer(
        space,
        torch.optim.Adam(space.architecture_parameters(), lr=lr),
        budget,
        bn_tune_dataloader=loader,
        bn_tune_batches=bn_tune_batches,
        bn_validation_tune_batches=4,
    )
    space.train()
    for _ in range(epochs):
        for images, targets in loader:

            def closure():
                optimizer.zero_grad()
                loss = optimizer.modify_loss(F.cross_entropy(space(images), targets))
                loss.backward()
                return loss

            optimizer.step(closure)
    return optimizer.prepare_validation_model()


def end_to_end(epochs: int) -> None:
    from nuvra.latency import initialize_latency, max_latency, min_latency
    from nuvra.latency.brannoch import MacCalculatorThop
    from nuvra.utils.batch_norm import tune_bn_stats

    try:
        import nuvra.optimize.search  # noqa: F401
    except ImportError:
        print("end to end: skipped, nuvra.optimize.search (the search optimisers) is not available")
        return
    torch.manual_seed(0)
    train_loader, test_loader = digits_loaders()
    model = torchvision.models.mobilenet_v2(weights=None, width_mult=0.5, num_classes=10)
    train(model, train_loader, epochs)
    # The running averages of a short training lag far behind the weights.
    tune_bn_stats(model, train_loader, reset_bns=True, set_momentums_none=True)
    image = torch.zeros(1, 3, 32, 32)
    source_macs = MacCalculatorThop().calculate(model, (image,))
    space = SearchSpaceModel(generate_pruned_search_variants_model(model))
    pretrain(space, train_loader, max(1, epochs // 4))
    initialize_latency("mmac.thop", space, (image,))
    budget = min_latency(space) + 0.5 * (max_latency(space) - min_latency(space))
    architecture = search(space, train_loader, budget, epochs=2)
    network = space.get_network_by_indexes(architecture).eval()
    network_macs = MacCalculatorThop().calculate(network, (image,))
    tune_bn_stats(network, train_loader, reset_bns=True, set_momentums_none=True)
    extracted_accuracy = accuracy(network, test_loader)
    train(network, train_loader, max(1, epochs // 4), lr=1e-3)
    tune_bn_stats(network, train_loader, reset_bns=True, set_momentums_none=True)
    source_accuracy, finetuned_accuracy = accuracy(model, test_loader), accuracy(network, test_loader)
    print(f"end to end: source {source_macs:.2f} MMAC, accuracy {source_accuracy:.3f}; budget {budget:.2f} MMAC")
    print(f"  extracted {network_macs:.2f} MMAC, architecture {architecture}")
    print(f"  accuracy {extracted_accuracy:.3f} as extracted, {finetuned_accuracy:.3f} after fine-tuning "
          "(batch norms re-estimated for both)")
    figures = {"source": source_accuracy, "extracted": extracted_accuracy, "fine-tuned": finetuned_accuracy}
    for name, figure in figures.items():
        note = chance_note(figure, f"the {name} accuracy", len(test_loader.dataset), "train longer (--epochs)")
        if note is not None:
            print(f"  {note}")


def main() -> int:
    parser = argparse.ArgumentParser(description=summary(__doc__))
    parser.add_argument("--repeats", type=positive_int, default=5,
                        help=f"rounds of the generation and copy timings ({FORWARD_ROUNDS} times as many of the forwards; "
                             "default 5)")
    parser.add_argument("--models", nargs="+", choices=list(MODELS), default=list(MODELS),
                        help="torchvision models to generate from (default all)")
    parser.add_argument("--threads", type=positive_int, default=1, help="torch intra-op threads (default 1)")
    parser.add_argument("--end-to-end", action="store_true", help="also pretrain, search and extract on digits")
    parser.add_argument("--epochs", type=positive_int, default=12, help="training epochs of the source model (a quarter of them for pretraining and fine-tuning)")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<20}{'generation/copy':>17}{'parameters':>12}{'forward':>10}{'max error':>12}")
    targets = Targets()
    for name in options.models:
        row = ratios(name, options.repeats)
        flag = targets.at_most(f"{name} generation", row["generation"], GENERATION_TARGET) + targets.at_most(
            f"{name} forward", row["forward"], FORWARD_TARGET
        )
        print(f"{name:<20}{row['generation']:>17.2f}{row['parameters']:>12.2f}{row['forward']:>10.3f}{row['error']:>12.2e}{flag}")
    print(f"targets: generation/copy <= {GENERATION_TARGET}, forward <= {FORWARD_TARGET}")
    if options.end_to_end:
        end_to_end(options.epochs)
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
