"""Thresholds for anomaly scores: from good samples alone, or from good and defect samples.

An inspection judges a shot OK when its score is not above the threshold, so a
threshold separates the scores of good shots (at or below) from those of faulty
ones (above).

* ``auto_threshold`` needs only good shots: the mean of their scores plus
  ``sigma`` times their spread (the sample standard deviation). A few shots say
  little about the spread, so the spread is never taken smaller than
  ``min_spread`` (in score units) nor than a tenth of the mean score; with a
  single good shot the threshold is its score plus ``sigma`` times that floor.
* ``calibrate_with_defects`` also uses shots of the fault: it picks the
  threshold that maximises Youden's J statistic (true-positive rate plus
  true-negative rate minus one) and places it halfway into the gap above the
  chosen score, so that both sides keep a margin.
"""

from __future__ import annotations

import math
from typing import Any, Sequence

import numpy as np

#: Smallest spread assumed for good scores, in score units. For the presence
#: inspection a score unit is one standard deviation of the image's grey levels.
MIN_SPREAD = 0.05

#: The spread is also at least this share of the mean good score.
RELATIVE_SPREAD = 0.1


def _scores(values: Sequence[Any], what: str) -> np.ndarray:
    """The scores as a 1-D float64 array; ValueError for non-numbers, NaN or infinities."""
    try:
        arr = np.asarray([float(v) for v in values], dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{what} scores must be numbers: {exc}") from None
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{what} scores must be finite numbers")
    return arr


def auto_threshold(scores: Sequence[float], sigma: float = 3.0, *, min_spread: float = MIN_SPREAD) -> float:
    """Threshold from good scores alone: mean + sigma * spread (see the module's notes).

    ``sigma`` must be a finite number not below 0; ``scores`` must hold at least
    one finite number.
    """
    good = _scores(scores, "good")
    if good.size == 0:
        raise ValueError("auto_threshold: at least one good score is required")
    sigma = float(sigma)
    if not math.isfinite(sigma) or sigma < 0:
        raise ValueError(f"sigma must be a finite number not below 0, not {sigma}")
    min_spread = float(min_spread)
    if not math.isfinite(min_spread) or min_spread < 0:
        raise ValueError(f"min_spread must be a finite number not below 0, not {min_spread}")
    with np.errstate(over="ignore", invalid="ignore"):
        mean = float(good.mean())
        spread = float(good.std(ddof=1)) if good.size > 1 else 0.0
    spread = max(spread, min_spread, RELATIVE_SPREAD * abs(mean))
    threshold = mean + sigma * spread
    if not math.isfinite(threshold):
        raise ValueError("auto_threshold: the scores are too large to give a finite threshold")
    return threshold


def calibrate_with_defects(good: Sequence[float], defect: Sequence[float]) -> tuple[float, dict[str, Any]]:
    """Threshold from good and defect scores, chosen by Youden's J.

    Returns ``(threshold, metrics)``; ``metrics`` is a JSON-encodable mapping
    with the true-positive rate "tpr" (defects judged NG), the true-negative
    rate "tnr" (good shots judged OK), "j", the counts "n_good", "n_defect",
    "tp", "fn", "tn", "fp", and "method". Without defect scores the threshold is
    ``auto_threshold(good)``, "method" is "auto" and the rates that need defects
    ("tpr", "j") are None.
    """
    g = _scores(good, "good")
    d = _scores(defect, "defect")
    if g.size == 0:
        raise ValueError("calibrate_with_defects: at least one good score is required")
    if d.size == 0:
        threshold = auto_threshold(g.tolist())
        tn = int((g <= threshold).sum())
        return threshold, {
            "method": "auto", "tpr": None, "tnr": tn / g.size, "j": None,
            "n_good": int(g.size), "n_defect": 0, "tp": 0, "fn": 0, "tn": tn, "fp": int(g.size) - tn,
        }

    # Every candidate threshold is a score: at candidate c, scores <= c are OK.
    candidates = np.unique(np.concatenate([g, d]))
    g_sorted, d_sorted = np.sort(g), np.sort(d)
    tn = np.searchsorted(g_sorted, candidates, side="right")  # good at or below c
    fn = np.searchsorted(d_sorted, candidates, side="right")  # defects at or below c
    j = tn / g.size + (d.size - fn) / d.size - 1.0
    best = int(np.argmax(j))  # first (lowest) candidate of the best J
    # Halfway into the gap up to the next score keeps a margin on both sides.
    threshold = float(candidates[best])
    if best + 1 < candidates.size:
        threshold = float(candidates[best] / 2.0 + candidates[best + 1] / 2.0)
    tn_b, fn_b = int(tn[best]), int(fn[best])
    tp_b = int(d.size) - fn_b
    return threshold, {
        "method": "youden", "tpr": tp_b / d.size, "tnr": tn_b / g.size, "j": float(j[best]),
        "n_good": int(g.size), "n_defect": int(d.size), "tp": tp_b, "fn": fn_b, "tn": tn_b,
        "fp": int(g.size) - tn_b,
    }
