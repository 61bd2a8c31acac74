"""Thresholds for anomaly scores: from good samples alone, or from good and defect samples.

An inspection judges a shot OK when its score is not above the threshold, so a
threshold separates the scores of good shots (at or below) from those of faulty
ones (above).

* ``auto_threshold`` needs only good shots: the mean of their scores plus
  ``sigma`` times their spread (the sample standard deviation). A few shots say
  little about the spread, so the spread is never taken smaller than
  ``min_spread`` (in score units) nor than a tenth of the mean score; with a
  single good shot the threshold is its score plus ``sigma`` times that floor.
  The rule is only as honest as the scores it is given: they must be scores of
  shots that the model was not built from (the presence detector scores its
  teach shots held out for this reason).
* ``calibrate_with_defects`` also uses shots of the fault, but a line must not
  pay for detection with false alarms. The threshold is never below the
  good-shot rule ``auto_threshold(good, sigma, min_spread=...)``; above that floor it is the
  one that maximises Youden's J statistic (true-positive rate plus
  true-negative rate minus one): the floor itself when it is the best, else
  halfway into the gap above the chosen score. ``sigma`` is the smallest of ``SIGMA_STEPS`` for which the whole rule,
  cross-validated (each good and defect shot scored by a threshold chosen
  without it), raises false alarms on at most ``target_false_alarm`` of the
  good shots (``TARGET_FALSE_ALARM``, 0.5 %, by default). With fewer than 200
  good shots that means no held-out false alarm at all. With defect scores and
  at least ``BELOW_FLOOR_GOOD`` good scores the
  floor is first tried with ``BELOW_FLOOR_SPREAD`` of its smallest spread (the
  defects show what must be caught, and the cross-validation what a lower
  threshold costs), so a calibration may set a threshold below the one taught;
  only when no step qualifies so is the whole ``MIN_SPREAD`` kept. Not lower:
  fifty shots cannot show the rare good shot that the smallest spread stands for. When no step
  qualifies the calibration is refused with a ValueError, and the threshold in
  force stays. The metrics report the held-out rates, so a defect set with
  faults the inspection cannot see shows as a low detection rate, not as a
  threshold moved into the good shots.
"""

from __future__ import annotations

import math
from typing import Any, Sequence

import numpy as np

#: Smallest spread assumed for good scores, in score units. For the presence
#: inspection a score unit is one spread (standard deviation) of the image's
#: grey channel: ten good shots rarely show the rare shot (a strong glint, the
#: edge of the fixture's play) that scores highest, so the threshold keeps at
#: least three tenths of the image's spread above their mean, well below the
#: departure of a missing part that contrasts by half the spread or more.
MIN_SPREAD = 0.1

#: The spread is also at least this share of the mean good score.
RELATIVE_SPREAD = 0.1

#: Largest share of good shots that a calibrated threshold may judge NG, held out.
TARGET_FALSE_ALARM = 0.005

#: Spread multipliers tried by the calibration for its floor, in order.
SIGMA_STEPS = (3.0, 3.5, 4.0, 5.0, 6.0, 8.0, 10.0)

#: Good shots a calibration needs before it may go below the floor's smallest spread ...
BELOW_FLOOR_GOOD = 50

#: ... and the share of that spread it may then go down to.
BELOW_FLOOR_SPREAD = 0.7

#: Folds of the cross-validation at most (every shot is held out once).
FOLDS = 10


def _scores(values: Sequence[Any], what: str) -> np.ndarray:
    """The scores as a 1-D float64 array; ValueError for non-numbers, NaN or infinities."""
    try:
        arr = np.asarray([float(v) for v in values], dtype=np.float64)
    except (TypeError, ValueError) as exc:
        raise ValueError(f"{what} scores must be numbers: {exc}") from None
    if not np.all(np.isfinite(arr)):
        raise ValueError(f"{what} scores must be finite numbers")
    return arr


def auto_threshold(scores: Sequence[float], sigma: float = 3.0, *, min_spread: float = MIN_SPREAD,
                   relative_spread: float = RELATIVE_SPREAD) -> float:
    """Threshold from good scores alone: mean + sigma * spread (see the module's notes).

    ``sigma`` must be a finite number not below 0; ``scores`` must hold at least
    one finite number. The spread is at least ``min_spread`` and ``relative_spread``
    times the mean (a module whose good scores sit far from zero takes a smaller share).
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
    spread = max(spread, min_spread, float(relative_spread) * abs(mean))
    threshold = mean + sigma * spread
    if not math.isfinite(threshold):
        raise ValueError("auto_threshold: the scores are too large to give a finite threshold")
    return threshold


def _rule(good: np.ndarray, defect: np.ndarray, sigma: float, min_spread: float = MIN_SPREAD) -> float:
    """Youden's J above the good-shot floor ``auto_threshold(good, sigma, min_spread=min_spread)``."""
    floor = auto_threshold(good.tolist(), sigma=sigma, min_spread=min_spread)
    if defect.size == 0:
        return floor
    scores = np.concatenate([good, defect])
    candidates = np.unique(np.concatenate([[floor], scores[scores > floor]]))
    tn = np.searchsorted(np.sort(good), candidates, side="right")
    fn = np.searchsorted(np.sort(defect), candidates, side="right")
    j = tn / good.size + (defect.size - fn) / defect.size
    best = int(np.argmax(j))  # the lowest candidate of the best J
    if best == 0:
        return floor  # the floor already keeps its margin from the good shots
    if best + 1 < candidates.size:
        return float(candidates[best] / 2.0 + candidates[best + 1] / 2.0)
    above = scores[scores > candidates[best]]
    return float(candidates[best] / 2.0 + above.min() / 2.0) if above.size else float(candidates[best])


