"""The line under the controller (control = "plc"): jobs, their frames and results, recipes, faults."""

from __future__ import annotations

import dataclasses
import time

import pytest

from tavro.io.camera.base import CameraLost
from tavro.line.config import load
from tavro.line.engine import Engine
from tavro.line.jobs import RecipeRefused
from tavro.line.teach import frames_from_camera, teach_product

pytestmark = pytest.mark.filterwarnings("error")


def line_text(root, product="board-a"):
    return f"""
[line]
product = "{product}"
data = "{root}"
[io.camera]
driver = "synthetic"
width = 256
height = 192
"""


@pytest.fixture
def plc_line(tmp_path):
    """An engine under control = "plc" whose products board-a and board-b are taught."""
    root = tmp_path / "data"
    for product in ("board-a", "board-b"):
        path = tmp_path / f"{product}.toml"
        path.write_text(line_text(root, product))
        config = load(path)
        teach_product(config, frames_from_camera(config, 4), source="test")
    config = load(tmp_path / "board-a.toml")
    config = dataclasses.replace(config)
    config.control, config.job_timeout_s = "plc", 0.5  # type: ignore[attr-defined]
    engine = Engine(config)
    events = engine.events.subscribe(10000)
    engine.start()
    yield engine, events
    engine.stop(30)


def next_result(events, timeout=10.0):
    event = events.get(timeout)
    assert event is not None, "no result"
    return event


def test_nothing_is_grabbed_until_a_job_and_a_single_job_takes_one_frame(plc_line):
    engine, events = plc_line
    time.sleep(0.3)
    assert engine.stats()["grabbed"] == 0
    for i in range(20):
        engine.jobs.start_job({"job_id": f"J{i}", "mode": "single", "part_id": f"P{i}", "meas_id": f"M{i}"})
        event = next_result(events)
        job = event.record["details"]["job"]
        assert (job["job_id"], job["part_id"], job["meas_id"], job["recipe"]) == (f"J{i}", f"P{i}", f"M{i}", "board-a")
        assert event.record["verdict"] in ("OK", "NG") and event.product == "board-a"
        assert (event.record["details"]["PartId"], event.record["details"]["JobId"]) == (f"P{i}", f"J{i}")
    time.sleep(0.2)
    assert engine.stats()["grabbed"] == 20 and events.get(0.05) is None


def test_changeover_judges_with_the_new_product_and_journals_it_there(plc_line, tmp_path):
    engine, events = plc_line
    with pytest.raises(RecipeRefused, match="not taught"):
        engine.jobs.prepare("board-z")
    assert engine.jobs.recipe == "board-a"
    engine.jobs.start_job({"job_id": "A", "mode": "single", "part_id": "PA"})
    engine.jobs.prepare("board-b")  # while A may still be in flight
    engine.jobs.start_job({"job_id": "B", "mode": "single", "part_id": "PB"})
    first, second = next_result(events), next_result(events)
    assert [first.record["details"]["job"]["part_id"], second.record["details"]["job"]["part_id"]] == ["PA", "PB"]
    assert (first.product, second.product) == ("board-a", "board-b")
    assert second.record["details"]["job"]["recipe"] == "board-b"
    engine.stop(30)
    journal = tmp_path / "data" / "products" / "board-b" / "logs" / "results.jsonl"
    assert '"PB"' in journal.read_text() and '"PA"' not in journal.read_text()


def test_a_job_without_its_frame_ends_in_an_error_that_says_why(plc_line, monkeypatch):
    engine, events = plc_line
    engine.jobs.start_job({"job_id": "S", "mode": "single", "part_id": "stopped"})
    engine.jobs.stop_job("S", "halted: door open")
    # the frame may have been taken first: then it is judged; either way exactly one result
    event = next_result(events)
    assert event.record["details"]["job"]["part_id"] == "stopped"
    assert events.get(0.2) is None

    def lost(timeout):
        raise CameraLost("cable pulled")

    monkeypatch.setattr(engine.camera, "grab", lost)
    monkeypatch.setattr(engine.camera, "open", lambda: (_ for _ in ()).throw(OSError("no device")))
    engine.jobs.start_job({"job_id": "L", "mode": "single", "part_id": "no camera"})
    event = next_result(events)
    assert event.record["verdict"] == "ERROR"
    assert event.record["details"]["job"]["part_id"] == "no camera"
    assert "no frame within 0.5 s" in event.record["details"]["error"]
    assert "camera lost" in event.record["details"]["error"]
    assert engine.fault().startswith("camera lost")


SINK = '\n[[io.sinks]]\ntype = "opcua"\nendpoint = "opc.tcp://{host}:4840/tavro"\n{extra}\n'


@pytest.mark.parametrize("control, host, extra, key, words", [
    ('control = "plc"', "127.0.0.1", "", "line.control", "no [[io.sinks]] type = \"opcua\" has machine_vision"),
    ("", "127.0.0.1", "machine_vision = true", "line.control", 'set control = "plc"'),
    ('control = "robot"', "127.0.0.1", "", "line.control", 'must be "free" or "plc"'),
    ('control = "plc"', "0.0.0.0", "machine_vision = true", "machine_vision", "set username and password_env"),
    ('control = "plc"', "0.0.0.0", 'machine_vision = true\nusername = "plc"', "password_env", "go together"),
])
def test_the_line_file_says_what_control_needs(tmp_path, control, host, extra, key, words):
    from tavro.line.config import LineFileError

    path = tmp_path / "line.toml"
    path.write_text(line_text(tmp_path).replace("[line]", f"[line]\n{control}") + SINK.format(host=host, extra=extra))
    with pytest.raises(LineFileError) as err:
        load(path)
    assert key in str(err.value) and words in str(err.value)


def test_a_missing_password_stops_the_line_before_it_starts(tmp_path, monkeypatch, capsys):
    from tavro.cli import main

    monkeypatch.delenv("TAVRO_TEST_PLC_PASSWORD", raising=False)
    path = tmp_path / "line.toml"
    path.write_text(line_text(tmp_path / "data").replace("[line]", '[line]\ncontrol = "plc"') + SINK.format(
        host="0.0.0.0", extra='machine_vision = true\nusername = "plc"\npassword_env = "TAVRO_TEST_PLC_PASSWORD"'))
    config = load(path)
    teach_product(config, frames_from_camera(config, 3), source="test")
    assert main(["run", "--config", str(path)]) == 1
    assert "TAVRO_TEST_PLC_PASSWORD (password_env) is not set" in capsys.readouterr().err
