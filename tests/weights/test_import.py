"""Offline import from a folder on disk."""

from __future__ import annotations

import os

import pytest

import tavro.weights as w
from weight_files import digest, entry, zip_bytes

A = os.urandom(2000)
T = os.urandom(700)
SET = zip_bytes({"x/1.txt": b"1", "x/2.txt": b"2"})


@pytest.fixture
def module(install_manifest):
    install_manifest({"detect": {
        "a.onnx": entry(A, license={"name": "Apache-2.0"}),
        "set.zip": entry(SET, archive={"extract_to": "data"}),
        "t.bin": entry(T, needs="training"),
    }})
    return w.cache_dir("detect")


def test_flat_and_module_folders_import_and_flat_wins(module, tmp_path, capsys):
    src = tmp_path / "usb"
    (src / "detect").mkdir(parents=True)
    (src / "a.onnx").write_bytes(A)
    (src / "detect" / "a.onnx").write_bytes(b"other content, never read")
    (src / "detect" / "set.zip").write_bytes(SET)
    (src / "t.bin").write_bytes(T)

    paths = w.import_module_files("detect", src)
    assert paths == [module / "a.onnx", module / "set.zip", module / "t.bin"]
    assert (module / "a.onnx").read_bytes() == A
    assert (module / "data" / "x" / "2.txt").read_bytes() == b"2"
    assert "Apache-2.0" in (module / "LICENSES.txt").read_text()
    assert capsys.readouterr().err == (
        f"  a.onnx  <- {src / 'a.onnx'}\n\n"
        f"  set.zip  <- {src / 'detect' / 'set.zip'}\n\n"
        f"    extracting -> {module / 'data'}\n"
        f"  t.bin  <- {src / 't.bin'}\n\n")

    # Again without force: nothing copied, archives whose marker differs are
    # unpacked, and the notices are rewritten.
    (module / "data.extracted").write_text("old")
    (module / "LICENSES.txt").unlink()
    before = (module / "a.onnx").stat().st_ino
    assert w.import_module_files("detect", str(src), None, False, True, None) == paths
    assert (module / "a.onnx").stat().st_ino == before
    assert (module / "LICENSES.txt").exists()
    assert capsys.readouterr().err == (
        "  a.onnx  already present\n"
        "  set.zip  already present\n"
        f"    extracting -> {module / 'data'}\n"
        "  t.bin  already present\n")


def test_missing_source_file_even_when_cached(module, tmp_path):
    src = tmp_path / "usb"
    src.mkdir()
    (src / "a.onnx").write_bytes(A)
    (src / "set.zip").write_bytes(SET)
    w.import_module_files("detect", src, needs="inference", show=False)
    assert not (module / "t.bin").exists()
    (src / "a.onnx").unlink()
    with pytest.raises(w.WeightsNotFound) as err:
        w.import_module_files("detect", src, show=False)
    assert str(err.value) == ("'detect' file not found: a.onnx\n"
                              f"        looked in: {src / 'a.onnx'} \u00b7 {src / 'detect' / 'a.onnx'}")


def test_wrong_content_keeps_the_cached_file(module, tmp_path):
    src = tmp_path / "usb"
    src.mkdir()
    for name, data in (("a.onnx", A), ("set.zip", SET), ("t.bin", T)):
        (src / name).write_bytes(data)
    w.import_module_files("detect", src, show=False)
    (src / "a.onnx").write_bytes(b"x" * len(A))
    with pytest.raises(w.ChecksumMismatch, match=r"sha256 .{16}\u2026 != expected " + digest(A)[:16]):
        w.import_module_files("detect", src, force=True, show=False)
    assert (module / "a.onnx").read_bytes() == A
    assert not list(module.glob("*.part"))


def test_import_goes_through_the_module_attributes(module, tmp_path, monkeypatch):
    src = tmp_path / "usb"
    src.mkdir()
    for name, data in (("a.onnx", A), ("set.zip", SET), ("t.bin", T)):
        (src / name).write_bytes(data)
    seen = []
    original = w._place
    monkeypatch.setattr(w, "_place", lambda *a: seen.append(a[1].name) or original(*a))
    monkeypatch.setattr(w, "_extract_archive", lambda *a: seen.append(("extract", a[2])))
    monkeypatch.setattr(w, "_write_notices", lambda *a: seen.append(("notices", sorted(a[1]))))
    w.import_module_files("detect", src, needs="inference", show=False)
    assert seen == ["a.onnx", "set.zip", ("extract", {"extract_to": "data", "sha256": digest(SET)}),
                    ("notices", ["a.onnx", "set.zip"])]
