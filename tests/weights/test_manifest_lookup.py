"""The packaged manifest, file selection, search places and the weights status."""

from __future__ import annotations

import hashlib
import os
from pathlib import Path

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tavro.weights as w
from manifests import entry, install_manifest

MANIFEST = {
    "other": "ignored",
    "sets": {
        "v1": {
            "repo": "org/weights",
            "tag": "t1",
            "modules": {
                "detect": {
                    "files": {
                        "z_model.onnx": entry(100),
                        "a_train.bin": entry("7", needs="training"),
                        "m_infer.onnx": entry(5.9, needs="inference"),
                    }
                },
                "anomaly": {"files": {}},
                "trainonly": {"files": {"t.bin": entry(3, needs="training")}},
            },
        },
        "v2": {"repo": "org/weights", "tag": "t2", "modules": {"detect": {"files": {"z_model.onnx": entry(1)}}}},
    },
}


@pytest.fixture
def manifest(monkeypatch, tmp_path):
    return install_manifest(monkeypatch, tmp_path, MANIFEST)


def test_module_attributes_and_exceptions():
    assert w.MODEL_SET == "v1"
    assert w._RESUME_MIN == 268435456
    assert w._MANIFEST_PATH.is_absolute() and w._MANIFEST_PATH.parts[-2:] == ("data", "weights_manifest.json")
    assert w._MANIFEST_PATH.parent.parent == Path(w.__file__).resolve().parent
    for cls, base in ((w.WeightsError, RuntimeError), (w.WeightsNotFound, w.WeightsError), (w.ChecksumMismatch, w.WeightsError)):
        assert issubclass(cls, base) and cls.__module__ == "tavro.weights"
        assert cls("msg").args == ("msg",)


def test_packaged_manifest_describes_the_demo_files_truly():
    from tavro import demo_assets

    files = w.module_files("demo")
    assert files == demo_assets.manifest_entries()
    for name, data in demo_assets.files().items():
        assert files[name]["sha256"] == hashlib.sha256(data).hexdigest()
        assert files[name]["size"] == len(data)
        parts = files[name].get("parts")
        if parts:
            assert sum(p["size"] for p in parts) == len(data)


@pytest.mark.parametrize("model_set", [None, "", "v1"])
def test_manifest_default_set_and_identity(manifest, model_set):
    entry_ = w.manifest(model_set)
    assert entry_["tag"] == "t1"
    assert entry_ is w._manifest_cache["sets"]["v1"]
    assert w.module_files_for("detect", None, model_set) is w.module_files("detect", model_set)


def test_selection_by_purpose_and_size(manifest):
    assert list(w.module_files("detect")) == ["z_model.onnx", "a_train.bin", "m_infer.onnx"]
    assert list(w.module_files_for("detect", "training")) == ["z_model.onnx", "a_train.bin"]
    assert list(w.module_files_for("detect", needs="inference")) == ["z_model.onnx", "m_infer.onnx"]
    assert w.module_size("detect") == 100 + 7 + 5
    assert w.module_size("detect", "inference") == 105
    assert w.module_size("trainonly", "inference") == 0
    assert w.known_modules() == ["anomaly", "detect", "trainonly"]
    assert w.known_modules("v2") == ["detect"]
    assert w.module_size(module="detect", model_set="v2") == 1


def test_unknown_set_and_module_messages(manifest):
    with pytest.raises(w.WeightsError) as e:
        w.manifest("v9")
    assert str(e.value) == "unknown model set 'v9'. known: ['v1', 'v2']"
    with pytest.raises(w.WeightsError) as e:
        w.module_files("nope")
    assert str(e.value) == "unknown module 'nope'. known: ['anomaly', 'detect', 'trainonly']"


def test_manifest_without_sets(monkeypatch, tmp_path):
    install_manifest(monkeypatch, tmp_path, {"x": 1})
    with pytest.raises(w.WeightsError, match=r"^unknown model set 'v1'\. known: \[\]$"):
        w.known_modules()


