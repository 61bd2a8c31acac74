"""Heat-map overlay of a presence inspection, as Base64 text of a JPEG image.

The overlay shows the inspected shot aligned to the template (so the same
part is always at the same place in the picture, whichever way the product
lay) with the detector's departure map laid over it in colour: a light blue
tint where the shot agrees with the good shots, through yellow to red where
it departs by ``FULL_SCALE`` of the image's spread or more. A frame in green
(passed) or red (not passed), the score and the estimated position of the
product (shift in pixels, rotation in degrees), each written on a filled box,
tell the verdict and a drifting fixture at a glance.

The picture is drawn on a reduction of the shot by a power of two that
``preprocess`` already made (at most ``MAX_SIDE`` pixels wide and high; where
it kept only every other row, the warp that aligns the picture also halves
its columns), and the departure map is the one the score was computed from.
The tint's weight and colour follow the departure, so both are looked up in
tables on the small departure map and then enlarged; the blend is one
multiplication and one addition of 8-bit pictures. Drawing costs less than
the inspection: a warp, the blend and the JPEG encoding.
"""

from __future__ import annotations

import base64

import cv2
import numpy as np

from . import detector

#: Departure (in units of the image's spread) drawn in full red.
FULL_SCALE = 1.0
#: Longest side of the overlay image, in pixels (larger shots are drawn on a reduction).
MAX_SIDE = 400
#: Weight of the heat-map colour where the departure reaches FULL_SCALE ...
ALPHA = 0.6
#: ... and where the shot agrees with the template.
BASE_ALPHA = 0.15
#: JPEG quality of the overlay.
JPEG_QUALITY = 80


def _bgr(image: np.ndarray) -> np.ndarray:
    """The image as 8-bit BGR."""
    image = np.asarray(image)
    if image.dtype != np.uint8:
        image = np.clip(image, 0, 255).astype(np.uint8)
    if image.ndim == 2 or (image.ndim == 3 and image.shape[2] == 1):
        return cv2.cvtColor(image.reshape(image.shape[:2]), cv2.COLOR_GRAY2BGR)
    if image.ndim == 3 and image.shape[2] == 4:
        return cv2.cvtColor(image, cv2.COLOR_BGRA2BGR)
    if image.ndim == 3 and image.shape[2] == 3:
        return image
    raise ValueError(f"image must be grey, BGR or BGRA, not of shape {image.shape}")


