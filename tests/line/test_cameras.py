"""The three camera drivers: folder replay, the synthetic product, and GenICam cameras through GenTL."""

from __future__ import annotations

import signal
import time

import cv2
import numpy as np
import pytest

from tavro.io.camera.base import CameraError, EndOfStream, make_camera


def _grab_all(camera, limit=50):
    frames = []
    for _ in range(limit):
        try:
            frame = camera.grab(1.0)
        except EndOfStream:
            break
        frames.append(frame)
    return frames


# -- folder -------------------------------------------------------------------------------------------

@pytest.fixture
def shots(tmp_path):
    folder = tmp_path / "shots"
    folder.mkdir()
    for name, value in (("b.png", 20), ("a.png", 10), ("c.bmp", 30)):
        cv2.imwrite(str(folder / name), np.full((8, 8, 3), value, np.uint8))
    (folder / "notes.txt").write_text("not an image")
    (folder / "sub").mkdir()
    cv2.imwrite(str(folder / "sub" / "0.png"), np.zeros((8, 8, 3), np.uint8))
    return folder


def test_folder_replays_images_in_name_order_once_or_looping(shots):
    once = make_camera({"driver": "folder", "path": str(shots)})
    once.open()
    frames = _grab_all(once)
    assert [f.meta["file"] for f in frames] == ["a.png", "b.png", "c.bmp"]
    assert [int(f.image[0, 0, 0]) for f in frames] == [10, 20, 30]
    assert [f.frame_id for f in frames] == [1, 2, 3] and not once.realtime

    looping = make_camera({"driver": "folder", "path": str(shots), "loop": True, "grey": True})
    looping.open()
    frames = [looping.grab(1.0) for _ in range(7)]
    assert [f.meta["file"] for f in frames] == ["a.png", "b.png", "c.bmp"] * 2 + ["a.png"]
    assert [f.frame_id for f in frames] == list(range(1, 8)) and frames[0].image.ndim == 2


def test_folder_paces_frames_at_its_rate(shots):
    camera = make_camera({"driver": "folder", "path": str(shots), "loop": True, "rate": 50.0})
    camera.open()
    assert camera.realtime
    camera.grab(1.0)
    started = time.monotonic()
    for _ in range(5):
        assert camera.grab(1.0) is not None
    assert time.monotonic() - started >= 5 / 50.0 * 0.9


@pytest.mark.parametrize("setup, message", [
    (lambda d: d / "missing", "does not exist"),
    (lambda d: d, "holds no image files"),
])
def test_folder_without_images_refuses_to_open(tmp_path, setup, message):
    camera = make_camera({"driver": "folder", "path": str(setup(tmp_path))})
    with pytest.raises(CameraError, match=message):
        camera.open()


# -- synthetic ----------------------------------------------------------------------------------------

def test_synthetic_frames_follow_the_seed_and_teaching_gets_only_good_ones():
    options = {"driver": "synthetic", "seed": 3, "width": 128, "height": 96, "ng_share": 0.5}
    a, b = make_camera(options), make_camera(options)
    a.open(), b.open()
    fa, fb = [a.grab(1) for _ in range(12)], [b.grab(1) for _ in range(12)]
    assert all(np.array_equal(x.image, y.image) for x, y in zip(fa, fb))
    assert fa[0].image.shape == (96, 128, 3)
    truths = [a.truth(f.frame_id) for f in fa]
    assert any(t is None for t in truths) and any(t is not None for t in truths)
    assert [f.meta.get("missing") for f in fa] == truths

    teaching = make_camera(options).for_teaching()
    teaching.open()
    assert all(teaching.truth(teaching.grab(1).frame_id) is None for _ in range(5))


# -- gentl ----------------------------------------------------------------------------------------------

def test_gentl_grabs_the_virtual_camera_found_through_discovery(virtual_cameras):
    camera = make_camera({"driver": "gentl", "device": "1"})
    handler = signal.getsignal(signal.SIGINT)
    camera.open()
    try:
        assert signal.getsignal(signal.SIGINT) is handler  # harvesters' own would destroy the camera on Ctrl-C
        assert camera.producers and camera.producers[0]["vendor"].startswith("env:")
        frames = [camera.grab(2.0) for _ in range(4)]
        assert "serial 1" in camera.describe()
    finally:
        camera.close()
    assert all(f is not None for f in frames)
    ids = [f.frame_id for f in frames]
    assert ids == list(range(ids[0], ids[0] + 4))  # the producer's own counter, no gaps
    assert frames[0].image.dtype == np.uint8 and frames[0].image.ndim == 3 and frames[0].image.shape[2] == 3


