"""Downloads that overlap or die: four processes at once, and a SIGKILL in a split file."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import threading
import time

import tavro.weights as w
from weight_files import entry, zip_bytes

# A child process that installs the test manifest, waits for the start signal
# (a file), then downloads the module.
CHILD = """
import pathlib, sys, time
import tavro.weights as w
w._MANIFEST_PATH = pathlib.Path(sys.argv[1])
go = pathlib.Path(sys.argv[2])
pathlib.Path(sys.argv[3]).touch()
deadline = time.monotonic() + 30
while not go.exists() and time.monotonic() < deadline:
    time.sleep(0.005)
w.download_module("m", show=False)
"""


def wait_for(condition, timeout=30.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.01)


def split(blob: bytes, n: int) -> tuple[list[dict], dict[str, bytes]]:
    step = -(-len(blob) // n)
    chunks = [blob[i:i + step] for i in range(0, len(blob), step)]
    parts = [{"name": f"big.bin.{i:03d}", **entry(c)} for i, c in enumerate(chunks, 1)]
    return parts, {p["name"]: c for p, c in zip(parts, chunks)}


def test_four_processes_download_the_same_module(install_manifest, mirror, tmp_path):
    plain = os.urandom(3 << 20)
    big = os.urandom(4 << 20)
    parts, chunks = split(big, 4)
    images = zip_bytes({f"d{i % 25}/s{i // 25}/{i}.txt": str(i).encode() for i in range(500)})
    manifest = install_manifest({"m": {
        "plain.bin": entry(plain, license={"name": "MIT"}),
        "big.bin": entry(big, parts=parts),
        "images.zip": entry(images, archive={"extract_to": "images"}),
    }})
    for name, data in {"plain.bin": plain, "images.zip": images, **chunks}.items():
        mirror.files[f"assets/{name}"] = data

    go = tmp_path / "go"
    children = [subprocess.Popen([sys.executable, "-c", CHILD, str(manifest), str(go), str(tmp_path / f"ready{i}")],
                                 stderr=subprocess.PIPE, text=True) for i in range(4)]
    try:
        wait_for(lambda: all((tmp_path / f"ready{i}").exists() for i in range(4)))
        go.touch()
        results = [(c.wait(timeout=60), c.stderr.read()) for c in children]
    finally:
        for c in children:
            if c.poll() is None:
                c.kill()
                c.wait()
            c.stderr.close()
    assert [r for r, _ in results] == [0, 0, 0, 0], [e for _, e in results]

    cache = w.cache_dir("m")
    for name, data in (("plain.bin", plain), ("big.bin", big), ("images.zip", images)):
        w.verify(cache / name, entry(data)["sha256"], len(data))
    assert len(list((cache / "images").rglob("*.txt"))) == 500
    assert sorted(p.name for p in cache.iterdir()) == [
        "LICENSES.txt", "big.bin", "images", "images.extracted", "images.zip", "plain.bin"]


class HoldBack(dict):
    """Served files; the file named `held` is served only once `release` is set."""

    def __init__(self, files, held):
        super().__init__(files)
        self.held = held
        self.release = threading.Event()

    def __getitem__(self, name):
        if name == self.held:
            self.release.wait(timeout=20)
        return super().__getitem__(name)


def test_killed_split_download_resumes_with_completed_parts(install_manifest, mirror):
    big = os.urandom(1 << 20)
    parts, chunks = split(big, 4)
    manifest = install_manifest({"m": {"big.bin": entry(big, parts=parts)}})
    mirror.files = HoldBack({f"assets/{n}": c for n, c in chunks.items()}, "assets/big.bin.003")
    cache = w.cache_dir("m")

    child = subprocess.Popen([sys.executable, "-c", CHILD, str(manifest), str(manifest), os.devnull])
    try:
        wait_for(lambda: any(r.path == "assets/big.bin.003" for r in mirror.requests))
        os.kill(child.pid, signal.SIGKILL)
        assert child.wait(timeout=10) == -signal.SIGKILL
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert sorted(p.name for p in cache.iterdir()) == ["big.bin.001", "big.bin.002"]

    mirror.files.release.set()
    mirror.requests.clear()
    assert w.download_module("m", show=False) == [cache / "big.bin"]
    assert [r.path for r in mirror.requests] == ["assets/big.bin.003", "assets/big.bin.004"]
    assert (cache / "big.bin").read_bytes() == big
    assert sorted(p.name for p in cache.iterdir()) == ["big.bin"]
