"""Timing, option and report helpers shared by the benchmark scripts."""

import argparse
import statistics
import time
import warnings


def timed_seconds(fn):
    """Wall time of one call of ``fn``, in seconds. Its result is dropped
    after the clock stops: the call is timed for building the result, not for
    freeing it (a result held in reference cycles would be freed by the cycle
    collector later in any case)."""
    start = time.perf_counter()
    result = fn()
    elapsed = time.perf_counter() - start
    del result
    return elapsed


def median_seconds(fn, repeats):
    """Median wall time of ``repeats`` calls of ``fn``, in seconds."""
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def alternating_seconds(first, second, repeats):
    """Wall times of ``first`` and ``second``, in seconds, one pair per
    repetition: the two are timed in turn (after one warm-up call of each) so
    that both see the same machine load."""
    first(), second()
    pairs = []
    for _ in range(repeats):
        start = time.perf_counter()
        first()
        middle = time.perf_counter()
        second()
        pairs.append((middle - start, time.perf_counter() - middle))
    return pairs


def best_alternating_seconds(first, second, repeats):
    """Best wall times of ``first`` and ``second``, in seconds, timed in turn
    repetition after repetition (see :func:`alternating_seconds`)."""
    pairs = alternating_seconds(first, second, repeats)
    return min((a for a, _ in pairs), default=float("inf")), min((b for _, b in pairs), default=float("inf"))


def paired_median_seconds(first, second, repeats):
    """Median wall times of ``first`` and ``second``, in seconds, timed in
    turn (see :func:`alternating_seconds`); the ratio of the two is the median
    ratio of the pairs, which a change of machine load between pairs does
    not move."""
    pairs = alternating_seconds(first, second, repeats)
    ratio = statistics.median(a / b for a, b in pairs)
    second_seconds = statistics.median(b for _, b in pairs)
    return ratio * second_seconds, second_seconds


def summary(doc):
    """The first paragraph of a script's docstring on one line, for its
    ``--help`` description (a first line alone may stop mid-sentence)."""
    return " ".join(doc.strip().split("\n\n")[0].split())


def target_flag(ratio, target):
    """The note that ends a table row whose ratio is above ``target``
    (nothing when the target is met)."""
    return "" if ratio <= target else "  above target"


def set_threads_option(doc):
    """Parses ``--threads`` (default 1) and sets the torch thread count; the
    first paragraph of ``doc`` describes the script."""
    import torch

    parser = argparse.ArgumentParser(description=summary(doc))
    parser.add_argument("--threads", type=int, default=1, help="torch threads (default 1)")
    torch.set_num_threads(parser.parse_args().threads)


def search_choice(channels):
    """A choice point of a search space: a 3x3 ConvBN, a 5x5 ConvBN and a
    mobile inverted bottleneck of expansion 3, all ``channels`` wide."""
    from nuvra.models.operations import ConvBN, SearchableMobileInvertedBottleneck, SearchVariantsContainer

    return SearchVariantsContainer(
        [
            ConvBN(channels, channels, 3),
            ConvBN(channels, channels, 5),
            SearchableMobileInvertedBottleneck(channels, channels, expand_ratio=3),
        ]
    )


def model_options(description, models, repeats):
    """Parses ``--repeats``, ``--models`` and ``--threads`` (default 1), sets
    the torch thread count and silences warnings."""
    import torch

    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--repeats", type=int, default=repeats)
    parser.add_argument("--models", nargs="*", default=list(models))
    parser.add_argument("--threads", type=int, default=1, help="torch intra-op threads (default 1)")
    options = parser.parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    return options


def torchvision_model(name):
    """A torchvision model of random weights, in evaluation mode."""
    import torchvision

    return getattr(torchvision.models, name)(weights=None).eval()


def compare_with_fx_trace(description, models, target, count_title, transform_title, prepare):
    """Times a model transformation against one ``torch.fx.symbolic_trace``
    of each model, in turn and keeping the best times, and prints a table.

    ``prepare(model)`` returns the number shown under ``count_title`` and the
    transformation to time.
    """
    import torch

    options = model_options(description, models, repeats=5)
    rows = []
    for name in options.models:
        model = torchvision_model(name)
        count, transform_model = prepare(model)
        trace, transform = best_alternating_seconds(
            lambda: torch.fx.symbolic_trace(model), transform_model, options.repeats
        )
        rows.append((name, count, trace, transform, transform / trace))
    width = len(count_title)
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<14} {count_title:>{width}} {'fx trace ms':>12} {transform_title:>12} {'ratio':>6}  (target <= {target})")
    for name, count, trace, transform, ratio in rows:
        print(
            f"{name:<14} {count:>{width}} {trace * 1e3:>12.2f} {transform * 1e3:>12.2f} {ratio:>6.2f}"
            f"{target_flag(ratio, target)}"
        )
    return 0
