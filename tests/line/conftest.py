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
