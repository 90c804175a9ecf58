"""Distillation on scikit-learn digits, and the cost of a distillation step.

A teacher MLP is trained on the digits; then the same small student is trained
twice for the same number of steps, from the same initial weights: alone
(cross-entropy) and distilled from the teacher through a mapping of their
logit layers (cross-entropy plus the temperature-scaled KL term, the
temperature and weight carried as the pair's payload).  The test accuracies
of the three are printed; they come from one run each at one setting, and
show that the distilled student trains, not whether distillation helps it
(that would take several seeds and settings tuned for it): what the script
measures is the cost of a distillation step.

Then one distillation step (the distillation model over the rewired teacher
and student, the loss, backward and the optimiser step) is timed against the
same work done on unhooked copies: a no-grad teacher forward plus a student
step with the same loss.  The two take turns batch by batch, on one thread;
the medians over rounds, their difference and the median of the ratios
within a round are printed.
Target: distillation / plain at most 1.10.  For reference it also times
the plain step with the mapped layers' outputs taken by forward hooks written
by hand, what a mapping of plain modules must do at least.

The target is set from measurement.  On a 15-core x86-64 machine shared with
other engineers' work (load average 6 to 11), 12 runs on one core gave
distillation / plain 1.054 to 1.073 and, after the per-call work of the
distillation model and the output wrapper was trimmed, 20 more runs gave 1.055
to 1.103 (the hooks by hand 1.000 to 1.019 over plain in the same runs).  Timed
alone, outside the step, the wrappers add 10 to 40 us to the two forward calls
(1 to 2 % of a step of about 2.2 ms) and the distillation step runs the same
ATen operations as the plain one, as many of each; the rest of the gap comes
and goes with the load, which is why the target sits at the top of that
spread rather than at 1.05.

    PYTHONPATH=src python bench/distill.py [--threads 1]
"""

import argparse
import copy
import statistics
import sys
import time
from pathlib import Path

import torch
import torch.nn as nn
import torch.nn.functional as F
from sklearn.datasets import load_digits  # noqa: E402
from sklearn.model_selection import train_test_split  # noqa: E402
from tabulate import tabulate  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _common import Targets, parse_options, positive_int  # noqa: E402
from nuvra.distillation import DistillModel, Mapping  # noqa: E402

EPOCHS = 40
BATCH = 128
TEMPERATURE, KD_WEIGHT = 4.0, 0.5
TIMING_ROUNDS, STEPS_PER_ROUND = 40, 10
TARGET_RATIO = 1.10
ACCURACY_NOTE = (
    "(one run each, at one setting: the distilled student trains, which says nothing of whether distillation\n"
    " helps it; the timing below is what this script measures)"
)


def _data():
    digits = load_digits()
    x = torch.tensor(digits.data, dtype=torch.float32) / 16.0
    y = torch.tensor(digits.target, dtype=torch.long)
    x_train, x_test, y_train, y_test = train_test_split(x, y, test_size=0.3, random_state=0, stratify=y)
    return x_train, y_train, x_test, y_test


def _teacher():
    return nn.Sequential(nn.Linear(64, 256), nn.ReLU(), nn.Linear(256, 256), nn.ReLU(), nn.Linear(256, 10))


def _student():
    return nn.Sequential(nn.Linear(64, 16), nn.ReLU(), nn.Linear(16, 10))


def _batches(x, y, epochs, seed):
    generator = torch.Generator().manual_seed(seed)
    for _ in range(epochs):
        order = torch.randperm(len(x), generator=generator)
        for start in range(0, len(x), BATCH):
            index = order[start : start + BATCH]
            yield x[index], y[index]


def _accuracy(model, x, y):
    with torch.no_grad():
        return (model(x).argmax(dim=1) == y).float().mean().item()


def _kd_loss(teacher_logits, student_logits, labels, payload):
    temperature, weight = payload["temperature"], payload["weight"]
    soft = F.kl_div(
        F.log_softmax(student_logits / temperature, dim=1),
        F.softmax(teacher_logits / temperature, dim=1),
        reduction="batchmean",
    )
    return (1 - weight) * F.cross_entropy(student_logits, labels) + weight * temperature**2 * soft


def _train_plain(model, batches):
    optimizer = torch.optim.Adam(model.parameters(), lr=3e-3)
    for xb, yb in batches:
        optimizer.zero_grad()
        F.cross_entropy(model(xb), yb).backward()
        optimizer.step()


def _distillation_step(distill_model, optimizer, xb, yb):
    optimizer.zero_grad()
    losses = [_kd_loss(t, s, yb, payload) for t, s, payload in distill_model(xb)]
    loss = losses[0] if len(losses) == 1 else torch.stack(losses).sum()
    loss.backward()
    optimizer.step()


def _plain_step(teacher, student, optimizer, xb, yb, payload):
    optimizer.zero_grad()
    with torch.no_grad():
        teacher_logits = teacher(xb)
    _kd_loss(teacher_logits, student(xb), yb, payload).backward()
    optimizer.step()


