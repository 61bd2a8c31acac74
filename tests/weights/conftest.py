"""Fixtures of the weights tests: test manifests, the two roots and a loopback mirror."""

from __future__ import annotations

from pathlib import Path

import pytest

import manifests


@pytest.fixture
def install_manifest(tmp_path, monkeypatch):
    """Installs a test manifest: install_manifest({module: {file: entry}}) or a whole document."""

    def install(modules: dict, *, document: dict | None = None, repo="org/weights", tag="w1") -> Path:
        doc = document or manifests.document(modules, repo=repo, tag=tag)
        return manifests.install_manifest(monkeypatch, tmp_path / "manifest", doc)

    return install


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
