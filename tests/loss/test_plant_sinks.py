"""Plant sinks ready before the first frame and flushed after the last; a broker that never answers."""

from __future__ import annotations

import asyncio
import socket
import sys
import threading
import time
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "line"))
sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "sinks"))

from line_helpers import ListCamera, SlowInspector  # noqa: E402
from mqtt_broker import free_port  # noqa: E402

from tavro.cli import main  # noqa: E402

FRAMES = 40


class GatedCamera(ListCamera):
    """A list camera that delivers nothing until ``gate`` is set."""

    def __init__(self, images, gate: threading.Event) -> None:
        super().__init__(images)
        self.gate = gate

    def grab(self, timeout):
        if not self.gate.wait(timeout):
            return None
        return super().grab(timeout)


def _line(tmp_path, sinks: list[dict]):
    from tavro.line.config import parse

    return parse({"line": {"product": "board-a", "name": "line-1", "data": str(tmp_path / "data")},
                  "io": {"camera": {"driver": "synthetic"}, "sinks": [{"type": "journal"}, *sinks]}})


def test_an_opcua_client_sees_every_result_first_to_last(tmp_path):
    asyncua = pytest.importorskip("asyncua")
    from tavro.inspection.base import ModelState
    from tavro.line.engine import Engine

    endpoint = f"opc.tcp://127.0.0.1:{free_port()}/tavro"
    config = _line(tmp_path, [{"type": "opcua", "endpoint": endpoint, "namespace": "urn:t"}])
    gate = threading.Event()
    images = [np.full((24, 32), 50 + i, np.uint8) for i in range(FRAMES)]
    state = ModelState(module="fake", product_id="board-a", threshold=128.0, params={}, arrays={})
    engine = Engine(config, camera=GatedCamera(images, gate), inspector=SlowInspector(), model_state=state)
    engine.start()  # returns once the OPC UA server listens
    seen: list[int] = []

    class Rec:
        def datachange_notification(self, node, val, data):
            seen.append(val)

    async def watch():
        async with asyncua.Client(endpoint, timeout=10) as client:
            idx = await client.get_namespace_index("urn:t")
            sub = await client.create_subscription(100, Rec())
            await sub.subscribe_data_change(client.get_node(asyncua.ua.NodeId("Line.Seq", idx)), queuesize=10_000)
            await asyncio.sleep(0.3)
            gate.set()
            while not engine.wait(0):
                await asyncio.sleep(0.05)

    try:
        asyncio.run(watch())
    finally:
        gate.set()
        engine.stop(30)
    assert seen == list(range(0, FRAMES + 1)), seen
    assert engine.stats()["sinks"][1]["delivered"] == FRAMES


def test_a_taken_opcua_port_refuses_the_start(tmp_path, capsys):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        path = tmp_path / "line.toml"
        path.write_text(f"""
[line]
product = "board-a"
data = "{tmp_path / 'data'}"
[io.camera]
driver = "synthetic"
width = 256
height = 192
[[io.sinks]]
type = "opcua"
endpoint = "opc.tcp://127.0.0.1:{port}/tavro"
""")
        assert main(["teach", "--config", str(path), "--frames", "3"]) == 0
        assert main(["run", "--config", str(path), "--frames", "5"]) == 1
    err = capsys.readouterr().err
    assert f"cannot listen at opc.tcp://127.0.0.1:{port}" in err and "Traceback" not in err
    assert not (tmp_path / "data" / "products" / "board-a" / "logs" / "results.jsonl").exists()


def test_a_broker_that_never_answers_the_handshake_is_unreachable(tmp_path):
    from tavro.line.sinks.mqtt import MqttSink

    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen()
    held: list[socket.socket] = []
    stop = threading.Event()

    def accept():
        silent.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(silent.accept()[0])
            except OSError:
                pass

    acceptor = threading.Thread(target=accept, daemon=True)
    acceptor.start()
    sink = MqttSink(MqttSink.check_options({"type": "mqtt", "port": silent.getsockname()[1], "topic": "t/l"}),
                    product="board-a", line="line-1")
    sink.start()
    try:
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline and not (sink.health()["last_error"] or ""):
            time.sleep(0.1)
        health = sink.health()
        assert not health["connected"]
        assert "did not answer the MQTT handshake" in (health["last_error"] or ""), health
        assert len(held) >= 1
    finally:
        sink.close(2)
        stop.set()
        acceptor.join(5)
        silent.close()
        for conn in held:
            conn.close()
