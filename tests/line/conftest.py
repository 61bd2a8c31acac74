"""Fixtures of the line's tests; the fakes live in line_helpers."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from line_helpers import synthetic_line, write_line_file  # noqa: E402


@pytest.fixture
def taught_line(tmp_path):
    """A line file on the synthetic camera whose product is taught; returns (path, config)."""
    from tavro.line.config import load
    from tavro.line.teach import frames_from_camera, teach_product

    path = write_line_file(tmp_path / "line.toml", synthetic_line(tmp_path / "data"))
    config = load(path)
    teach_product(config, frames_from_camera(config, 5), source="test")
    return path, config


@pytest.fixture
def virtual_cameras(monkeypatch):
    """The GenTL producer with virtual cameras that the genicam package ships, registered the
    standard way (also for the commands a test starts); returns its folder."""
    genicam = pytest.importorskip("genicam", reason="the gentl driver needs the genicam package")
    folder = Path(genicam.__file__).resolve().parent
    if not list(folder.glob("*.cti")):
        pytest.skip("this genicam package ships no GenTL producer")
    monkeypatch.setenv("GENICAM_GENTL64_PATH", str(folder))
    monkeypatch.setenv("GENICAM_GENTL32_PATH", str(folder))
    return folder
