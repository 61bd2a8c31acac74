"""The run engine: order, drops, lost and stalled cameras, stats, sinks and the status report."""

from __future__ import annotations

import json
import logging
import threading
import time

import pytest


from line_helpers import ListCamera, SlowInspector, grey
from tavro.line import acquisition as acquisition_module
from tavro.io.camera.base import Camera, CameraLost, Frame
from tavro.line.config import parse
from tavro.line.engine import Engine
from tavro.line.sinks.base import Sink


def _config(root, **line):
    return parse({"line": {"product": "p", "data": str(root), **line}, "io": {"camera": {"driver": "synthetic"}}})


def _journal(root):
    path = root / "products" / "p" / "logs" / "results.jsonl"
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


class RecordingSink(Sink):
    type = "recording"

    def __init__(self):
        super().__init__({}, product="p", line="p")
        self.events, self.states, self.calls = [], [], []

    def start(self):
        self.calls.append("start")

    def put(self, event):
        self.events.append(event)

    def update_state(self, state):
        self.states.append(state)

    def flush(self, timeout=5.0):
        self.calls.append("flush")
        return True

    def close(self, timeout=5.0):
        self.calls.append("close")


def _wait_for(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


def test_many_workers_journal_every_result_in_frame_order(tmp_path):
    values = [(i * 37) % 256 for i in range(1, 61)]
    values[17] = 0  # the inspector raises on a black frame: an ERROR result, not a lost frame
    camera = ListCamera([grey(v) for v in values])
    sink = RecordingSink()
    engine = Engine(_config(tmp_path, workers=4, queue=3), camera=camera, inspector=SlowInspector(),
                    model_state=object(), sinks=[sink])
    live = engine.events.subscribe(1000)
    stats = engine.run()

    records = _journal(tmp_path)
    assert [r["frame_id"] for r in records] == list(range(1, 61))
    expected = ["ERROR" if v == 0 else "NG" if v > 128 else "OK" for v in values]
    assert [r["verdict"] for r in records] == expected
    error = records[17]
    assert "RuntimeError: black frame" in json.dumps(error["details"]) and "image" in error
    assert all(r["elapsed_ms"] >= 0 and isinstance(r["ts"], float) for r in records)

    # The other sinks and the live stream get the journal's records, in the same order.
    assert [e.record for e in sink.events] == records
    assert [e.seq for e in sink.events] == list(range(1, 61))
    streamed = []
    while (event := live.get(timeout=0)) is not None:
        streamed.append(event.seq)
    assert streamed == list(range(1, 61))
    assert sink.calls == ["start", "flush", "close"]
    assert sink.states[0]["running"] and not sink.states[-1]["running"]

    assert (stats["frames"], stats["grabbed"], stats["dropped"]) == (60, 60, 0)
    assert (stats["ok"], stats["ng"], stats["error"]) == (expected.count("OK"), expected.count("NG"), 1)
    assert stats["last_hour"] == {"frames": 60, "ok": stats["ok"], "ng": stats["ng"], "error": 1, "dropped": 0}
    assert stats["latency_ms"]["p50"] <= stats["latency_ms"]["p99"]
    assert stats["camera"]["state"] == "closed" and camera.closes >= 1
    assert [s["type"] for s in stats["sinks"]] == ["journal", "recording"]
    assert stats["sinks"][0]["delivered"] == 60
    assert not engine.is_running()


def test_a_camera_faster_than_inspection_loses_counted_frames_only(tmp_path):
    camera = ListCamera([grey(10 + i % 100) for i in range(300)], realtime=True)
    engine = Engine(_config(tmp_path, workers=1, queue=4), camera=camera,
                    inspector=SlowInspector(pause=(0.002, 0.002)), model_state=object())
    depths = []
    engine.start()
    while not engine.wait(0.001):
        depths.append(engine.stats()["queue"]["depth"])
    stats = engine.stats()
    ids = [r["frame_id"] for r in _journal(tmp_path)]
    assert stats["dropped"] > 0
    assert stats["grabbed"] == 300 == stats["frames"] + stats["dropped"] == len(ids) + stats["dropped"]
    assert ids == sorted(ids) and len(set(ids)) == len(ids)
    assert max(depths) <= 4


def test_a_lost_camera_is_reopened_with_back_off(tmp_path, monkeypatch, caplog):
    monkeypatch.setattr(acquisition_module, "BACKOFF_FIRST_S", 0.01)
    camera = ListCamera([grey(10) for _ in range(10)], fail_at={4: CameraLost("cable unplugged")}, refuse_opens=2)
    engine = Engine(_config(tmp_path), camera=camera, inspector=SlowInspector(), model_state=object())
    with caplog.at_level(logging.WARNING, logger="tavro.line"):
        stats = engine.run()
    assert [r["frame_id"] for r in _journal(tmp_path)] == list(range(1, 11))
    assert stats["camera"]["losses"] == 1 and camera.opens == 4  # start, two refused, then back
    text = caplog.text
    assert "cable unplugged" in text and "camera reopened" in text


class GateCamera(Camera):
    """Delivers a frame only while ``flowing`` is set; otherwise times out."""

    driver = "gate"

    def __init__(self):
        super().__init__({})
        self.flowing = threading.Event()
        self.count = 0

    def grab(self, timeout):
        if not self.flowing.wait(timeout):
            return None
        time.sleep(0.01)
        self.count += 1
        return Frame(grey(10), self.count, time.monotonic())


def test_a_silent_camera_is_stalled_and_the_heartbeat_stops_until_frames_flow(tmp_path):
    camera = GateCamera()
    engine = Engine(_config(tmp_path, stall_after_s=0.3, heartbeat_s=0.2), camera=camera,
                    inspector=SlowInspector(), model_state=object())
    engine.start()
    try:
        assert _wait_for(lambda: engine.stats()["camera"]["state"] == "stalled")
        assert _wait_for(lambda: not engine.stats()["heartbeat"]["alive"])
        camera.flowing.set()
        assert _wait_for(lambda: engine.stats()["camera"]["state"] == "connected")
        assert _wait_for(lambda: engine.stats()["heartbeat"]["alive"])
    finally:
        engine.stop(10)
    assert engine.stats()["frames"] == camera.count


def test_the_status_report_shows_the_running_line(tmp_path):
    from tavro.api import system
    from tavro.deps import set_context

    config = parse({"line": {"product": "p", "data": str(tmp_path)},
                    "io": {"camera": {"driver": "folder", "path": str(tmp_path)}}})
    camera = GateCamera()
    engine = Engine(config, camera=camera, inspector=SlowInspector(), model_state=object())
    engine.start()
    set_context(config.app_config(), engine)
    try:
        report = system.system()  # what GET /system answers
    finally:
        set_context(None, None)
        engine.stop(10)
    assert report["running"] is True
    assert report["camera"] == {"driver": "folder", "configured": True}
    assert report["sinks"] == ["journal"]


def test_a_failing_journal_write_is_reported_and_the_result_still_goes_on(tmp_path, monkeypatch, caplog):
    from tavro.management.result_journal import ResultJournal

    real_append = ResultJournal.append_record

    def append(self, product_id, result, image=None):
        if result.frame_id == 3:
            raise OSError(28, "No space left on device")
        return real_append(self, product_id, result, image)

    monkeypatch.setattr(ResultJournal, "append_record", append)
    sink = RecordingSink()
    engine = Engine(_config(tmp_path), camera=ListCamera([grey(10) for _ in range(5)]), inspector=SlowInspector(),
                    model_state=object(), sinks=[sink])
    with caplog.at_level(logging.ERROR, logger="tavro.line.journal"):
        stats = engine.run()
    assert [r["frame_id"] for r in _journal(tmp_path)] == [1, 2, 4, 5]
    assert [e.record["frame_id"] for e in sink.events] == [1, 2, 3, 4, 5]
    journal = stats["sinks"][0]
    assert (journal["delivered"], journal["dropped"]) == (4, 1) and "No space" in journal["last_error"]
    assert "frame 3" in caplog.text


def test_each_result_tells_where_the_shot_sat_so_a_drifting_fixture_shows(tmp_path):
    import numpy as np

    from tavro.inspection.modules.presence.inspector import PresenceInspector
    from tavro.synthetic import SyntheticProduct

    product = SyntheticProduct(seed=3, size=(320, 256))
    inspector = PresenceInspector()
    state = inspector.teach([product.good(i).image for i in range(6)], {"product_id": "p"})
    # The fixture drifts to the right, 2 px a frame.
    shifts = [0, 2, 4, 6, 8]
    base = product.good(10).image
    frames = [np.roll(base, dx, axis=1) for dx in shifts]
    engine = Engine(_config(tmp_path, workers=2), camera=ListCamera(frames), inspector=inspector,
                    model_state=state, sinks=[RecordingSink()])
    engine.run()

    positions = [r["details"]["position"] for r in _journal(tmp_path)]
    first = positions[0]
    assert [round(p["dx"] - first["dx"]) for p in positions] == shifts
    assert all(abs(p["dy"] - first["dy"]) < 0.5 and abs(p["rotation"] - first["rotation"]) < 0.2
               for p in positions)


@pytest.mark.parametrize("frame_id, name", [
    (7, "12345_7_NG"),  # both results would take the same names: the second gets "-2"
    ("cam/7", "12345_cam_7_NG"),  # a separator in the frame id is not a folder in the name
])
def test_every_sink_and_the_page_name_the_image_the_journal_wrote(tmp_path, frame_id, name):
    import cv2
    import numpy as np

    from tavro.line.dispatch import Dispatcher, InOrder
    from tavro.line.events import Broadcaster
    from tavro.line.sinks.journal import JournalSink
    from tavro.schemas.common import InspectionResult, Verdict

    journal = JournalSink({"type": "journal"}, product="p", line="p", root=tmp_path)
    sink, events = RecordingSink(), Broadcaster()
    page = events.subscribe()
    results = InOrder(producers=1)
    shades = (20, 230)
    for seq, shade in enumerate(shades, start=1):
        result = InspectionResult(verdict=Verdict.NG, score=0.9, threshold=0.5, module="presence", details={})
        result.inspected_at, result.frame_id, result.elapsed_ms, result.roi = 12.3456, frame_id, 1.0, None
        results.put(seq, (result, Frame(np.full((24, 32, 3), shade, np.uint8), frame_id, time.monotonic())))
    results.producer_done()
    Dispatcher(results, journal, [sink], events, product="p", line="p", count=lambda *_: None).run()

    expected = [f"{name}.jpg", f"{name}-2.jpg"]
    folder = tmp_path / "products" / "p" / "logs"
    assert [e.record.get("image") for e in sink.events] == expected
    assert [page.get(1).to_json().get("image") for _ in shades] == expected
    assert [r.get("image") for r in _journal(tmp_path)] == expected
    for image, shade in zip(expected, shades):  # each name holds its own result's picture
        assert abs(float(cv2.imread(str(folder / image)).mean()) - shade) < 5


PROBE_PACKAGE = '''
from tavro.options import take

TEACH_KEYS = ("depth",)


def teach_options(teach):
    return {"depth": take(teach, "depth", int, 1, low=1, high=9)}


def complete(result):
    result.details["probe"] = "seen"
'''

PROBE_INSPECTOR = '''
from tavro.inspection import registry
from tavro.inspection.base import BaseInspector
from tavro.schemas.common import InspectionResult, Verdict


@registry.register
class ProbeInspector(BaseInspector):
    name = "probe"

    def teach(self, images, config):
        return config

    def inspect(self, image, model_state):
        return InspectionResult(verdict=Verdict.OK, score=0.0, threshold=1.0, module="probe", details={})
'''


def test_an_inspection_module_brings_its_own_teach_keys_and_details(tmp_path, monkeypatch):
    import sys

    import tavro.inspection.modules as modules
    from tavro.inspection import registry
    from tavro.line.config import LineFileError

    package = tmp_path / "modules" / "probe"
    package.mkdir(parents=True)
    (package / "__init__.py").write_text(PROBE_PACKAGE)
    (package / "inspector.py").write_text(PROBE_INSPECTOR)
    monkeypatch.setattr(modules, "__path__", [*modules.__path__, str(package.parent)])
    monkeypatch.setattr(registry, "_REGISTRY", dict(registry._REGISTRY))
    for name in ("tavro.inspection.modules.probe", "tavro.inspection.modules.probe.inspector"):
        monkeypatch.delitem(sys.modules, name, raising=False)

    def parse_probe(**teach):
        return parse({"line": {"product": "p", "module": "probe", "data": str(tmp_path)}, "teach": teach,
                      "io": {"camera": {"driver": "synthetic"}}})

    assert parse_probe(depth=3).teach_options == {"depth": 3}
    for teach, message in (({"depth": 0}, "teach.depth"), ({"sigma": 2.0}, "teach.sigma: unknown key")):
        with pytest.raises(LineFileError, match=message):
            parse_probe(**teach)
    engine = Engine(parse_probe(), camera=ListCamera([grey(10) for _ in range(3)]), model_state=object())
    engine.run()
    assert [r["details"] for r in _journal(tmp_path)] == [{"probe": "seen"}] * 3


def test_the_frame_queue_wakes_its_one_consumer_only_past_the_frames_it_lets_wait():
    import select

    from tavro.line.acquisition import FrameQueue

    def woken(fd: int) -> bool:
        return bool(select.select([fd], [], [], 0)[0])

    q = FrameQueue(8, lambda: None)
    fd = q.wake_fd()
    frame = Frame(image=None, frame_id=1, grabbed_at=0.0)
    try:
        assert q.arm(1)  # every worker busy: one frame may wait for the first that is done
        q.put(frame, wait=False)
        assert not woken(fd)
        q.put(frame, wait=False)  # a second one: worth handing one over now
        assert woken(fd)
        q.clear_wake()
        assert not q.arm(1) and q.arm(2)  # two wait already; a third wakes
        assert q.take_nowait()[0] == 1 and q.arm(1)
        q.close()  # the close wakes it whatever waits
        assert woken(fd) and q.closed() and not q.finished()
    finally:
        q.release()


@pytest.mark.parametrize("appended, size, p50, p99", [
    (range(1, 101), 4096, 50.0, 99.0),  # nearest rank
    (range(1, 7), 4, 4.0, 6.0),  # only the last ``size`` are kept
    ([5.0], 4, 5.0, 5.0),
    ([], 4, None, None),
])
def test_the_latency_figures_are_nearest_rank_percentiles_of_the_last_results(appended, size, p50, p99):
    from tavro.line.engine import _percentile, _Window

    window = _Window(size)
    for value in appended:
        window.append(float(value))
    values = window.values()
    assert (_percentile(values, 50), _percentile(values, 99)) == (p50, p99)
