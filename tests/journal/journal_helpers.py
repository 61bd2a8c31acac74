"""Helpers of the result journal tests: result records, images and the whole-file tail."""

from __future__ import annotations

import base64
import json
import re

import cv2
import numpy as np

from tavro.schemas.common import InspectionResult, Verdict

PRODUCT = "widget"


def make_result(verdict=Verdict.NG, **members):
    """An inspection result as the run engine completes it."""
    fields = dict(score=0.75, threshold=0.5, module="presence", details={"mean": 0.25})
    late = dict(inspected_at=12.3456, frame_id=42, elapsed_ms=3.5, roi=None)
    for key in list(members):
        if key in late:
            late[key] = members.pop(key)
    fields.update(members)
    result = InspectionResult(verdict=verdict, **fields)
    for key, value in late.items():
        setattr(result, key, value)
    return result


def image(height=60, width=80, seed=0):
    return np.random.default_rng(seed).integers(0, 256, (height, width, 3), dtype=np.uint8)


def overlay_text(height=30, width=40):
    """Base64 text of a PNG heat-map, as an inspection module renders it."""
    ok, encoded = cv2.imencode(".png", image(height, width, seed=1))
    assert ok
    return base64.b64encode(encoded.tobytes()).decode("ascii")


def whole_file_tail(data: bytes, limit: int) -> list:
    """The newest records of a journal read whole: lines end at LF, CR LF or CR; the
    last `limit` lines are decoded, skipping those that are not UTF-8 or not JSON."""
    if limit <= 0:
        return []
    lines = re.split(rb"\r\n|\r|\n", data)
    if lines[-1] == b"":
        lines.pop()
    records = []
    for raw in lines[-limit:]:
        try:
            records.append(json.loads(raw.decode("utf-8")))
        except ValueError:
            pass
    return records[::-1]
