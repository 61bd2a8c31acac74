"""Hostile inputs and hostile host modules: every call returns or raises, never crashes."""

from __future__ import annotations

import numpy as np
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import hostile as odd

from tavro.inspection.modules.presence import inspector as presence


scalars = odd.scalars(st.text(max_size=20) | st.sampled_from(["\x00", "\ud800", "x" * 10_000, "", b"\xff"]),
                      st.builds(object))
arrays = hnp.arrays(
    dtype=st.sampled_from([np.uint8, np.uint16, np.float32, np.float64, np.bool_, np.int64]),
    shape=hnp.array_shapes(min_dims=0, max_dims=4, min_side=0, max_side=12),
)
images = st.one_of(scalars, arrays)
mappings = st.dictionaries(st.sampled_from(["template_size", "sigma", "product_id", "x"]),
                           st.one_of(scalars, st.integers(-5, 300)), max_size=3)
states = st.one_of(
    scalars,
    st.builds(lambda t, th, p: presence.ModelState(module="presence", product_id="p", threshold=th, params=p,
                                                   arrays={"template": t}),
              st.one_of(arrays, scalars), scalars, st.one_of(mappings, scalars)),
)

SETTINGS = settings(max_examples=120, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def survive(call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except Exception:
        pass


@SETTINGS
@given(image=images, state=states, overlay=scalars)
def test_inspect(image, state, overlay):
    survive(presence.PresenceInspector().inspect, image, state, with_overlay=overlay)


@SETTINGS
@given(imgs=st.one_of(scalars, st.lists(images, max_size=3)), config=st.one_of(mappings, scalars))
def test_teach(imgs, config):
    survive(presence.PresenceInspector().teach, imgs, config)


@SETTINGS
@given(state=states, good=st.one_of(scalars, st.lists(images, max_size=2)),
       defect=st.one_of(scalars, st.lists(images, max_size=2)))
def test_calibrate(state, good, defect):
    survive(presence.PresenceInspector().calibrate_threshold, state, good, defect)


@SETTINGS
@given(score=scalars, sim=scalars, threshold=scalars, pair=st.one_of(scalars, st.tuples(scalars, scalars)),
       template_size=scalars)
def test_hostile_host_results(monkeypatch_module, score, sim, threshold, pair, template_size):
    """Host functions that return hostile values (or raise from them)."""
    detector = monkeypatch_module.detector
    detector.similarity = lambda p, t: sim
    detector.defect_score = lambda p, t: score
    detector.TEMPLATE_SIZE = template_size
    monkeypatch_module.anomaly_detector.calibrate_with_defects = lambda g, d: pair
    monkeypatch_module.anomaly_detector.auto_threshold = lambda s, sigma: threshold
    inspector = presence.PresenceInspector()
    state = presence.ModelState(module="presence", product_id="p", threshold=threshold, params={}, arrays={"template": 1})
    survive(inspector.inspect, np.zeros((4, 4), np.uint8), state)
    survive(inspector.calibrate_threshold, state, [np.zeros((4, 4), np.uint8)], [])
    survive(inspector.teach, [np.zeros((4, 4), np.uint8)], {})


def test_host_that_empties_the_preprocessed_list_while_scoring(monkeypatch):
    import types

    kept = []

    def build_template(pre):
        kept.append(pre)
        return "T"

    def defect_score(p, t):
        kept[0].clear()
        return 0.0

    monkeypatch.setattr(presence, "detector", types.SimpleNamespace(
        TEMPLATE_SIZE=16, preprocess=lambda im, s: object(), build_template=build_template,
        similarity=lambda p, t: 1.0, defect_score=defect_score))
    monkeypatch.setattr(presence, "validate_image", lambda im: None)
    try:
        presence.PresenceInspector().teach([1, 2, 3, 4], {})
    except Exception:
        pass  # any Python outcome will do; reading past the list's end would not
