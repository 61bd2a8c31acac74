"""The opcua sink, read by asyncua's own client over loopback."""

from __future__ import annotations

import asyncio
import math
import signal
import socket
import subprocess
import sys
import textwrap
import time
from datetime import datetime, timezone

import numpy as np
import pytest
from asyncua import Client, ua
from mqtt_broker import free_port
from sink_helpers import make_event, wait_until

from tavro.line.sinks import SinkOptionError, make_sink
from tavro.line.sinks import opcua as opcua_module
from tavro.line.sinks.opcua import VERDICT_CODES, OpcUaSink

pytestmark = pytest.mark.filterwarnings("error")

NS = "urn:plant:line-1"
# runs of equal verdicts, so that both changes and repeats are written
PATTERN = ["OK", "OK", "NG", "NG", "NG", "OK", "ERROR", "OK", "NG", "OK", "OK", "OK", "ERROR", "ERROR", "NG"] * 4


def collapse(values):
    out = []
    for v in values:
        if not out or out[-1] != v:
            out.append(v)
    return out


@pytest.fixture
def opcua_sink():
    made: list[OpcUaSink] = []

    def make(**options) -> OpcUaSink:
        opts = {"type": "opcua", "endpoint": f"opc.tcp://127.0.0.1:{free_port()}/tavro", "namespace": NS, **options}
        sink = make_sink(opts, product="board-a", line="line-1")
        made.append(sink)
        return sink

    yield make
    for s in made:
        s.close(10)


def test_options():
    opts = OpcUaSink.check_options({"type": "opcua"})
    assert opts["endpoint"] == "opc.tcp://127.0.0.1:4840/tavro"  # this computer only, by default
    assert OpcUaSink.check_options({"endpoint": "opc.tcp://plc-gw/x"})["endpoint"] == "opc.tcp://plc-gw:4840/x"


@pytest.mark.parametrize("options, key, words", [
    ({"endpoint": "http://127.0.0.1:4840"}, "endpoint", "opc.tcp://HOST:PORT"),
    ({"endpoint": "opc.tcp://127.0.0.1:99999/x"}, "endpoint", "1 to 65535"),
    ({"endpoint": 4840}, "endpoint", "must be a text"),
    ({"namespace": ""}, "namespace", "non-empty URI"),
    ({"queue": -1}, "queue", "whole number"),
    ({"port": 4840}, "port", "unknown key"),
])
def test_options_refused_with_the_key_and_what_to_do(options, key, words):
    with pytest.raises(SinkOptionError) as err:
        OpcUaSink.check_options({"type": "opcua", **options})
    assert err.value.key == key
    assert words in err.value.message


def every_write(node, handle: int) -> ua.MonitoredItemCreateRequest:
    params = ua.MonitoringParameters(ClientHandle=handle, QueueSize=1000, DiscardOldest=True,
                                     Filter=ua.DataChangeFilter(Trigger=ua.DataChangeTrigger.StatusValueTimestamp))
    return ua.MonitoredItemCreateRequest(
        ItemToMonitor=ua.ReadValueId(NodeId=node.nodeid, AttributeId=ua.AttributeIds.Value),
        MonitoringMode=ua.MonitoringMode.Reporting, RequestedParameters=params)


class Recorder:
    def __init__(self) -> None:
        self.values: dict[str, list] = {}

    def datachange_notification(self, node, val, data) -> None:
        self.values.setdefault(node.nodeid.Identifier, []).append(val)


