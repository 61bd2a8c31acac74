"""A web app over a temporary data folder holding one product with journaled results."""

from __future__ import annotations

import base64
import math
import threading
import time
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
    """A client on this computer (a loopback address), as the browser on the line computer is."""
    with TestClient(create_app(root), raise_server_exceptions=False, client=("127.0.0.1", 50000)) as c:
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


class FakeEngine:
    """Stands in for the run engine: what the web app reads of it, and a way to publish results."""

    def __init__(self, product=PRODUCT, running=True):
        from tavro.line.events import Broadcaster

        self.events = Broadcaster()
        self.running = running
        self.seq = 0
        now = time.time()
        self.counters = {
            "running": running, "product": product, "line": "line-1", "module": "presence",
            "started_at": now - 600, "frames": 1210, "ok": 1180, "ng": 19, "error": 1, "dropped": 10,
            "fps": 2.02, "latency_ms": {"p50": 41.5, "p99": 118.0},
            "last_hour": {"frames": 1210, "ok": 1180, "ng": 19, "error": 1, "dropped": 10},
            "queue": {"depth": 1, "capacity": 8},
            "camera": {"driver": "synthetic", "description": "synthetic 1280x1024", "state": "connected",
                       "losses": 0, "last_frame_at": now},
            "heartbeat": {"alive": True, "last_beat": now},
            "sinks": [
                {"type": "journal", "name": "journal", "connected": True, "queued": 0, "delivered": 1200,
                 "dropped": 0, "last_error": None},
                {"type": "mqtt", "name": "plant", "connected": False, "queued": 12, "delivered": 1188,
                 "dropped": 0, "last_error": "connection refused"},
            ],
        }

    def is_running(self):
        return self.running

    def stats(self):
        return dict(self.counters, running=self.running)

    def publish(self, record, product=None):
        from tavro.line.events import ResultEvent

        self.seq += 1
        self.events.publish(ResultEvent(self.seq, product or self.counters["product"], "line-1", record,
                                        latency_ms=12.3456))


@pytest.fixture
def fake_engine():
    return FakeEngine


@pytest.fixture
def serve_app():
    """``serve_app(app)``: the app served by uvicorn on a free loopback port in a thread; its base URL."""
    import uvicorn

    servers = []

    def start(app):
        srv = uvicorn.Server(uvicorn.Config(app, host="127.0.0.1", port=0, log_level="warning"))
        app.state.stopping = lambda: srv.should_exit
        thread = threading.Thread(target=srv.run, daemon=True)
        thread.start()
        servers.append((srv, thread))
        deadline = time.monotonic() + 10
        while not srv.started:
            assert thread.is_alive() and time.monotonic() < deadline, "uvicorn did not start"
            time.sleep(0.02)
        return f"http://127.0.0.1:{srv.servers[0].sockets[0].getsockname()[1]}"

    yield start
    for srv, thread in servers:
        srv.should_exit = True
        thread.join(timeout=10)
        assert not thread.is_alive(), "the server did not stop (an open event stream held it?)"


@pytest.fixture
def server(root, serve_app):
    return serve_app(create_app(root))
