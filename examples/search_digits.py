"""Search a small MobileNet-style supernet on digits under a MAC budget.

The architecture-search road on the CPU, offline, in a minute or two:

1. build a supernet for scikit-learn's bundled 8x8 digits: a stem, three
   choice points of inverted bottlenecks (kernel 3 or 5, expansion 2 or 4)
   and a linear head;
2. pretrain every candidate fairly with ``PretrainOptimizer``;
3. count the multiply-accumulates of every candidate (``initialize_latency``
   with "mmac.thop") and set a budget between the fastest and the slowest
   architecture;
4. search the architecture: by default the batch-norm-tuned optimiser
   learns the operation probabilities from the loss alone and the budget
   enters at the selection, which takes the most probable architecture
   within it (``get_best_arch``, a multiple-choice knapsack); the
   fixed-latency optimiser (a Lagrange multiplier keeps the expected MACs
   under the budget), the weighted latency loss and the evolutionary search
   are the alternatives. The gradient optimisers step the architecture
   weights with plain SGD, so every choice point moves by its own gradient
   (Adam would move a weak preference as fast as a strong one), and
   re-estimate the batch-norm statistics of every sampled architecture on
   two batches (``--bn-tune-batches``; without them the architecture
   gradients are taken with the statistics that pretraining left). The
   evolutionary search rates every candidate with its batch-norm statistics
   re-estimated on four batches (``tune_search_space_bns``): those that
   pretraining left belong to the mix of candidates, not to one of them;
5. extract the chosen network, re-estimate its batch-norm statistics
   (``tune_bn_stats``), fine-tune it, re-estimate them again and report its
   MACs and accuracy; an accuracy at chance level is named as such.

    PYTHONPATH=src python examples/search_digits.py --optimizer bn
"""

import argparse
import sys
from pathlib import Path
from typing import Callable, Dict, List

import torch
from torch import nn
from torch.utils.data import DataLoader

sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

from examples.prune_digits import (  # noqa: E402
    SEED,
    accuracy,
    chance_note,
    defaults_of,
    digits_loaders,
    fit_batch_norms,
    share,
    train,
    whole_number,
)
from nuvra.experimental.kelmira import tune_search_space_bns  # noqa: E402
from nuvra.latency import initialize_latency, max_latency, min_latency  # noqa: E402
from nuvra.latency.brannoch import MacCalculatorThop  # noqa: E402
from nuvra.models import SearchSpaceModel  # noqa: E402
from nuvra.models.operations import ConvBN, SearchableMobileInvertedBottleneck, SearchVariantsContainer  # noqa: E402
from nuvra.optimize import PretrainOptimizer  # noqa: E402
from nuvra.optimize.search import (  # noqa: E402
    BNSearchOptimizer,
    EvolutionSearch,
    FixedLatencySearchOptimizer,
    WeightedLatencyLossSearchOptimizer,
)
from nuvra.utils.search import get_best_arch  # noqa: E402

OPTIMIZERS = ["fixed", "weighted", "bn", "evolution"]
# Optimisers of the architecture weights; SGD keeps the size of each gradient.
ARCHITECTURE_OPTIMIZERS = {"sgd": torch.optim.SGD, "adam": torch.optim.Adam}
IMAGE = (1, 1, 8, 8)
# Batch-norm re-estimation batches of the architecture that is validated or rated.
VALIDATION_BN_BATCHES = 4


def _choice(in_channels: int, out_channels: int, stride: int = 1) -> SearchVariantsContainer:
    return SearchVariantsContainer(
        [
            SearchableMobileInvertedBottleneck(in_channels, out_channels, kernel_size=kernel, stride=stride, expand_ratio=expansion, activation="relu6")
            for kernel, expansion in [(3, 2), (3, 4), (5, 4)]
        ]
    )


def supernet() -> SearchSpaceModel:
    """The search space: stem, three choice points of three candidates, head; ``(N, 1, 8, 8)`` in, 10 classes out."""
    model = nn.Sequential(
        ConvBN(1, 16, 3, activation="relu6"),
        _choice(16, 16),
        _choice(16, 24, stride=2),
        _choice(24, 24),
        nn.AdaptiveAvgPool2d(1),
        nn.Flatten(),
        nn.Linear(24, 10),
    )
    return SearchSpaceModel(model)


