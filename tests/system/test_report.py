"""The status report served at GET /system."""

from __future__ import annotations

import inspect
import platform
import sys
import types
from types import MappingProxyType, SimpleNamespace

import pytest
from fastapi import FastAPI
from fastapi.testclient import TestClient

import tavro
import tavro.api.system as system
import tavro.weights
from tavro.deps import AppConfig

KEYS = ["onnx", "torch", "camera", "sinks", "models", "running", "about"]


class Engine:
    def __init__(self, running):
        self.running = running

    def is_running(self):
        if isinstance(self.running, Exception):
            raise self.running
        return self.running


@pytest.fixture
def client():
    app = FastAPI()
    app.include_router(system.router)
    return TestClient(app, raise_server_exceptions=False)


def test_report_without_configuration_or_engine(context, runners, torch_probe):
    context(None, None)
    report = system.system()
    assert list(report) == KEYS
    assert report["camera"] == {"driver": "file", "configured": False}
    assert report["sinks"] == [] and report["running"] is False
    assert report["onnx"] == system._onnx_device() and report["torch"] == system._torch()
    assert report["about"] == system._about()


@pytest.mark.parametrize(
    "io, camera, sinks",
    [
        ({}, {"driver": "file", "configured": False}, []),
        ({"camera": {}, "sinks": None}, {"driver": "file", "configured": False}, []),
        ({"camera": {"driver": "gentl", "params": {}}}, {"driver": "gentl", "configured": True}, []),
        ({"camera": {"params": {"cti_path": "x"}}}, {"driver": "file", "configured": True}, []),
        ({"sinks": [{"type": "plc"}, "text", {"host": "x"}, 7]}, {"driver": "file", "configured": False}, ["plc", None]),
        ({"sinks": (MappingProxyType({"type": "mqtt"}),)}, {"driver": "file", "configured": False}, ["mqtt"]),
    ],
)
def test_camera_and_sinks_come_from_the_configuration(context, io, camera, sinks):
    context(AppConfig(io=io), None)
    report = system.system()
    assert report["camera"] == camera and report["sinks"] == sinks


@pytest.mark.parametrize(
    "engine, running",
    [(None, False), (Engine(False), False), (Engine(True), True), (Engine(1), True), (Engine(0), False)],
)
def test_running_reflects_the_engine(context, engine, running):
    context(None, engine)
    assert system.system()["running"] is running


def weights_status(result):
    def status(model_set=None):
        if isinstance(result, Exception):
            raise result
        return result

    return status


@pytest.mark.parametrize(
    "status, models",
    [
        ({"a": {"ready": True}, "b": {"ready": False}, "c": {"ready": 1}}, {"ready": 2, "total": 3}),
        ({}, {"ready": 0, "total": 0}),
        (tavro.weights.WeightsError("manifest missing"), {"ready": 0, "total": 0}),
        ({"a": {"ready": True}, "b": None}, {"ready": 0, "total": 0}),  # cannot be counted
        (["a", "b"], {"ready": 0, "total": 0}),
    ],
)
def test_weights_block_never_fails_the_report(monkeypatch, status, models):
    monkeypatch.setattr(tavro.weights, "status", weights_status(status))
    report = system.system()
    assert report["models"] == models
    assert list(report) == KEYS


def test_late_bound_parts_and_host_modules_are_read_at_each_request(monkeypatch, context):
    monkeypatch.setattr(system, "_onnx_device", lambda: "onnx!")
    monkeypatch.setattr(system, "_torch", lambda: "torch!")
    monkeypatch.setattr(system, "_about", lambda: "about!")
    fake_weights = types.ModuleType("tavro.weights")
    fake_weights.status = weights_status({"m": {"ready": True}})
    monkeypatch.setitem(sys.modules, "tavro.weights", fake_weights)
    ctx = SimpleNamespace(config=AppConfig(io={"camera": {"driver": "gige"}}), engine=Engine(True))
    monkeypatch.setattr("tavro.deps.get_context", lambda: ctx)
    report = system.system()
    assert [report[k] for k in ("onnx", "torch", "about")] == ["onnx!", "torch!", "about!"]
    assert report["models"] == {"ready": 1, "total": 1}
    assert report["camera"]["driver"] == "gige" and report["running"] is True


@pytest.mark.parametrize(
    "ctx, error",
    [
        (SimpleNamespace(config=AppConfig(io={"camera": ["not", "a", "mapping"]}), engine=None), AttributeError),
        (SimpleNamespace(config=SimpleNamespace(io=None), engine=None), AttributeError),
        (SimpleNamespace(config=None, engine=Engine(RuntimeError("engine gone"))), RuntimeError),
        (SimpleNamespace(config=AppConfig(io={"sinks": 5}), engine=None), TypeError),
    ],
)
def test_host_faults_fail_the_request(monkeypatch, client, ctx, error):
    monkeypatch.setattr("tavro.deps.get_context", lambda: ctx)
    with pytest.raises(error):
        system.system()
    assert client.get("/system").status_code == 500


def test_about_reads_the_host_and_interpreter_at_each_call(monkeypatch):
    about = system._about()
    assert about == {
        "product": tavro.PRODUCT_NAME,
        "version": tavro.__version__,
        "vendor": tavro.VENDOR_NAME,
        "contact": tavro.CONTACT_EMAIL,
        "homepage": tavro.HOMEPAGE,
        "python": platform.python_version(),
        "platform": f"{platform.system()} {platform.release()}",
        "executable": sys.executable,
    }
    assert list(about) == ["product", "version", "vendor", "contact", "homepage", "python", "platform", "executable"]
    monkeypatch.setattr(tavro, "__version__", "9.9.9")
    monkeypatch.setattr(platform, "release", lambda: "R")
    monkeypatch.setattr(sys, "executable", "/opt/python")
    again = system._about()
    assert again["version"] == "9.9.9" and again["platform"].endswith(" R")
    assert again["executable"] == "/opt/python"
    monkeypatch.delattr(tavro, "VENDOR_NAME")
    with pytest.raises(AttributeError):
        system._about()


def test_route_is_get_system_with_a_plain_function_signature(client):
    assert system.router.prefix == "/system" and system.router.tags == ["system"]
    (route,) = system.router.routes
    assert route.path == "/system" and route.methods == {"GET"} and route.endpoint is system.system
    assert inspect.signature(system.system) == inspect.Signature(return_annotation=dict)
    assert system.system.__name__ == "system" and "status report" in system.system.__doc__

    response = client.get("/system")
    assert response.status_code == 200 and list(response.json()) == KEYS
    assert client.get("/system", params={"x": "1"}).status_code == 200
    assert client.post("/system").status_code == 405
    assert client.get("/docs").status_code == 200


def test_openapi_schema_matches_that_of_a_plain_python_handler():
    def python_app():
        from fastapi import APIRouter

        router = APIRouter(prefix="/system", tags=["system"])

        def system_() -> dict:
            pass

        system_.__name__ = "system"
        system_.__doc__ = system.system.__doc__
        router.get("")(system_)
        app = FastAPI()
        app.include_router(router)
        return app

    ours = FastAPI()
    ours.include_router(system.router)
    assert ours.openapi()["paths"] == python_app().openapi()["paths"]
    assert ours.openapi()["paths"]["/system"]["get"]["operationId"] == "system_system_get"
