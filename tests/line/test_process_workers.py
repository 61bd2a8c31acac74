"""Inspection worker processes and the frames they read from shared memory."""

from __future__ import annotations

import base64
import os
import signal
import threading

import cv2
import numpy as np
import pytest

from tavro.line import process_workers as pw
from tavro.inspection import registry
from tavro.io import shared_frames as sf

PRESENCE = ("tavro.inspection.modules.presence.inspector", "PresenceInspector")


@pytest.fixture(scope="module")
def taught(tmp_path_factory):
    """A taught synthetic product and a few of its frames: (model state, [(frame id, image, kind)])."""
    from tavro.io.camera import make_camera
    from tavro.line.config import parse
    from tavro.line.teach import frames_from_camera, teach_product

    root = tmp_path_factory.mktemp("data")
    config = parse({"line": {"product": "p", "data": str(root)},
                    "io": {"camera": {"driver": "synthetic", "width": 320, "height": 256, "ng_share": 0.5}}})
    state = teach_product(config, frames_from_camera(config, 5), source="test")
    camera = make_camera(config.camera)
    camera.open()
    frames = [camera.grab(1.0) for _ in range(12)]
    return state, frames


def _setup(state, roi=None, inspector=PRESENCE, journal_root=None):
    return pw.Setup(inspector, state, "presence", roi, journal_root is not None, "p",
                    None if journal_root is None else str(journal_root))


@pytest.mark.parametrize("roi", [None, {"x": 16, "y": 8, "w": 256, "h": 200}])
def test_a_worker_gives_what_inspection_in_the_line_process_gives(taught, roi, tmp_path):
    from tavro.inspection.modules.presence.inspector import PresenceInspector
    from tavro.paths import product_logs_dir

    state, frames = taught
    pool = pw.WorkerPool(_setup(state, roi, journal_root=tmp_path), 2)
    logs = product_logs_dir("p", tmp_path)
    pool.start()
    try:
        here = PresenceInspector()
        verdicts = set()
        for i, frame in enumerate(frames):
            # The camera's frames lie in shared memory already; plain copies go through a slot.
            image = frame.image if i % 2 else np.array(frame.image)
            place, token = pool.take(image)
            assert (token is None) == bool(i % 2)
            result, stored = pool.workers[i % 2].inspect(place, frame.frame_id)
            pool.give_back(token)
            want = pw.inspect_frame(here, state, frame.image, frame.frame_id, module="presence", roi=roi,
                                    overlay=pw.overlay_mode(here), complete=registry.completer("presence"))
            verdicts.add(result.verdict.value)
            assert (result.verdict, result.score, result.details, result.roi, result.frame_id) == \
                (want.verdict, want.score, want.details, want.roi, want.frame_id)
            # A heat-map stored in the journal's folder does not travel back as text as well.
            assert result.overlay == (None if stored is not None else want.overlay)
            if result.verdict.value == "OK":
                assert stored is None
                continue
            crop = cv2.imread(str(logs / stored["image"]), cv2.IMREAD_UNCHANGED)
            r = want.roi
            assert crop.shape[:2] == (r["h"], r["w"])
            if want.overlay:  # the heat-map's bytes as the module encoded them
                assert (logs / stored["heatmap"]).read_bytes() == base64.b64decode(want.overlay)
            else:
                assert "heatmap" not in stored
        assert "NG" in verdicts or "ERROR" in verdicts
    finally:
        pool.close()


def test_a_worker_readies_the_taught_model_before_its_first_frame(taught, monkeypatch):
    import copy

    from tavro.inspection.modules.presence import detector
    from tavro.inspection.modules.presence.inspector import PresenceInspector

    state, frames = taught
    state = copy.deepcopy(state)  # a model this process has not unpacked yet
    registry.preparer("presence")(state)

    def unpacked_again(template):
        raise AssertionError("the model was unpacked at the first frame")

    monkeypatch.setattr(detector, "_unpack", unpacked_again)
    assert PresenceInspector().inspect(frames[0].image, state).verdict.value in ("OK", "NG")


def test_a_worker_that_dies_fails_its_frame_and_is_started_again(taught):
    state, frames = taught
    pool = pw.WorkerPool(_setup(state), 1)
    pool.start()
    worker = pool.workers[0]
    try:
        image = sf.shared_copy(frames[0].image)
        place, _ = pool.take(image)
        os.kill(worker.pid(), signal.SIGKILL)
        with pytest.raises(pw.WorkerGone):
            worker.inspect(place, 1)
        result, _ = worker.inspect(place, 2)
        assert (result.frame_id, worker.restarts) == (2, 1)
    finally:
        pool.close()


def test_a_worker_that_cannot_build_its_module_says_why(taught):
    state, _ = taught
    pool = pw.WorkerPool(_setup(state, inspector=("tavro.no_such_module", "X")), 2)
    with pytest.raises(pw.WorkerGone, match="ModuleNotFoundError"):
        pool.start(timeout=60)
    assert all(w.pid() is None for w in pool.workers)


def test_where_finds_views_of_live_segments_only():
    a = sf.shared_empty((40, 30, 3))
    place = sf.where(a[5:10, ::2])
    assert place is not None and place.offset == 5 * 30 * 3 and place.strides == (90, 6, 1)
    assert sf.where(np.zeros((4, 4), np.uint8)) is None
    maps = sf.Mappings()
    a[5:10, ::2] = 7
    assert (maps.image(place) == 7).all()
    serial = place.serial
    del a
    assert all(p is None or p.serial != serial for p in [sf.where(sf.shared_empty((2, 2)))])


