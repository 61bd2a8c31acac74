"""Module download: sources in order, the three transfers, archives, notices, ensure."""

from __future__ import annotations

import os
import shutil
import urllib.error
from collections import namedtuple

import pytest

import tavro.weights as w
from weight_files import digest, entry, zip_bytes

A = os.urandom(3000)
SET = zip_bytes({"img/1.png": b"one", "img/2.png": b"two"})
MIT = {"name": "MIT", "source": "https://example.org"}


def serve(srv, **assets: bytes) -> None:
    for name, data in assets.items():
        srv.files[f"assets/{name}"] = data


def test_fresh_download_then_everything_present(install_manifest, mirror, capsys):
    install_manifest({"detect": {
        "a.onnx": entry(A, license=MIT),
        "set.zip": entry(SET, archive={"extract_to": "images"}),
    }})
    serve(mirror, **{"a.onnx": A, "set.zip": SET})
    cache = w.cache_dir("detect")

    paths = w.download_module("detect")
    assert paths == [cache / "a.onnx", cache / "set.zip"]
    assert (cache / "a.onnx").read_bytes() == A
    assert (cache / "images" / "img" / "2.png").read_bytes() == b"two"
    assert (cache / "images.extracted").read_text() == digest(SET)
    assert "a.onnx\n    licence : MIT\n" in (cache / "LICENSES.txt").read_text()
    assert not list(cache.glob("*.part"))
    assert capsys.readouterr().err == (
        f"  a.onnx  <- {mirror.asset_url('a.onnx')}  [mirror]\n"
        "\n"
        f"  set.zip  <- {mirror.asset_url('set.zip')}  [mirror]\n"
        f"    extracting -> {cache / 'images'}\n"
        "\n")
    assert all(r.headers.get("user-agent") == "tavro" for r in mirror.requests)

    asked = len(mirror.requests)
    (cache / "LICENSES.txt").unlink()
    assert w.download_module("detect", None, False, True, None, False) == paths
    assert len(mirror.requests) == asked
    assert (cache / "LICENSES.txt").exists()
    assert capsys.readouterr().err == (
        "  a.onnx  already present\n"
        "  set.zip  already present\n"
        f"    already extracted -> {cache / 'images'}\n")

    # show false prints nothing, from the download nor the Parts it calls.
    w.download_module("detect", force=True, show=False)
    assert capsys.readouterr().err == ""


def test_origin_first_then_mirror_and_mirror_first(install_manifest, mirror, capsys):
    origin = mirror.url("upstream/a.onnx")
    install_manifest({"detect": {"a.onnx": entry(A, origin=origin)}})
    serve(mirror, **{"a.onnx": A})
    mirror.status = {"upstream/a.onnx": 404}
    w.download_module("detect")
    assert capsys.readouterr().err == (
        f"  a.onnx  <- {origin}  [origin]\n\n"
        f"  a.onnx  <- {mirror.asset_url('a.onnx')}  [mirror]  (retrying elsewhere)\n\n")

    mirror.requests.clear()
    w.download_module("detect", force=True, mirror_first=True)
    assert [r.path for r in mirror.requests] == ["assets/a.onnx"]


def test_every_source_failing_names_each_failure(install_manifest, mirror, tmp_path):
    origin = mirror.url("upstream/b.bin")
    good = os.urandom(100)
    install_manifest({"detect": {"good.bin": entry(good, license=MIT),
                                 "b.bin": entry(A, origin=origin)}})
    mirror.files["upstream/b.bin"] = b"short"
    mirror.files["upstream/good.bin"] = good
    # The mirror is a file:// folder that does not hold b.bin.
    folder = tmp_path / "mirror"
    folder.mkdir()
    (folder / "good.bin").write_bytes(good)
    os.environ["TAVRO_WEIGHTS_BASE_URL"] = folder.as_uri()
    with pytest.raises(w.WeightsError) as err:
        w.download_module("detect", show=False)
    lines = str(err.value).split("\n")
    assert lines[0] == "could not fetch 'b.bin' from any source:"
    assert lines[1] == f"        {origin} -> b.bin.{os.getpid()}.part: size 5 != expected 3000"
    assert lines[2].startswith(f"        {folder.as_uri()}/b.bin -> [Errno 2] No such file or directory")
    assert lines[3] == "        offline? use `tavro models import <folder>`"
    # The file fetched before stays; the notices of this call are not written.
    cache = w.cache_dir("detect")
    assert (cache / "good.bin").read_bytes() == good
    assert sorted(p.name for p in cache.iterdir()) == ["good.bin"]

    mirror.status = 503
    os.environ["TAVRO_WEIGHTS_BASE_URL"] = mirror.url("assets")
    with pytest.raises(w.WeightsError, match=r"b.bin -> HTTP 503\n"):
        w.download_module("detect", show=False)