def pretrain(space: SearchSpaceModel, loader: DataLoader, epochs: int, lr: float = 3e-3) -> None:
    """Fair pretraining of every candidate operation."""
    images, _ = next(iter(loader))
    space.initialize_output_distribution_optimization(images)
    optimizer = PretrainOptimizer(space, torch.optim.AdamW(space.model_parameters(), lr=lr, weight_decay=1e-4))
    space.train()
    for _ in range(epochs):
        for images, targets in loader:

            def closure():
                optimizer.zero_grad()
                loss = nn.functional.cross_entropy(space(images), targets)
                loss.backward()
                return loss

            optimizer.step(closure)


def architecture_closure(optimizer, space: SearchSpaceModel, images: torch.Tensor, targets: torch.Tensor) -> Callable:
    """The closure of one search step: loss through ``modify_loss``, backward."""

    def closure():
        optimizer.zero_grad()
        loss = optimizer.modify_loss(nn.functional.cross_entropy(space(images), targets))
        loss.backward()
        return loss

    return closure


def gradient_search(
    kind: str,
    space: SearchSpaceModel,
    budget: float,
    train_loader: DataLoader,
    tune_loader: DataLoader,
    epochs: int,
    bn_tune_batches: int = 2,
    lr: float = 1.0,
    architecture_optimizer: str = "sgd",
) -> List[int]:
    """Trains the architecture parameters with one of the search optimisers and
    returns the architecture validated: the most probable one within the
    budget (the fixed-latency optimiser selects it itself)."""
    arch_optimizer = ARCHITECTURE_OPTIMIZERS[architecture_optimizer](space.architecture_parameters(), lr=lr)
    common = {
        "bn_tune_dataloader": tune_loader,
        "bn_tune_batches": bn_tune_batches,
        "bn_validation_tune_batches": VALIDATION_BN_BATCHES,
    }
    if kind == "fixed":
        optimizer = FixedLatencySearchOptimizer(space, arch_optimizer, budget, **common)
    elif kind == "weighted":
        spread = max_latency(space) - min_latency(space)
        optimizer = WeightedLatencyLossSearchOptimizer(space, arch_optimizer, 0.1 / spread, **common)
    else:
        optimizer = BNSearchOptimizer(space, arch_optimizer, **common)
    space.train()
    for _ in range(epochs):
        for images, targets in train_loader:
            optimizer.step(architecture_closure(optimizer, space, images, targets))
    if kind == "fixed":
        return optimizer.prepare_validation_model()
    # These two optimisers validate the most probable architecture, which the
    # budget does not bound: the knapsack picks the most probable one within it.
    return optimizer.prepare_validation_model(get_best_arch(space, budget))


def evolution_search(space: SearchSpaceModel, budget: float, loader: DataLoader, steps: int) -> List[int]:
    """The evolutionary search: accuracy on ``loader`` under the MAC budget,
    every candidate rated with its batch-norm statistics re-estimated on
    ``VALIDATION_BN_BATCHES`` batches of ``loader``."""

    def rated_accuracy(searched: SearchSpaceModel) -> float:
        # Fair pretraining leaves statistics of the mix of candidates: rated
        # with those, every candidate of a short pretraining is at chance.
        tune_search_space_bns(searched, False, loader, tune_steps=VALIDATION_BN_BATCHES)
        return accuracy(searched, loader)

    search = EvolutionSearch(
        space,
        rated_accuracy,
        steps,
        target_latency=budget,
        population_size=8,
        calculate_latency_function=lambda searched: float(searched.forward_latency),
    )
    return search.find_best_arch()


def network_macs(network: nn.Module) -> float:
    """Millions of multiply-accumulates of one image, counted as the latency table counts them."""
    return MacCalculatorThop().calculate(network.eval(), (torch.zeros(IMAGE),))


