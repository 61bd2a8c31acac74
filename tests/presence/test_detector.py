"""The presence detector and the threshold rules on small generated scenes."""

from __future__ import annotations

import cv2
import numpy as np
import pytest

from tavro.inspection.modules.anomaly import detector as anomaly
from tavro.inspection.modules.presence import detector, overlay
from tavro.inspection.modules.presence.inspector import PresenceInspector
from tavro.schemas.common import Verdict

W, H = 320, 256
GREY = np.float32([0.114, 0.587, 0.299])  # B, G, R weights of the grey level
# A part lacking in a faulty shot: (x, y, w, h) and its colour. The colour-only part has
# the grey level of the board under it and another hue; it covers 0.3 % of the frame.
PARTS = {"block": ((60, 60, 40, 30), (60, 60, 200)), "tint": ((200, 150, 16, 16), None)}


def _canvas(missing: str | None) -> np.ndarray:
    rng = np.random.default_rng(5)
    texture = cv2.resize(rng.normal(0, 1, (H // 8, W // 8)).astype(np.float32), (W, H), interpolation=cv2.INTER_CUBIC)
    grain = cv2.GaussianBlur(rng.normal(0, 1, (H, W)).astype(np.float32), (0, 0), 1.2)
    board = np.float32([90, 140, 80])
    img = board + (18 * texture + 10 * grain)[:, :, None]
    for k in range(8):  # traces and marks that registration can hold on to
        cv2.line(img, (0, 20 + 29 * k), (W, 25 + 29 * k), (60, 110, 60), 2)
        cv2.circle(img, (30 + 37 * k, 220 - 13 * k), 5, (200, 200, 210), -1)
    for name, ((x, y, w, h), colour) in PARTS.items():
        if name == missing:
            continue
        if colour is None:  # same grey level as the board here, another hue
            under = img[y:y + h, x:x + w].reshape(-1, 3).mean(axis=0)
            hue = np.float32([1.0, -0.45, 0.5])
            hue -= GREY * float(hue @ GREY) / float(GREY @ GREY)
            colour = under + 70 * hue / np.abs(hue).max()
        img[y:y + h, x:x + w] = colour
    return img


def shot(seed: int, missing: str | None = None, dx: float = 0.0, dy: float = 0.0, angle: float = 0.0,
         gain: float = 1.0, gradient: float = 0.0, gamma: float = 1.0) -> np.ndarray:
    """A shot of the scene moved by (dx, dy) pixels and ``angle`` degrees, lit and exposed as asked."""
    rot = cv2.getRotationMatrix2D((W / 2, H / 2), angle, 1.0)
    rot[:, 2] += (dx, dy)
    img = cv2.warpAffine(_canvas(missing), rot, (W, H), flags=cv2.INTER_LINEAR, borderMode=cv2.BORDER_REFLECT)
    ramp = 1 + gradient * (np.arange(W, dtype=np.float32) / W - 0.5) * 2
    img *= (gain * ramp)[None, :, None]
    img = 255 * (np.clip(img, 0, 255) / 255) ** gamma
    img += np.random.default_rng(seed).normal(0, 2.0, img.shape).astype(np.float32)
    return np.clip(img, 0, 255).astype(np.uint8)


def good_shots(n: int, start: int = 0, spread: float = 1.5) -> list[np.ndarray]:
    rng = np.random.default_rng(start + 1000)
    return [shot(start + i, dx=rng.uniform(-spread, spread), dy=rng.uniform(-spread, spread),
                 angle=rng.uniform(-0.5, 0.5), gain=rng.uniform(0.95, 1.05)) for i in range(n)]


@pytest.fixture(scope="module")
def taught():
    return PresenceInspector().teach(good_shots(8), {"product_id": "board"})


@pytest.mark.parametrize("dx, dy, angle", [(6.0, -4.0, 0.0), (-5.5, 7.0, 1.5), (0.0, 0.0, -2.0)])
def test_registration_recovers_shift_and_rotation(dx, dy, angle):
    template = detector.build_template([detector.preprocess(shot(0), 0)])
    pos = detector.registration(detector.preprocess(shot(1, dx=dx, dy=dy, angle=angle), 0), template)
    assert pos["dx"] == pytest.approx(dx, abs=0.35) and pos["dy"] == pytest.approx(dy, abs=0.35)
    assert pos["rotation"] == pytest.approx(angle, abs=0.1) and pos["scale"] == pytest.approx(1.0, abs=0.005)


@pytest.mark.parametrize("light", [dict(gradient=0.15), dict(gradient=-0.15, gain=0.78),
                                   dict(gamma=0.8, gain=1.2), dict(gamma=1.2, gradient=0.1)])
def test_lighting_and_position_do_not_raise_alarms_but_a_missing_part_does(taught, light):
    inspector = PresenceInspector()
    ok = inspector.inspect(shot(50, dx=4, dy=-3, angle=1.0, **light), taught, with_overlay=False)
    assert ok.verdict == Verdict.OK, (ok.score, ok.threshold)
    ng = inspector.inspect(shot(51, "block", dx=4, dy=-3, angle=1.0, **light), taught, with_overlay=False)
    assert ng.verdict == Verdict.NG


def test_small_colour_only_part_is_found_where_it_is_missing(taught):
    image = shot(60, "tint", dx=-3, dy=2, angle=-0.7)
    (px, py, pw, ph), _ = PARTS["tint"]
    grey = [float((_canvas(m)[py:py + ph, px:px + pw] @ GREY).mean()) for m in (None, "tint")]
    assert abs(grey[0] - grey[1]) < 2  # the part differs in colour only
    pre = detector.preprocess(image, 0)
    template = taught.arrays["template"]
    assert detector.defect_score(pre, template) > taught.threshold
    heat = detector.departure_map(pre, template)
    y, x = np.unravel_index(np.argmax(heat), heat.shape)
    f = W / heat.shape[1]
    assert px - 4 <= x * f <= px + pw + 4 and py - 4 <= y * f <= py + ph + 4


def test_teach_shots_are_scored_held_out():
    # The last teach shot lacks a part: against a template built with it, it would look fine.
    images = good_shots(5) + [shot(99, "block")]
    state = PresenceInspector().teach(images, {})
    pres = [detector.preprocess(im, 0) for im in images]
    template = detector.build_template(pres)
    odd = detector.defect_score(pres[-1], template)
    assert odd == pytest.approx(state.params["good_score_max"])
    assert odd > 5 * max(detector.defect_score(p, template) for p in pres[:-1])
    fresh = detector.preprocess(shot(99, "block"), 0)  # the same shot, not recognised as taught
    fresh.fingerprint ^= 1
    assert detector.defect_score(fresh, template) < odd / 2


def test_calibration_never_moves_the_threshold_into_the_good_shots():
    rng = np.random.default_rng(3)
    good = rng.normal(1.0, 0.1, 40).tolist()
    visible = rng.normal(3.0, 0.2, 10).tolist()
    unseen = rng.normal(1.0, 0.1, 10).tolist()  # faults the inspection cannot see: score like good shots
    threshold, metrics = anomaly.calibrate_with_defects(good, visible + unseen)
    assert threshold > max(good) and threshold < min(visible)
    assert metrics["fp"] == 0 and metrics["tnr"] == 1.0
    assert metrics["tpr"] == pytest.approx(0.5, abs=0.05)  # held out, the unseen faults show as missed
    # One "good" shot far above the rest: no threshold keeps it without letting faults through.
    with pytest.raises(ValueError, match="calibration refused"):
        anomaly.calibrate_with_defects(good[:10] + [9.0], visible)


def test_refused_calibration_leaves_the_model_as_it_was(taught):
    inspector = PresenceInspector()
    state = inspector.teach(good_shots(6, start=200), {})
    before = (state.threshold, dict(state.params))
    odd_good = good_shots(5, start=300) + [shot(301, "block")]  # a faulty shot among the good ones
    with pytest.raises(ValueError, match="calibration refused"):
        inspector.calibrate_threshold(state, odd_good, [shot(302, "block")])
    assert (state.threshold, state.params) == before


def test_large_shots_are_reduced_from_every_other_row():
    image = np.random.default_rng(0).integers(0, 256, (1024, 1280, 3), dtype=np.uint8)
    pic = detector.preprocess(image, 0)
    assert pic.factor == 8 and pic.data.shape == (128, 160, 3)
    # Each working pixel is the mean of 4 even rows by 8 columns (three roundings to whole levels on the way).
    expected = image[::2].reshape(128, 4, 160, 8, 3).mean(axis=(1, 3))
    assert np.abs(pic.stages[-1][2] - expected).max() <= 1.5
    drawn, fy, fx = pic.display(400)
    assert (fy, fx) == (4, 2) and drawn.shape == (256, 640, 3)


def test_overlay_shows_a_moved_large_shot_aligned():
    def large(dx: float, dy: float) -> np.ndarray:
        big = cv2.resize(np.clip(_canvas(None), 0, 255).astype(np.uint8), (4 * W, 4 * H), interpolation=cv2.INTER_CUBIC)
        move = np.float32([[1, 0, dx], [0, 1, dy]])
        return cv2.warpAffine(big, move, (4 * W, 4 * H), borderMode=cv2.BORDER_REFLECT)

    still, moved = large(0, 0), large(13, -9)
    template = detector.build_template([detector.preprocess(still, 0)])
    # The template's grid drawn at a quarter of the shot: where the moved shot must appear.
    expected = cv2.resize(still, (W, H), interpolation=cv2.INTER_AREA).astype(np.float32)
    inner = (slice(20, -20), slice(20, -20))
    unaligned = np.abs(cv2.resize(moved, (W, H), interpolation=cv2.INTER_AREA) - expected)[inner].mean()
    for image in (still, moved):
        pic = detector.preprocess(image, 0)
        shown = overlay._display(image, pic, detector._compare(pic, template).warp)
        assert shown.shape == expected.shape
        assert np.abs(shown - expected)[inner].mean() < 0.15 * unaligned


def test_pictures_keep_their_results_when_later_shots_are_scored(taught):
    template = taught.arrays["template"]
    first = detector.preprocess(shot(70, "block", dx=2, dy=-1), 0)
    data, score = first.data.copy(), detector.defect_score(first, template)
    heat = detector.departure_map(first, template).copy()
    for seed in (71, 72):  # other shots go through the same working buffers
        detector.defect_score(detector.preprocess(shot(seed, dx=-2, angle=0.5), 0), template)
    assert np.array_equal(first.data, data) and np.array_equal(detector.departure_map(first, template), heat)
    assert detector.defect_score(detector.preprocess(shot(70, "block", dx=2, dy=-1), 0), template) == score


# -- large shifts, clipping, registration reported ---------------------------------------------------------


def _judge(state, image):
    return PresenceInspector().inspect(image, state, with_overlay=False)


@pytest.mark.parametrize("dx, dy", [(24.0, -18.0), (-22.0, 20.0)])
def test_a_shot_far_from_the_taught_place_is_registered_and_judged(taught, dx, dy):
    ok = _judge(taught, shot(70, dx=dx, dy=dy, angle=0.8))
    assert ok.verdict == Verdict.OK, ok.score
    placed = ok.details["position"]
    assert placed["dx"] == pytest.approx(dx, abs=1.0) and placed["dy"] == pytest.approx(dy, abs=1.0)
    assert placed["sure"] is True and ok.details["saturated"] == 0.0
    assert _judge(taught, shot(71, "block", dx=dx, dy=dy, angle=0.8)).verdict == Verdict.NG


def test_teach_shots_far_apart_make_a_sound_model():
    rng = np.random.default_rng(8)
    images = [shot(80 + i, dx=rng.uniform(-20, 20), dy=rng.uniform(-20, 20)) for i in range(8)]
    state = PresenceInspector().teach(images, {})
    assert state.params["good_score_max"] < 0.1
    assert _judge(state, shot(90, dx=15, dy=-12)).verdict == Verdict.OK
    assert _judge(state, shot(91, "block", dx=-15, dy=12)).verdict == Verdict.NG


def test_an_unrelated_image_is_reported_as_unsure(taught):
    other = cv2.flip(shot(92), -1)
    result = _judge(taught, other)
    assert result.verdict == Verdict.NG and result.details["position"]["sure"] is False


def _print_page(dx: float, dy: float, seed: int) -> np.ndarray:
    """A page of print whose rows repeat every 40 pixels but for their number, moved by (dx, dy)."""
    page = np.full((712, 840), 215, np.uint8)
    for k, y in enumerate(range(20, 712, 40)):
        cv2.putText(page, f"LOT 4711-A EXP 09/27 ROW {k:02d} " * 2, (10, y), cv2.FONT_HERSHEY_SIMPLEX, 0.8, 60, 2,
                    cv2.LINE_AA)
    move = np.float32([[1, 0, 100 + dx], [0, 1, 100 + dy]])
    img = cv2.warpAffine(page.astype(np.float32), move, (640, 512), flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP)
    img += np.random.default_rng(seed).normal(0, 2.0, img.shape).astype(np.float32)
    return cv2.cvtColor(np.clip(img, 0, 255).astype(np.uint8), cv2.COLOR_GRAY2BGR)


@pytest.fixture(scope="module")
def taught_print():
    rng = np.random.default_rng(3)
    return PresenceInspector().teach([_print_page(*rng.uniform(-2, 2, 2), seed=i) for i in range(6)], {})


@pytest.mark.parametrize("dx, dy, sure", [(1, 1, True), (3, -2, True), (0, 41, False), (2, 40, False),
                                          (0, 81, False), (37, 0, False)])
def test_a_registration_that_may_lie_a_repeat_off_is_reported_as_unsure(taught_print, dx, dy, sure):
    # Shifted by a whole repeat (or by a near repeat of the print along a row), the steps of the
    # registration lock onto the wrong row, where the shot still matches the template closely.
    result = _judge(taught_print, _print_page(dx, dy, seed=50))
    assert result.details["position"]["sure"] is sure, result.details["position"]
    if sure:
        assert result.verdict == Verdict.OK, result.score


def test_clipped_pixels_are_not_departures_but_a_missing_part_still_is(taught):
    bright = _judge(taught, shot(93, gain=1.5, dx=2))
    assert bright.details["saturated"] > 0.02
    assert bright.verdict == Verdict.OK, bright.score
    assert _judge(taught, shot(94, "block", gain=1.5, dx=2)).verdict == Verdict.NG


def test_calibration_may_set_a_threshold_below_the_taught_floor():
    rng = np.random.default_rng(4)
    good = rng.normal(0.02, 0.005, 60).tolist()
    faint = rng.normal(0.28, 0.01, 10).tolist()  # plainly separated, below the taught threshold
    floor = anomaly.auto_threshold(good)
    threshold, metrics = anomaly.calibrate_with_defects(good, faint)
    assert max(good) < threshold < min(floor, min(faint))
    assert metrics["min_spread"] < anomaly.MIN_SPREAD and metrics["fp"] == 0 and metrics["tpr"] == 1.0
    # Three good shots cannot show what a threshold below the floor would cost: it stays.
    threshold, metrics = anomaly.calibrate_with_defects(good[:3], faint)
    assert threshold >= anomaly.auto_threshold(good[:3]) and metrics["min_spread"] == anomaly.MIN_SPREAD
