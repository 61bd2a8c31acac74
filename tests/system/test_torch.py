"""The PyTorch probe: looked up without import, imported once, its result kept."""

from __future__ import annotations

import importlib.abc
import importlib.machinery
import sys
import types

import pytest

import tavro.api.system as system

NONE = {"available": False, "device": "none", "version": "", "gpu_name": ""}


def fake_torch(is_available=lambda: False, get_device_name=lambda i: "Fake GPU", version="2.9.0"):
    torch = types.ModuleType("torch")
    torch.__spec__ = importlib.machinery.ModuleSpec("torch", None)
    torch.__version__ = version
    torch.cuda = types.SimpleNamespace(is_available=is_available, get_device_name=get_device_name)
    return torch


def fail(exc):
    def call(*args):
        raise exc

    return call


def test_missing_pytorch_is_none_and_stays_cached(torch_probe, monkeypatch):
    first = torch_probe()
    assert first == NONE and list(first) == list(NONE)
    # Installed while the program runs: not noticed.
    monkeypatch.setitem(sys.modules, "torch", fake_torch(is_available=lambda: True))
    assert torch_probe() is first
    assert system.system()["torch"] == NONE


@pytest.mark.parametrize(
    "torch, device, gpu_name",
    [
        (fake_torch(is_available=lambda: True), "gpu", "Fake GPU"),
        (fake_torch(is_available=lambda: False), "cpu", ""),
        (fake_torch(is_available=lambda: True, get_device_name=fail(RuntimeError("no device"))), "cpu", ""),
        (fake_torch(is_available=fail(RuntimeError("driver too old"))), "cpu", ""),
    ],
    ids=["gpu", "cpu", "device-name-fails", "cuda-query-fails"],
)
def test_installed_pytorch_reports_its_device(torch_probe, monkeypatch, torch, device, gpu_name):
    monkeypatch.setitem(sys.modules, "torch", torch)
    report = torch_probe()
    assert report == {"available": True, "device": device, "version": "2.9.0", "gpu_name": gpu_name}
    assert list(report) == ["available", "device", "version", "gpu_name"]


class _TorchFinder(importlib.abc.MetaPathFinder, importlib.abc.Loader):
    """Finds a "torch" package whose import raises ``error``; counts the attempts."""

    def __init__(self, error):
        self.error = error
        self.imports = 0

    def find_spec(self, fullname, path=None, target=None):
        if fullname == "torch":
            return importlib.machinery.ModuleSpec("torch", self)
        return None

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        self.imports += 1
        raise self.error


def test_broken_pytorch_is_reported_with_its_error_cut_and_imported_once(torch_probe, monkeypatch):
    finder = _TorchFinder(OSError("libcudart.so: cannot open shared object file " + "x" * 500))
    monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
    report = torch_probe()
    assert report["available"] is False and report["device"] == "broken"
    assert report["version"] == "" and report["gpu_name"] == ""
    assert report["error"] == str(finder.error)[:200] and len(report["error"]) == 200
    assert torch_probe() is report and finder.imports == 1


def test_a_lookup_that_raises_gives_the_broken_report(torch_probe, monkeypatch):
    # A "torch" in sys.modules without a spec makes find_spec itself raise.
    monkeypatch.setitem(sys.modules, "torch", types.ModuleType("torch"))
    report = torch_probe()
    assert report["device"] == "broken" and report["available"] is False
    assert "torch.__spec__ is None" in report["error"]


def test_an_interrupt_during_the_import_is_not_absorbed_nor_cached(torch_probe, monkeypatch):
    finder = _TorchFinder(KeyboardInterrupt())
    monkeypatch.setattr(sys, "meta_path", [finder, *sys.meta_path])
    with pytest.raises(KeyboardInterrupt):
        torch_probe()
    assert torch_probe.cache_info().currsize == 0
