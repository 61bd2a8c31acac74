"""The inspector's control flow, against recording stubs of the host modules."""

from __future__ import annotations

import copy
import inspect as pyinspect
import math
from decimal import Decimal
from fractions import Fraction
from pathlib import Path

import numpy as np
import pytest

from tavro.inspection import registry
from tavro.inspection.base import BaseInspector
from tavro.inspection.modules.presence import inspector as presence
from tavro.schemas.common import InspectionResult, Verdict

NOT_TAUGHT = "product is not taught yet (run teach first)"


# -- the class --------------------------------------------------------------


def test_class_is_registered_host_subclass_with_python_signatures():
    cls = presence.PresenceInspector
    assert issubclass(cls, BaseInspector) and cls.name == "presence"
    assert registry.get("presence") is cls
    assert cls.__module__ == presence.__name__ and cls.teach.__qualname__ == "PresenceInspector.teach"
    assert str(pyinspect.signature(cls().inspect)) == (
        "(image: 'np.ndarray', model_state: 'ModelState | None', *, with_overlay: 'bool' = True)"
        " -> 'InspectionResult'")
    assert list(pyinspect.signature(cls.teach).parameters) == ["self", "images", "config"]
    assert list(pyinspect.signature(cls().calibrate_threshold).parameters) == [
        "model_state", "good_images", "defect_images"]


def test_generated_stub_declares_the_methods():
    stub = Path(presence.__file__).with_name("inspector.pyi").read_text()
    assert "class PresenceInspector(BaseInspector):" in stub
    assert "def inspect(self, image: numpy.ndarray, model_state: ModelState | None, *, with_overlay: bool = True)" in stub
    assert "def teach(self, images: Sequence[numpy.ndarray], config: dict[str, Any]) -> ModelState:" in stub


def test_arguments_by_keyword_and_with_overlay_keyword_only(stubs, inspector, state):
    result = inspector.inspect(model_state=state, image="img", with_overlay=False)
    assert result.overlay is None
    with pytest.raises(TypeError):
        inspector.inspect("img", state, False)
    with pytest.raises(TypeError):
        inspector.teach(["img"])


# -- teach ------------------------------------------------------------------


@pytest.mark.parametrize("config, size, sigma, product", [
    ({}, 96, 3.0, "unknown"),
    ({"template_size": "64", "sigma": 2, "product_id": 7, "other": object()}, 64, 2.0, 7),
    ({"template_size": 32.9, "sigma": "1.5"}, 32, 1.5, "unknown"),
])
def test_teach_calls_and_model_state(stubs, inspector, config, size, sigma, product):
    stubs.score.update({"a": 0.1, "b": 0.4, "c": 0.25})
    state = inspector.teach(["a", "b", "c"], config)

    assert stubs.calls.names() == ["validate_image"] * 3 + ["preprocess"] * 3 + ["build_template"] + \
        ["defect_score"] * 3 + ["auto_threshold"]
    assert [a for a, _ in stubs.calls.of("preprocess")] == [("a", size), ("b", size), ("c", size)]
    assert all(type(a[1]) is int for a, _ in stubs.calls.of("preprocess"))
    (pre_list,), _ = stubs.calls.of("build_template")[0]
    assert [p.image for p in pre_list] == ["a", "b", "c"]
    assert [a[0].image for a, _ in stubs.calls.of("defect_score")] == ["a", "b", "c"]
    assert all(a[1] is stubs.template for a, _ in stubs.calls.of("defect_score"))
    assert stubs.calls.of("auto_threshold") == [(([0.1, 0.4, 0.25],), {"sigma": sigma})]
    assert type(stubs.calls.of("auto_threshold")[0][1]["sigma"]) is float

    assert (state.module, state.product_id, state.threshold) == ("presence", product, 0.5)
    assert list(state.params.items()) == [("template_size", size), ("sigma", sigma), ("n_good", 3),
                                          ("good_score_mean", pytest.approx(0.25)), ("good_score_max", 0.4)]
    assert type(state.params["good_score_mean"]) is float and type(state.params["good_score_max"]) is float
    assert list(state.arrays) == ["template"] and state.arrays["template"] is stubs.template


