"""Fixtures for producer discovery: a clean environment and an empty vendor table."""

from __future__ import annotations

from pathlib import Path

import pytest

from tavro.io.camera import producer_scan


@pytest.fixture
def scan(monkeypatch):
    """The module, with neither GenTL variable set and no vendor pattern.

    Tests point `_VENDOR_GLOBS` at their own folders, so that what is installed
    on this machine never leaks into them."""
    for var in ("GENICAM_GENTL64_PATH", "GENICAM_GENTL32_PATH"):
        monkeypatch.delenv(var, raising=False)
    monkeypatch.setattr(producer_scan, "_VENDOR_GLOBS", {})
    return producer_scan


@pytest.fixture
def make_files():
    return _make_files


def _make_files(root: Path, *names: str) -> list[Path]:
    """Creates empty files (and their folders) below root; names ending in "/" are folders."""
    made = []
    for name in names:
        p = root / name
        if name.endswith("/"):
            p.mkdir(parents=True, exist_ok=True)
        else:
            p.parent.mkdir(parents=True, exist_ok=True)
            p.touch()
        made.append(p)
    return made