def test_a_slot_is_given_out_again_only_once_given_back():
    ring = sf.SlotRing(2, 64 * 64)
    image = np.full((64, 64), 3, np.uint8)
    (s1, c1), (s2, c2) = ring.put(image), ring.put(image)
    assert {s1, s2} == {0, 1} and (c1 == 3).all() and ring.put(image, timeout=0.05) is None
    later: list = []
    t = threading.Thread(target=lambda: later.append(ring.put(image, timeout=5)))
    t.start()
    ring.release(s1)
    t.join()
    assert later[0][0] == s1 and not ring.fits(np.zeros((65, 64), np.uint8))
    ring.close()


def test_frame_buffers_come_back_once_their_frames_are_gone_and_run_out_safely():
    pool = sf.FramePool(2, 64 * 64)
    a, b = pool.array((64, 64)), pool.array((32, 64, 2))
    assert sf.where(a) is not None and sf.where(b[1:, ::2]) is not None
    assert pool.array((8, 8)) is None and pool.array((65, 64)) is None  # none free; too large
    view = a[10:20]
    del a
    assert pool.free() == 0  # a view keeps its buffer
    del view
    again = pool.array((64, 64))
    assert again is not None and sf.where(again) is not None and pool.free() == 0
    assert sf.frame_buffer((16, 16, 3)).shape == (16, 16, 3)


def test_a_line_on_worker_processes_journals_in_order_with_the_images_they_stored(tmp_path):
    from tavro.io.camera import make_camera
    from tavro.line.config import parse
    from tavro.line.engine import Engine
    from tavro.line.teach import frames_from_camera, teach_product
    from tavro.paths import product_logs_dir

    config = parse({"line": {"product": "p", "data": str(tmp_path), "workers": 3, "queue": 4},
                    "io": {"camera": {"driver": "synthetic", "width": 320, "height": 256, "ng_share": 0.5}}})
    state = teach_product(config, frames_from_camera(config, 5), source="test")
    camera = make_camera(config.camera)
    engine = Engine(config, camera=camera, model_state=state, max_frames=40)
    engine.run()
    stats = engine.stats()
    logs = product_logs_dir("p", tmp_path)
    import json

    records = [json.loads(line) for line in (logs / "results.jsonl").read_text().splitlines()]
    assert [r["frame_id"] for r in records] == list(range(1, 41)) and stats["frames"] == 40
    bad = [r for r in records if r["verdict"] != "OK"]
    assert bad and all(r["verdict"] == "NG" for r in bad)
    for r in bad:
        assert (logs / r["image"]).read_bytes()[:3] == b"\xff\xd8\xff"
        assert (logs / r["heatmap"]).read_bytes()[:3] == b"\xff\xd8\xff"
    assert [r["verdict"] == "NG" for r in records] == [camera.truth(r["frame_id"]) is not None for r in records]
    assert len(list(logs.glob("*.jpg"))) == 2 * len(bad)


def test_a_worker_killed_in_a_running_line_loses_no_frame(tmp_path):
    import json
    import time

    from tavro.line.config import parse
    from tavro.line.engine import Engine
    from tavro.line.teach import frames_from_camera, teach_product
    from tavro.paths import product_logs_dir

    config = parse({"line": {"product": "p", "data": str(tmp_path), "workers": 2},
                    "io": {"camera": {"driver": "synthetic", "width": 320, "height": 256}}})
    state = teach_product(config, frames_from_camera(config, 5), source="test")
    engine = Engine(config, model_state=state, max_frames=3000)  # a source that waits: nothing dropped
    engine.start()
    while engine.stats()["frames"] < 50:
        time.sleep(0.01)
    os.kill(engine._inspection.pool.workers[0].pid(), signal.SIGKILL)
    assert engine.wait(60)
    stats = engine.stats()
    records = [json.loads(line) for line in (product_logs_dir("p", tmp_path) / "results.jsonl").read_text().splitlines()]
    assert [r["frame_id"] for r in records] == list(range(1, 3001))
    assert (stats["frames"], stats["dropped"]) == (3000, 0)
    # The frames the worker had (at most DEPTH) became ERROR results; a new worker took over.
    assert engine._inspection.pool.workers[0].restarts == 1 and 1 <= stats["error"] <= pw.DEPTH


def test_a_worker_that_cannot_be_started_again_fails_its_frames_and_the_line_still_stops(tmp_path):
    import json
    import time

    from tavro.line.config import parse
    from tavro.line.engine import Engine
    from tavro.line.teach import frames_from_camera, teach_product
    from tavro.paths import product_logs_dir

    config = parse({"line": {"product": "p", "data": str(tmp_path), "workers": 1, "queue": 2},
                    "io": {"camera": {"driver": "synthetic", "width": 320, "height": 256}}})
    state = teach_product(config, frames_from_camera(config, 5), source="test")
    engine = Engine(config, model_state=state, max_frames=100000)
    engine.start()
    while engine.stats()["frames"] < 20:
        time.sleep(0.01)
    pool = engine._inspection.pool
    pool.setup.inspector = ("tavro.no_such_module", "X")  # what the worker is started again with
    os.kill(pool.workers[0].pid(), signal.SIGKILL)
    time.sleep(0.3)
    engine.request_stop()
    assert engine.wait(60)
    stats = engine.stats()
    records = [json.loads(line) for line in (product_logs_dir("p", tmp_path) / "results.jsonl").read_text().splitlines()]
    assert [r["frame_id"] for r in records] == list(range(1, stats["frames"] + 1))
    errors = [r["details"]["error"] for r in records if r["verdict"] == "ERROR"]
    assert any("could not start" in e and "ModuleNotFoundError" in e for e in errors)