def test_no_source_at_all(install_manifest, monkeypatch):
    install_manifest({"detect": {"a.onnx": entry(A)}})
    monkeypatch.setattr(w, "_sources", lambda *a: [])
    with pytest.raises(w.WeightsError) as err:
        w.download_module("detect", show=False)
    assert str(err.value) == ("could not fetch 'a.onnx' from any source:\n        \n"
                              "        offline? use `tavro models import <folder>`")


def test_files_in_the_weights_root_count_as_present(install_manifest, mirror, roots):
    _, wroot = roots
    install_manifest({"detect": {"a.onnx": entry(A, license=MIT),
                                 "set.zip": entry(SET, archive={"format": "zip"}, needs="training")}})
    (wroot / "detect").mkdir(parents=True)
    (wroot / "detect" / "a.onnx").write_bytes(A)
    (wroot / "detect" / "set.zip").write_bytes(SET)
    cache = w.cache_dir("detect")

    # Nothing fetched and the cache folder never made by a transfer: the licence
    # notices still get a folder to go into.
    assert w.download_module("detect", needs="inference", show=False) == [wroot / "detect" / "a.onnx"]
    assert sorted(p.name for p in cache.iterdir()) == ["LICENSES.txt"]
    # An archive in the weights root is unpacked into the cache all the same.
    assert w.download_module("detect", show=False)[1] == wroot / "detect" / "set.zip"
    assert (cache / "set" / "img" / "1.png").exists() and not (cache / "set.zip").exists()
    assert mirror.requests == []

    serve(mirror, **{"a.onnx": A, "set.zip": SET})
    assert w.download_module("detect", force=True, show=False) == [cache / "a.onnx", cache / "set.zip"]
    assert (cache / "a.onnx").read_bytes() == A


def test_needs_selects_what_is_fetched_counted_and_noticed(install_manifest, mirror, monkeypatch):
    train = os.urandom(5000)
    install_manifest({"detect": {"a.onnx": entry(A, license=MIT, needs="inference"),
                                 "t.bin": entry(train, license={"name": "CC-BY"}, needs="training")}})
    serve(mirror, **{"a.onnx": A, "t.bin": train})
    Usage = namedtuple("Usage", "total used free")
    asked = []
    monkeypatch.setattr(shutil, "disk_usage", lambda p: asked.append(p) or Usage(1 << 40, 0, 2 * 3000))
    assert w.download_module("detect", needs="inference", show=False) == [w.cache_dir("detect") / "a.onnx"]
    assert asked and [r.path for r in mirror.requests] == ["assets/a.onnx"]
    notices = (w.cache_dir("detect") / "LICENSES.txt").read_text()
    assert "a.onnx" in notices and "t.bin" not in notices


def test_disk_check_runs_first_even_when_all_present(install_manifest, mirror, monkeypatch, capsys):
    install_manifest({"detect": {"a.onnx": entry(A)}})
    serve(mirror, **{"a.onnx": A})
    w.download_module("detect", show=False)
    Usage = namedtuple("Usage", "total used free")
    monkeypatch.setattr(shutil, "disk_usage", lambda p: Usage(100, 100, 10))
    with pytest.raises(w.WeightsError, match="not enough disk space for 'detect'"):
        w.download_module("detect")
    assert capsys.readouterr().err == ""


