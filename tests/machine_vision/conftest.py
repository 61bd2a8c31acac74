"""Helpers of the vision system tests (mv_client: a controller's side with asyncua's client)."""

from __future__ import annotations

import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
