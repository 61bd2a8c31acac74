"""Helpers of the command-line tests: weight files, manifest entries and folders of them."""

from __future__ import annotations

import os
from pathlib import Path

from weight_files import entry, zip_bytes

__all__ = ["A", "B", "FILES", "OTHER", "SET", "entry", "write_bundle", "zip_bytes"]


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