@pytest.fixture
def transfers(monkeypatch):
    """Rebinds the three transfers to recorders that place the right bytes."""
    calls = []
    data = {}

    def finish(dest, name):
        dest.parent.mkdir(parents=True, exist_ok=True)
        dest.write_bytes(data[name])

    def place(opener, dest, expected, size, progress):
        calls.append(("place", dest.name))
        if getattr(place, "fail", None):
            raise place.fail
        finish(dest, dest.name)

    def place_resumable(url, dest, expected, size, progress):
        calls.append(("resumable", url))
        finish(dest, dest.name)

    def fetch_parts(base, dest, meta, show):
        calls.append(("parts", base))
        finish(dest, dest.name)

    monkeypatch.setattr(w, "_place", place)
    monkeypatch.setattr(w, "_place_resumable", place_resumable)
    monkeypatch.setattr(w, "_fetch_parts", fetch_parts)
    monkeypatch.setattr(w, "_RESUME_MIN", 1000)
    return calls, data, place


@pytest.mark.parametrize("base, size, expected", [
    ("https://mirror.invalid/rel", 1000, [("resumable", "https://mirror.invalid/rel/f.bin")]),
    ("http://mirror.invalid/rel", 1001, [("resumable", "http://mirror.invalid/rel/f.bin")]),
    ("https://mirror.invalid/rel", 999, [("place", "f.bin")]),
    ("file:///nowhere", 5000, [("place", "f.bin")]),
])
def test_transfer_choice(install_manifest, transfers, monkeypatch, base, size, expected):
    calls, data, _ = transfers
    data["f.bin"] = blob = os.urandom(size)
    install_manifest({"m": {"f.bin": entry(blob)}})
    monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", base)
    w.download_module("m", show=False)
    assert calls == expected


def test_split_asset_is_fetched_whole_from_its_origin_and_in_parts_from_the_mirror(
        install_manifest, transfers, monkeypatch):
    calls, data, place = transfers
    data["big.bin"] = blob = os.urandom(10)
    parts = [{"name": "big.bin.001", "sha256": "0" * 64, "size": 5}]
    install_manifest({"m": {"big.bin": entry(blob, origin="https://up.invalid/big.bin", parts=parts)}})
    monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", "https://mirror.invalid/rel/")
    w.download_module("m", show=False)
    assert calls == [("place", "big.bin")]

    calls.clear()
    place.fail = urllib.error.HTTPError("https://up.invalid/big.bin", 410, "Gone", {}, None)
    w.download_module("m", force=True, show=False)
    assert calls == [("place", "big.bin"), ("parts", "https://mirror.invalid/rel")]


def test_other_errors_end_the_download_at_once(install_manifest, transfers, monkeypatch):
    calls, data, place = transfers
    data["f.bin"] = blob = os.urandom(10)
    install_manifest({"m": {"f.bin": entry(blob, origin="https://up.invalid/f.bin")}})
    place.fail = TimeoutError("read timed out")
    with pytest.raises(TimeoutError):
        w.download_module("m", show=False)
    assert calls == [("place", "f.bin")]


def test_real_split_asset_from_the_loopback_mirror(install_manifest, mirror, capsys):
    blob = os.urandom(250_000)
    chunks = [blob[:100_000], blob[100_000:200_000], blob[200_000:]]
    parts = [{"name": f"big.bin.{i:03d}", **entry(c)} for i, c in enumerate(chunks, 1)]
    install_manifest({"m": {"big.bin": entry(blob, parts=parts)}})
    serve(mirror, **{p["name"]: c for p, c in zip(parts, chunks)})
    cache = w.cache_dir("m")
    assert w.download_module("m") == [cache / "big.bin"]
    assert (cache / "big.bin").read_bytes() == blob
    assert sorted(p.name for p in cache.iterdir()) == ["big.bin"]
    err = capsys.readouterr().err
    assert err.startswith(f"  big.bin  <- {mirror.asset_url('big.bin')}  [mirror]\n"
                          f"    part 1/3  <- {mirror.asset_url('big.bin.001')}\n")


def test_real_resumable_download_continues_after_a_cut(install_manifest, mirror, monkeypatch):
    blob = os.urandom(3 << 20)
    install_manifest({"m": {"large.bin": entry(blob)}})
    serve(mirror, **{"large.bin": blob})
    monkeypatch.setattr(w, "_RESUME_MIN", 1 << 20)
    mirror.drop_after = (1 << 20) + 5
    with pytest.raises(Exception) as err:
        w.download_module("m", show=False)
    assert not isinstance(err.value, w.WeightsError)
    resume = w.cache_dir("m") / "large.bin.resume"
    assert 0 < resume.stat().st_size < len(blob)
    mirror.drop_after = None
    w.download_module("m", show=False)
    assert (w.cache_dir("m") / "large.bin").read_bytes() == blob and not resume.exists()
    assert mirror.requests[-1].headers["range"].startswith("bytes=")


