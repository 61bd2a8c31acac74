"""The image arrays that cross module boundaries: their check, and the region of interest."""

from __future__ import annotations

from typing import Any, Mapping

import numpy as np


def validate_image(image: object) -> None:
    """Raise ValueError unless ``image`` is a non-empty 8-bit array of 2 or 3 dimensions."""
    if not isinstance(image, np.ndarray):
        raise ValueError(f"image must be a numpy array, not {type(image).__name__}")
    if image.dtype != np.uint8:
        raise ValueError(f"image must be 8-bit (uint8), not {image.dtype}")
    if image.ndim not in (2, 3):
        raise ValueError(f"image must have 2 or 3 dimensions, not {image.ndim}")
    if image.size == 0:
        raise ValueError("image is empty")


def apply_roi(image: np.ndarray, roi: Mapping[str, Any] | None) -> np.ndarray:
    """The region of interest of ``image`` that the inspection judges: a view, not a copy.

    ``roi`` holds ``x``, ``y`` (left and top edge, 0 when absent), ``w`` and ``h`` (width and height,
    the whole image when absent). Shots of one product differ by some pixels in size, so the region
    is clipped to the image instead of failing: the edges are kept inside the image first, then the
    sizes cut to what remains, at least one pixel. The journal crops the images it keeps by the same
    rule, so a kept image shows exactly what was judged. No ``roi``: the image itself.
    """
    if not roi:
        return image
    height, width = image.shape[:2]
    x = max(0, min(int(roi.get("x", 0)), width - 1))
    y = max(0, min(int(roi.get("y", 0)), height - 1))
    w = max(1, min(int(roi.get("w", width)), width - x))
    h = max(1, min(int(roi.get("h", height)), height - y))
    return image[y:y + h, x:x + w]
