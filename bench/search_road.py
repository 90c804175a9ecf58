"""Does the architecture search beat random picks? The searched architecture
against random architectures within the same MAC budget, on two spaces.

Spaces:

- digits: the supernet of ``examples/search_digits.py`` (three choice points
  of three inverted bottlenecks) on scikit-learn's 8x8 digits, pretrained,
  searched and fine-tuned with the example's settings (``--digits-optimizer``
  picks another of its optimisers; the default is the example's);
- mobilenet: torchvision's mobilenet_v2 (width 0.5, 10 classes) trained on
  the digits at 32x32, turned into a search space by
  ``generate_pruned_search_variants_model`` (widths of ``--widths``),
  pretrained fairly and searched as ``bench/generate.py --end-to-end`` does.

Per space and seed, the searched architecture and ``--randoms`` distinct
random architectures within the budget are each evaluated twice: in the
supernet, batch-norm statistics re-estimated on eight training batches, and
as extracted networks after the same short fine-tuning, their batch-norm
statistics then re-estimated on one pass of the training batches (the
running averages that a short fine-tuning leaves still hold much of the
supernet's; eight batches would leave a network of the mobilenet space up
to three points below where a whole pass puts it). A row gives the test
accuracy of the searched architecture, the median and the best of the random
ones, the searched architecture's rank among them (1 is best) and the
fraction of the budget above the cheapest architecture that it uses; "wider
better" says whether a random architecture dearer than the searched one is
better after fine-tuning (where 80 % of the budget should be used). A
figure of the searched architecture at chance level (a space pretrained too
briefly) is named so under its row: ranks among such figures tell nothing.
With ``--finetune-orders N`` every fine-tuning also runs on N - 1 further
batch orders, and ``--verbose`` lists the standard deviation of its accuracy
(the rows keep the first order) and the notes of the row, among them the
source network's accuracy with its batch norms re-estimated. Torch
runs on ``--threads`` threads (default 1); quality figures, not times, which
a machine repeats run after run but which differ from CPU to CPU (training
rounds differently on each), ranks less than accuracies. The
default run (both spaces, seeds 0 to 2) takes about ten minutes on one
thread.

Figures measured on one thread on an AMD EPYC (the model name ``lscpu``
gives). It repeats its rows run after run (the default run and a run of one
space alone print the same rows); on another CPU the exact accuracies, and
with them the ranks, differ.

The digits space (``--spaces digits --seeds 0 1 2 3 4``), with the example's
settings: six epochs of fair pretraining, a budget 40 % of the way from the
cheapest to the dearest architecture, three epochs of ``BNSearchOptimizer``
stepped by SGD at a learning rate of 1.0 with two batch-norm re-estimation
batches per step, then the most probable architecture within the budget;
compared with the eight architectures within the budget (the searched one
among them), each evaluated in the supernet with its batch-norm statistics
re-estimated and after the same four epochs of fine-tuning. Every seed of
the five finds the same architecture, the dearest within the budget (the
largest candidate at the middle choice point, where it gains most, and the
cheaper expansion-4 one at the last); it ranks 1 to 3 of the eight in the
supernet, above their median on every seed, and 1 to 6 after fine-tuning,
above the median on four seeds of the five and 0.009 below it on seed 1:

    | seed | supernet: searched / median | rank | fine-tuned: searched / median | rank | budget above the cheapest used |
    |---|---|---|---|---|---|
    | 0 | 0.950 / 0.926 | 1 | 0.989 / 0.975 | 1 | 100 % |
    | 1 | 0.956 / 0.944 | 1 | 0.972 / 0.981 | 6 | 100 % |
    | 2 | 0.939 / 0.894 | 1 | 0.983 / 0.971 | 1 | 100 % |
    | 3 | 0.950 / 0.940 | 2 | 0.981 / 0.975 | 1 | 100 % |
    | 4 | 0.944 / 0.936 | 3 | 0.983 / 0.978 | 2 | 100 % |

Part of the spread after fine-tuning is the noise of the fine-tuning
itself: on five batch orders (``--seeds 1 --finetune-orders 5 --verbose``)
the fine-tuned accuracy of one architecture has a standard deviation of 0.2
to 0.6 points, as much as the best five within the budget lie apart (0.981
to 0.989 on the first order); the searched one, at 0.972, lies 1.7 points
below the best, about three such deviations. Seeds 5 to 7
(``--seeds 5 6 7``) find the same architecture and rank it 2, 2 and 2 in
the supernet and 2, 2 and 6 after fine-tuning, at or above the median there
on seeds 5 and 6 and 0.004 below it on seed 7.

Two settings make the difference to what the search picks. The
architecture weights are stepped by plain SGD: Adam moves every weight by
about its learning rate per step, whatever the size of its gradient, so a
weak but steady preference grows as fast as a strong one; with Adam at 0.05
(``--digits-architecture-optimizer adam --search-lr 0.05``) the same search
spends the budget on the widest candidate of the last choice point instead
on three seeds of the five (seeds 1, 2 and 4, using 59 % of the budget
above the cheapest), ranked 5, 5 and 4 in the supernet, and finds the
architecture above on the others; after fine-tuning those three rank 2, 1
and 4, where the SGD's pick ranks 6, 1 and 2: the fine-tuned figures do not
tell the two picks apart. And the budget enters at the selection:
``FixedLatencySearchOptimizer`` with the same SGD settings
(``--digits-optimizer fixed``) holds the expected latency at the budget,
and the most probable architecture of such a distribution is a cheaper one. It picks the middle choice point's wide candidate alone on
every seed, using 60 % of the budget above the cheapest, while a dearer
architecture within the budget does better after fine-tuning on every seed
of the five (on seeds 0 to 4, supernet ranks 2, 1, 2, 1, 5 and fine-tuned
ranks 2, 4, 5, 4, 4). Without batch-norm re-estimation in the search steps
(``--bn-tune-batches 0``) the choice changes from seed to seed (four
architectures on seeds 0 to 4).

The generated mobilenet_v2 space. Its first epoch of fair pretraining
(AdamW at 1e-3) pulls the shared layers and the candidates towards the mix
of architectures, as no pretraining step runs the source architecture and
every architecture of a step skips about a fifth of the blocks: the source
architecture of the trained network, 0.922 to 0.942 in the supernet, falls
to between 0.80 and 0.93 in it after that epoch on seeds 0 to 2
(``--spaces mobilenet --pretrain-epochs 1 --verbose``) before it recovers
(0.925 to 0.958 after three epochs); a learning rate of 3e-4
(``--pretrain-lr 3e-4``) keeps it from falling (after that epoch it lies
0.008 to 0.014 above where it started).

With three epochs of pretraining (AdamW, 1e-3), two epochs of the
fixed-latency search (Adam, 0.05, two batch-norm re-estimation batches) and
a budget half-way between the cheapest and the dearest architecture
(``--spaces mobilenet --seeds 0 1 2``), the searched architecture is
measured against nine random ones within the budget, in the supernet (batch
norms re-estimated) and after the same three epochs of fine-tuning. It uses
99 to 100 % of the budget above the cheapest, and on every seed it lies
above the median of the random ones in the supernet, ranked 2 to 3 of 10,
and after fine-tuning, ranked 1 to 3:

    | seed | supernet: searched / median | rank of 10 | fine-tuned: searched / median | rank of 10 | budget above the cheapest used |
    |---|---|---|---|---|---|
    | 0 | 0.683 / 0.408 | 2 | 0.936 / 0.931 | 3 | 100 % |
    | 1 | 0.536 / 0.406 | 3 | 0.947 / 0.928 | 3 | 100 % |
    | 2 | 0.469 / 0.383 | 3 | 0.942 / 0.922 | 1 | 99 % |

Architectures that skip blocks are the weak ones in the supernet (random
ones score 0.12 to 0.70 there, 0.88 to 0.96 after fine-tuning); generated
with widths 1.0, 0.75, 0.5 and 0.25 only (``--widths 1.0,0.75,0.5,0.25``),
the space skips no block and its supernet ranks architectures more evenly:
the ten score 0.67 to 0.90 on seed 0, and 0.63 to 0.925 on seeds 0 to 2,
where the searched one ranks first in the supernet on every seed (1, 7 and
1 after fine-tuning).

    PYTHONPATH=src python bench/search_road.py --spaces digits mobilenet --seeds 0 1 2
"""

