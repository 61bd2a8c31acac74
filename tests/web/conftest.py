"""A web app over a temporary data folder holding one product with journaled results."""

from __future__ import annotations

import base64
import math
from types import SimpleNamespace

import cv2
import numpy as np
import pytest
from fastapi.testclient import TestClient

from host_context import restored_context
from tavro.web import create_app

PRODUCT = "bracket-7"


@pytest.fixture
def product():
    return PRODUCT


@pytest.fixture
def root(tmp_path):
    (tmp_path / "products" / PRODUCT).mkdir(parents=True)
    return tmp_path


@pytest.fixture
def client(root):
    with TestClient(create_app(root), raise_server_exceptions=False) as c:
        yield c


@pytest.fixture
def context():
    """Installs a configuration and engine for one test (``context(config, engine)``)."""
    with restored_context() as install:
        yield install


@pytest.fixture
def journaled(root):
    """Three results of PRODUCT, oldest first: OK, NG with image and heat-map, NG with a NaN score."""
    journal_mod = pytest.importorskip("tavro.management.result_journal")
    from tavro.schemas.common import InspectionResult, Verdict

    journal = journal_mod.ResultJournal(root)
    image = np.full((40, 60, 3), (0, 0, 255), np.uint8)
    ok, heat = cv2.imencode(".png", np.full((40, 60, 3), (255, 0, 0), np.uint8))
    assert ok
    overlay = base64.b64encode(heat.tobytes()).decode()
    results = [
        InspectionResult(verdict=Verdict.OK, score=0.1, threshold=0.5, module="presence",
                         inspected_at=100.0, frame_id=1, elapsed_ms=3.0),
        InspectionResult(verdict=Verdict.NG, score=0.9, threshold=0.5, module="presence", overlay=overlay,
                         inspected_at=101.0, frame_id=2, elapsed_ms=4.0),
        InspectionResult(verdict=Verdict.NG, score=math.nan, threshold=0.5, module="presence",
                         inspected_at=102.0, frame_id=3, elapsed_ms=5.0),
    ]
    for r in results:
        journal.append(PRODUCT, r, image)
    return SimpleNamespace(product=PRODUCT, journal=journal, folder=root / "products" / PRODUCT / "logs")
