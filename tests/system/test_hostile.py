"""Hostile host values: every call of the status module works or raises an ordinary exception."""

from __future__ import annotations

import math
import sys
import types
from types import SimpleNamespace

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import hostile as odd
import tavro.api.system as system
import tavro.deps
import tavro.weights


class BadMapping(dict):
    def values(self):
        raise RuntimeError("values broke")


scalars = odd.scalars(st.text(max_size=20) | st.sampled_from(["\ud800", "\x00", "x" * 10_000, "CUDA\x00", "cuda"]))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4),
        st.dictionaries(st.sampled_from(["type", "driver", "ready", "provider", "x"]), inner, max_size=4),
        st.builds(BadMapping),
    ),
    max_leaves=8,
)

relaxed = settings(max_examples=150, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def works_or_raises_ordinary(call):
    try:
        return call()
    except Exception:
        return None


@relaxed
@given(path=st.one_of(values, st.text(max_size=30).map(lambda t: "tavro_absent_" + t)))
def test_from_any_module_path(path):
    assert system._from(path) == ""


@relaxed
@given(caches=st.lists(values, min_size=3, max_size=3), providers=st.lists(values, max_size=3))
def test_onnx_device_with_any_runner_caches(caches, providers):
    modules = [sys.modules.get(name) for name in (
        "tavro.inspection.modules.patchcore.backbone",
        "tavro.inspection.detect.dfine_runner",
        "tavro.inspection.modules.crane.runner",
    )]
    fakes = []
    for cache, module in zip(caches, modules):
        fake = types.ModuleType("fake")
        fake._CACHE = cache if not isinstance(cache, dict) else {
            **cache, **{i: SimpleNamespace(provider=p) for i, p in enumerate(providers)}}
        fakes.append(fake)
    names = ["tavro.inspection.modules.patchcore.backbone", "tavro.inspection.detect.dfine_runner",
             "tavro.inspection.modules.crane.runner"]
    saved = {n: sys.modules.get(n) for n in names}
    sys.modules.update(zip(names, fakes))
    try:
        report = works_or_raises_ordinary(system._onnx_device)
    finally:
        for n, m in saved.items():
            if m is None:
                sys.modules.pop(n, None)
            else:
                sys.modules[n] = m
    assert report is not None  # readers that fail are skipped: the probe itself never fails here
    assert report["device"] in ("gpu", "cpu", "unknown")


@relaxed
@given(camera=values, sinks=values, engine_state=values, status=values, config_io=st.one_of(values, st.none()))
def test_system_with_any_configuration_engine_and_weights_status(camera, sinks, engine_state, status, config_io):
    io = {"camera": camera, "sinks": sinks} if config_io is None else config_io
    ctx = SimpleNamespace(
        config=SimpleNamespace(io=io),
        engine=SimpleNamespace(is_running=lambda: engine_state) if engine_state is not None else None,
    )
    saved_ctx, saved_status = tavro.deps.get_context, tavro.weights.status
    tavro.deps.get_context = lambda: ctx
    tavro.weights.status = lambda model_set=None: status
    try:
        report = works_or_raises_ordinary(system.system)
    finally:
        tavro.deps.get_context, tavro.weights.status = saved_ctx, saved_status
    if report is not None:
        assert list(report) == ["onnx", "torch", "camera", "sinks", "models", "running", "about"]
        assert isinstance(report["running"], bool)
        assert all(isinstance(n, int) and n >= 0 for n in report["models"].values())


@relaxed
@given(available=values, name=values, version=values)
def test_torch_probe_with_any_pytorch_answers(available, name, version):
    torch = types.ModuleType("torch")
    torch.__spec__ = types.SimpleNamespace(name="torch")  # find_spec returns it as found
    torch.__version__ = version
    torch.cuda = SimpleNamespace(is_available=lambda: available, get_device_name=lambda i: name)
    saved = sys.modules.get("torch")
    sys.modules["torch"] = torch
    system._torch.cache_clear()
    try:
        report = system._torch()
    finally:
        system._torch.cache_clear()
        if saved is None:
            sys.modules.pop("torch", None)
        else:
            sys.modules["torch"] = saved
    assert report["available"] is True and report["device"] in ("gpu", "cpu")
    if report["device"] == "cpu":
        assert report["gpu_name"] == ""


def test_nan_in_a_report_part_is_passed_on_unchanged(monkeypatch):
    monkeypatch.setattr(tavro.weights, "status", lambda model_set=None: {"a": {"ready": math.nan}})
    assert system.system()["models"] == {"ready": 1, "total": 1}



@pytest.mark.parametrize("name", ["system", "_about", "_onnx_device", "_provider_probes", "_torch", "_Endpoint"])
@pytest.mark.parametrize("args, kwargs", [((1,), {}), ((), {"x": None}), ((b"\xff",), {}), ((), {})])
def test_functions_without_parameters_refuse_arguments(name, args, kwargs):
    fn = getattr(system, name)
    if not args and not kwargs and name != "_Endpoint":
        fn()
        return
    with pytest.raises(TypeError):  # _Endpoint is not made from Python at all
        fn(*args, **kwargs)
