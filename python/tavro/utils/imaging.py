"""Checks on the image arrays that cross module boundaries."""

from __future__ import annotations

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
