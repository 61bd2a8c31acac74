"""Fixtures of the command-line tests: a small manifest served by a loopback mirror."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

import manifests

# The helpers beside this file are imported by module name.
sys.path.insert(0, str(Path(__file__).resolve().parent))

from cli_helpers import A, B, FILES, OTHER, SET, entry  # noqa: E402


@pytest.fixture
def manifest(tmp_path, mirror, monkeypatch):
    """detect (a.onnx, b.onnx for training, set.zip an archive) and other (o.bin), on the mirror."""
    modules = {
        "detect": {"a.onnx": entry(A, license={"name": "MIT"}), "b.onnx": entry(B, needs="training"),
                   "set.zip": entry(SET, archive={"format": "zip"})},
        "other": {"o.bin": entry(OTHER)},
    }
    path = manifests.install_manifest(monkeypatch, tmp_path / "manifest", manifests.document(modules))
    for files in FILES.values():
        for name, data in files.items():
            mirror.files[f"assets/{name}"] = data
    return path


@pytest.fixture
def mirror(monkeypatch):
    """A loopback server whose "assets/" folder is the mirror (TAVRO_WEIGHTS_BASE_URL)."""
    import loopback_http

    with loopback_http.serve() as srv:
        monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", srv.url("assets") + "/")
        yield srv

