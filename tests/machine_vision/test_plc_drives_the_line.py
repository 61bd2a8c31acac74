"""A PLC (asyncua's client) drives the line that `tavro run` starts on the synthetic camera, over loopback."""

from __future__ import annotations

import asyncio
import json
import os
import signal
import subprocess
import sys
import time

import pytest
from asyncua import Client, ua
from mv_client import Controller, free_port

from tavro.io.camera.base import CameraLost
from tavro.line.config import load
from tavro.line.engine import Engine
from tavro.line.teach import frames_from_camera, teach_product

pytestmark = pytest.mark.filterwarnings("error")

JOBS = 1000


def line_text(root, port, product="board-a", extra=""):
    return f"""
[line]
product = "{product}"
data = "{root}"
control = "plc"
job_timeout_s = 1.0
{extra}
[io.camera]
driver = "synthetic"
width = 256
height = 192

[[io.sinks]]
type = "opcua"
endpoint = "opc.tcp://127.0.0.1:{port}/tavro"
namespace = "urn:plant:line-1"
machine_vision = true
"""


@pytest.fixture
def plant(tmp_path):
    """Products board-a and board-b taught; returns a function writing a line file for a port."""
    root = tmp_path / "data"
    for product in ("board-a", "board-b"):
        path = tmp_path / f"{product}.toml"
        path.write_text(line_text(root, free_port(), product))
        config = load(path)
        teach_product(config, frames_from_camera(config, 4), source="test")

    def line_file(port):
        path = tmp_path / "line.toml"
        path.write_text(line_text(root, port))
        return path

    return root, line_file


async def connect(port, timeout=60.0):
    """A connected client once the line's server answers."""
    until = time.monotonic() + timeout
    while True:
        client = Client(f"opc.tcp://127.0.0.1:{port}/tavro", timeout=10)
        try:
            await client.connect()
            return client
        except (OSError, asyncio.TimeoutError, ua.UaError):
            if time.monotonic() > until:
                raise
            await asyncio.sleep(0.2)


