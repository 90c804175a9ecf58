"""Timing, option and report helpers shared by the benchmark scripts."""

import argparse
import gc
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


def rotating_seconds(calls, repeats, collect_garbage=False):
    """Wall times of each of ``calls``, in seconds, one tuple per repetition:
    the calls are timed in turn (after one warm-up call of each) so that all
    see the same machine load. Each result is dropped after its clock stops
    (see :func:`timed_seconds`).

    With ``collect_garbage``, the cycle collector runs before each timed
    call, outside the clock: for calls that build a model, whose earlier
    results would otherwise be collected, at the size of the whole heap, in
    whichever call happens to come next.
    """
    for call in calls:
        call()
    rounds = []
    for _ in range(repeats):
        times = []
        for call in calls:
            if collect_garbage:
                gc.collect()
            times.append(timed_seconds(call))
        rounds.append(tuple(times))
    return rounds


def alternating_seconds(first, second, repeats, collect_garbage=False):
    """Wall times of ``first`` and ``second``, in seconds, one pair per
    repetition, timed in turn (see :func:`rotating_seconds`)."""
    return rotating_seconds((first, second), repeats, collect_garbage)


def median_ratio(rounds, case, baseline):
    """The median over ``rounds`` (one sequence of times per round, as
    :func:`rotating_seconds` gives them) of the time at index ``case`` over
    the time at index ``baseline`` within a round: the two saw the same
    machine load, so a change of load between rounds does not move it, as
    it moves a ratio of two medians or of two best times."""
    return statistics.median(times[case] / times[baseline] for times in rounds)


def median_times(rounds):
    """The median time of each call over ``rounds`` (see :func:`median_ratio`)."""
    return tuple(statistics.median(times) for times in zip(*rounds))


def summary(doc):
    """The first paragraph of a script's docstring on one line, for its
    ``--help`` description (a first line alone may stop mid-sentence)."""
    return " ".join(doc.strip().split("\n\n")[0].split())


# The exit status of a script that ran to its end but missed a target;
# ``make bench`` lists such scripts apart from those that failed.
TARGETS_MISSED = 3


class Targets:
    """The targets a script checks, row by row.

    Each check returns the note that ends the row's line: nothing when the
    target is met, "  above target" (or "below", "outside") when it is
    missed, a NaN missing every target. :meth:`exit_status` ends the run.
    """

    def __init__(self):
        self.missed = []

    def at_most(self, row, value, target):
        """The note of ``row``, whose ``value`` must be at most ``target``."""
        return self._note(row, value <= target, "above")

    def at_least(self, row, value, target):
        """The note of ``row``, whose ``value`` must be at least ``target``."""
        return self._note(row, value >= target, "below")

    def within(self, row, value, low, high):
        """The note of ``row``, whose ``value`` must lie in ``[low, high]``."""
        return self._note(row, low <= value <= high, "outside")

    def _note(self, row, met, side):
        if met:
            return ""
        self.missed.append(row)
        return f"  {side} target"

    def exit_status(self):
        """Prints whether every target was met, naming the rows that missed
        one, and returns the script's exit status (``TARGETS_MISSED`` then)."""
        if not self.missed:
            print("targets met")
            return 0
        print(f"targets missed: {'; '.join(self.missed)}")
        return TARGETS_MISSED


def positive_int(text):
    """An option's value that must be a whole number above zero (a count of
    threads, repeats, rounds or epochs)."""
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number above zero")
    return value


def non_negative_int(text):
    """An option's value that must be a whole number, zero or more (a seed, a
    count that may be none)."""
    value = int(text)
    if value < 0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number of zero or more")
    return value


def fraction(text):
    """An option's value that must be a number from 0 to 1."""
    value = float(text)
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number from 0 to 1")
    return value


def non_negative_number(text):
    """An option's value that must be a finite number, zero or more (a
    learning rate, a weight decay, a width multiplier)."""
    value = float(text)
    if not 0.0 <= value < float("inf"):
        raise argparse.ArgumentTypeError(f"{text!r} is not a finite number of zero or more")
    return value


def number_list(text):
    """An option's value that must be comma-separated finite numbers, zero or
    more each; the list is checked whole, and returned as given."""
    for item in text.split(","):
        try:
            non_negative_number(item)
        except (ValueError, argparse.ArgumentTypeError) as e:
            raise argparse.ArgumentTypeError(f"{text!r} is not a list of finite numbers of zero or more") from e
    return text


def device_name(text):
    """An option's value that must name a torch device this machine has."""
    import torch

    try:
        device = torch.device(text)
    except RuntimeError as e:
        raise argparse.ArgumentTypeError(f"{text!r} is not a torch device") from e
    if device.type == "cuda" and not torch.cuda.is_available():
        raise argparse.ArgumentTypeError(f"{text!r}: no CUDA device is available")
    return text


