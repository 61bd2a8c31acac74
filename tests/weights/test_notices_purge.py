"""Licence notices beside the weights, and the cache purge."""

from __future__ import annotations

import os

import pytest

import tavro.weights as w


def test_notice_layout(tmp_path):
    files = {
        "a.onnx": {"license": {"name": "Apache-2.0", "source": "https://example.org/a",
                               "notice": "Copyright A\nall rights"}},
        "plain.bin": {},
        "empty.bin": {"license": {}},
        "nameless.bin": {"license": {"source": "upstream"}},
        "null.bin": {"license": {"name": None, "source": "", "notice": None}},
        "b.onnx": {"license": {"name": "MIT"}},
    }
    dest = tmp_path / "never" / "made"
    w._write_notices("detect", files, dest)
    assert (dest / "LICENSES.txt").read_bytes().decode() == (
        "Third-party assets used by the 'detect' module of tavro.\n"
        "Each file below keeps the licence of its original author.\n"
        "\n"
        "a.onnx\n"
        "    licence : Apache-2.0\n"
        "    source  : https://example.org/a\n"
        "    notice  : Copyright A\nall rights\n"
        "\n"
        "nameless.bin\n"
        "    licence : see source\n"
        "    source  : upstream\n"
        "\n"
        "null.bin\n"
        "    licence : None\n"
        "\n"
        "b.onnx\n"
        "    licence : MIT\n"
    )
    # A narrower selection rewrites the whole file; no licence at all leaves it alone.
    w._write_notices("detect", {"b.onnx": files["b.onnx"]}, dest)
    assert (dest / "LICENSES.txt").read_text().count("licence :") == 1
    w._write_notices("detect", {"plain.bin": {}}, dest)
    assert "b.onnx" in (dest / "LICENSES.txt").read_text()
    assert sorted(p.name for p in dest.iterdir()) == ["LICENSES.txt"]


def test_notice_without_licences_touches_nothing(tmp_path):
    w._write_notices("detect", {"x": {"license": None}}, tmp_path / "none")
    assert not (tmp_path / "none").exists()


@pytest.mark.parametrize("files, error", [
    ({"x": {"license": "MIT"}}, AttributeError),
    ({"x": {"license": {"name": "bad \udc80"}}}, UnicodeEncodeError),
])
def test_notice_errors_are_the_hosts(tmp_path, files, error):
    with pytest.raises(error):
        w._write_notices("m", files, tmp_path)
    assert list(tmp_path.iterdir()) == []


def fill(folder, files: dict[str, bytes]) -> int:
    for name, data in files.items():
        (folder / name).parent.mkdir(parents=True, exist_ok=True)
        (folder / name).write_bytes(data)
    return sum(len(d) for d in files.values())


def test_purge_removes_only_the_named_cache_folders(install_manifest, roots):
    install_manifest({"detect": {}, "patchcore": {}})
    cache, wroot = roots
    assert w.purge() == 0
    size = fill(w.cache_dir("detect"), {"m.onnx": b"x" * 100, ".hidden": b"h", "set/x.extracted": b"d" * 64,
                                        "m.onnx.4242.part": b"p" * 7, "LICENSES.txt": b"l"})
    other_set = fill(w.cache_dir("detect", "v2"), {"m.onnx": b"keep"})
    fill(w.cache_dir("patchcore"), {"p.bin": b"keep"})
    fill(wroot / "detect", {"m.onnx": b"manual"})
    fill(w.cache_dir("stray"), {"s.bin": b"12345"})
    os.symlink(wroot, w.cache_dir("linked"))

    assert w.purge(["detect"]) == size
    assert not w.cache_dir("detect").exists()
    assert w.cache_dir("detect", "v2").is_dir() and other_set == 4
    assert w.cache_dir("patchcore").is_dir()
    assert (wroot / "detect" / "m.onnx").read_bytes() == b"manual"
    # Not in the manifest, but a folder of the set: purged too. A link is not followed.
    assert w.purge(iter(["stray", "missing", "linked"])) == 5
    assert (wroot / "detect" / "m.onnx").exists()
    assert w.purge(model_set="v2", modules=["detect"]) == 4
    assert w.purge() == 4 and not w.cache_dir("patchcore").exists()


@pytest.mark.parametrize("modules, model_set", [
    (["detect", "../.."], None), (["detect", ".."], None), (["detect", "."], None),
    (["detect", ""], None), (["detect", "a/b"], None), (["detect", "a\\b"], None),
    (["detect"], "../v1"), (["detect"], ".."), (["detect"], "x/y"),
])
def test_purge_refuses_names_that_are_not_one_folder(install_manifest, roots, modules, model_set):
    install_manifest({"detect": {}})
    cache, _ = roots
    fill(w.cache_dir("detect"), {"m.onnx": b"x"})
    fill(cache, {"precious.txt": b"x"})
    with pytest.raises(w.WeightsError, match="refusing to purge"):
        w.purge(modules, model_set)
    assert (w.cache_dir("detect") / "m.onnx").exists() and (cache / "precious.txt").exists()


def test_purge_errors(install_manifest, tmp_path):
    install_manifest({}, document={"sets": {}})
    with pytest.raises(w.WeightsError, match="unknown model set"):
        w.purge()
    with pytest.raises(TypeError):
        w.purge("detect")
    w._MANIFEST_PATH = tmp_path / "gone.json"
    w._manifest_cache = None
    with pytest.raises(w.WeightsError, match="manifest is missing"):
        w.purge()
