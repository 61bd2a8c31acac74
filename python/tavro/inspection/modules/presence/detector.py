"""Image work of the presence inspection: preprocessing, template and scores.

Every image is reduced to a small, contrast-normalised grey picture of fixed size
(``preprocess``). The template is the pixel-wise mean of the preprocessed good
images (``build_template``). An image is compared with the template in two ways:

* ``similarity``: Pearson's normalised correlation of the two pictures, in
  [-1, 1]; reported to the user, not judged on.
* ``defect_score``: how far the worst spot of the picture departs from the
  template, in units of the image's own contrast (standard deviations). It is 0
  for an image equal to the template and grows with the size and strength of the
  largest changed area; a part of a few percent of the region that is missing
  (or added) raises it well above the level of shot-to-shot noise.

Robustness comes from three steps: the normalisation to zero mean and unit
standard deviation removes global brightness and contrast changes; the strong
downscaling (a 1280-pixel-wide image becomes ``TEMPLATE_SIZE`` pixels wide) and
a tolerance band of one template pixel around every template value absorb shifts
of a few pixels; averaging the departure over a window of ``WINDOW`` template
pixels turns scattered sensor noise into a low, steady level while a missing
part, which departs over a connected area, keeps its full strength.
"""

from __future__ import annotations

from typing import Sequence

import cv2
import numpy as np

#: Side of the square picture every image is reduced to, in pixels.
TEMPLATE_SIZE = 128

#: Side of the window over which the departure is averaged, in template pixels.
#: A part of 2 % of the region covers about 18 x 18 template pixels.
WINDOW = 7

#: Standard deviation of the smoothing after resizing, in template pixels. It
#: spreads thin lines over neighbouring pixels, so that their sampling does not
#: depend on where exactly they fall in a shifted shot.
BLUR_SIGMA = 1.5

#: Half-width of the tolerance band around the template, in template pixels
#: (1 template pixel is 10 pixels of a 1280-pixel-wide image).
TOLERANCE = 1

_EPS = 1e-6


def _grey(image: np.ndarray) -> np.ndarray:
    """The image as one grey channel (8-bit, 16-bit or float32)."""
    if image.dtype not in (np.uint8, np.uint16, np.float32):
        image = image.astype(np.float32)
    if image.ndim == 2:
        return image
    channels = image.shape[2]
    if channels == 1:
        return image[:, :, 0]
    if channels == 3:
        return cv2.cvtColor(image, cv2.COLOR_BGR2GRAY)
    if channels == 4:
        return cv2.cvtColor(image, cv2.COLOR_BGRA2GRAY)
    raise ValueError(f"image must have 1, 3 or 4 channels, not {channels}")


def _normalise(picture: np.ndarray) -> np.ndarray:
    """Zero mean, unit standard deviation (a flat picture stays all zeros)."""
    mean, std = cv2.meanStdDev(picture)
    out = picture - np.float32(mean[0, 0])
    sd = float(std[0, 0])
    if sd > _EPS:
        out *= np.float32(1.0 / sd)
    return out


def preprocess(image: np.ndarray, size: int) -> np.ndarray:
    """Reduce ``image`` to a ``size`` x ``size`` float32 grey picture, normalised.

    Colour images (BGR or BGRA) are converted to grey, the picture is resized
    with area averaging (which also removes sensor noise), smoothed by
    ``BLUR_SIGMA`` and
    normalised to zero mean and unit standard deviation.
    """
    size = int(size)
    if size < 8 or size > 4096:
        raise ValueError(f"template size must be between 8 and 4096, not {size}")
    image = np.asarray(image)
    if image.ndim not in (2, 3) or image.size == 0:
        raise ValueError(f"image must be a non-empty 2-D or 3-D array, not of shape {image.shape}")
    grey = _grey(image)
    small = cv2.resize(grey, (size, size), interpolation=cv2.INTER_AREA).astype(np.float32)
    small = cv2.GaussianBlur(small, (0, 0), BLUR_SIGMA, borderType=cv2.BORDER_REPLICATE)
    return _normalise(small)


def build_template(pre_list: Sequence[np.ndarray]) -> np.ndarray:
    """The pixel-wise mean of the preprocessed good images, normalised again."""
    if len(pre_list) == 0:
        raise ValueError("build_template: at least one preprocessed image is required")
    acc = np.zeros_like(np.asarray(pre_list[0], dtype=np.float32))
    for pre in pre_list:
        pre = np.asarray(pre, dtype=np.float32)
        if pre.shape != acc.shape:
            raise ValueError(f"preprocessed images differ in shape: {pre.shape} and {acc.shape}")
        acc += pre
    acc /= np.float32(len(pre_list))
    return _normalise(acc)


def _check_pair(pre: np.ndarray, template: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    pre = np.asarray(pre, dtype=np.float32)
    template = np.asarray(template, dtype=np.float32)
    if pre.shape != template.shape or pre.ndim != 2:
        raise ValueError(
            f"image and template must be 2-D pictures of the same shape, not {pre.shape} and {template.shape}")
    return pre, template


def similarity(pre: np.ndarray, template: np.ndarray) -> float:
    """Pearson's normalised correlation of a preprocessed image and the template, in [-1, 1]."""
    pre, template = _check_pair(pre, template)
    a = pre - pre.mean()
    b = template - template.mean()
    denom = float(np.sqrt(float((a * a).sum()) * float((b * b).sum())))
    if denom <= _EPS:
        return 1.0 if np.array_equal(pre, template) else 0.0
    return float(np.clip(float((a * b).sum()) / denom, -1.0, 1.0))


def departure_map(pre: np.ndarray, template: np.ndarray) -> np.ndarray:
    """Where and how far the picture departs from the template, per template pixel.

    Each pixel's departure is its distance from the band between the smallest
    and largest template value within ``TOLERANCE`` pixels (0 inside the band),
    averaged over a ``WINDOW`` x ``WINDOW`` window; the unit is the image's
    standard deviation.
    """
    pre, template = _check_pair(pre, template)
    kernel = np.ones((2 * TOLERANCE + 1, 2 * TOLERANCE + 1), np.uint8)
    low = cv2.erode(template, kernel, borderType=cv2.BORDER_REPLICATE)
    high = cv2.dilate(template, kernel, borderType=cv2.BORDER_REPLICATE)
    outside = np.maximum(pre - high, low - pre)
    np.maximum(outside, 0.0, out=outside)
    return cv2.blur(outside, (WINDOW, WINDOW), borderType=cv2.BORDER_REFLECT)


def defect_score(pre: np.ndarray, template: np.ndarray) -> float:
    """The largest windowed departure of the picture from the template (see ``departure_map``).

    0 for a picture equal to the template; NaN never occurs for finite input.
    """
    return float(departure_map(pre, template).max())
