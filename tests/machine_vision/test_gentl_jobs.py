"""The gentl camera under jobs: its trigger on the virtual GenTL producer and a stand-in node map, and
the messages for a producer path that is missing or not a producer."""

from __future__ import annotations

import dataclasses
from pathlib import Path

import pytest

from tavro.io.camera.base import CameraError, make_camera
from tavro.io.camera.gentl import GenTLCamera

pytestmark = pytest.mark.filterwarnings("error")


@pytest.fixture
def virtual_producer(monkeypatch):
    genicam = pytest.importorskip("genicam", reason="the gentl driver needs the genicam package")
    folder = Path(genicam.__file__).resolve().parent
    if not list(folder.glob("*.cti")):
        pytest.skip("this genicam package ships no GenTL producer")
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(folder))
    return folder


@pytest.mark.parametrize("make_path, words", [
    (lambda tmp: tmp / "sdk" / "missing.cti", ["[io.camera] cti_path", "missing.cti", "does not exist"]),
    (lambda tmp: tmp / "notes.cti", ["[io.camera] cti_path", "notes.cti", "not a usable GenTL producer"]),
])
def test_a_bad_producer_path_names_the_key_and_the_path(tmp_path, make_path, words, capfd):
    path = make_path(tmp_path)
    if path.parent.is_dir():
        path.write_text("not a library")
    with pytest.raises(CameraError) as err:
        make_camera({"driver": "gentl", "cti_path": str(path)}).open()
    for word in words:
        assert word in str(err.value)
    assert "cable" not in str(err.value)
    assert "Traceback" not in capfd.readouterr().err  # the message says it all


def test_a_virtual_camera_without_triggers_serves_jobs_with_its_next_frame(virtual_producer, tmp_path):
    from tavro.line.config import parse
    from tavro.line.engine import Engine

    from line_jobs_helpers import Judge

    config = parse({"line": {"product": "p", "data": str(tmp_path)}, "io": {"camera": {"driver": "gentl"}}})
    config = dataclasses.replace(config)
    config.control, config.job_timeout_s = "plc", 5.0  # type: ignore[attr-defined]
    engine = Engine(config, inspector=Judge(), model_state=object())
    events = engine.events.subscribe()
    engine.start()
    try:
        assert engine.camera.software_trigger is None
        for i in range(3):
            engine.jobs.start_job({"job_id": f"J{i}", "mode": "single", "part_id": f"P{i}"})
            event = events.get(10)
            assert event.record["details"]["job"]["part_id"] == f"P{i}" and event.record["verdict"] == "OK"
    finally:
        engine.stop(30)
    with pytest.raises(CameraError, match=r"\[io.camera\] trigger: this camera has no frame start trigger"):
        make_camera({"driver": "gentl", "trigger": {"source": "Line1"}}).open()


class Node:
    def __init__(self, symbolics=None):
        self.symbolics = symbolics
        self.value = None
        self.executed = 0

    def execute(self):
        self.executed += 1


class Nodes:
    def __init__(self, **nodes):
        self.__dict__.update(nodes)


def sfnc_nodes(activations=("RisingEdge", "FallingEdge")):
    return Nodes(TriggerSelector=Node(["AcquisitionStart", "FrameStart"]), TriggerMode=Node(["Off", "On"]),
                 TriggerSource=Node(["Software", "Line1", "Line2"]), TriggerActivation=Node(list(activations)),
                 TriggerSoftware=Node())


def test_the_triggers_are_set_with_the_sfnc_names():
    camera = GenTLCamera({})
    camera.use_jobs()
    nodes = sfnc_nodes()
    camera._software_trigger(nodes)
    assert (nodes.TriggerSelector.value, nodes.TriggerMode.value, nodes.TriggerSource.value) == ("FrameStart", "On", "Software")
    camera.software_trigger()
    assert nodes.TriggerSoftware.executed == 1

    hardware = GenTLCamera({"trigger": {"source": "Line2", "activation": "FallingEdge"}})
    nodes = sfnc_nodes()
    hardware._hardware_trigger(nodes, hardware.options["trigger"])
    assert (nodes.TriggerSource.value, nodes.TriggerActivation.value, nodes.TriggerMode.value) == ("Line2", "FallingEdge", "On")
    with pytest.raises(CameraError, match=r"trigger.source = 'Line9' is not offered.*Software, Line1, Line2"):
        hardware._hardware_trigger(sfnc_nodes(), {"source": "Line9", "activation": ""})
    with pytest.raises(CameraError, match=r"trigger.activation = 'FallingEdge' is not offered.*RisingEdge"):
        hardware._hardware_trigger(sfnc_nodes(("RisingEdge",)), {"source": "Line1", "activation": "FallingEdge"})