def _held_out(good: np.ndarray, defect: np.ndarray, sigma: float, min_spread: float) -> tuple[int, int]:
    """Cross-validated (false alarms among good shots, detections among defect shots) of the rule."""
    folds = min(FOLDS, good.size)
    g_fold = np.arange(good.size) % folds
    d_fold = np.arange(defect.size) % folds
    false_alarms = detected = 0
    for k in range(folds):
        threshold = _rule(good[g_fold != k], defect[d_fold != k], sigma, min_spread)
        false_alarms += int((good[g_fold == k] > threshold).sum())
        detected += int((defect[d_fold == k] > threshold).sum())
    return false_alarms, detected


def calibrate_with_defects(good: Sequence[float], defect: Sequence[float], *,
                           target_false_alarm: float | None = None) -> tuple[float, dict[str, Any]]:
    """Threshold from good and defect scores whose held-out false-alarm rate meets the target.

    Returns ``(threshold, metrics)`` (see the module's notes); ``metrics`` is a
    JSON-encodable mapping with the held-out true-positive rate "tpr"
    (defects judged NG) and true-negative rate "tnr" (good shots judged OK),
    "j", the held-out counts "tp", "fn", "tn", "fp", "n_good", "n_defect",
    the "sigma" and "min_spread" of the floor, the "target_false_alarm", the rates of the final
    threshold on the calibration shots themselves ("tpr_in_sample",
    "tnr_in_sample") and "method" ("youden", or "auto" without defect scores).
    Rates that need defects are None without them; the held-out rates are
    None with a single good score, which cannot be cross-validated.
    ValueError when no threshold meets the target.
    """
    g = _scores(good, "good")
    d = _scores(defect, "defect")
    if g.size == 0:
        raise ValueError("calibrate_with_defects: at least one good score is required")
    target = TARGET_FALSE_ALARM if target_false_alarm is None else float(target_false_alarm)
    if not (math.isfinite(target) and 0 <= target < 1):
        raise ValueError(f"the false-alarm target must be a share from 0 to below 1, not {target}")
    chosen, held, spread = None, None, MIN_SPREAD
    if g.size >= 2:
        # Without the smallest spread first (defects at hand show what must be caught), then with it.
        lower = (BELOW_FLOOR_SPREAD * MIN_SPREAD, MIN_SPREAD)
        for spread in (lower if d.size and g.size >= BELOW_FLOOR_GOOD else (MIN_SPREAD,)):
            for sigma in SIGMA_STEPS:
                fp, tp = _held_out(g, d, sigma, spread)
                if fp <= target * g.size:
                    chosen, held = sigma, (fp, tp)
                    break
            if chosen is not None:
                break
        if chosen is None:
            raise ValueError(
                f"calibration refused: even with a floor of mean + {SIGMA_STEPS[-1]:g} spreads, "
                f"{fp} of {g.size} good shots would raise a false alarm when held out (target "
                f"{target:.2%}); check that the good shots are good and come from the line as it runs, "
                f"then calibrate again with more of them")
    else:
        chosen = SIGMA_STEPS[0]
    threshold = _rule(g, d, chosen, spread)
    in_tn = int((g <= threshold).sum())
    in_tp = int((d > threshold).sum())
    if held is None:
        tn = fp = tp = fn = None
        tnr = tpr = j = None
    else:
        fp, tp = held
        tn, fn = int(g.size) - fp, int(d.size) - tp
        tnr = tn / g.size
        tpr = tp / d.size if d.size else None
        j = tpr + tnr - 1.0 if tpr is not None else None
    return threshold, {
        "method": "youden" if d.size else "auto", "tpr": tpr, "tnr": tnr, "j": j,
        "n_good": int(g.size), "n_defect": int(d.size), "tp": tp, "fn": fn, "tn": tn, "fp": fp,
        "sigma": chosen, "min_spread": spread, "target_false_alarm": target,
        "tpr_in_sample": in_tp / d.size if d.size else None, "tnr_in_sample": in_tn / g.size,
    }