import argparse
import contextlib
import copy
import math
import statistics
import sys
import time
import warnings
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable, Dict, Iterator, List, Sequence, Tuple

import numpy as np
import torch
import torchvision
from torch.utils.data import DataLoader

sys.path.insert(0, str(Path(__file__).resolve().parent))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent))

import generate  # noqa: E402
from _common import fraction, non_negative_int, non_negative_number, number_list, positive_int, summary  # noqa: E402
from examples import search_digits  # noqa: E402
from examples.prune_digits import accuracy, chance_note, digits_loaders  # noqa: E402
from nuvra.autogeneration import TransformationParameters, generate_pruned_search_variants_model  # noqa: E402
from nuvra.experimental.kelmira import tune_search_space_bns  # noqa: E402
from nuvra.latency import current_latency, extract_latency_container, initialize_latency  # noqa: E402
from nuvra.latency import max_latency, min_latency  # noqa: E402
from nuvra.models import SearchSpaceModel  # noqa: E402
from nuvra.utils.batch_norm import tune_bn_stats  # noqa: E402

MOBILENET_IMAGE = (1, 3, 32, 32)
EVALUATION_SEED = 1234


@dataclass
class Road:
    """A search space ready for the search, with its data and settings."""

    space: SearchSpaceModel
    train_loader: DataLoader
    tune_loader: DataLoader
    test_loader: DataLoader
    budget: float
    search: Callable[[], List[int]]
    finetune: Callable[[torch.nn.Module], None]
    bn_batches: int
    notes: Dict[str, object] = field(default_factory=dict)


