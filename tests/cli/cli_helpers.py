"""Helpers of the command-line tests: weight files, manifest entries and folders of them."""

from __future__ import annotations

import hashlib
import io
import os
import zipfile
from pathlib import Path


def entry(data: bytes, **extra) -> dict:
    return {"sha256": hashlib.sha256(data).hexdigest(), "size": len(data), **extra}


def zip_bytes(members: dict[str, bytes]) -> bytes:
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for name, data in members.items():
            zf.writestr(name, data)
    return buf.getvalue()


A = os.urandom(4000)
B = os.urandom(1500)
SET = zip_bytes({"p/1.txt": b"1"})
OTHER = os.urandom(300)
FILES = {"detect": {"a.onnx": A, "b.onnx": B, "set.zip": SET}, "other": {"o.bin": OTHER}}


def write_bundle(folder: Path, module: str, **replace: bytes) -> Path:
    """The files of `module` in folder/<module>/, some replaced by other content."""
    (folder / module).mkdir(parents=True, exist_ok=True)
    for name, data in FILES[module].items():
        (folder / module / name).write_bytes(replace.get(name, data))
    return folder
