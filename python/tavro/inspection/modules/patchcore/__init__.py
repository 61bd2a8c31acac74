"""Anomaly (PatchCore) inspection: the inspector (``inspector``), the image work (``detector``), the
heat-map (``overlay``), the ONNX Runtime sessions (``backbone``) and the converter that builds the
module's weight files (``convert``).

What the line and the command line need to know of this module they ask the registry, which reads
it here: the keys of the line file's ``[teach]`` table (``TEACH_KEYS``, checked by
``teach_options``), ``prepare``, which readies a taught model before the first frame, and
``build_weights``, behind ``tavro models build patchcore FOLDER``.
"""

from __future__ import annotations

from pathlib import Path
from typing import Any, Mapping

from tavro.options import take

TEACH_KEYS = ("sigma", "input_size", "bank_size")


def teach_options(teach: Mapping[str, Any]) -> dict[str, Any]:
    """The teach configuration from the ``[teach]`` keys of this module (``OptionError`` naming a
    bad one): ``sigma`` sets the threshold's distance from the good shots' scores, ``input_size``
    the longer side of the network's input in pixels, ``bank_size`` the most patches kept."""
    out: dict[str, Any] = {}
    if "sigma" in teach:
        out["sigma"] = take(teach, "sigma", float, low=0, high=100)
    if "input_size" in teach:
        out["input_size"] = take(teach, "input_size", int, low=64, high=2048)
    if "bank_size" in teach:
        out["bank_size"] = take(teach, "bank_size", int, low=16, high=1_000_000)
    return out


def prepare(model_state: Any) -> None:
    """Opens the module's sessions and runs them on a blank picture of the taught input size, for
    a process about to inspect with ``model_state`` (an inspection worker): the first frames'
    inspections otherwise take two to four times as long (sessions opened, their memory laid out,
    the taught patches readied). Raises what opening them raises (weights not found, ...)."""
    import numpy as np

    from tavro.inspection.modules.patchcore import detector

    arrays = getattr(model_state, "arrays", None)
    bank = arrays.get("bank") if isinstance(arrays, Mapping) else None
    if bank is None:
        return
    params = getattr(model_state, "params", None)
    size = int(params.get("input_size", detector.INPUT_SIZE)) if isinstance(params, Mapping) else detector.INPUT_SIZE
    blank = np.zeros((size, size, 3), np.uint8)
    for _ in range(2):  # a session's second run still lays out memory
        detector.anomaly_map(blank, bank, size)


def build_weights(folder: Path) -> list[Path]:
    """Builds the module's weight files into ``folder/patchcore/`` (needs the ``convert`` extra)."""
    from tavro.inspection.modules.patchcore import convert  # the onnx package: only when building

    return convert.build(folder)