def _mobilenet_widths(text: str) -> Tuple[TransformationParameters, ...]:
    return tuple(TransformationParameters(width_mult=float(width)) for width in text.split(","))


def _budget(space: SearchSpaceModel, inputs: Tuple[torch.Tensor, ...], fraction: float) -> float:
    """Counts the space's MAC table and returns the budget ``fraction`` of the
    way from the cheapest to the dearest architecture."""
    initialize_latency("mmac.thop", space, inputs)
    fastest, slowest = min_latency(space), max_latency(space)
    return float(fastest + fraction * (slowest - fastest))


def digits_road(seed: int, options: argparse.Namespace) -> Road:
    """The road of ``examples/search_digits.py``, up to the search."""
    torch.manual_seed(seed)
    train_loader, tune_loader, test_loader = digits_loaders(seed=seed)
    space = search_digits.supernet()
    search_digits.pretrain(space, train_loader, options.digits_pretrain_epochs)
    budget = _budget(space, (torch.zeros(search_digits.IMAGE),), options.budget_fraction)

    def search() -> List[int]:
        if options.digits_optimizer == "evolution":
            return search_digits.evolution_search(space, budget, tune_loader, steps=30)
        return search_digits.gradient_search(
            options.digits_optimizer,
            space,
            budget,
            train_loader,
            tune_loader,
            options.digits_search_epochs,
            options.bn_tune_batches,
            options.search_lr,
            options.digits_architecture_optimizer,
        )

    def finetune(network: torch.nn.Module) -> None:
        search_digits.train(network, train_loader, options.finetune_epochs, lr=3e-3, desc="fine-tuning")

    return Road(space, train_loader, tune_loader, test_loader, budget, search, finetune, bn_batches=8)


def mobilenet_road(seed: int, options: argparse.Namespace) -> Road:
    """A trained mobilenet_v2 turned into a generated search space, pretrained fairly."""
    torch.manual_seed(seed)
    train_loader, test_loader = generate.digits_loaders()
    model = torchvision.models.mobilenet_v2(weights=None, width_mult=0.5, num_classes=10)
    generate.train(model, train_loader, options.source_epochs)
    source_accuracy = _fitted_accuracy(model, train_loader, test_loader)
    image = torch.zeros(MOBILENET_IMAGE)
    space = SearchSpaceModel(generate_pruned_search_variants_model(model, _mobilenet_widths(options.widths)))
    notes: Dict[str, object] = {"source accuracy": source_accuracy}
    bn_batches = 8
    widest = [0] * len(space.search_blocks)
    notes["widest before pretraining"] = supernet_accuracy(space, widest, train_loader, test_loader, bn_batches)
    generate.pretrain(space, train_loader, options.pretrain_epochs, options.pretrain_lr, options.weight_decay)
    notes["widest after pretraining"] = supernet_accuracy(space, widest, train_loader, test_loader, bn_batches)
    budget = _budget(space, (image,), options.budget_fraction)

    def search() -> List[int]:
        return generate.search(space, train_loader, budget, options.search_epochs, options.search_lr, options.bn_tune_batches)

    def finetune(network: torch.nn.Module) -> None:
        tune_bn_stats(network, train_loader, reset_bns=True, set_momentums_none=True)
        generate.train(network, train_loader, options.finetune_epochs, lr=1e-3)

    return Road(space, train_loader, train_loader, test_loader, budget, search, finetune, bn_batches, notes)


