"""Label selectors that choose from the calibration scores alone.

They build and measure no model: the uniform selector removes the same share of
every gate, the global one the least important channels of the whole network.
"""

import warnings
from abc import abstractmethod
from typing import Union

import torch

from nuvra.pruning.drelwick.base import PruningLabelSelector
from nuvra.pruning.labels import Label
from nuvra.pruning.wessorin import ModelPruningInfo


class ScorePruningLabelSelector(PruningLabelSelector):
    """Base of the selectors that work on the labels and scores of the gates.

    ``select`` extracts the labels grouped by gates and their scores and hands
    both to :meth:`_select`.
    """

    @abstractmethod
    def _select(self, labels_by_gates: list, labels_score: dict) -> list:
        """Chooses the labels to prune.

        Args:
            labels_by_gates: one tuple of labels per gate, least important first.
            labels_score: the score of every label; lower is less important.

        Returns:
            The labels to prune, each once.
        """

    def select(self, model: torch.nn.Module, wessorin: ModelPruningInfo) -> list:
        """Chooses the labels to prune from the calibration scores.

        Args:
            model: the calibrated model; not used.
            wessorin: its ``ModelPruningInfo``; not changed.

        Returns:
            A list of ``Label``.

        Raises:
            TypeError: ``_select`` returned something other than a list.
            ValueError: the record holds no importances, a NaN or infinite
                one, or, for a selector that ranks the labels of different
                gates against each other, only zeros.
        """
        self._check_importances(wessorin)
        labels_by_gates, labels_score = self.extract_labels_info(wessorin)
        return self._select(labels_by_gates, labels_score)


class UniformPruningLabelSelector(ScorePruningLabelSelector):
    """Removes the same share of channels in every gate.

    Each gate loses ``int(len(gate) * pruning_ratio)`` of its least important
    labels; its most important label is skipped (the next one is taken in its
    place), so no gate is emptied.

    Args:
        pruning_ratio: share of each gate's channels to remove, in ``[0, 1)``.

    Raises:
        TypeError: ``pruning_ratio`` is not a real number.
        ValueError: ``pruning_ratio`` is outside ``[0, 1)`` or NaN.

    >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3))
    >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
    >>> len(UniformPruningLabelSelector(0.5).select(model=model, wessorin=wessorin))
    4
    """

    pruning_ratio: float

    def __init__(self, pruning_ratio: float):
        ratio = float(pruning_ratio)
        # A negative ratio would slice from the end of each gate; NaN fails both bounds.
        if not 0.0 <= ratio < 1.0:
            raise ValueError(f'"pruning_ratio" must be in [0, 1), got {ratio}')
        self.pruning_ratio = ratio
        super().__init__()

    def _select(self, labels_by_gates: list, labels_score: dict) -> list:
        most_important_labels = self.get_most_important_labels(labels_by_gates)
        pruning_labels = set()
        for gate_labels in labels_by_gates:
            n_to_remove = int(len(gate_labels) * self.pruning_ratio)
            candidates = [label for label in gate_labels if label not in most_important_labels]
            pruning_labels.update(candidates[:n_to_remove])
        return list(pruning_labels)


class GlobalPruningLabelSelectorByChannels(ScorePruningLabelSelector):
    """Removes the least important channels of the whole network.

    Args:
        n_channels_or_ratio: below 1.0, the share of the candidate labels to
            remove; from 1 up, an exact number of labels (an ``int``).  The
            candidates are all scored labels except the most important label of
            each gate.

    Raises:
        ValueError: ``n_channels_or_ratio`` is 0 or less, or NaN.

    >>> from nuvra.pruning.calibrate import calibrate_model_for_pruning
    >>> model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3), torch.nn.ReLU(), torch.nn.Conv2d(8, 4, 3))
    >>> wessorin = calibrate_model_for_pruning(model, [(torch.randn(2, 3, 8, 8),)], lambda out, sample: out.sum())
    >>> len(GlobalPruningLabelSelectorByChannels(3).select(model=model, wessorin=wessorin))
    3
    """

    _n_channels_or_ratio: Union[int, float]
    _ranks_across_gates = True

    def __init__(self, n_channels_or_ratio: Union[int, float]):
        self.n_channels_or_ratio = n_channels_or_ratio
        super().__init__()

    @property
    def n_channels_or_ratio(self) -> Union[int, float]:
        """The number of labels to remove, or the share of the candidates below 1.0."""
        return self._n_channels_or_ratio

    @n_channels_or_ratio.setter
    def n_channels_or_ratio(self, value: Union[int, float]) -> None:
        # NaN is no count and no share either: it would fail only when slicing.
        if not value > 0:
            raise ValueError("n_channels_or_ratio must be > 0")
        self._n_channels_or_ratio = value

    def _select(self, labels_by_gates: list, labels_score: dict) -> list:
        most_important_labels = self.get_most_important_labels(labels_by_gates)
        prunable_labels = [label for label in labels_score if label not in most_important_labels]
        prunable_labels.sort(key=labels_score.__getitem__)
        if self._n_channels_or_ratio < 1.0:
            n_channels_to_remove = int(len(prunable_labels) * self._n_channels_or_ratio)
        else:
            n_channels_to_remove = self._n_channels_or_ratio
        if n_channels_to_remove >= len(prunable_labels):
            warnings.warn("Cannot remove more channels than allowed")
        return prunable_labels[:n_channels_to_remove]