def test_a_subscription_sees_every_verdict_and_the_counters(opcua_sink):
    sink = opcua_sink()
    sink.start()
    assert wait_until(lambda: sink.health()["connected"], 30), sink.health()

    async def scenario():
        async with Client(sink.endpoint, timeout=10) as client:
            idx = await client.get_namespace_index(NS)
            node = {name: client.get_node(ua.NodeId(f"Line.{name}", idx)) for name in (
                "Seq", "Verdict", "VerdictCode", "Score", "Threshold", "FrameId", "ResultTime", "Product",
                "Running", "Frames", "Ok", "Ng", "Error", "Dropped", "HeartbeatAlive", "LastBeat", "CameraState", "StopReason")}
            assert await node["Product"].read_value() == "board-a"
            assert await node["Verdict"].read_value() == ""
            rec = Recorder()
            sub = await client.create_subscription(10, rec)
            await sub.subscribe_data_change([node["Verdict"], node["Seq"]], queuesize=1000)
            # what a PLC does to get one notification per result even when the verdict repeats:
            # its time stamp changes with every result
            await sub.create_monitored_items([every_write(node["VerdictCode"], handle=1000)])
            await asyncio.sleep(0.2)
            for seq, verdict in enumerate(PATTERN, 1):
                sink.put(make_event(seq, verdict))
            for _ in range(500):
                if rec.values.get("Line.Seq", [None])[-1] == len(PATTERN):
                    break
                await asyncio.sleep(0.02)
            assert rec.values["Line.Seq"] == list(range(0, len(PATTERN) + 1))
            assert collapse(rec.values["Line.Verdict"]) == [""] + collapse(PATTERN)
            assert rec.values["Line.VerdictCode"] == [0] + [VERDICT_CODES[v] for v in PATTERN]

            last = make_event(len(PATTERN), PATTERN[-1]).record
            assert await node["VerdictCode"].read_value() == 2
            assert math.isclose(await node["Score"].read_value(), last["score"])
            assert await node["Threshold"].read_value() == last["threshold"]
            assert await node["FrameId"].read_value() == last["frame_id"]
            when = await node["ResultTime"].read_value()
            assert when.replace(tzinfo=timezone.utc).timestamp() == pytest.approx(last["ts"], abs=1e-3)

            beat = 1_700_000_100.5
            sink.update_state({
                "running": True, "frames": 70, "ok": 40, "ng": 20, "error": 8, "dropped": 2, "fps": 25.0,
                "heartbeat": {"alive": True, "last_beat": beat}, "camera": {"state": "stalled"},
                "stop_reason": "journal write failed: disk full"})
            for _ in range(250):
                if await node["Frames"].read_value() == 70:
                    break
                await asyncio.sleep(0.02)
            got = [await node[k].read_value() for k in ("Running", "Frames", "Ok", "Ng", "Error", "Dropped",
                                                         "HeartbeatAlive", "CameraState", "StopReason")]
            assert got == [True, 70, 40, 20, 8, 2, True, "stalled", "journal write failed: disk full"]
            last_beat = await node["LastBeat"].read_value()
            assert last_beat.replace(tzinfo=timezone.utc) == datetime.fromtimestamp(beat, timezone.utc)
            await sub.delete()

    asyncio.run(scenario())
    health = sink.health()
    assert (health["delivered"], health["dropped"], health["last_error"]) == (len(PATTERN), 0, None)


def test_a_taken_port_is_reported_and_results_are_counted_not_lost_silently(opcua_sink):
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        port = taken.getsockname()[1]
        sink = opcua_sink(endpoint=f"opc.tcp://127.0.0.1:{port}/tavro")
        sink.start()
        sink.put(make_event(1))
        sink.put(make_event(2))
        assert wait_until(lambda: sink.health()["dropped"] == 2, 30)
    health = sink.health()
    assert not health["connected"] and health["delivered"] == 0
    assert f"cannot listen at opc.tcp://127.0.0.1:{port}" in health["last_error"]
    assert "free port" in health["last_error"]


async def read_seq(endpoint: str) -> int:
    async with Client(endpoint, timeout=10) as client:
        idx = await client.get_namespace_index(NS)
        return await client.get_node(ua.NodeId("Line.Seq", idx)).read_value()


def test_a_server_process_that_dies_is_reported_and_started_again(opcua_sink):
    sink = opcua_sink()
    sink.start()
    assert wait_until(lambda: sink.health()["connected"], 30), sink.health()
    sink.put(make_event(1))
    assert sink.flush(10)
    first = sink._proc
    first.send_signal(signal.SIGKILL)
    first.wait(10)
    sink.put(make_event(2))  # nobody serves it: counted, and the health says why
    assert wait_until(lambda: sink.health()["dropped"] == 1, 10), sink.health()
    health = sink.health()
    assert not health["connected"] and "ended unexpectedly" in health["last_error"]
    time.sleep(1.2)  # the first wait before starting it again
    sink.put(make_event(3))
    assert sink.flush(30), sink.health()
    health = sink.health()
    assert health["connected"] and (health["delivered"], health["dropped"]) == (2, 1)
    assert asyncio.run(read_seq(sink.endpoint)) == 3


def test_the_server_process_ends_with_the_line(opcua_sink, tmp_path):
    script = textwrap.dedent(f"""
        import time
        from tavro.line.sinks import make_sink
        sink = make_sink({{"type": "opcua", "endpoint": "opc.tcp://127.0.0.1:{free_port()}/tavro"}},
                         product="board-a", line="line-1")
        sink.start()
        while not sink.health()["connected"]:
            time.sleep(0.01)
        print(sink._proc.pid, flush=True)
        time.sleep(60)
    """)
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True)
    try:
        server_pid = int(proc.stdout.readline())
        assert alive(server_pid)
        proc.send_signal(signal.SIGKILL)  # no chance to stop anything
    finally:
        proc.kill()
        proc.wait()
        proc.stdout.close()
    assert wait_until(lambda: not alive(server_pid), 15)

    sink = opcua_sink()  # and at a normal stop
    sink.start()
    assert wait_until(lambda: sink.health()["connected"], 30), sink.health()
    server = sink._proc
    sink.close(10)
    assert server.poll() is not None


def alive(pid: int) -> bool:
    """The process runs (a zombie waiting for its parent to collect it does not count)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@pytest.mark.parametrize("value, expected", [
    (7, 7), (np.int64(7), 7), (np.uint32(7), 7), (np.int16(-3), -3), (7.9, 7), (np.float64(2.0), 2),
    (True, -1), (None, -1), (math.nan, -1), (math.inf, -1), ("7", -1),
])
def test_whole_numbers_from_any_integral(value, expected):
    assert opcua_module._int(value, -1) == expected