def _fitted_accuracy(model: torch.nn.Module, train_loader: DataLoader, test_loader: DataLoader) -> float:
    """Test accuracy of ``model`` with its batch-norm statistics re-estimated
    for its weights, measured on a copy and in a random state of its own:
    the road goes on from the network as trained (whose running averages
    lag behind a short training) and the random state it left."""
    fitted = copy.deepcopy(model)
    with torch.random.fork_rng():
        tune_bn_stats(fitted, train_loader, reset_bns=True, set_momentums_none=True)
    return generate.accuracy(fitted, test_loader)


ROADS = {"digits": digits_road, "mobilenet": mobilenet_road}


def supernet_accuracy(
    space: SearchSpaceModel, architecture: Sequence[int], tune_loader: DataLoader, test_loader: DataLoader, batches: int
) -> float:
    """Test accuracy of one architecture run in the supernet, its batch-norm
    statistics re-estimated on ``batches`` batches of ``tune_loader``."""
    space.sample(forward_indices=[[int(index)] for index in architecture])
    tune_search_space_bns(space, False, tune_loader, tune_steps=batches)
    result = accuracy(space, test_loader)
    space.reset_forward_indices()
    return result


def random_architectures(space: SearchSpaceModel, budget: float, count: int, seed: int) -> List[List[int]]:
    """``count`` distinct architectures drawn uniformly among those within ``budget``."""
    table = extract_latency_container(space)
    lengths = [len(block) for block in table.operations_latencies]
    generator = np.random.default_rng(seed)
    found: List[List[int]] = []
    for _ in range(100000):
        if len(found) == count:
            break
        architecture = [int(generator.integers(length)) for length in lengths]
        if current_latency(table, architecture) <= budget and architecture not in found:
            found.append(architecture)
    return found


@dataclass
class Evaluation:
    architecture: List[int]
    mmacs: float
    supernet: float
    finetuned: float
    # Standard deviation of the fine-tuned accuracy over other batch orders (0.0 when not measured).
    finetuned_spread: float = 0.0


@contextlib.contextmanager
def _same_batches(road: Road, seed: int = EVALUATION_SEED) -> Iterator[None]:
    """Every architecture is evaluated on the same batches: the global random
    state and the loaders' own generators start from one seed."""
    with torch.random.fork_rng():
        torch.manual_seed(seed)
        for loader in (road.train_loader, road.tune_loader):
            if loader.generator is not None:
                loader.generator.manual_seed(seed)
        yield


def _finetuned_accuracy(road: Road, architecture: List[int], seed: int) -> float:
    """Test accuracy of one architecture extracted and fine-tuned on the
    batch order of ``seed``, its batch-norm statistics then re-estimated on
    one pass of the road's tuning batches (the same for every architecture).

    The running averages that a short fine-tuning leaves still hold much of
    the supernet's. A whole pass rather than the supernet's few batches: the
    network is measured once, and on the mobilenet road eight batches leave
    its accuracy up to three points below where a whole pass puts it.
    """
    network = road.space.get_network_by_indexes(architecture)
    with _same_batches(road, seed):
        road.finetune(network)
    with _same_batches(road):
        tune_bn_stats(network, road.tune_loader, reset_bns=True, set_momentums_none=True)
    return accuracy(network, road.test_loader)


def evaluate(road: Road, architecture: List[int], orders: int = 1) -> Evaluation:
    """Supernet accuracy (batch norms re-estimated) and accuracy after the
    road's fine-tuning of one architecture, on the same batches for every
    architecture; with ``orders`` above 1 the fine-tuning runs again on as
    many batch orders in all, for the spread of its accuracy."""
    table = extract_latency_container(road.space)
    with _same_batches(road):
        in_supernet = supernet_accuracy(road.space, architecture, road.tune_loader, road.test_loader, road.bn_batches)
    finetuned = [_finetuned_accuracy(road, architecture, EVALUATION_SEED + order) for order in range(orders)]
    spread = statistics.stdev(finetuned) if orders > 1 else 0.0
    return Evaluation(architecture, current_latency(table, architecture), in_supernet, finetuned[0], spread)


