"""Fixtures of the procurement tests: test manifests, weight files and archives."""

from __future__ import annotations

import hashlib
import json
from pathlib import Path

import pytest

import tavro.weights as w


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def entry(data: bytes, **extra) -> dict:
    """A manifest file entry describing `data`."""
    return {"sha256": digest(data), "size": len(data), **extra}


@pytest.fixture
def install_manifest(tmp_path):
    """Installs a test manifest: install_manifest({module: {file: entry}}) or a whole document."""
    saved = (w._MANIFEST_PATH, w._manifest_cache)

    def install(modules: dict, *, document: dict | None = None, repo="org/weights", tag="w1") -> Path:
        doc = document or {"sets": {"v1": {"repo": repo, "tag": tag, "modules": {
            name: {"files": files} for name, files in modules.items()}}}}
        path = tmp_path / "manifest" / "weights_manifest.json"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(json.dumps(doc), encoding="utf-8")
        w._MANIFEST_PATH = path
        w._manifest_cache = None
        return path

    yield install
    w._MANIFEST_PATH, w._manifest_cache = saved


@pytest.fixture
def roots(_isolated_folders):
    """(cache root, weights root) of the test."""
    return _isolated_folders / "cache", _isolated_folders / "weights"