def test_teach_single_image_and_sized_sequence(stubs, inspector):
    state = inspector.teach(("only",), {})
    assert state.params["n_good"] == 1


@pytest.mark.parametrize("images", [[], ()])
def test_teach_without_images_raises_before_any_call(stubs, inspector, images):
    with pytest.raises(ValueError, match=r"^teach: good samples \(the OK reference state\) are required "
                                         r"\(5-10 recommended\)$"):
        inspector.teach(images, {})
    assert stubs.calls == []


def test_teach_checks_every_image_before_any_work(stubs, inspector):
    with pytest.raises(ValueError, match="unusable bad2"):
        inspector.teach(["a", "bad2", "c"], {})
    assert stubs.calls.names() == ["validate_image"] * 2


def test_teach_host_errors_pass_unchanged(stubs, inspector):
    class Boom(Exception):
        pass

    def fail(*args, **kwargs):
        raise Boom("threshold")

    stubs.anomaly_detector.auto_threshold = fail
    with pytest.raises(Boom):
        inspector.teach(["a"], {})


# -- inspect ----------------------------------------------------------------


@pytest.mark.parametrize("score, threshold, verdict, shown, ratio", [
    (0.5, 0.5, Verdict.OK, 0.5, 1.0),                    # equal passes
    (0.50001, 0.5, Verdict.NG, 0.5, 1.0),                # judged before rounding
    (0.12345678, 0.3, Verdict.OK, 0.1235, 0.412),
    (0.1, 0, Verdict.NG, 0.1, None),                     # zero threshold: no ratio
    (0.0, 0.0, Verdict.OK, 0.0, None),
    (float("nan"), 1.0, Verdict.NG, None, None),         # NaN never passes
])
def test_inspect_verdict_and_rounding(stubs, inspector, state, score, threshold, verdict, shown, ratio):
    stubs.score["img"] = score
    stubs.sim["img"] = 0.987654
    state.threshold = threshold
    result = inspector.inspect("img", state)

    assert isinstance(result, InspectionResult)
    assert result.verdict == verdict and result.module == "presence"
    assert result.threshold == round(threshold, 4)
    if shown is None:
        assert math.isnan(result.score)
    else:
        assert result.score == shown
    assert list(result.details) == ["similarity", "reason", "ratio_over_threshold"]
    assert result.details["similarity"] == 0.9877
    assert result.details["reason"] == ("present" if verdict == Verdict.OK else "absent_or_changed")
    if ratio is None and threshold:
        assert math.isnan(result.details["ratio_over_threshold"])
    else:
        assert result.details["ratio_over_threshold"] == ratio
    assert result.overlay == "b64"
    # The overlay gets the unrounded score and the verdict's pass flag.
    ((image, pre, tmpl, s, passed), _), = stubs.calls.of("render_overlay")
    assert (image, pre.image, tmpl) == ("img", "img", "T")
    assert (s is score or (math.isnan(s) and math.isnan(score))) and passed is (verdict == Verdict.OK)


@pytest.mark.parametrize("value, places", [
    (np.float32(0.123456), 4),
    (Decimal("0.123456"), 4),
    (Fraction(1, 3), 4),
])
def test_inspect_rounds_with_the_values_own_type(stubs, inspector, state, value, places):
    stubs.score["img"] = value
    stubs.sim["img"] = value
    state.threshold = Decimal("0.5") if isinstance(value, Decimal) else 0.5
    result = inspector.inspect("img", state, with_overlay=False)
    assert type(result.score) is type(round(value, places)) and result.score == round(value, places)
    assert type(result.details["similarity"]) is type(round(value, places))


def test_inspect_call_order_and_template_size(stubs, inspector, state):
    inspector.inspect("img", state)
    assert stubs.calls.names() == ["validate_image", "preprocess", "similarity", "defect_score", "render_overlay"]
    assert stubs.calls.of("preprocess")[0][0] == ("img", 64)
    assert stubs.calls.of("similarity")[0][0][1] == "T"

    stubs.calls.clear()
    del state.params["template_size"]
    inspector.inspect("img", state)
    assert stubs.calls.of("preprocess")[0][0] == ("img", 96)


