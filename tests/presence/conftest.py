"""Stub host modules for the presence inspector, recording every call."""

from __future__ import annotations

import types

import pytest

from tavro.inspection.modules.presence import inspector as presence


class Calls(list):
    """The calls made to the stubs, in order, as (name, args, kwargs)."""

    def names(self) -> list[str]:
        return [c[0] for c in self]

    def of(self, name: str) -> list[tuple]:
        return [c[1:] for c in self if c[0] == name]


class Pre:
    """A preprocessed image of the stub detector: knows its source and size."""

    def __init__(self, image, size):
        self.image, self.size = image, size

    def __repr__(self):
        return f"Pre({self.image!r}, {self.size!r})"


@pytest.fixture
def stubs(monkeypatch):
    """Replace the inspector's host modules by recording stubs.

    Images are plain texts; an image whose text starts with "bad" fails the
    check. ``stubs.score[image]`` and ``stubs.sim[image]`` set what the
    detector reports for an image (default 0.25 and 0.9).
    """
    calls = Calls()
    ns = types.SimpleNamespace(calls=calls, score={}, sim={}, template=object(), threshold=0.5, Pre=Pre,
                               calibration=(0.75, {"j": 1.0}), overlay="b64")

    def rec(name, result):
        def f(*args, **kwargs):
            calls.append((name, args, kwargs))
            return result(*args, **kwargs) if callable(result) else result
        return f

    def validate(image):
        if isinstance(image, str) and image.startswith("bad"):
            raise ValueError(f"unusable {image}")

    ns.detector = types.SimpleNamespace(
        TEMPLATE_SIZE=96,
        preprocess=rec("preprocess", Pre),
        build_template=rec("build_template", lambda pre: ns.template),
        similarity=rec("similarity", lambda pre, t: ns.sim.get(pre.image, 0.9)),
        defect_score=rec("defect_score", lambda pre, t: ns.score.get(pre.image, 0.25)),
    )
    ns.overlay_render = types.SimpleNamespace(render_overlay=rec("render_overlay", lambda *a: ns.overlay))
    ns.anomaly_detector = types.SimpleNamespace(
        auto_threshold=rec("auto_threshold", lambda scores, sigma: ns.threshold),
        calibrate_with_defects=rec("calibrate_with_defects", lambda g, d: ns.calibration),
    )
    for name in ("detector", "overlay_render", "anomaly_detector"):
        monkeypatch.setattr(presence, name, getattr(ns, name))
    monkeypatch.setattr(presence, "validate_image", rec("validate_image", validate))
    return ns


@pytest.fixture
def inspector():
    return presence.PresenceInspector()


@pytest.fixture
def state():
    """A taught model state as teach makes it (template is a plain marker)."""
    return presence.ModelState(module="presence", product_id="p", threshold=0.5,
                               params={"template_size": 64, "sigma": 3.0, "n_good": 2,
                                       "good_score_mean": 0.1, "good_score_max": 0.2},
                               arrays={"template": "T"})


@pytest.fixture(scope="module")
def monkeypatch_module():
    """The inspector module with simple host stubs that a test may change freely (module-wide)."""
    mp = pytest.MonkeyPatch()
    detector = types.SimpleNamespace(TEMPLATE_SIZE=8, preprocess=lambda image, size: image,
                                     build_template=lambda pre: pre[0], similarity=lambda p, t: 1.0,
                                     defect_score=lambda p, t: 0.0)
    mp.setattr(presence, "detector", detector)
    mp.setattr(presence, "overlay_render", types.SimpleNamespace(render_overlay=lambda *a: "x"))
    mp.setattr(presence, "anomaly_detector", types.SimpleNamespace(auto_threshold=None, calibrate_with_defects=None))
    yield presence
    mp.undo()
