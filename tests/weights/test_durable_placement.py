"""After a power cut a final name holds the whole verified file or its previous content:
every placement flushes the file before its rename and the folder after it, and an
archive's marker is written only once the unpacked files are on the disk."""

from __future__ import annotations

import os
import re
import shutil
import subprocess
import sys

import pytest

from weight_files import entry, zip_bytes

pytestmark = pytest.mark.skipif(shutil.which("strace") is None,
                                reason="needs strace (Debian package strace) to watch the system calls")

# Every kind of placement in one child: a plain one from a local file, the resumable
# one, a split file, an archive's marker and the licence notices.
CHILD = """
import json, pathlib, sys
import tavro.weights as w
w._RESUME_MIN = 1
w._MANIFEST_PATH = pathlib.Path(sys.argv[1])
w.download_module("m", show=False)
"""

CALL = re.compile(r"^(?:\[pid\s+\d+\]\s+)?(fsync|fdatasync|syncfs|rename|renameat2?)\((.*)\)\s+=\s+(-?\d+)")
FD_PATH = re.compile(r"^\d+<(.*)>$")


def events(trace: str) -> list[tuple[str, list[str]]]:
    out = []
    for line in trace.splitlines():
        m = CALL.match(line)
        if m and m.group(3) == "0":
            args = [a.strip() for a in m.group(2).split(", ")]
            if m.group(1) == "syncfs":
                out.append(("syncfs", [FD_PATH.match(args[0]).group(1)]))
            elif m.group(1).startswith("f"):
                out.append(("fsync", [FD_PATH.match(args[0]).group(1)]))
            else:
                paths = [a.strip('"') for a in args if a.startswith('"')]
                out.append(("rename", paths))
    return out


def test_every_placement_is_flushed_before_and_after_its_rename(install_manifest, tmp_path, monkeypatch):
    plain, big = os.urandom(1000), os.urandom(3000)
    pieces = [os.urandom(500), os.urandom(700)]
    split = b"".join(pieces)
    parts = [{"name": f"s.bin.{i}", **entry(p)} for i, p in enumerate(pieces)]
    archive = zip_bytes({"a.txt": b"a"})
    usb = tmp_path / "usb"
    usb.mkdir()
    for name, data in {"plain.bin": plain, "s.bin.0": pieces[0], "s.bin.1": pieces[1],
                       "a.zip": archive}.items():
        (usb / name).write_bytes(data)
    import loopback_http

    with loopback_http.serve({"big.bin": big}) as srv:
        manifest = install_manifest({"m": {
            "plain.bin": entry(plain, license={"name": "MIT"}),
            "big.bin": entry(big, origin=srv.url("big.bin")),
            "s.bin": entry(split, parts=parts),
            "a.zip": entry(archive, archive={"extract_to": "a"}),
        }})
        monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", usb.as_uri())
        run = subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2",
                              sys.executable, "-c", CHILD, str(manifest)],
                             capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr[-3000:]
    seen = events(run.stderr)
    renames = [(i, paths) for i, (kind, paths) in enumerate(seen) if kind == "rename"]
    placed = {os.path.basename(to) for _, (_, to) in renames}
    assert {"plain.bin", "big.bin", "s.bin", "s.bin.0", "s.bin.1", "a.extracted", "LICENSES.txt"} <= placed
    for i, (src, to) in renames:
        flushed_before = [p for kind, (p, *_) in seen[:i] if kind == "fsync"]
        flushed_after = [p for kind, (p, *_) in seen[i + 1:] if kind == "fsync"]
        assert src in flushed_before, f"{src} renamed onto {to} without a flush"
        assert os.path.dirname(to) in flushed_after, f"folder of {to} not flushed after the rename"
    # The unpacked files reach the disk before the marker that vouches for them.
    marker = next(i for i, (_, to) in renames if to.endswith("a.extracted"))
    unpacked = next(i for i, (_, to) in renames if to.endswith("a.zip"))
    assert any(kind == "syncfs" and p.endswith("/a") for kind, (p, *_) in seen[unpacked:marker])


# A large file is flushed to the disk while it is still being written; a flush that
# fails there (the disk reports it once) must fail the placement like the final one.
FLUSH_FAILS = """
import errno, hashlib, io, os, pathlib, sys
import tavro.weights as w
folder = pathlib.Path(sys.argv[1])
data = os.urandom(48 << 20)
try:
    w._place(lambda: io.BytesIO(data), folder / "big.bin", hashlib.sha256(data).hexdigest(), len(data), None)
    print("placed")
except OSError as e:
    print(errno.errorcode[e.errno], pathlib.Path(e.filename).name.replace(str(os.getpid()), "PID"))
print(sorted(p.name for p in folder.iterdir()))
"""


@pytest.mark.parametrize("call", ["fdatasync", "fsync"])
def test_a_failed_flush_during_or_after_the_copy_fails_the_placement(tmp_path, call):
    run = subprocess.run(["strace", "-f", "-qq", "-o", os.devnull, "-e", f"trace={call}",
                          "-e", f"inject={call}:error=EIO", sys.executable, "-c", FLUSH_FAILS, str(tmp_path)],
                         capture_output=True, text=True, timeout=120)
    assert run.stdout.splitlines() == ["EIO big.bin.PID.part", "[]"], run.stderr[-3000:]
