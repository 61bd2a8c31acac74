"""Fixtures of the sink tests: synthetic results and a private MQTT broker on loopback."""

from __future__ import annotations

import sys
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from mqtt_broker import Broker, mosquitto_exe  # noqa: E402

from tavro.line.events import ResultEvent  # noqa: E402

VERDICTS = ("OK", "NG", "ERROR")


def make_event(seq: int, verdict: str = "OK", *, product: str = "board-a", line: str = "line-1") -> ResultEvent:
    record = {
        "ts": 1_700_000_000.0 + seq / 10, "frame_id": 1000 + seq, "verdict": verdict,
        "score": 0.01 * seq, "threshold": 0.5, "module": "presence", "elapsed_ms": 3.25,
        "details": {"reason": "part missing" if verdict == "NG" else ""},
    }
    if verdict != "OK":
        record["image"] = f"{seq:06d}.jpg"
        record["heatmap"] = f"{seq:06d}_heat.jpg"
    return ResultEvent(seq, product, line, record, latency_ms=4.5)


def wait_until(predicate, timeout: float = 20.0, step: float = 0.02) -> bool:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(step)
    return bool(predicate())


def _skip_without_mosquitto() -> None:
    if mosquitto_exe() is None:
        pytest.skip("mosquitto is not installed (apt-get install -y mosquitto; .ci/run installs it)")


@pytest.fixture
def broker_factory(tmp_path):
    """Makes brokers (not started) whose processes are stopped at the end of the test."""
    _skip_without_mosquitto()
    made: list[Broker] = []

    def make(**kwargs) -> Broker:
        b = Broker(tmp_path / f"broker{len(made)}", **kwargs)
        made.append(b)
        return b

    yield make
    for b in made:
        b.stop()


@pytest.fixture
def broker(broker_factory):
    b = broker_factory()
    b.start()
    return b
