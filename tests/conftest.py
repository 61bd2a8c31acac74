"""Fixtures shared by every test: each test gets its own cache, weights and data folders."""

from __future__ import annotations

import os
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# Property tests: quick by default; the sanitizer run (slower code) uses fewer examples.
settings.register_profile("default", deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("sanitize", max_examples=25, deadline=None, suppress_health_check=list(HealthCheck))
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "default"))

# Test helpers shared across folders (a loopback HTTP server, image makers, ...)
# live in tests/support and are imported by module name.
sys.path.insert(0, str(Path(__file__).resolve().parent / "support"))


@pytest.fixture(autouse=True)
def _isolated_folders(tmp_path_factory, monkeypatch):
    base = tmp_path_factory.mktemp("tavro-home")
    monkeypatch.setenv("TAVRO_CACHE_DIR", str(base / "cache"))
    monkeypatch.setenv("TAVRO_WEIGHTS_DIR", str(base / "weights"))
    monkeypatch.setenv("TAVRO_DATA_DIR", str(base / "data"))
    for var in ("TAVRO_WEIGHTS_BASE_URL", "TAVRO_MODEL_DIR"):
        monkeypatch.delenv(var, raising=False)
    yield base