def _display(image: np.ndarray, pic: detector.Picture, warp: np.ndarray) -> np.ndarray:
    """The shot, reduced to at most MAX_SIDE and aligned to the template's grid."""
    shown = pic.display(MAX_SIDE)
    if shown is None:  # a picture made without its reductions: draw on the image itself
        base = _bgr(image)
        h, w = base.shape[:2]
        step = -(-max(h, w) // MAX_SIDE)
        if step > 1:
            base = cv2.resize(base[:h // step * step, :w // step * step], (w // step, h // step),
                              interpolation=cv2.INTER_AREA)
        return base
    source, fy, fx = shown
    f = float(pic.factor)
    r = float(fy)  # the display's reduction, the same both ways
    # display pixel -> template working pixel -> shot working pixel (warp) -> pixel of the source,
    # each reduction by k placing its pixel x at k * x + (k - 1) / 2 of the shot.
    (a00, a01, a02), (a10, a11, a12) = warp[:2].tolist()
    d, e = r / f, (r - f) / (2 * f)
    a02 += (a00 + a01) * e
    a12 += (a10 + a11) * e
    sx, ox = f / fx, (f - fx) / (2.0 * fx)
    sy, oy = f / fy, (f - fy) / (2.0 * fy)
    m = np.array([[sx * a00 * d, sx * a01 * d, sx * a02 + ox], [sy * a10 * d, sy * a11 * d, sy * a12 + oy]])
    size = (source.shape[1] * fx // fy, source.shape[0])
    base = _bgr(source)
    if fx == fy and abs(m[0, 0] - 1) + abs(m[0, 1]) + abs(m[1, 0]) + abs(m[1, 1] - 1) + abs(m[0, 2]) + \
            abs(m[1, 2]) < 1e-6:
        return base
    return cv2.warpAffine(base, m, size, flags=cv2.INTER_LINEAR | cv2.WARP_INVERSE_MAP,
                          borderMode=cv2.BORDER_CONSTANT, borderValue=(0, 0, 0))


_TABLES: tuple[tuple, tuple[np.ndarray, np.ndarray]] | None = None


def _tables() -> tuple[np.ndarray, np.ndarray]:
    """Per heat level (0-255): the share of the shot kept (x 255) and the colour added (BGR)."""
    global _TABLES
    key = (float(ALPHA), float(BASE_ALPHA))
    if _TABLES is None or _TABLES[0] != key:
        weight = key[1] + (key[0] - key[1]) * np.arange(256) / 255.0
        jet = cv2.applyColorMap(np.arange(256, dtype=np.uint8).reshape(1, 256), cv2.COLORMAP_JET)
        keep = np.round(255.0 * (1.0 - weight)).astype(np.uint8).reshape(1, 256)
        tint = np.round(jet * weight[None, :, None]).astype(np.uint8)
        _TABLES = (key, (keep, tint))
    return _TABLES[1]


def _boxed_text(out: np.ndarray, text: str, top_left: tuple[int, int], scale: float,
                colour: tuple[int, int, int], fill: tuple[int, int, int]) -> None:
    """Writes ``text`` on a filled box whose top left corner is ``top_left``."""
    (tw, th), base_line = cv2.getTextSize(text, cv2.FONT_HERSHEY_SIMPLEX, scale, 1)
    x, y = top_left
    cv2.rectangle(out, (x, y), (x + tw + 6, y + th + base_line + 6), fill, -1)
    cv2.putText(out, text, (x + 3, y + 3 + th), cv2.FONT_HERSHEY_SIMPLEX, scale, colour, 1, cv2.LINE_AA)


def render_overlay(image: np.ndarray, pre, template: np.ndarray, score: float, passed: bool) -> str:
    """Base64 text (ASCII) of a JPEG of the aligned shot with the departure heat-map laid over it."""
    pic = pre if isinstance(pre, detector.Picture) else detector._picture(pre)
    heat = detector.departure_map(pic, template)
    comp = detector._compare(pic, template)
    base = _display(image, pic, comp.warp)
    h, w = base.shape[:2]
    level = cv2.convertScaleAbs(heat, alpha=255.0 / FULL_SCALE)
    # base * (1 - weight) + colour * weight, the weight and the colour following the level: two table
    # look-ups on the departure map, then enlarged to the picture.
    keep, tint = _tables()
    keep = cv2.resize(cv2.LUT(level, keep), (w, h), interpolation=cv2.INTER_LINEAR)
    tint = cv2.resize(cv2.LUT(cv2.cvtColor(level, cv2.COLOR_GRAY2BGR), tint), (w, h), interpolation=cv2.INTER_LINEAR)
    out = cv2.multiply(base, cv2.cvtColor(keep, cv2.COLOR_GRAY2BGR), scale=1.0 / 255.0)
    cv2.add(out, tint, dst=out)

    colour = (0, 140, 0) if passed else (0, 0, 200)
    thickness = max(2, min(w, h) // 100)
    cv2.rectangle(out, (0, 0), (w - 1, h - 1), colour, thickness)
    try:
        label = f"{'OK' if passed else 'NG'}  {float(score):.3f}"
    except (TypeError, ValueError):
        label = "OK" if passed else "NG"
    # Each text on a filled box of its own (white on the verdict's colour, white on black): readable
    # on any picture, and drawn once, without an outline that blurs small letters.
    scale = max(0.45, min(w, h) / 700)
    _boxed_text(out, label, (thickness + 4, thickness + 4), scale, (255, 255, 255), colour)
    if pic.stages:
        pos = detector.registration(pic, template)
        where = f"shift {pos['dx']:+.1f} {pos['dy']:+.1f} px  rot {pos['rotation']:+.2f} deg"
        small = max(0.4, scale * 0.8)
        (_, th), base_line = cv2.getTextSize(where, cv2.FONT_HERSHEY_SIMPLEX, small, 1)
        _boxed_text(out, where, (thickness + 4, h - thickness - 4 - th - base_line - 6), small, (255, 255, 255), (0, 0, 0))

    ok, encoded = cv2.imencode(".jpg", out, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
    if not ok:
        raise ValueError("the overlay could not be encoded as JPEG")
    return base64.b64encode(encoded.tobytes()).decode("ascii")
