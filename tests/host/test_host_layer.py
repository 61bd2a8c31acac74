"""The host pieces the native modules lean on: folders, records, checks, registry, context."""

from __future__ import annotations

import json
from pathlib import Path

import numpy as np
import pytest

import tavro
from tavro import config, deps, paths, userdirs
from tavro.inspection import registry
from tavro.inspection.base import BaseInspector, ModelState
from tavro.schemas.common import InspectionResult, Verdict
from tavro.utils.imaging import validate_image


def test_product_information_texts():
    for text in (tavro.__version__, tavro.PRODUCT_NAME, tavro.VENDOR_NAME, tavro.CONTACT_EMAIL):
        assert isinstance(text, str) and text


@pytest.mark.parametrize("product_id", ["line-7", "Board A", "ß_42", "x" * 128])
def test_product_logs_dir_accepts_plain_names(tmp_path, product_id):
    assert paths.product_logs_dir(product_id, tmp_path) == tmp_path / "products" / product_id / "logs"


@pytest.mark.parametrize(
    "product_id",
    ["", ".", "..", "a/b", "a\\b", "../x", "/abs", "C:x", "a\x00b", "tab\there", "new\nline", " pad", "dot.",
     "x" * 129, "é" * 65, "\udcff", None, 42, b"bytes"],
)
def test_product_logs_dir_refuses_unsafe_names(tmp_path, product_id):
    with pytest.raises(ValueError):
        paths.product_logs_dir(product_id, tmp_path)


def test_roots_follow_the_environment_at_each_call(monkeypatch, tmp_path):
    monkeypatch.setenv("TAVRO_WEIGHTS_DIR", str(tmp_path / "w1"))
    monkeypatch.setenv("TAVRO_CACHE_DIR", str(tmp_path / "c1"))
    assert (config.weights_root(), userdirs.cache_dir()) == (tmp_path / "w1", tmp_path / "c1")
    monkeypatch.setenv("TAVRO_WEIGHTS_DIR", "")
    monkeypatch.delenv("TAVRO_CACHE_DIR")
    monkeypatch.setenv("XDG_CACHE_HOME", str(tmp_path / "xdg"))
    assert userdirs.cache_dir() == tmp_path / "xdg" / "tavro"
    assert config.weights_root().name == "weights"


@pytest.mark.parametrize(
    "image",
    [None, [[1, 2]], np.zeros((0, 5), np.uint8), np.zeros(5, np.uint8), np.zeros((2, 2, 2, 2), np.uint8),
     np.zeros((4, 4), np.float32), np.zeros((4, 4), np.uint16)],
)
def test_validate_image_refuses(image):
    with pytest.raises(ValueError):
        validate_image(image)


@pytest.mark.parametrize("shape", [(4, 5), (4, 5, 3), (1, 1, 1)])
def test_validate_image_accepts(shape):
    assert validate_image(np.zeros(shape, np.uint8)) is None


def test_records():
    r = InspectionResult(verdict=Verdict.NG, score=0.7, threshold=0.5, module="presence", details={"a": 1}, overlay=None)
    r.frame_id, r.elapsed_ms, r.roi = 9, 1.5, {"x": 1}
    assert (r.verdict.value, r.frame_id, r.roi) == ("NG", 9, {"x": 1})
    json.dumps(r.verdict.value)
    e = InspectionResult.error("presence", "not taught")
    assert (e.verdict, e.module, e.message) == (Verdict.ERROR, "presence", "not taught")
    m = ModelState(module="presence", product_id="p", threshold=0.1, params={}, arrays={})
    m.threshold, m.params = 0.2, {"k": 1}
    assert (m.threshold, m.params) == (0.2, {"k": 1})


def test_registry_and_context():
    class Probe(BaseInspector):
        name = "probe-for-test"

    assert registry.register(Probe) is Probe and registry.get("probe-for-test") is Probe
    with pytest.raises(ValueError):
        registry.register(type("Nameless", (BaseInspector,), {}))
    from tavro.inspection.modules.presence.inspector import PresenceInspector

    assert registry.get("presence") is PresenceInspector
    ctx = deps.get_context()
    assert ctx is deps.get_context()
    saved = (ctx.config, ctx.engine)
    try:
        deps.set_context(deps.AppConfig(io={"camera": {"driver": "gige"}}), engine=None)
        assert deps.get_context().config.io["camera"]["driver"] == "gige"
    finally:
        deps.set_context(*saved)
