"""Heat-map overlay of an anomaly inspection, as Base64 text of a JPEG image.

The shot, reduced to at most ``MAX_SIDE`` pixels, with the anomaly map laid
over it in colour: blue where the patches are as close to the good shots as
the good shots are to each other, through yellow to red where the distance
reaches ``FULL_SCALE`` times the threshold. A frame in green (passed) or red
(not passed) and the score tell the verdict at a glance.
"""

from __future__ import annotations

import base64

import cv2
import numpy as np

#: Distance drawn in full red, as a multiple of the threshold.
FULL_SCALE = 1.5
#: Longest side of the overlay image, in pixels.
MAX_SIDE = 400
#: Weight of the heat-map colour where the distance is full scale, and where it is zero.
ALPHA = 0.6
BASE_ALPHA = 0.15
JPEG_QUALITY = 80


def render_overlay(image: np.ndarray, heat: np.ndarray, threshold: float, score: float, passed: bool) -> str:
    """Base64 text (ASCII) of a JPEG of the shot with the anomaly map ``heat`` laid over it."""
    from tavro.inspection.modules.patchcore.detector import _bgr

    base = _bgr(image)
    h, w = base.shape[:2]
    step = max(1, -(-max(h, w) // MAX_SIDE))
    if step > 1:
        base = cv2.resize(base, (max(1, w // step), max(1, h // step)), interpolation=cv2.INTER_AREA)
    h, w = base.shape[:2]
    full = float(threshold) * FULL_SCALE
    level = np.clip(np.asarray(heat, dtype=np.float32) * (255.0 / full if full > 0 else 0.0), 0, 255)
    level = cv2.resize(level, (w, h), interpolation=cv2.INTER_LINEAR)
    colour_map = cv2.applyColorMap(level.astype(np.uint8), cv2.COLORMAP_JET).astype(np.float32)
    weight = (BASE_ALPHA + (ALPHA - BASE_ALPHA) * level / 255.0)[..., None]
    out = (base.astype(np.float32) * (1.0 - weight) + colour_map * weight).astype(np.uint8)

    colour = (0, 200, 0) if passed else (0, 0, 230)
    thickness = max(2, min(w, h) // 100)
    cv2.rectangle(out, (0, 0), (w - 1, h - 1), colour, thickness)
    label = f"{'OK' if passed else 'NG'}  {float(score):.3f}"
    scale = max(0.4, min(w, h) / 800)
    org = (thickness + 6, thickness + int(24 * scale))
    cv2.putText(out, label, org, cv2.FONT_HERSHEY_SIMPLEX, scale, (0, 0, 0), 4, cv2.LINE_AA)
    cv2.putText(out, label, org, cv2.FONT_HERSHEY_SIMPLEX, scale, colour, 2, cv2.LINE_AA)
    ok, encoded = cv2.imencode(".jpg", out, [cv2.IMWRITE_JPEG_QUALITY, JPEG_QUALITY])
    if not ok:
        raise ValueError("the overlay could not be encoded as JPEG")
    return base64.b64encode(encoded.tobytes()).decode("ascii")