@pytest.mark.parametrize("flag, drawn", [(False, False), (0, False), ("", False), (True, True), ("yes", True)])
def test_inspect_overlay_only_when_asked(stubs, inspector, state, flag, drawn):
    result = inspector.inspect("img", state, with_overlay=flag)
    assert ("render_overlay" in stubs.calls.names()) is drawn
    assert result.overlay == ("b64" if drawn else None)


@pytest.mark.parametrize("make_state", [
    lambda s: None,
    lambda s: s.__class__(module="presence", product_id="p", threshold=0.5, params={}, arrays={}),
    lambda s: s.__class__(module="presence", product_id="p", threshold=0.5, params={}, arrays={"other": 1}),
])
def test_inspect_untaught_product_gives_error_result(stubs, inspector, state, make_state):
    result = inspector.inspect("bad image", make_state(state))
    expected = InspectionResult.error("presence", NOT_TAUGHT)
    assert (result.verdict, result.module, result.details, result.message) == \
        (Verdict.ERROR, "presence", expected.details, NOT_TAUGHT)
    assert stubs.calls == []


def test_inspect_unusable_image_raises(stubs, inspector, state):
    with pytest.raises(ValueError, match="unusable bad"):
        inspector.inspect("bad", state)
    assert stubs.calls.names() == ["validate_image"]


# -- calibrate_threshold ---------------------------------------------------


def test_calibrate_bookkeeping(stubs, inspector, state):
    stubs.score.update({"g1": 0.1, "g2": 0.2, "d1": 0.9})
    old_params = state.params
    snapshot = copy.deepcopy(old_params)
    metrics = {"tpr": 1.0}
    stubs.calibration = (0.6, metrics)

    returned = inspector.calibrate_threshold(state, ["g1", "g2"], ["d1"])

    assert returned is state and state.threshold == 0.6
    assert stubs.calls.names() == ["validate_image", "preprocess", "defect_score"] * 3 + ["calibrate_with_defects"]
    assert [a for a, _ in stubs.calls.of("preprocess")] == [("g1", 64), ("g2", 64), ("d1", 64)]
    assert stubs.calls.of("calibrate_with_defects") == [(([0.1, 0.2], [0.9]), {})]
    assert state.params is not old_params and old_params == snapshot
    assert list(state.params) == list(snapshot) + ["calibration", "n_defect"]
    assert state.params["calibration"] is metrics and state.params["n_defect"] == 1
    assert state.arrays == {"template": "T"}

    # A second calibration replaces the calibration entries only; no defects is fine.
    stubs.calibration = [0.7, {"j": None}]
    inspector.calibrate_threshold(state, iter(["g1"]), [])
    assert state.threshold == 0.7
    assert stubs.calls.of("calibrate_with_defects")[-1] == (([0.1], []), {})
    assert {k: state.params[k] for k in snapshot} == snapshot
    assert state.params["calibration"] == {"j": None} and state.params["n_defect"] == 0


def test_calibrate_stops_at_unusable_image(stubs, inspector, state):
    with pytest.raises(ValueError, match="unusable bad"):
        inspector.calibrate_threshold(state, ["g1"], ["d1", "bad", "d3"])
    assert stubs.calls.names() == ["validate_image", "preprocess", "defect_score"] * 2 + ["validate_image"]
    assert state.threshold == 0.5 and "calibration" not in state.params


@pytest.mark.parametrize("returned, error, message", [
    ((0.1,), ValueError, r"not enough values to unpack \(expected 2, got 1\)"),
    ((0.1, {}, 3), ValueError, r"too many values to unpack \(expected 2\)"),
    (0.1, TypeError, "cannot unpack non-iterable float object"),
])
def test_calibrate_needs_a_pair(stubs, inspector, state, returned, error, message):
    stubs.calibration = returned
    params = state.params
    with pytest.raises(error, match=message):
        inspector.calibrate_threshold(state, ["g"], ["d"])
    assert state.threshold == 0.5 and state.params is params


def test_calibrate_without_template_raises_key_error(stubs, inspector, state):
    state.arrays = {}
    with pytest.raises(KeyError, match="template"):
        inspector.calibrate_threshold(state, ["g"], ["d"])
    assert stubs.calls == [] and state.threshold == 0.5