def test_a_thousand_jobs_a_changeover_and_a_halt_each_give_their_result(plant):
    root, line_file = plant
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "tavro", "run", "--config", str(line_file(port))],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)

    async def scenario():
        client = await connect(port)
        try:
            plc = await Controller(client).connect()
            events = await plc.subscribe()
            await plc.select_automatic()
            await plc.prepare("board-a")
            parts = [f"SN-{i:05d}" for i in range(JOBS)]
            for i, part in enumerate(parts):
                if i == JOBS // 2:
                    out = await plc.prepare("board-b")  # the batch changes mid-run
                    assert out[0].Id == "board-b"
                await plc.start_single(part=part, meas=f"M{i}")
                await events.wait_for(i + 1, timeout=30)
            got = list(events.items)
            assert len(got) == JOBS
            assert [e.PartId.Id for e in got] == parts
            assert len({e.JobId.Id for e in got}) == JOBS
            assert all(e.ResultState in (1, 2) for e in got)  # judged, every one
            recipes = [e.InternalRecipeId.Id for e in got]
            assert recipes == ["board-a"] * (JOBS // 2) + ["board-b"] * (JOBS - JOBS // 2)
            # back to back: the next job once the last one's image is taken (AcquisitionDone)
            taken = await plc.subscribe(1025)
            for i in range(20):
                await plc.start_single(part=f"fast-{i}")
                await taken.wait_for(i + 1)
            got = await events.wait_for(JOBS + 20)
            assert [e.PartId.Id for e in got[JOBS:]] == [f"fast-{i}" for i in range(20)]
            # Halt while a job runs: that job still ends with its result
            await plc.start_single(part="halted")
            await plc.end(plc.state_machine, "Halt", "guard door open")
            last = (await events.wait_for(JOBS + 21, timeout=10))[-1]
            assert last.PartId.Id == "halted"
            assert await plc.state() == ("Halted", "")
            await asyncio.sleep(0.3)
            assert len(events.items) == JOBS + 21  # exactly one each
            # an untaught recipe: an error status, the line stays as it was
            with pytest.raises(ua.uaerrors.BadInvalidState):
                await plc.prepare("board-a")  # not while Halted
            await plc.end(plc.state_machine, "Reset")
            await plc.select_automatic()
            with pytest.raises(ua.uaerrors.BadInvalidArgument):
                await plc.prepare("board-z")
            assert await plc.state() == ("Operational", "Ready")
        finally:
            await client.disconnect()

    try:
        asyncio.run(scenario())
    finally:
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    assert proc.returncode == 0, out
    # the part's identity is in each journal line
    lines = (root / "products" / "board-b" / "logs" / "results.jsonl").read_text().splitlines()
    jobs = [json.loads(line)["details"]["job"] for line in lines]
    assert jobs[0]["part_id"] == f"SN-{JOBS // 2:05d}" and all(j["recipe"] == "board-b" for j in jobs)


def test_a_job_with_the_camera_gone_ends_in_an_error_result_and_the_system_in_error(plant, monkeypatch):
    root, line_file = plant
    port = free_port()
    engine = Engine(load(line_file(port)))
    engine.start()

    async def scenario():
        client = await connect(port)
        try:
            plc = await Controller(client).connect()
            events = await plc.subscribe()
            await plc.select_automatic()
            # a continuous job judges frame after frame, each result with the job's identity, until Stop
            job = await plc.start_continuous(part="batch-7")
            got = await events.wait_for(5)
            await plc.end(plc.automatic, "Stop")
            assert (await plc.state())[1] == "Ready"
            await asyncio.sleep(0.3)
            count = len(events.items)
            await asyncio.sleep(0.3)
            assert len(events.items) == count  # nothing more after the stop
            assert {e.JobId.Id for e in got} == {job} and {e.PartId.Id for e in got} == {"batch-7"}
            await plc.start_single(part="before")
            await events.wait_for(count + 1)
            count += 1

            def gone(timeout):
                raise CameraLost("cable pulled")

            monkeypatch.setattr(engine.camera, "grab", gone)
            monkeypatch.setattr(engine.camera, "open", lambda: (_ for _ in ()).throw(OSError("no device")))
            await plc.start_single(part="no camera")
            ev = (await events.wait_for(count + 1, timeout=10))[count]
            assert ev.PartId.Id == "no camera" and ev.ResultState == 3
            # ended by its timeout, or by the vision system's error, whichever came first: both say why
            assert "camera lost" in ev.Message.Text
            # the line's fault reaches the vision system with its state
            reason = await plc.system.get_child(f"{await client.get_namespace_index('urn:plant:line-1')}:StateReason")
            for _ in range(50):
                if (await plc.state())[0] == "Error":
                    break
                await asyncio.sleep(0.1)
            assert (await plc.state())[0] == "Error"
            assert "camera lost" in await reason.read_value()
            assert engine.stats()["control"]["vision_system"]["state"] == "Error"  # for the status page
            with pytest.raises(ua.uaerrors.BadInvalidState):
                await plc.end(plc.state_machine, "Reset")  # the cause is still there
            monkeypatch.undo()
            for _ in range(100):
                if engine.fault() is None:
                    break
                await asyncio.sleep(0.1)
            await plc.end(plc.state_machine, "Reset")
            assert (await plc.state())[0] == "Preoperational"
        finally:
            await client.disconnect()

    try:
        asyncio.run(scenario())
    finally:
        engine.stop(60)


async def serving(port):
    await (await connect(port)).disconnect()


def readme_example() -> str:
    from pathlib import Path

    text = (Path(__file__).resolve().parents[2] / "README.md").read_text()
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    (code,) = [b for b in blocks if "StartSingleJob" in b]
    return code


def test_the_readme_example_runs_as_pasted(plant):
    root, line_file = plant
    port = free_port()
    proc = subprocess.Popen([sys.executable, "-m", "tavro", "run", "--config", str(line_file(port))],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        asyncio.run(serving(port))
        code = readme_example().replace("127.0.0.1:4840", f"127.0.0.1:{port}")
        done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    finally:
        proc.send_signal(signal.SIGINT)
        proc.communicate(timeout=60)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines] == ["SN-0001", "SN-0002", "SN-0003"]
    assert all(line.split()[2] in ("OK", "NG") for line in lines)
