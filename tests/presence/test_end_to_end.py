"""The inspector with the real host modules, on generated shots of a product."""

from __future__ import annotations

import base64
import json

import cv2
import numpy as np
import pytest

from tavro.inspection.modules.anomaly import detector as anomaly
from tavro.inspection.modules.presence import detector
from tavro.inspection.modules.presence.inspector import PresenceInspector
from tavro.schemas.common import Verdict
from tavro.synthetic import SyntheticProduct


@pytest.fixture(scope="module")
def product():
    return SyntheticProduct(seed=11)


@pytest.fixture(scope="module")
def taught(product):
    return PresenceInspector().teach([product.good(i).image for i in range(6)], {"product_id": "board"})


def decode(b64: str) -> np.ndarray:
    return cv2.imdecode(np.frombuffer(base64.b64decode(b64, validate=True), np.uint8), cv2.IMREAD_COLOR)


def test_good_shots_pass_and_overlay_decodes(product, taught):
    inspector = PresenceInspector()
    for i in range(100, 104):
        result = inspector.inspect(product.good(i).image, taught)
        assert result.verdict == Verdict.OK, (i, result.score, result.threshold)
        assert result.details["similarity"] > 0.95
    picture = decode(result.overlay)
    assert picture is not None and picture.ndim == 3 and picture.shape[2] == 3
    assert picture.shape[1] / picture.shape[0] == pytest.approx(1280 / 1024, rel=0.01)


@pytest.mark.parametrize("part", ["screw", "chip", "heatsink"])
def test_missing_part_fails(product, taught, part):
    result = PresenceInspector().inspect(product.missing_part(5, part).image, taught)
    assert result.verdict == Verdict.NG and result.details["reason"] == "absent_or_changed"
    assert result.details["ratio_over_threshold"] > 2
    assert decode(result.overlay) is not None


def test_model_state_is_json_friendly_and_calibration_separates(product, taught):
    assert json.loads(json.dumps(taught.params)) == taught.params
    state = PresenceInspector().calibrate_threshold(
        taught, [product.good(i).image for i in range(200, 203)],
        [product.missing_part(i).image for i in range(3)])
    metrics = state.params["calibration"]
    assert json.loads(json.dumps(metrics)) == metrics
    assert metrics["j"] == 1.0 and state.params["n_defect"] == 3
    assert PresenceInspector().inspect(product.good(300).image, state).verdict == Verdict.OK


def test_single_good_image_gives_a_working_model(product):
    inspector = PresenceInspector()
    state = inspector.teach([product.good(0).image], {})
    assert state.params["good_score_max"] == pytest.approx(0.0, abs=1e-6) and state.threshold > 0.1
    assert inspector.inspect(product.good(1).image, state, with_overlay=False).verdict == Verdict.OK
    assert inspector.inspect(product.missing_part(1, "chip").image, state, with_overlay=False).verdict == Verdict.NG


@pytest.mark.parametrize("convert", [
    lambda im: cv2.cvtColor(im, cv2.COLOR_BGR2GRAY),
    lambda im: cv2.cvtColor(im, cv2.COLOR_BGR2BGRA),
    lambda im: cv2.cvtColor(im, cv2.COLOR_BGR2GRAY)[:, :, None],
])
def test_grey_and_bgra_images(product, taught, convert):
    result = PresenceInspector().inspect(convert(product.good(7).image), taught)
    assert result.verdict == Verdict.OK and decode(result.overlay) is not None


# -- the image module --------------------------------------------------------


def test_scores_ignore_lighting_and_small_shifts(product):
    image = next(s.image for s in map(product.good, range(20)) if s.gain < 1.0)  # room to brighten
    template = detector.build_template([detector.preprocess(image, 128)])
    assert detector.defect_score(detector.preprocess(image, 128), template) == pytest.approx(0.0, abs=1e-6)
    assert detector.similarity(detector.preprocess(image, 128), template) == pytest.approx(1.0)
    brighter = cv2.convertScaleAbs(image, alpha=1.2, beta=5)
    darker = cv2.convertScaleAbs(image, alpha=0.7, beta=-10)
    shifted = np.roll(image, (3, -3), axis=(0, 1))
    for variant in (brighter, darker, shifted):
        assert detector.defect_score(detector.preprocess(variant, 128), template) < 0.1
    missing = product.missing_part(0, "screw").image
    assert detector.defect_score(detector.preprocess(missing, 128), template) > 0.5