def torchvision_name(text):
    """An option's value that must name a torchvision classification model."""
    import torchvision

    if text not in torchvision.models.list_models(module=torchvision.models):
        raise argparse.ArgumentTypeError(f"{text!r} is not a torchvision classification model")
    return text


def parse_options(doc, parser=None):
    """Parses the command line with ``parser`` (by default one of no
    options), whose ``--help`` describes the script by the first paragraph
    of ``doc``."""
    parser = parser or argparse.ArgumentParser()
    parser.description = summary(doc)
    return parser.parse_args()


def set_threads_option(doc):
    """Parses ``--threads`` (default 1) and sets the torch thread count; the
    first paragraph of ``doc`` describes the script."""
    import torch

    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=positive_int, default=1, help="torch threads (default 1)")
    torch.set_num_threads(parse_options(doc, parser).threads)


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


def models_parser(description, models, repeats):
    """A parser of ``--repeats``, ``--models`` and ``--threads`` (default 1)."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--repeats", type=positive_int, default=repeats,
                        help=f"rounds of interleaved timings per model (default {repeats})")
    parser.add_argument("--models", nargs="+", type=torchvision_name, default=list(models),
                        help=f"torchvision classification models (default {' '.join(models)})")
    parser.add_argument("--threads", type=positive_int, default=1, help="torch intra-op threads (default 1)")
    return parser


def model_options(description, models, repeats, parser=None):
    """Parses ``--repeats``, ``--models`` and ``--threads`` (default 1) with
    ``parser`` (by default that of :func:`models_parser`), sets the torch
    thread count and silences warnings."""
    import torch

    options = (parser or models_parser(description, models, repeats)).parse_args()
    torch.set_num_threads(options.threads)
    warnings.simplefilter("ignore")
    return options


class UnsuitableModel(ValueError):
    """A model given with ``--models`` that a script's transformation cannot
    take; the message says why."""


def torchvision_model(name):
    """A torchvision model of random weights, in evaluation mode."""
    import torchvision

    return getattr(torchvision.models, name)(weights=None).eval()


def parameter_copies(model):
    """A copy of every parameter of ``model``, made without autograd."""
    import torch

    with torch.no_grad():
        return [parameter.clone() for parameter in model.parameters()]


def compare_with_fx_trace(description, models, target, count_title, transform_title, prepare, copy_weights=False):
    """Times a model transformation against one ``torch.fx.symbolic_trace``
    of each model, in turn (garbage collected outside the clock), and prints
    a table of the median times and the median of the per-round ratios.

    ``prepare(model)`` returns the number shown under ``count_title`` and the
    transformation to time, or raises :class:`UnsuitableModel`; every model
    is prepared before any is timed, and one that is unsuitable is refused
    as the command line's error. With ``copy_weights``, for a transformation
    whose result holds its own copy of the model's weights, the baseline is
    the trace and one copy of the model's parameters, timed in the same turns.

    Returns:
        The script's exit status (see :meth:`Targets.exit_status`).
    """
    import torch

    parser = models_parser(description, models, repeats=5)
    options = model_options(description, models, 5, parser)
    baselines = [("fx trace ms", torch.fx.symbolic_trace)]
    if copy_weights:
        baselines.append(("weights copy ms", parameter_copies))
    prepared = []
    for name in options.models:
        model = torchvision_model(name)
        try:
            prepared.append((name, model, *prepare(model)))
        except UnsuitableModel as error:
            parser.error(f"argument --models: {name!r} {error}")
    rows = []
    for name, model, count, transform_model in prepared:
        calls = [lambda step=step: step(model) for _, step in baselines] + [transform_model]
        rounds = rotating_seconds(calls, options.repeats, collect_garbage=True)
        *baseline, transform = median_times(rounds)
        ratio = median_ratio([(sum(times[:-1]), times[-1]) for times in rounds], 1, 0)
        rows.append((name, count, baseline, transform, ratio))
    width = len(count_title)
    name_width = max([14, *(len(name) for name in options.models)])
    titles = "".join(f" {title:>12}" for title, _ in baselines)
    print(f"torch threads: {torch.get_num_threads()}")
    print(f"{'model':<{name_width}} {count_title:>{width}}{titles} {transform_title:>12} {'ratio':>6}  (target <= {target})")
    targets = Targets()
    for name, count, baseline, transform, ratio in rows:
        columns = "".join(f" {seconds * 1e3:>{max(12, len(title))}.2f}" for (title, _), seconds in zip(baselines, baseline))
        print(
            f"{name:<{name_width}} {count:>{width}}{columns} {transform * 1e3:>12.2f} {ratio:>6.2f}"
            f"{targets.at_most(name, ratio, target)}"
        )
    return targets.exit_status()
