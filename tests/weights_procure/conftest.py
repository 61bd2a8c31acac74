"""Fixtures of the procurement tests: test manifests, weight files and archives."""

from __future__ import annotations

import json
import sys
from pathlib import Path

import pytest

import tavro.weights as w

# The helpers beside this file are imported by module name.
sys.path.insert(0, str(Path(__file__).resolve().parent))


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


@pytest.fixture
def mirror(monkeypatch):
    """A loopback server whose "assets/" folder is the mirror (TAVRO_WEIGHTS_BASE_URL)."""
    import loopback_http

    with loopback_http.serve() as srv:
        monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", srv.url("assets") + "/")
        srv.asset_url = lambda name: srv.url(f"assets/{name}")
        yield srv
