"""The anomaly inspection module "patchcore": teach from good shots, judge each shot by its patches.

``teach`` extracts the patch features of the good shots (``detector``), keeps a
memory bank of at most ``bank_size`` of them (greedy coreset) and sets the
threshold with the anomaly module's rule (``auto_threshold``) on held-out
scores: each good shot is scored against the bank without the patches it gave
(with a single shot, against the whole bank), as a shot that was not taught
would be. ``inspect`` scores a shot by the largest distance of its patches to
the bank (OK when not above the threshold) and draws the anomaly map as the
heat-map; ``calibrate_threshold`` moves the threshold with shots of the fault
(``calibrate_with_defects``). The region of interest is cut out by the line
before a shot reaches the module, as for every module.

The taught state is a ``ModelState`` whose ``arrays`` hold "bank" (patches x
152, float32) and whose ``params`` carry the module's ``format`` version; the
product store saves it like any other model. A model of another format is
reported as untaught, with the command that teaches it again.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from tavro.inspection.base import BaseInspector, ModelState
from tavro.inspection.modules.anomaly import detector as anomaly_detector
from tavro.inspection.modules.patchcore import detector
from tavro.inspection.modules.patchcore import overlay as overlay_render
from tavro.inspection.registry import register
from tavro.schemas.common import InspectionResult, Verdict
from tavro.utils.imaging import validate_image

#: Version of the taught state (``params["format"]``, the "bank" array and the score its threshold
#: was set on). 2: the finer stage's features weigh more and the score smooths the anomaly map
#: less, so neither the bank nor the threshold of format 1 fits.
FORMAT = 2
#: Smallest spread of good scores assumed by the threshold rule, in distance units: a tenth of the
#: distance between two patches that differ by one tenth of a typical feature's norm.
MIN_SPREAD = 0.05
#: Smallest spread as a share of the mean good score. A distance to the bank stays far from zero
#: even for a good patch (a good shot scores 40 to 80 where its spread is 2 to 10), so the anomaly
#: module's tenth of the mean held the threshold a third above the good shots and let through
#: defects that score well clear of them; 3 % still guards a teach of a few look-alike shots.
RELATIVE_SPREAD = 0.03

_UNTAUGHT = "product is not taught yet (run teach first)"


def _option(config: dict[str, Any], key: str, default: Any, kind: type, low: float) -> Any:
    value = kind(config.get(key, default))
    if value < low:
        raise ValueError(f"teach: {key} must be at least {low:g}, not {value}")
    return value


class PatchcoreInspector(BaseInspector):
    name = "patchcore"
    #: ``inspect(..., with_overlay="ng")`` draws the heat-map for NG results only: the line's
    #: inspection asks for it that way and inspects each frame once.
    overlay_for_ng = True

    def teach(self, images: list[np.ndarray], config: dict[str, Any]) -> ModelState:
        if not images:
            raise ValueError("teach: good samples (the OK reference state) are required (10-50 recommended)")
        for image in images:
            validate_image(image)
        size = _option(config, "input_size", detector.INPUT_SIZE, int, 32)
        bank_size = _option(config, "bank_size", detector.BANK_SIZE, int, 1)
        sigma = _option(config, "sigma", 3.0, float, 0.0)
        feats = [detector.features(image, size) for image in images]
        dim = feats[0].shape[-1]
        pool = np.concatenate([f.reshape(-1, dim) for f in feats])
        owner = np.concatenate([np.full(f.shape[0] * f.shape[1], i, dtype=np.int32) for i, f in enumerate(feats)])
        if pool.shape[0] > detector.POOL_MAX:
            keep = np.sort(np.random.default_rng(detector.SEED).choice(pool.shape[0], detector.POOL_MAX, replace=False))
            pool, owner = pool[keep], owner[keep]
        chosen = detector.coreset(pool, bank_size)
        bank = np.ascontiguousarray(pool[chosen])
        bank_owner = owner[chosen]
        full = detector.Bank(bank)
        scores = []
        for i, f in enumerate(feats):
            others = bank_owner != i
            held_out = detector.Bank(bank[others]) if len(feats) > 1 and others.any() else full
            scores.append(detector.image_score(detector.distances(f, held_out).reshape(f.shape[:2])))
        threshold = anomaly_detector.auto_threshold(scores, sigma=sigma, min_spread=MIN_SPREAD,
                                                     relative_spread=RELATIVE_SPREAD)
        params = {
            "format": FORMAT,
            "input_size": size,
            "bank_size": int(bank.shape[0]),
            "sigma": sigma,
            "n_good": len(images),
            "good_score_mean": float(np.mean(scores)),
            "good_score_max": float(np.max(scores)),
        }
        return ModelState(module=self.name, product_id=config.get("product_id", "unknown"), threshold=threshold,
                          params=params, arrays={"bank": bank})

    @staticmethod
    def _taught(model_state: ModelState | None) -> str | None:
        """Why the model state cannot be used, or None."""
        if model_state is None or "bank" not in model_state.arrays:
            return _UNTAUGHT
        version = model_state.params.get("format")
        if version != FORMAT:
            return (f"the product was taught with model format {version!r}, this module reads format {FORMAT}; "
                    "teach it again")
        return None

    def inspect(self, image: np.ndarray, model_state: ModelState | None, *,
                with_overlay: bool | str = True) -> InspectionResult:
        problem = self._taught(model_state)
        if problem is not None:
            return InspectionResult.error(self.name, problem)
        validate_image(image)
        assert model_state is not None
        size = int(model_state.params.get("input_size", detector.INPUT_SIZE))
        heat = detector.anomaly_map(image, model_state.arrays["bank"], size)
        score = detector.image_score(heat)
        threshold = model_state.threshold
        passed = score <= threshold
        m = min(detector.MARGIN, (heat.shape[0] - 1) // 2, (heat.shape[1] - 1) // 2)
        inner = heat[m:heat.shape[0] - m, m:heat.shape[1] - m]
        gy, gx = np.unravel_index(int(np.argmax(inner)), inner.shape)
        gy, gx = gy + m, gx + m
        h, w = image.shape[:2]
        details = {
            "reason": "normal" if passed else "anomalous",
            "ratio_over_threshold": round(score / threshold, 3) if threshold else None,
            # Centre of the most anomalous patch, in pixels of the inspected image.
            "peak": {"x": int((gx + 0.5) * w / heat.shape[1]), "y": int((gy + 0.5) * h / heat.shape[0])},
        }
        # with_overlay="ng": the heat-map of an NG result only, from this one inspection.
        draw = (not passed) if isinstance(with_overlay, str) and with_overlay == "ng" else bool(with_overlay)
        overlay = overlay_render.render_overlay(image, heat, threshold, score, passed) if draw else None
        return InspectionResult(verdict=Verdict.OK if passed else Verdict.NG, score=round(score, 4),
                                threshold=round(float(threshold), 4), module=self.name, details=details,
                                overlay=overlay)

    def calibrate_threshold(self, model_state: ModelState, good_images: list[np.ndarray],
                            defect_images: list[np.ndarray]) -> ModelState:
        problem = self._taught(model_state)
        if problem is not None:
            raise ValueError(f"calibrate: {problem}")
        size = int(model_state.params.get("input_size", detector.INPUT_SIZE))
        bank = model_state.arrays["bank"]

        def score_of(image: np.ndarray) -> float:
            validate_image(image)
            return detector.image_score(detector.anomaly_map(image, bank, size))

        good = [score_of(image) for image in good_images]
        defect = [score_of(image) for image in defect_images]
        threshold, metrics = anomaly_detector.calibrate_with_defects(good, defect)
        model_state.threshold = threshold
        model_state.params = dict(model_state.params)
        model_state.params["calibration"] = metrics
        model_state.params["n_defect"] = len(defect_images)
        return model_state


PatchcoreInspector = register(PatchcoreInspector)
