"""Presence/absence inspection: the native inspector (``inspector``), the image work it calls
(``detector``) and the heat-map (``overlay``).

What the line needs to know of this module it asks the registry, which reads it here: the keys of
the line file's ``[teach]`` table that teaching takes (``TEACH_KEYS``, checked by ``teach_options``),
and ``complete``, which adds what the module knows of a result beyond what ``inspect`` returned.
"""

from __future__ import annotations

from typing import Any, Mapping

from tavro.inspection.modules.presence import detector
from tavro.options import take

TEACH_KEYS = ("sigma", "template_size")


def teach_options(teach: Mapping[str, Any]) -> dict[str, Any]:
    """The teach configuration from the ``[teach]`` keys of this module (``OptionError`` naming a
    bad one): ``sigma`` sets the threshold's distance from the good shots' scores, ``template_size``
    the working picture's longer side."""
    out: dict[str, Any] = {}
    if "sigma" in teach:
        out["sigma"] = take(teach, "sigma", float, low=0, high=100)
    if "template_size" in teach:
        out["template_size"] = take(teach, "template_size", int, low=8, high=4096)
    return out


def complete(result: Any) -> None:
    """Puts where the shot sat against the taught ones into the result's details ("position").

    The inspector's result already says it (with how sure the registration is) when it came from
    this detector; otherwise the detector's position of the shot it scored last on this thread is
    used. Reporting it lets the operator see a fixture drifting long before parts are rejected.
    """
    position = detector.last_registration()  # read in any case: it is kept for one call
    details = getattr(result, "details", None)
    if position and isinstance(details, dict):
        details.setdefault("position", position)
