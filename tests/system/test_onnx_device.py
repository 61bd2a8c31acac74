"""Which device ONNX Runtime runs on, read from the runner caches."""

from __future__ import annotations

import shutil
import subprocess
import sys
from pathlib import Path

import onnxruntime
import pytest

import tavro.api.system as system

CUDA = "CUDAExecutionProvider"
CPU = "CPUExecutionProvider"


@pytest.mark.parametrize(
    "caches, device, provider",
    [
        ((), "unknown", ""),
        ({1: [CUDA]}, "gpu", CUDA),
        ({0: [CPU], 1: [CUDA]}, "cpu", CPU),  # the backbone is read first
        ({2: [None, "", CUDA, CPU]}, "gpu", CUDA),  # first runner that recorded one
        ({0: ["cudaExecutionProvider"]}, "cpu", "cudaExecutionProvider"),  # case matters
        ({2: ["TensorrtExecutionProvider"]}, "gpu", "TensorrtExecutionProvider"),
        ({2: ["DmlExecutionProvider"]}, "gpu", "DmlExecutionProvider"),
        ({2: ["DMLExecutionProvider"]}, "gpu", "DMLExecutionProvider"),
        ({2: ["ROCMExecutionProvider"]}, "gpu", "ROCMExecutionProvider"),
        ({2: ["ROCmExecutionProvider"]}, "gpu", "ROCmExecutionProvider"),
        ({2: ["OpenVINOExecutionProvider"]}, "cpu", "OpenVINOExecutionProvider"),
    ],
)
def test_device_comes_from_the_first_runner_with_a_session(runners, caches, device, provider):
    for index, providers in dict(caches).items():
        runners.open(index, *providers)
    report = system._onnx_device()
    assert list(report) == ["device", "provider", "version", "build"]
    assert (report["device"], report["provider"]) == (device, provider)
    assert report["version"] == onnxruntime.__version__


@pytest.mark.parametrize("broken", ["missing", "import fails", "cache is None", "cache is a list"])
def test_a_runner_module_that_cannot_be_read_contributes_nothing(runners, monkeypatch, broken):
    name = runners.names[0]
    if broken == "missing":
        monkeypatch.setitem(sys.modules, name, None)
    elif broken == "import fails":
        monkeypatch.delitem(sys.modules, name)
        monkeypatch.setattr(sys, "meta_path", [_FailingFinder(name), *sys.meta_path])
    else:
        monkeypatch.setattr(runners.modules[0], "_CACHE", None if broken == "cache is None" else [1])
    runners.open(2, CUDA)
    report = system._onnx_device()
    assert (report["device"], report["provider"]) == ("gpu", CUDA)


class _FailingFinder:
    def __init__(self, name):
        self.name = name

    def find_spec(self, fullname, path=None, target=None):
        if fullname == self.name:
            raise RuntimeError("runner module is broken")
        return None


def test_every_reader_is_asked_and_raising_ones_are_skipped(monkeypatch):
    calls = []

    def reader(value):
        def read():
            calls.append(value)
            if isinstance(value, Exception):
                raise value
            return value

        return read

    readers = (reader(ValueError("boom")), reader(""), reader(CUDA), reader(CPU))
    monkeypatch.setattr(system, "_provider_probes", lambda: readers)
    report = system._onnx_device()
    assert (report["device"], report["provider"]) == ("gpu", CUDA)
    assert len(calls) == 4


def test_a_reader_interrupted_by_the_user_is_not_swallowed(monkeypatch):
    def interrupted():
        raise KeyboardInterrupt

    monkeypatch.setattr(system, "_provider_probes", lambda: (interrupted,))
    with pytest.raises(KeyboardInterrupt):
        system._onnx_device()


def test_readers_pass_their_module_through_from_at_call_time(runners, monkeypatch):
    probes = system._provider_probes()
    assert probes is not system._provider_probes() and len(probes) == 3
    asked = []
    monkeypatch.setattr(system, "_from", lambda path: asked.append(path) or "")
    assert [read() for read in probes] == ["", "", ""]
    assert tuple(asked) == runners.names


def test_build_lists_declared_providers_once_sorted(runners, monkeypatch):
    monkeypatch.setattr(onnxruntime, "get_available_providers", lambda: [CUDA, CPU, CUDA, "AzureExecutionProvider"])
    report = system._onnx_device()
    assert report["build"] == ["AzureExecutionProvider", CPU, CUDA]
    assert report["device"] == "unknown"  # declared CUDA is not evidence of use


def test_onnxruntime_that_cannot_be_imported_fails_the_probe(monkeypatch):
    monkeypatch.setitem(sys.modules, "onnxruntime", None)
    with pytest.raises(ImportError):
        system._onnx_device()


@pytest.fixture
def sigmoid_model(tmp_path):
    import onnxruntime.datasets

    source = Path(onnxruntime.datasets.__file__).with_name("sigmoid.onnx")
    return shutil.copy(source, tmp_path / "sigmoid.onnx")


def test_a_real_session_turns_the_report_from_unknown_to_cpu(runners, sigmoid_model):
    import numpy as np

    from tavro.inspection.detect import dfine_runner

    assert system._onnx_device()["device"] == "unknown"
    # A CUDA session is asked for; this CPU-only build falls back, and the report
    # says what the session really runs on.
    with pytest.warns(UserWarning):
        runner = dfine_runner.get_detector(sigmoid_model, providers=[CUDA, CPU])
    assert dfine_runner.get_detector(sigmoid_model) is runner
    assert list(dfine_runner._CACHE.values()) == [runner]
    report = system._onnx_device()
    assert (report["device"], report["provider"]) == ("cpu", CPU)
    x = np.zeros((3, 4, 5), dtype=np.float32)
    (y,) = runner.run({runner.session.get_inputs()[0].name: x})
    assert np.allclose(y, 0.5)


def test_runner_modules_import_without_opening_a_model():
    code = (
        "import onnxruntime, sys\n"
        "def refuse(*a, **k): raise AssertionError('a model was opened')\n"
        "onnxruntime.InferenceSession = refuse\n"
        "import tavro.api.system as s\n"
        "assert s._onnx_device()['device'] == 'unknown'\n"
        "for name in s._provider_probes(): name()\n"
        "mods = [m for m in sys.modules if m.endswith(('backbone', 'dfine_runner', 'crane.runner'))]\n"
        "assert len(mods) == 3, mods\n"
        "assert all(sys.modules[m]._CACHE == {} for m in mods)\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
