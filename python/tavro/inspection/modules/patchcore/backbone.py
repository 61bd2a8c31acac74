"""Backbone of the anomaly (PatchCore) inspection: the feature-extractor session.

The open sessions live in ``_CACHE`` (model path → runner) for the life of the
process; importing this module opens no model.
"""

from __future__ import annotations

import os
from typing import Sequence

from tavro.inspection.onnx_session import OnnxRunner, RunnerCache

_CACHE: dict[str, OnnxRunner] = {}
_RUNNERS = RunnerCache(_CACHE)


def get_backbone(model_path: str | os.PathLike[str], providers: Sequence[str] | None = None) -> OnnxRunner:
    """The backbone session for ``model_path``, opened on first use."""
    return _RUNNERS.get(model_path, providers)
