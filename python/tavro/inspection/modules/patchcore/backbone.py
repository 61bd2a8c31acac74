"""Backbone of the anomaly (PatchCore) inspection: the feature-extractor session.

The open sessions live in ``_CACHE`` (model path → runner) for the life of the
process; importing this module opens no model. The module's two weight files,
the feature extractor and the nearest-neighbour search, are located through
the weights module only (``tavro models download patchcore`` or ``tavro
models import`` put them in place); nothing is fetched here.
"""

from __future__ import annotations

from tavro.inspection.onnx_session import OnnxRunner, cached_opener

MODULE = "patchcore"
FEATURES_FILE = "efficientnet_lite0_features.onnx"
NEAREST_FILE = "patchcore_nearest.onnx"
#: Threads of one session run. One: the line runs one inspection per worker at a time, so the
#: workers, not the threads of a run, use the cores (``bench/patchcore_bench.py`` measures both).
THREADS = 1

_CACHE: dict[str, OnnxRunner] = {}
get_backbone = cached_opener(_CACHE, "backbone session")


def runners() -> tuple[OnnxRunner, OnnxRunner]:
    """The feature extractor and the nearest-neighbour search, each opened once per process.

    ``tavro.weights.WeightsNotFound`` (with the command that fetches them) when the files are absent.
    """
    import tavro.weights as weights

    features = get_backbone(weights.model_path(MODULE, FEATURES_FILE), threads=THREADS)
    nearest = get_backbone(weights.model_path(MODULE, NEAREST_FILE), threads=THREADS)
    return features, nearest