def test_flat_image_is_handled():
    flat = np.full((64, 80), 77, np.uint8)
    pre = detector.preprocess(flat, 32)
    assert np.asarray(pre).shape[:2] == (21, 26) and np.ptp(np.asarray(pre)) < 1e-5  # longer side <= 32
    template = detector.build_template([pre])
    assert detector.defect_score(pre, template) == 0.0 and detector.similarity(pre, template) == 1.0


def test_shape_mismatch_is_a_value_error():
    with pytest.raises(ValueError, match="same shape"):
        detector.defect_score(np.zeros((8, 8), np.float32), np.zeros((16, 16), np.float32))


# -- the threshold module ----------------------------------------------------


def test_auto_threshold_from_spread_and_single_score():
    scores = [0.1, 0.2, 0.3]
    assert anomaly.auto_threshold(scores, sigma=2.0) == pytest.approx(0.2 + 2.0 * 0.1)
    assert anomaly.auto_threshold([0.0], sigma=3.0) == pytest.approx(3 * anomaly.MIN_SPREAD)
    assert anomaly.auto_threshold([2.0]) == pytest.approx(2.0 + 3 * 0.2)


@pytest.mark.parametrize("scores, sigma", [([], 3.0), ([float("nan")], 3.0), ([0.1], -1.0), ([0.1], float("inf")),
                                           (["x"], 3.0), ([1e308, 1e308], 3.0)])
def test_auto_threshold_rejects_what_gives_no_threshold(scores, sigma):
    with pytest.raises(ValueError):
        anomaly.auto_threshold(scores, sigma=sigma)


@pytest.mark.parametrize("good, defect, between, rates", [
    ([0.1, 0.2, 0.3], [0.9, 1.1], (0.3, 0.9), (1.0, 1.0)),
    # Youden's J alone would sit between 0.2 and 0.4 and reject a good shot in three: refused.
    ([0.1, 0.2, 0.5], [0.4, 0.9], (0.5, float("inf")), (0.0, 1.0)),
])
def test_calibration_by_youden(good, defect, between, rates):
    threshold, metrics = anomaly.calibrate_with_defects(good, defect)
    assert between[0] < threshold < between[1]
    assert (metrics["tpr"], metrics["tnr"]) == pytest.approx(rates)
    assert metrics["j"] == pytest.approx(sum(rates) - 1)
    assert metrics["tp"] + metrics["fn"] == len(defect) and metrics["tn"] + metrics["fp"] == len(good)
    assert json.loads(json.dumps(metrics)) == metrics


def test_calibration_without_defects_falls_back_to_auto():
    threshold, metrics = anomaly.calibrate_with_defects([0.1, 0.2], [])
    assert threshold == anomaly.auto_threshold([0.1, 0.2])
    assert metrics["tpr"] is None and metrics["n_defect"] == 0 and metrics["tnr"] == 1.0
    with pytest.raises(ValueError):
        anomaly.calibrate_with_defects([], [1.0])


# -- the generator -----------------------------------------------------------


def test_generator_is_seeded_and_tells_the_truth():
    a, b = SyntheticProduct(5, size=(320, 256)), SyntheticProduct(5, size=(320, 256))
    assert np.array_equal(a.good(3).image, b.good(3).image)
    assert not np.array_equal(a.good(3).image, a.good(4).image)
    shot = a.missing_part(2, "chip")
    assert shot.image.shape == (256, 320, 3) and shot.image.dtype == np.uint8
    assert shot.missing == "chip" and shot.area_fraction == pytest.approx(0.02, rel=0.05)
    assert abs(shot.shift[0]) <= 3 and abs(shot.shift[1]) <= 3 and 0.8 <= shot.gain <= 1.2
    assert a.good(0).good and not shot.good
    with pytest.raises(ValueError, match="unknown part"):
        a.missing_part(0, "nothing")
