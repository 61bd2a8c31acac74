"""Heat-map overlay of a presence inspection, as Base64 text of a JPEG image.

The overlay shows the inspected image with the departure map of the detector
(``detector.departure_map``) laid over it in colour: blue where the image agrees
with the template, through yellow to red where it departs by ``FULL_SCALE``
standard deviations or more. A frame in green (passed) or red (not passed)
and the score in the corner tell the verdict at a glance. Large images are
reduced by a whole factor to at most ``MAX_SIDE`` pixels wide and high, which
keeps the overlay quick to make and small to store.
"""

from __future__ import annotations

import base64

import cv2
import numpy as np

from . import detector

#: Departure (in standard deviations of the image) drawn in full red.
FULL_SCALE = 1.0
#: Longest side of the overlay image, in pixels (larger images are reduced).
MAX_SIDE = 800
#: Weight of the heat-map colour where the departure reaches FULL_SCALE ...
ALPHA = 0.6
#: ... and where the image agrees with the template.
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


def render_overlay(image: np.ndarray, pre: np.ndarray, template: np.ndarray, score: float, passed: bool) -> str:
    """Base64 text (ASCII) of a JPEG of ``image`` with the departure heat-map laid over it."""
    heat = detector.departure_map(pre, template)
    base = _bgr(image)
    h, w = base.shape[:2]
    step = -(-max(h, w) // MAX_SIDE)  # reduce by a whole factor: area averaging is fast then
    if step > 1:
        w, h = max(1, w // step), max(1, h // step)
        base = cv2.resize(base[:h * step, :w * step], (w, h), interpolation=cv2.INTER_AREA)
    level = np.clip(heat * np.float32(255.0 / FULL_SCALE), 0, 255).astype(np.uint8)
    level = cv2.resize(level, (w, h), interpolation=cv2.INTER_LINEAR)
    coloured = cv2.applyColorMap(level, cv2.COLORMAP_JET)
    # Calm areas keep a light tint; departing areas take up to ALPHA of colour.
    weight = cv2.cvtColor(level, cv2.COLOR_GRAY2BGR).astype(np.float32)
    weight *= np.float32((ALPHA - BASE_ALPHA) / 255.0)
    weight += np.float32(BASE_ALPHA)
    out = base.astype(np.float32)
    out += weight * (coloured.astype(np.float32) - out)
    out = out.astype(np.uint8)

    colour = (0, 200, 0) if passed else (0, 0, 230)
    thickness = max(2, min(w, h) // 100)
    cv2.rectangle(out, (0, 0), (w - 1, h - 1), colour, thickness)
    try:
        label = f"{'OK' if passed else 'NG'}  {float(score):.3f}"
    except (TypeError, ValueError):
        label = "OK" if passed else "NG"
    scale = max(0.4, min(w, h) / 800)
    org = (thickness + 6, thickness + int(24 * scale))
    cv2.putText(out, label, org, cv2.FONT_HERSHEY_SIMPLEX, scale, (0, 0, 0), 4, cv2.LINE_AA)
    cv2.putText(out, label, org, cv2.FONT_HERSHEY_SIMPLEX, scale, colour, 2, cv2.LINE_AA)

    ok, encoded = cv2.imencode(".jpg", out, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
    if not ok:
        raise ValueError("the overlay could not be encoded as JPEG")
    return base64.b64encode(encoded.tobytes()).decode("ascii")