def test_missing_broken_and_cached_manifest(monkeypatch, tmp_path):
    missing = tmp_path / "absent.json"
    monkeypatch.setattr(w, "_MANIFEST_PATH", missing)
    monkeypatch.setattr(w, "_manifest_cache", None)
    with pytest.raises(w.WeightsError) as e:
        w.manifest()
    assert str(e.value) == f"weights manifest is missing from the package: {missing}"

    missing.write_text("{not json", encoding="utf-8")
    with pytest.raises(ValueError):  # the parser's own error
        w.manifest()
    assert w._manifest_cache is None
    missing.write_bytes(b'{"sets": {"v1": {"modules": {"\xff": 1}}}}')
    with pytest.raises(UnicodeDecodeError):
        w.manifest()
    assert w._manifest_cache is None

    path = install_manifest(monkeypatch, tmp_path, MANIFEST)
    assert w.known_modules() == ["anomaly", "detect", "trainonly"]
    path.unlink()  # read once per process: later calls never touch the file
    assert w.manifest()["repo"] == "org/weights"


def _touch(path: Path, data: bytes = b"x") -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data)
    return path


def test_locations_follow_the_roots_at_each_call(manifest, monkeypatch, tmp_path):
    cache = Path(os.environ["TAVRO_CACHE_DIR"])
    wroot = Path(os.environ["TAVRO_WEIGHTS_DIR"])
    assert w.cache_dir("detect") == cache / "models" / "v1" / "detect"
    assert w.cache_dir("detect", "v2") == cache / "models" / "v2" / "detect"
    assert w.search_paths("detect", "f.onnx", "v2") == [wroot / "detect" / "f.onnx", cache / "models" / "v2" / "detect" / "f.onnx"]
    monkeypatch.setenv("TAVRO_CACHE_DIR", str(tmp_path / "elsewhere"))
    assert w.cache_dir("detect") == tmp_path / "elsewhere" / "models" / "v1" / "detect"
    assert not w.cache_dir("detect").exists()  # computed, never created


def test_model_path_order_folders_and_not_found(manifest):
    wroot_file, cache_file = w.search_paths("detect", "z_model.onnx")
    with pytest.raises(w.WeightsNotFound) as e:
        w.model_path("detect", "z_model.onnx")
    assert str(e.value) == (
        "'detect' weights not found: z_model.onnx\n"
        "        looked in:\n"
        f"          {wroot_file}\n"
        f"          {cache_file}\n"
        "        fix: tavro models download --module detect\n"
        "          or tavro models import <folder>"
    )
    wroot_file.mkdir(parents=True)  # a folder of that name is not the file
    assert not w.available("detect", "z_model.onnx")
    _touch(cache_file)
    assert w.model_path("detect", "z_model.onnx") == cache_file
    wroot_file.rmdir()
    _touch(wroot_file)
    assert w.model_path("detect", "z_model.onnx") == wroot_file
    assert w.available("unlisted", "whatever.bin") is False
    assert w.available("detect", "nul\x00name") is False  # names no file, as Path.is_file() says


def test_rebound_roots_and_odd_names_take_the_general_path(manifest, monkeypatch, tmp_path):
    # Text roots (not path objects) and names pathlib would rewrite are joined by pathlib.
    monkeypatch.setattr("tavro.config.weights_root", lambda: str(tmp_path / "w") + "//")
    target = _touch(tmp_path / "w" / "detect" / "f.onnx")
    assert w.model_path("detect", "f.onnx") == target
    assert w.model_path("detect", "./f.onnx") == target
    assert w.available("detect", "sub/../f.onnx") is False  # the "sub" folder does not exist


