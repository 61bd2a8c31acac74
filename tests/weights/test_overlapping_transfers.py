"""Two transfers of the same file at once: the final name only ever holds the verified file,
and the one that loses the race still succeeds."""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys
import threading
import time

import chaos_http

import tavro.weights as w

MiB = 1 << 20
DATA = os.urandom(3 * MiB)
SHA = hashlib.sha256(DATA).hexdigest()


def wait_for(condition, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.005)


def run(fn, *args):
    """Runs fn in a thread; the thread's outcome (None or the exception) lands in .outcome."""
    t = threading.Thread(target=lambda: setattr(t, "outcome", _call(fn, *args)), daemon=True)
    t.outcome = "running"
    t.start()
    return t


def _call(fn, *args):
    try:
        fn(*args)
    except BaseException as e:  # the test inspects it
        return e
    return None


class HeldSource:
    """A source that yields `data` in 1 MiB reads; after the first one it waits for `go`."""

    def __init__(self, data, go=None):
        self.data, self.pos, self.go = data, 0, go

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def read(self, n):
        if self.pos and self.go is not None:
            self.go.wait(timeout=10)
        block = self.data[self.pos:self.pos + min(n, MiB)]
        self.pos += len(block)
        return block


def test_a_placement_that_overlaps_a_held_one_of_the_same_process(tmp_path):
    # Both threads write the same "<name>.<pid>.part": the second must not truncate
    # the first one's file, nor finish into the file the first then renames.
    dest = tmp_path / "model.onnx"
    go = threading.Event()
    first = run(w._place, lambda: HeldSource(DATA, go), dest, SHA, len(DATA), None)
    wait_for(lambda: any(p.suffix == ".part" and p.stat().st_size >= MiB for p in tmp_path.iterdir()))
    second = run(w._place, lambda: HeldSource(DATA), dest, SHA, len(DATA), None)
    second.join(timeout=1.0)  # it waits for the first while that one owns the file
    go.set()
    for t in (first, second):
        t.join(timeout=20)
        assert t.outcome is None
    assert dest.read_bytes() == DATA
    assert sorted(p.name for p in tmp_path.iterdir()) == ["model.onnx"]


def test_a_resumed_download_that_overlaps_a_running_one(tmp_path):
    # The first transfer holds model.onnx.resume and stalls after 1 MiB; a second one
    # must neither append into that file nor leave its bytes in the placed file.
    dest = tmp_path / "cache" / "model.onnx"
    resume = dest.parent / "model.onnx.resume"
    go = threading.Event()
    held = {"first": True}

    def plan(name, start):
        if held.pop("first", False):
            return chaos_http.Act(stall_at=MiB, wait=go)
        return chaos_http.Act()

    with chaos_http.serve({"model.onnx": DATA}, plan) as srv:
        url = srv.url("model.onnx")
        first = run(w._place_resumable, url, dest, SHA, len(DATA), None)
        wait_for(lambda: resume.exists() and resume.stat().st_size >= MiB)
        second = run(w._place_resumable, url, dest, SHA, len(DATA), None)
        second.join(timeout=1.0)
        go.set()
        for t in (first, second):
            t.join(timeout=20)
            assert t.outcome is None, repr(t.outcome)
        # The second found the file placed by the first and fetched nothing itself.
        assert srv.requests == [("model.onnx", 0)]
    assert dest.read_bytes() == DATA
    assert sorted(p.name for p in dest.parent.iterdir()) == ["model.onnx"]


PIECES = [os.urandom(n) for n in (MiB, MiB + 5, 7)]
WHOLE = b"".join(PIECES)
META = {"sha256": hashlib.sha256(WHOLE).hexdigest(), "size": len(WHOLE),
        "parts": [{"name": f"big.bin.{i}", "sha256": hashlib.sha256(p).hexdigest(), "size": len(p)}
                  for i, p in enumerate(PIECES, 1)]}

OTHER_PROCESS = """
import pathlib, sys
import tavro.weights as w
w._fetch_parts(sys.argv[1], pathlib.Path(sys.argv[2]), {meta!r}, False)
"""


def test_parts_are_not_removed_under_a_process_still_joining_them(tmp_path, monkeypatch):
    # All parts are on disk. While this process checks them, another process joins and
    # places the same file: it must leave the parts this one still reads.
    dest = tmp_path / "cache" / "big.bin"
    dest.parent.mkdir()
    for part, data in zip(META["parts"], PIECES):
        (dest.parent / part["name"]).write_bytes(data)
    base = (tmp_path / "nowhere").as_uri()  # nothing is fetched: every part is present
    real_verify = w.verify
    done = []

    def verify(path, expected, size=None):
        if not done and path.name == "big.bin.1":
            done.append(subprocess.run([sys.executable, "-c", OTHER_PROCESS.format(meta=META), base,
                                        str(dest)], capture_output=True, text=True, timeout=60))
        return real_verify(path, expected, size)

    monkeypatch.setattr(w, "verify", verify)
    w._fetch_parts(base, dest, META, False)
    assert done[0].returncode == 0, done[0].stderr
    assert dest.read_bytes() == WHOLE
    assert sorted(p.name for p in dest.parent.iterdir()) == ["big.bin"]
