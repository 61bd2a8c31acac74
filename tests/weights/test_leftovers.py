"""What killed downloads leave in a module's cache folder is removed by its next download,
but never what a live process still owns."""

from __future__ import annotations

import os
import subprocess
import sys

import tavro.weights as w
from weight_files import entry

# Holds an exclusive lock on each file named on the command line, says so, then sleeps.
HOLDER = """
import fcntl, sys, time
held = [open(p, "a") for p in sys.argv[1:]]
for f in held:
    fcntl.flock(f, fcntl.LOCK_EX)
print("held", flush=True)
time.sleep(60)
"""


def dead_pid() -> int:
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_the_next_download_clears_what_dead_transfers_left(install_manifest, mirror, monkeypatch):
    monkeypatch.setattr(w, "_RESUME_MIN", 1)
    present, missing, big = os.urandom(100), os.urandom(200), os.urandom(300)
    pieces = [big[:150], big[150:]]
    parts = [{"name": f"big.bin.{i}", **entry(p)} for i, p in enumerate(pieces)]
    install_manifest({"m": {"present.bin": entry(present), "missing.bin": entry(missing),
                            "big.bin": entry(big, parts=parts)}})
    mirror.files = {"assets/missing.bin": missing, "assets/big.bin.0": pieces[0],
                    "assets/big.bin.1": pieces[1]}
    cache = w.cache_dir("m")
    cache.mkdir(parents=True)
    (cache / "present.bin").write_bytes(present)
    (cache / "big.bin").write_bytes(big)
    gone, mine = dead_pid(), os.getpid()
    stale = {
        f"present.bin.{gone}.part": b"x", f"big.bin.{gone}.joined": b"x", f"LICENSES.txt.{gone}.tmp": b"x",
        "present.bin.resume": b"x",      # its file is present
        "retired.bin.resume": b"x",      # no longer in the manifest
        "big.bin.0": pieces[0],          # a part of a file that is present
    }
    kept = {
        f"present.bin.{mine}.part": b"x",  # a live process (this one)
        "missing.bin.resume": missing[:50],  # continued by this download (and then gone)
        "notes.txt": b"x",                   # not a transfer's file
        f"locked.bin.{gone}.part": b"x",     # its number is gone, but a live process owns it
        "held.bin.resume": b"x",
    }
    for name, data in {**stale, **kept}.items():
        (cache / name).write_bytes(data)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, str(cache / f"locked.bin.{gone}.part"),
                               str(cache / "held.bin.resume")], stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "held"
        w.download_module("m", show=False)
    finally:
        holder.kill()
        holder.wait()
        holder.stdout.close()
    assert mirror.requests[0].headers.get("range") == "bytes=50-"
    assert (cache / "missing.bin").read_bytes() == missing
    assert sorted(p.name for p in cache.iterdir()) == sorted(
        ["present.bin", "missing.bin", "big.bin", *kept.keys() - {"missing.bin.resume"}])
