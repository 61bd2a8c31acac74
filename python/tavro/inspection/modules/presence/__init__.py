"""Presence/absence inspection: the native inspector (``inspector``), the image work it calls
(``detector``) and the heat-map (``overlay``).

What the line needs to know of this module it asks the registry, which reads it here: the keys of
the line file's ``[teach]`` table that teaching takes (``TEACH_KEYS``, checked by ``teach_options``),
``complete``, which adds what the module knows of a result beyond what ``inspect`` returned,
``prepare``, which readies a taught model before the first frame, and
``draw_overlay_for_ng_only``, which lets a process that inspects for the line draw the heat-map in
the one inspection of an NG frame.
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


def prepare(model_state: Any) -> None:
    """Unpacks the taught template of ``model_state`` ahead of the first frame, for a process about
    to inspect with it (an inspection worker): otherwise the first frame's inspection takes several
    times as long as the next ones."""
    arrays = getattr(model_state, "arrays", None)
    template = arrays.get("template") if isinstance(arrays, Mapping) else None
    if template is not None:
        detector._model(template)


class _ForNgOnly:
    """The heat-map module as the inspector sees it once ``draw_overlay_for_ng_only`` was called:
    it draws the heat-map of an NG result and gives none for a passed one."""

    def __init__(self, module: Any) -> None:
        self._module = module

    def render_overlay(self, image: Any, pre: Any, template: Any, score: Any, passed: bool) -> Any:
        if passed:
            return None
        return self._module.render_overlay(image, pre, template, score, passed)

    def __getattr__(self, name: str) -> Any:
        return getattr(self._module, name)


def draw_overlay_for_ng_only() -> None:
    """From now on this process's presence inspector, asked for the heat-map, draws it for NG results
    only (a passed result has none, as without the heat-map): one inspection with the heat-map
    serves every frame, instead of a second one for each NG frame. For a process that inspects for
    the line and nothing else (an inspection worker): the heat-map of a passed shot is not drawn
    in it any more."""
    from tavro.inspection.modules.presence import inspector

    if not isinstance(inspector.overlay_render, _ForNgOnly):
        inspector.overlay_render = _ForNgOnly(inspector.overlay_render)
