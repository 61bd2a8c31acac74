"""Anomaly (PatchCore) inspection: the inspector (``inspector``), the image work (``detector``), the
heat-map (``overlay``), the ONNX Runtime sessions (``backbone``) and the converter that builds the
module's weight files (``convert``).

What the line and the command line need to know of this module they ask the registry, which reads
it here: the keys of the line file's ``[teach]`` table (``TEACH_KEYS``, checked by
``teach_options``) and ``build_weights``, behind ``tavro models build patchcore FOLDER``.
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


def build_weights(folder: Path) -> list[Path]:
    """Builds the module's weight files into ``folder/patchcore/`` (needs the ``convert`` extra)."""
    from tavro.inspection.modules.patchcore import convert  # the onnx package: only when building

    return convert.build(folder)
