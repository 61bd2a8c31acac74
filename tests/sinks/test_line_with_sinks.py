"""A line on the synthetic camera with the journal, mqtt and opcua sinks: every result reaches each."""

from __future__ import annotations

import json

import pytest
from mqtt_broker import Recorder, free_port

from tavro.line.config import parse
from tavro.line.engine import Engine
from tavro.line.teach import frames_from_camera, teach_product

pytestmark = pytest.mark.filterwarnings("error")

FRAMES = 60


def test_every_result_reaches_the_broker_and_the_opcua_server_in_order(broker, tmp_path):
    config = parse({
        "line": {"product": "board-a", "name": "line-1", "workers": 2, "data": str(tmp_path / "data")},
        "io": {
            "camera": {"driver": "synthetic", "width": 320, "height": 256, "seed": 3, "ng_share": 0.3},
            "sinks": [
                {"type": "journal"},
                {"type": "mqtt", "port": broker.port, "topic": "plant/line-1"},
                {"type": "opcua", "endpoint": f"opc.tcp://127.0.0.1:{free_port()}/tavro", "namespace": "urn:t"},
            ],
        },
    })
    state = teach_product(config, frames_from_camera(config, 5), source="test")
    rec = Recorder(broker, "plant/line-1/#")
    engine = Engine(config, model_state=state, max_frames=FRAMES)
    engine.start()
    assert engine.wait(60)
    stats = engine.stats()
    health = {s["type"]: s for s in stats["sinks"]}
    assert stats["frames"] == FRAMES and stats["ng"] > 0
    for kind in ("journal", "mqtt", "opcua"):
        assert (health[kind]["delivered"], health[kind]["dropped"]) == (FRAMES, 0), health[kind]

    assert rec.wait_for(lambda m: sum(x.topic.endswith("/results") for x in m) >= FRAMES, 10)
    results = rec.payloads("plant/line-1/results")
    journal = (config.root / "products" / "board-a" / "logs" / "results.jsonl").read_text().splitlines()
    assert [r["seq"] for r in results] == list(range(1, FRAMES + 1))
    assert [r["frame_id"] for r in results] == [json.loads(line)["frame_id"] for line in journal]
    assert sum(r["verdict"] == "NG" for r in results) == stats["ng"]
    last_state = rec.payloads("plant/line-1/state")[-1]
    assert (last_state["online"], last_state["reason"], last_state["frames"]) == (False, "stopped", FRAMES)
    rec.close()