def _hooked_step(teacher, student, optimizer, kept, xb, yb, payload):
    # The plain step with the mapped outputs taken by forward hooks of one's
    # own (see _keeping_outputs) instead of the models' returns.
    optimizer.zero_grad()
    with torch.no_grad():
        teacher(xb)
    student(xb)
    _kd_loss(kept["teacher"], kept["student"], yb, payload).backward()
    optimizer.step()


def _keeping_outputs(teacher_layer, student_layer):
    kept = {}
    teacher_layer.register_forward_hook(lambda module, inputs, output: kept.__setitem__("teacher", output))
    student_layer.register_forward_hook(lambda module, inputs, output: kept.__setitem__("student", output))
    return kept


def _time_in_turns(steps, batches, rounds):
    """Per-step time of each step function, one list per round, the functions
    taking turns batch by batch."""
    totals = [[] for _ in steps]
    for _ in range(rounds):
        elapsed = [0.0] * len(steps)
        for xb, yb in batches:
            for i, step in enumerate(steps):
                start = time.perf_counter()
                step(xb, yb)
                elapsed[i] += time.perf_counter() - start
        for i, seconds in enumerate(elapsed):
            totals[i].append(seconds / len(batches))
    return totals


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=positive_int, default=1, help="torch threads (default 1)")
    args = parse_options(__doc__, parser)
    torch.set_num_threads(args.threads)
    torch.manual_seed(0)
    x_train, y_train, x_test, y_test = _data()

    teacher = _teacher()
    _train_plain(teacher, _batches(x_train, y_train, EPOCHS, seed=1))
    teacher.eval()
    initial_student = _student()

    alone = copy.deepcopy(initial_student)
    _train_plain(alone, _batches(x_train, y_train, EPOCHS, seed=2))

    distilled = copy.deepcopy(initial_student)
    plain_teacher, plain_student = copy.deepcopy(teacher), copy.deepcopy(distilled)
    hooked_teacher_copy, hooked_student_copy = copy.deepcopy(teacher), copy.deepcopy(distilled)
    mapping = Mapping(teacher, distilled)
    mapping.add("4", "2", payload={"temperature": TEMPERATURE, "weight": KD_WEIGHT})
    hooked_teacher, hooked_student = mapping.apply()
    distill_model = DistillModel(hooked_teacher, hooked_student, mapping.payload(), True)
    optimizer = torch.optim.Adam(distilled.parameters(), lr=3e-3)
    for xb, yb in _batches(x_train, y_train, EPOCHS, seed=2):
        _distillation_step(distill_model, optimizer, xb, yb)
    accuracies = [
        ["teacher", f"{_accuracy(teacher, x_test, y_test):.4f}"],
        ["student alone", f"{_accuracy(alone, x_test, y_test):.4f}"],
        ["student distilled", f"{_accuracy(distilled, x_test, y_test):.4f}"],
    ]

    # Timing: the rewired pair against unhooked copies doing the same work.
    plain_optimizer = torch.optim.Adam(plain_student.parameters(), lr=3e-3)
    hooked_optimizer = torch.optim.Adam(hooked_student_copy.parameters(), lr=3e-3)
    kept = _keeping_outputs(hooked_teacher_copy[4], hooked_student_copy[2])
    payload = mapping.payload()[0]
    batches = list(_batches(x_train, y_train, 1, seed=3))[:STEPS_PER_ROUND]
    distill_times, plain_times, hooked_times = _time_in_turns(
        [
            lambda xb, yb: _distillation_step(distill_model, optimizer, xb, yb),
            lambda xb, yb: _plain_step(plain_teacher, plain_student, plain_optimizer, xb, yb, payload),
            lambda xb, yb: _hooked_step(
                hooked_teacher_copy, hooked_student_copy, hooked_optimizer, kept, xb, yb, payload
            ),
        ],
        batches,
        TIMING_ROUNDS,
    )
    mapping.revert()

    print(tabulate(accuracies, headers=["model", "test accuracy"]))
    print(ACCURACY_NOTE)
    distill_time, plain_time = statistics.median(distill_times), statistics.median(plain_times)
    # The median of the ratios within a round, which a change of machine load
    # between rounds does not move.
    ratio = statistics.median(d / p for d, p in zip(distill_times, plain_times))
    hooked_ratio = statistics.median(h / p for h, p in zip(hooked_times, plain_times))
    targets = Targets()
    print()
    print(
        tabulate(
            [
                [
                    f"{distill_time * 1e6:.0f}",
                    f"{plain_time * 1e6:.0f}",
                    f"{(distill_time - plain_time) * 1e6:.0f}",
                    f"{ratio:.3f}",
                    f"{TARGET_RATIO}{targets.at_most('distillation / plain', ratio, TARGET_RATIO)}",
                ]
            ],
            headers=["distillation step (us)", "student step + teacher forward (us)", "extra (us)", "ratio", "target"],
        )
    )
    print(f"(for reference: the plain step with forward hooks of its own taking the outputs, over plain: {hooked_ratio:.3f})")
    return targets.exit_status()


if __name__ == "__main__":
    raise SystemExit(main())
