"""_crop: the region of interest clipped to the image, as a view of it."""

from __future__ import annotations

import numpy as np
import pytest

from tavro.management.result_journal import _crop


def grid(height, width, channels=None):
    shape = (height, width) if channels is None else (height, width, channels)
    return np.arange(np.prod(shape), dtype=np.uint32).reshape(shape)


@pytest.mark.parametrize(
    "width, roi, rows, cols",
    [
        (400, {"x": 500}, (0, 300), (399, 400)),
        (400, {"x": -20, "y": -5, "w": 50, "h": 40}, (0, 40), (0, 50)),
        (387, {"x": 350, "w": 100}, (0, 300), (350, 387)),
        (364, {"x": 350, "w": 100}, (0, 300), (350, 364)),
        (400, {"x": 7, "y": 9, "w": 0, "h": -3}, (9, 10), (7, 8)),
        (400, {"x": 10.9, "y": "4", "w": True}, (4, 300), (10, 11)),
        (400, {"x": 0, "y": 0, "w": 10**30, "h": -(10**30)}, (0, 1), (0, 400)),
        (400, {"y": 299, "h": 5}, (299, 300), (0, 400)),
    ],
)
def test_clamping(width, roi, rows, cols):
    img = grid(300, width)
    out = _crop(img, roi)
    np.testing.assert_array_equal(out, img[rows[0] : rows[1], cols[0] : cols[1]])
    assert np.shares_memory(out, img) and out.base is not None  # a view, no copy


@pytest.mark.parametrize("roi", [None, {}])
def test_no_roi_returns_the_same_object(roi):
    img = grid(3, 4)
    assert _crop(img, roi) is img


def test_channels_are_kept():
    img = grid(30, 40, 3)
    assert _crop(img, {"x": 5, "w": 10}).shape == (30, 10, 3)


def test_entries_are_converted_in_order():
    seen = []

    class Spy(dict):
        def get(self, key, default=None):
            seen.append(key)
            return super().get(key, default)

    _crop(grid(10, 10), Spy(w=3))
    assert seen == ["x", "y", "w", "h"]


@pytest.mark.parametrize(
    "img, roi, error",
    [
        (grid(10, 10), {"x": "1.5"}, ValueError),
        (grid(10, 10), {"w": None}, TypeError),
        (grid(10, 10), {"h": float("inf")}, OverflowError),
        (grid(10, 10), [("x", 1)], AttributeError),
        (np.zeros(5), {"x": 1}, IndexError),
    ],
)
def test_failures_are_the_host_exceptions(img, roi, error):
    with pytest.raises(error):
        _crop(img, roi)