def test_ensure(install_manifest, monkeypatch, roots):
    _, wroot = roots
    install_manifest({"detect": {"a.onnx": entry(A), "b.onnx": entry(b"b", needs="training"),
                                 "c.onnx": entry(b"c")}})
    called = []
    monkeypatch.setattr(w, "download_module", lambda *a, **k: called.append((a, k)) or ["ignored"])
    with pytest.raises(w.WeightsNotFound) as err:
        w.ensure("detect", download=False)
    assert str(err.value) == ("'detect' weights are missing: a.onnx, b.onnx, c.onnx\n"
                              "        fix: tavro models download --module detect")
    assert w.ensure("detect", "v1") is None and called == [(("detect", "v1"), {})]

    monkeypatch.setenv("TAVRO_MODEL_DIR", str(wroot))
    (wroot / "detect").mkdir(parents=True)
    (wroot / "detect" / "a.onnx").write_bytes(A)
    with pytest.raises(w.WeightsNotFound, match="missing: b.onnx, c.onnx\n"):
        w.ensure("detect")
    for name in ("b.onnx", "c.onnx"):
        (wroot / "detect" / name).write_bytes(b"?")
    assert w.ensure("detect") is None and len(called) == 1


def test_failures_carry_the_file_the_sources_and_the_sizes(install_manifest, mirror, tmp_path):
    origin = mirror.url("upstream/b.bin")
    install_manifest({"detect": {"b.bin": entry(A, origin=origin)}})
    mirror.files["upstream/b.bin"] = b"short"
    os.environ["TAVRO_WEIGHTS_BASE_URL"] = (tmp_path / "none").as_uri()
    with pytest.raises(w.WeightsError) as err:
        w.download_module("detect", show=False)
    exc = err.value
    assert type(exc) is w.WeightsError and exc.args == (str(exc),)
    assert exc.file == "b.bin"
    assert exc.sources == w.sources("detect", "b.bin") == [origin, f"{tmp_path.as_uri()}/none/b.bin"]
    assert (exc.found_size, exc.expected_size) == (5, 3000) and len(exc.failures) == 2
    with pytest.raises(w.WeightsNotFound) as err:
        w.model_path("detect", "b.bin")
    assert err.value.file == "b.bin" and err.value.places == [line.strip() for line in str(err.value).split("\n")[2:4]]

    damaged = tmp_path / "b.bin"
    cases = ((b"short", (3000, 5), (None, None)), (b"x" * 3000, (None, None), (digest(A), digest(b"x" * 3000))))
    for data, sizes, digests in cases:
        damaged.write_bytes(data)
        with pytest.raises(w.ChecksumMismatch) as err:
            w.verify(damaged, digest(A), 3000)
        exc = err.value
        assert exc.file == damaged and (exc.expected_size, exc.found_size) == sizes
        assert (exc.expected_sha256, exc.found_sha256) == digests
        # A copy through the placement also says which file it was to become.
        with pytest.raises(w.ChecksumMismatch) as err:
            w.copy_verified("detect", "b.bin", damaged, tmp_path / "dest" / "b.bin", show=False)
        assert err.value.dest == tmp_path / "dest" / "b.bin" and err.value.file.name.endswith(".part")


def test_kept_bytes_of_an_unfinished_download(install_manifest):
    parts = [{"name": "b.bin.001", "sha256": digest(A[:1000]), "size": 1000},
             {"name": "b.bin.002", "sha256": digest(A[1000:]), "size": 2000}]
    install_manifest({"detect": {"a.bin": entry(A), "b.bin": entry(A, parts=parts)}})
    cache = w.cache_dir("detect")
    cache.mkdir(parents=True)
    assert w.kept_bytes("detect", "a.bin") == 0
    (cache / "a.bin.resume").write_bytes(b"1" * 700)
    (cache / "b.bin.001").write_bytes(b"2" * 1000)
    (cache / "b.bin.002.resume").write_bytes(b"3" * 300)
    assert (w.kept_bytes("detect", "a.bin"), w.kept_bytes("detect", "b.bin")) == (700, 1300)
