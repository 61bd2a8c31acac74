"""Fixtures of the result journal tests: a journal over a fresh root and its log folder."""

from __future__ import annotations

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from journal_helpers import PRODUCT  # noqa: E402

from tavro.management.result_journal import ResultJournal  # noqa: E402
from tavro.paths import product_logs_dir  # noqa: E402


@pytest.fixture
def journal(tmp_path):
    return ResultJournal(tmp_path)


@pytest.fixture
def logs(tmp_path):
    """The log folder of PRODUCT (not created)."""
    return product_logs_dir(PRODUCT, tmp_path)