def _budget_used(mmacs: float, fastest: float, budget: float) -> float:
    """The share of the budget above the cheapest architecture that an
    architecture of ``mmacs`` uses. A budget at the cheapest architecture
    (``--budget-fraction 0``) leaves nothing above it: an architecture
    within it uses all of that, one above it infinitely more."""
    if budget > fastest:
        return (mmacs - fastest) / (budget - fastest)
    return 1.0 if mmacs <= budget else math.inf


def _rank(value: float, others: Sequence[float]) -> int:
    return 1 + sum(other > value for other in others)


def run(space_name: str, seed: int, options: argparse.Namespace) -> Dict[str, object]:
    """One row: the searched architecture against the random ones."""
    start = time.time()
    road = ROADS[space_name](seed, options)
    searched_architecture = road.search()
    searched = evaluate(road, list(searched_architecture), options.finetune_orders)
    randoms = [
        evaluate(road, arch, options.finetune_orders)
        for arch in random_architectures(road.space, road.budget, options.randoms, seed)
    ]
    fastest = min_latency(road.space)
    supernet_scores = [item.supernet for item in randoms]
    finetuned_scores = [item.finetuned for item in randoms]
    return {
        "space": space_name,
        "seed": seed,
        "searched": searched,
        "randoms": randoms,
        "budget": road.budget,
        "fastest": fastest,
        "budget used": _budget_used(searched.mmacs, fastest, road.budget),
        "supernet median": statistics.median(supernet_scores),
        "supernet best": max(supernet_scores),
        "supernet rank": _rank(searched.supernet, supernet_scores),
        "finetuned median": statistics.median(finetuned_scores),
        "finetuned best": max(finetuned_scores),
        "finetuned rank": _rank(searched.finetuned, finetuned_scores),
        "wider better": any(item.mmacs > searched.mmacs and item.finetuned > searched.finetuned for item in randoms),
        "finetune orders": options.finetune_orders,
        "test images": len(road.test_loader.dataset),
        "notes": road.notes,
        "seconds": time.time() - start,
    }


def _print_row(row: Dict[str, object], verbose: bool) -> None:
    searched: Evaluation = row["searched"]
    # Ranks count among the distinct architectures: the searched one may be one of the random ones.
    n = len({tuple(item.architecture) for item in row["randoms"]} | {tuple(searched.architecture)})
    print(
        f"{row['space']:<10}{row['seed']:>5}"
        f"{searched.supernet:>10.3f}{row['supernet median']:>8.3f}{row['supernet best']:>7.3f}{row['supernet rank']:>5}/{n:<3}"
        f"{searched.finetuned:>10.3f}{row['finetuned median']:>8.3f}{row['finetuned best']:>7.3f}{row['finetuned rank']:>5}/{n:<3}"
        f"{searched.mmacs:>8.3f}{row['budget']:>8.3f}{row['budget used']:>7.0%}{'yes' if row['wider better'] else 'no':>7}",
        flush=True,
    )
    # Ranks among figures at chance level tell nothing of the architectures.
    n_test = row["test images"]
    advice = "its ranks in that column tell nothing; pretrain or fine-tune longer"
    for column, figure in (("supernet", searched.supernet), ("fine-tuned", searched.finetuned)):
        note = chance_note(figure, f"the searched architecture's {column} accuracy", n_test, advice)
        if note is not None:
            print(f"    {note}", flush=True)
    if verbose:
        fields = [f"searched {searched.architecture}"]
        if row["notes"]:
            fields.append(", ".join(f"{key} {value:.3f}" for key, value in row["notes"].items()))
        fields.append(f"{row['seconds']:.0f}s")
        print(f"    {'; '.join(fields)}")
        for item in sorted(row["randoms"], key=lambda item: item.mmacs):
            orders = row["finetune orders"]
            spread = f" (sd {item.finetuned_spread:.3f} over {orders} batch orders)" if orders > 1 else ""
            print(f"    random {item.architecture} {item.mmacs:.3f} MMACs: supernet {item.supernet:.3f}, fine-tuned {item.finetuned:.3f}{spread}")