def test_gentl_sets_the_pixel_format_and_refuses_unknown_devices(virtual_cameras):
    camera = make_camera({"driver": "gentl", "pixel_format": "Mono8", "frame_rate": 30.0})
    camera.open()
    try:
        assert camera.grab(2.0).image.ndim == 2
    finally:
        camera.close()
    with pytest.raises(CameraError, match=r"camera 'nosuch' not found.*VikyTL_DEV"):
        make_camera({"driver": "gentl", "device": "nosuch"}).open()


def test_gentl_without_any_producer_says_where_to_register_one(monkeypatch, tmp_path):
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(tmp_path))
    monkeypatch.setenv("GENICAM_GENTL32_PATH", str(tmp_path))
    with pytest.raises(CameraError, match="GENICAM_GENTL64_PATH"):
        make_camera({"driver": "gentl", "cti_path": str(tmp_path)}).open()


def _mosaic(bgr: np.ndarray, pattern: str) -> np.ndarray:
    """A Bayer mosaic of ``bgr`` whose first row starts with the colours ``pattern[:2]``."""
    index = {"B": 0, "G": 1, "R": 2}
    out = np.empty(bgr.shape[:2], np.uint8)
    for (dy, dx), colour in zip(((0, 0), (0, 1), (1, 0), (1, 1)), pattern):
        out[dy::2, dx::2] = bgr[dy::2, dx::2, index[colour]]
    return out


@pytest.mark.parametrize("pixel_format, encode", [
    ("Mono8", lambda bgr: cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)),
    ("BGR8", lambda bgr: bgr),
    ("RGB8", lambda bgr: bgr[:, :, ::-1]),
    ("RGBa8", lambda bgr: np.dstack([bgr[:, :, ::-1], np.full(bgr.shape[:2], 255, np.uint8)])),
    ("BayerRG8", lambda bgr: _mosaic(bgr, "RGGB")),
    ("BayerGR8", lambda bgr: _mosaic(bgr, "GRBG")),
    ("BayerGB8", lambda bgr: _mosaic(bgr, "GBRG")),
    ("BayerBG8", lambda bgr: _mosaic(bgr, "BGGR")),
])
def test_buffers_become_host_images(pixel_format, encode):
    from tavro.io import shared_frames
    from tavro.io.camera.gentl import to_host_image

    bgr = np.zeros((16, 24, 3), np.uint8)
    bgr[:, :12] = (200, 40, 10)  # blue-ish left half
    bgr[:, 12:] = (10, 60, 220)  # red-ish right half
    flat = np.ascontiguousarray(encode(bgr)).reshape(-1)
    image = to_host_image(flat, 24, 16, pixel_format)
    assert shared_frames.where(image) is not None  # a frame buffer the workers read without a copy
    if pixel_format == "Mono8":
        assert np.array_equal(image, cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))
        return
    assert image.shape == (16, 24, 3)
    # Away from the edge between the halves every pixel has the colour it had (demosaicing blurs edges).
    assert np.abs(image[:, 2:9].astype(int) - bgr[:, 2:9]).max() <= 2
    assert np.abs(image[:, 15:22].astype(int) - bgr[:, 15:22]).max() <= 2


def test_a_virtual_camera_that_stops_is_reopened_by_the_engine(virtual_cameras, tmp_path, monkeypatch):
    from line_helpers import SlowInspector
    from tavro.line import acquisition as acquisition_module
    from tavro.line.config import parse
    from tavro.line.engine import Engine

    monkeypatch.setattr(acquisition_module, "BACKOFF_FIRST_S", 0.05)
    config = parse({"line": {"product": "p", "data": str(tmp_path)},
                    "io": {"camera": {"driver": "gentl", "device": "2", "timeout_s": 1.0}}})
    engine = Engine(config, inspector=SlowInspector(), model_state=object())
    engine.start()
    try:
        deadline = time.monotonic() + 20
        while engine.stats()["frames"] < 3 and time.monotonic() < deadline:
            time.sleep(0.05)
        engine.camera._acquirer.stop()  # the device stops delivering, as when it is unplugged
        while time.monotonic() < deadline:
            stats = engine.stats()
            if stats["camera"]["losses"] == 1 and stats["camera"]["state"] == "connected":
                break
            time.sleep(0.05)
        before = engine.stats()["frames"]
        while engine.stats()["frames"] <= before and time.monotonic() < deadline:
            time.sleep(0.05)
    finally:
        engine.stop(10)
    stats = engine.stats()
    assert stats["camera"]["losses"] == 1 and stats["frames"] > before
