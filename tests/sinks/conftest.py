"""Fixtures of the sink tests: a private MQTT broker on loopback (helpers in sink_helpers, mqtt_broker)."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from mqtt_broker import Broker, mosquitto_exe  # noqa: E402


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