def test_status_rows(manifest):
    cache = w.cache_dir("detect")
    _touch(cache / "z_model.onnx")
    wroot_copy = _touch(w.search_paths("detect", "a_train.bin")[0])
    _touch(cache / "a_train.bin")
    st = w.status()
    assert list(st) == ["anomaly", "detect", "trainonly"]
    assert st["anomaly"] == {"ready": True, "files": []}
    assert st["trainonly"]["ready"] is False
    rows = st["detect"]["files"]
    assert [list(r) for r in rows] == [["name", "size", "present", "path"]] * 3
    assert rows == [
        {"name": "z_model.onnx", "size": 100, "present": True, "path": str(cache / "z_model.onnx")},
        {"name": "a_train.bin", "size": "7", "present": True, "path": str(wroot_copy)},
        {"name": "m_infer.onnx", "size": 5.9, "present": False, "path": None},
    ]
    assert st["detect"]["ready"] is False
    _touch(cache / "m_infer.onnx")
    assert w.status()["detect"]["ready"] is True


def test_status_obeys_a_rebound_search_paths(manifest, monkeypatch, tmp_path):
    target = _touch(tmp_path / "custom" / "t.bin")
    monkeypatch.setattr(w, "search_paths", lambda module, filename, model_set=None: [tmp_path / "custom" / filename])
    st = w.status()
    assert st["trainonly"] == {"ready": True, "files": [{"name": "t.bin", "size": 3, "present": True, "path": str(target)}]}
    assert w.model_path("trainonly", "t.bin") == target


def _pathlib_calls(call) -> int:
    """How many functions of pathlib run during call()."""
    import pathlib
    import sys

    calls = 0

    def count(frame, event, arg):
        nonlocal calls
        if event == "call" and frame.f_code.co_filename == pathlib.__file__:
            calls += 1

    sys.setprofile(count)
    try:
        call()
    finally:
        sys.setprofile(None)
    return calls


def test_status_skips_path_objects_while_the_module_search_is_its_own(monkeypatch, tmp_path):
    # The module's functions are wrapped so that inspect.signature() reads them;
    # the wrapped ones still count as the module's own, so the lookups build their
    # candidates as text instead of a path object per file.
    files = {f"f{i:02d}.bin": entry(1) for i in range(40)}
    install_manifest(monkeypatch, tmp_path, {"sets": {"v1": {"modules": {"m": {"files": files}}}}})
    own = _pathlib_calls(w.status)
    monkeypatch.setattr(w, "search_paths", w.search_paths.__call__)  # the same search, rebound
    general = _pathlib_calls(w.status)
    assert own * 4 < general


def test_status_odd_names_and_missing_size(monkeypatch, tmp_path):
    install_manifest(monkeypatch, tmp_path, {"sets": {"v1": {"modules": {"m": {"files": {"sub/x.bin": entry(1), "./y": entry(2)}}}}}})
    cache = w.cache_dir("m")
    _touch(cache / "sub" / "x.bin")
    _touch(cache / "y")
    rows = w.status()["m"]["files"]
    assert [r["path"] for r in rows] == [str(cache / "sub" / "x.bin"), str(cache / "y")]
    install_manifest(monkeypatch, tmp_path, {"sets": {"v1": {"modules": {"m": {"files": {"n\x00ul": entry(1)}}}}}})
    assert w.status()["m"]["files"][0]["present"] is False  # names no file, as Path.is_file() says
    install_manifest(monkeypatch, tmp_path, {"sets": {"v1": {"modules": {"m": {"files": {"x": {"sha256": "0"}}}}}}})
    with pytest.raises(KeyError):
        w.status()


HOSTILE = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(), st.binary(),
    st.lists(st.text(max_size=3), max_size=3), st.dictionaries(st.text(max_size=3), st.integers(), max_size=3),
)


@settings(max_examples=150)
@given(a=HOSTILE, b=HOSTILE, c=HOSTILE)
def test_lookups_take_any_value_without_crashing(a, b, c):
    for call in (
        lambda: w.manifest(a), lambda: w.module_files(a, b), lambda: w.module_files_for(a, b, c),
        lambda: w.module_size(a, b, c), lambda: w.known_modules(a), lambda: w.cache_dir(a, b),
        lambda: w.search_paths(a, b, c), lambda: w.model_path(a, b, c), lambda: w.available(a, b, c),
        lambda: w.status(a),
    ):
        try:
            call()
        except Exception:
            pass
