"""Fixtures of the command-line tests: a small manifest served by a loopback mirror."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

import tavro.weights as w

# The helpers beside this file are imported by module name.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli_helpers import A, B, FILES, OTHER, SET, entry  # noqa: E402


@pytest.fixture
def manifest(tmp_path, mirror):
    """detect (a.onnx, b.onnx for training, set.zip an archive) and other (o.bin), on the mirror."""
    modules = {
        "detect": {"a.onnx": entry(A, license={"name": "MIT"}), "b.onnx": entry(B, needs="training"),
                   "set.zip": entry(SET, archive={"format": "zip"})},
        "other": {"o.bin": entry(OTHER)},
    }
    doc = {"sets": {"v1": {"repo": "org/weights", "tag": "w1", "modules": {
        name: {"files": files} for name, files in modules.items()}}}}
    path = tmp_path / "manifest" / "weights_manifest.json"
    path.parent.mkdir(parents=True)
    path.write_text(json.dumps(doc), encoding="utf-8")
    saved = (w._MANIFEST_PATH, w._manifest_cache)
    w._MANIFEST_PATH, w._manifest_cache = path, None
    for files in FILES.values():
        for name, data in files.items():
            mirror.files[f"assets/{name}"] = data
    yield path
    w._MANIFEST_PATH, w._manifest_cache = saved


@pytest.fixture
def mirror(monkeypatch):
    """A loopback server whose "assets/" folder is the mirror (TAVRO_WEIGHTS_BASE_URL)."""
    import loopback_http

    with loopback_http.serve() as srv:
        monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", srv.url("assets") + "/")
        yield srv