def _header() -> None:
    print(f"{'':15}{'supernet, batch norms re-estimated':^33}{'after fine-tuning':^33}{'MMACs':^23}")
    print(
        f"{'space':<10}{'seed':>5}{'searched':>10}{'median':>8}{'best':>7}{'rank':>9}"
        f"{'searched':>10}{'median':>8}{'best':>7}{'rank':>9}{'used':>8}{'budget':>8}{'used':>7}{'wider':>7}"
    )


def options_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(description=summary(__doc__))

    def space_option(name: str, type_: Callable[[str], object], text: str) -> None:
        # An option that each space fills in from DEFAULTS where the command line leaves it open.
        key = name.replace("-", "_")
        defaults = ", ".join(f"{space} {settings[key]}" for space, settings in DEFAULTS.items() if key in settings)
        parser.add_argument(f"--{name}", type=type_, default=None, help=f"{text} (default: {defaults})")

    parser.add_argument("--spaces", nargs="+", choices=list(ROADS), default=list(ROADS),
                        help="search spaces, one row per space and seed (default both)")
    parser.add_argument("--seeds", nargs="+", type=non_negative_int, default=[0, 1, 2],
                        help="seeds of the rows: data order, initial weights, search and random picks (default 0 1 2)")
    parser.add_argument("--randoms", type=positive_int, default=9, help="random in-budget architectures per row")
    space_option("budget-fraction", fraction, "budget between the cheapest and the dearest architecture")
    space_option("bn-tune-batches", non_negative_int, "batch-norm re-estimation batches per search step")
    space_option("finetune-epochs", non_negative_int, "fine-tuning epochs of every evaluated network")
    parser.add_argument(
        "--finetune-orders", type=positive_int, default=1, help="batch orders each fine-tuning runs on (the spread shows with --verbose)"
    )
    parser.add_argument("--digits-pretrain-epochs", type=positive_int, default=6,
                        help="pretraining epochs of the digits supernet (default 6)")
    parser.add_argument("--digits-search-epochs", type=positive_int, default=3,
                        help="search epochs of the digits road's gradient optimisers (default 3)")
    parser.add_argument("--digits-optimizer", choices=search_digits.OPTIMIZERS, default="bn",
                        help="search optimiser of the digits road (default bn)")
    parser.add_argument(
        "--digits-architecture-optimizer", choices=list(search_digits.ARCHITECTURE_OPTIMIZERS), default="sgd",
        help="optimiser of the digits road's architecture weights (default sgd)",
    )
    parser.add_argument("--source-epochs", type=positive_int, default=12, help="training epochs of the mobilenet_v2 source")
    space_option("widths", number_list, "generated widths, comma-separated")
    space_option("pretrain-epochs", positive_int, "fair pretraining epochs of the generated space")
    space_option("pretrain-lr", non_negative_number, "pretraining learning rate of the generated space")
    space_option("weight-decay", non_negative_number, "pretraining weight decay of the generated space")
    space_option("search-epochs", positive_int, "search epochs of the generated space")
    space_option("search-lr", non_negative_number, "learning rate of the architecture weights")
    parser.add_argument("--threads", type=positive_int, default=1, help="torch threads (default 1)")
    parser.add_argument("--verbose", action="store_true",
                        help="also list each row's architectures, notes, seconds and fine-tuning spread")
    return parser


# Settings of each space where the command line leaves them open.
DEFAULTS = {
    "digits": {"budget_fraction": 0.4, "bn_tune_batches": 2, "finetune_epochs": 4, "search_lr": 1.0},
    "mobilenet": {
        "budget_fraction": 0.5,
        "bn_tune_batches": 2,
        "finetune_epochs": 3,
        "widths": "1.0,0.75,0.5,0.25,0.0",
        "pretrain_epochs": 3,
        "pretrain_lr": 1e-3,
        "weight_decay": 1e-2,
        "search_epochs": 2,
        "search_lr": 0.05,
    },
}


def _space_options(options: argparse.Namespace, space_name: str) -> argparse.Namespace:
    filled = copy.copy(options)
    for key, value in DEFAULTS[space_name].items():
        if getattr(filled, key) is None:
            setattr(filled, key, value)
    return filled


def main() -> int:
    options = options_parser().parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    print(f"torch threads: {torch.get_num_threads()}")
    _header()
    for space_name in options.spaces:
        space_options = _space_options(options, space_name)
        for seed in options.seeds:
            _print_row(run(space_name, seed, space_options), options.verbose)
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