def main(
    optimizer: str = "bn",
    pretrain_epochs: int = 6,
    search_epochs: int = 3,
    finetune_epochs: int = 4,
    budget_fraction: float = 0.4,
    bn_tune_batches: int = 2,
    seed: int = 0,
    verbose: bool = True,
) -> Dict[str, object]:
    """Runs the road and returns its figures (the budget, the chosen
    architecture, its MACs, test accuracy before and after fine-tuning).

    Args:
        optimizer: one of ``OPTIMIZERS``: the batch-norm-tuned, fixed-latency,
            weighted-latency-loss or evolutionary search.
        pretrain_epochs: epochs of fair pretraining.
        search_epochs: epochs of a gradient search.
        finetune_epochs: training epochs of the extracted network.
        budget_fraction: the MAC budget, from the fastest (0) to the slowest
            (1) architecture.
        bn_tune_batches: batch-norm re-estimation batches per step of a
            gradient search (the architecture validated, every candidate
            the evolutionary search rates and the extracted network are
            re-estimated whatever it is).
        seed: seed of the data split, the initial weights and the gradient
            searches' sampling (the evolutionary search draws unseeded).
        verbose: print the figures.
    """
    torch.manual_seed(seed)
    train_loader, tune_loader, test_loader = digits_loaders(seed=seed)
    space = supernet()
    pretrain(space, train_loader, pretrain_epochs)
    initialize_latency("mmac.thop", space, (torch.zeros(IMAGE),))
    fastest, slowest = min_latency(space), max_latency(space)
    budget = float(fastest + budget_fraction * (slowest - fastest))
    if optimizer == "evolution":
        architecture = evolution_search(space, budget, tune_loader, steps=30)
    else:
        architecture = gradient_search(optimizer, space, budget, train_loader, tune_loader, search_epochs, bn_tune_batches)
    network = space.get_network_by_indexes(architecture)
    # Statistics that fit the extracted network alone, before and after its fine-tuning.
    fit_batch_norms(network, tune_loader)
    searched_accuracy = accuracy(network, test_loader)
    train(network, train_loader, finetune_epochs, lr=3e-3, desc="fine-tuning")
    fit_batch_norms(network, tune_loader)
    result = {
        "optimizer": optimizer,
        "architecture": architecture,
        "budget (MMACs)": budget,
        "MMACs": network_macs(network),
        "fastest / slowest (MMACs)": (fastest, slowest),
        "test accuracy": searched_accuracy,
        "test accuracy after fine-tuning": accuracy(network, test_loader),
    }
    if verbose:
        for key, value in result.items():
            print(f"{key}: {value}")
        advice = "pretrain and fine-tune it longer (--pretrain-epochs, --finetune-epochs)"
        for key in ("test accuracy", "test accuracy after fine-tuning"):
            note = chance_note(result[key], f"the searched network's {key}", len(test_loader.dataset), advice)
            if note is not None:
                print(note)
    return result


def _parse_args() -> argparse.Namespace:
    defaults = defaults_of(main)
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--optimizer", choices=OPTIMIZERS, default=defaults["optimizer"],
                        help="the search: fixed latency, weighted latency loss, batch-norm-tuned (bn, without a latency "
                             "term) or evolutionary")
    parser.add_argument("--pretrain-epochs", type=whole_number(1), default=defaults["pretrain_epochs"],
                        help="epochs of fair pretraining of every candidate")
    parser.add_argument("--search-epochs", type=whole_number(1), default=defaults["search_epochs"],
                        help="epochs of the gradient searches (the evolutionary search takes 30 steps)")
    parser.add_argument("--finetune-epochs", type=whole_number(0), default=defaults["finetune_epochs"],
                        help="training epochs of the extracted network")
    parser.add_argument("--budget-fraction", type=share(0.0, 1.0), default=defaults["budget_fraction"],
                        help="MAC budget, from the fastest (0) to the slowest (1) architecture")
    parser.add_argument("--bn-tune-batches", type=whole_number(0), default=defaults["bn_tune_batches"],
                        help="batch-norm re-estimation batches per step of a gradient search (the architecture "
                             "validated, the candidates the evolutionary search rates and the extracted network are "
                             "re-estimated whatever it is)")
    parser.add_argument("--seed", type=SEED, default=defaults["seed"],
                        help="seed of the data split, the initial weights and the gradient searches' sampling "
                             "(the evolutionary search draws unseeded)")
    return parser.parse_args()


if __name__ == "__main__":
    main(**vars(_parse_args()))
