"""Files published in parts: fetched part by part, joined, verified, placed."""

from __future__ import annotations

import hashlib
import os
import urllib.error

import loopback_http
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavro.weights as w

MiB = 1 << 20
PIECES = [os.urandom(n) for n in (MiB + 3, 2 * MiB, 17, MiB)]
WHOLE = b"".join(PIECES)


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def part_entry(i: int, data: bytes, with_size: bool = True) -> dict:
    entry = {"name": f"big.onnx.part{i}", "sha256": digest(data)}
    if with_size:
        entry["size"] = len(data)
    return entry


META = {
    "sha256": digest(WHOLE),
    "size": len(WHOLE),
    "parts": [part_entry(i, p) for i, p in enumerate(PIECES, 1)],
}
ASSETS = {e["name"]: p for e, p in zip(META["parts"], PIECES)}


@pytest.fixture
def server():
    with loopback_http.serve(ASSETS) as srv:
        yield srv


@pytest.fixture
def dest(tmp_path):
    folder = tmp_path / "cache"
    folder.mkdir()
    return folder / "big.onnx"


def names(folder) -> list[str]:
    return sorted(p.name for p in folder.iterdir())


def fetched(server) -> list[str]:
    return [r.path for r in server.requests]


def test_part_path_is_beside_the_destination(tmp_path):
    assert w._part_path(tmp_path / "big.onnx", {"name": "big.onnx.part1"}) == (
        tmp_path / "big.onnx.part1"
    )


@pytest.mark.parametrize("name", ["../evil", "/etc/passwd", "a/b", "", ".", ".."])
def test_part_names_cannot_leave_the_cache_folder(tmp_path, name):
    with pytest.raises(w.WeightsError, match="unsafe part name"):
        w._part_path(tmp_path / "big.onnx", {"name": name})


def test_parts_are_fetched_joined_and_removed(server, dest, capfd):
    w._fetch_parts(server.base_url + "///", dest, META, False)
    assert dest.read_bytes() == WHOLE
    assert names(dest.parent) == ["big.onnx"]
    assert fetched(server) == [e["name"] for e in META["parts"]]  # one "/" before each name
    assert all(r.headers["user-agent"] == "tavro" for r in server.requests)
    assert capfd.readouterr() == ("", "")


def test_complete_parts_are_kept_and_a_damaged_one_fetched_again(server, dest, capfd):
    for entry, data in zip(META["parts"], PIECES):
        dest.with_name(entry["name"]).write_bytes(data)
    dest.with_name("big.onnx.part2").write_bytes(b"damaged")
    # A part entry without a size is checked by its digest alone.
    meta = dict(META, parts=[dict(META["parts"][0]), *META["parts"][1:]])
    del meta["parts"][0]["size"]
    w._fetch_parts(server.base_url, dest, meta, True)
    assert dest.read_bytes() == WHOLE
    assert fetched(server) == ["big.onnx.part2"]
    assert names(dest.parent) == ["big.onnx"]
    err = capfd.readouterr().err
    assert err.startswith(
        "    part 1/4  big.onnx.part1  already present\n"
        f"    part 2/4  <- {server.base_url}/big.onnx.part2\n"
    )
    assert err.endswith(
        "\n    part 3/4  big.onnx.part3  already present\n"
        "    part 4/4  big.onnx.part4  already present\n"
    )


def test_a_failed_part_keeps_the_earlier_ones_for_another_source(server, dest):
    server.status = {"big.onnx.part3": 404}
    with pytest.raises(urllib.error.HTTPError) as info:
        w._fetch_parts(server.base_url, dest, META, False)
    info.value.close()
    assert names(dest.parent) == ["big.onnx.part1", "big.onnx.part2"]

    with loopback_http.serve(ASSETS) as other:
        w._fetch_parts(other.base_url, dest, META, False)
        assert fetched(other) == ["big.onnx.part3", "big.onnx.part4"]
    assert dest.read_bytes() == WHOLE


def test_a_part_that_fails_its_own_check_leaves_no_trace(server, dest):
    server.files["big.onnx.part2"] = b"x" * (2 * MiB)
    with pytest.raises(w.ChecksumMismatch, match=r"big\.onnx\.part2\.\d+\.part: sha256"):
        w._fetch_parts(server.base_url, dest, META, False)
    assert names(dest.parent) == ["big.onnx.part1"]


def test_a_wrong_join_keeps_the_parts_and_no_join_file(server, dest):
    dest.write_bytes(b"older")
    meta = dict(META, parts=[META["parts"][1], META["parts"][0], *META["parts"][2:]])
    with pytest.raises(w.ChecksumMismatch) as info:
        w._fetch_parts(server.base_url, dest, meta, False)
    assert str(info.value).startswith(f"big.onnx.{os.getpid()}.joined: sha256 ")
    assert names(dest.parent) == ["big.onnx", *sorted(ASSETS)]
    assert dest.read_bytes() == b"older"


def test_a_read_error_while_joining_keeps_the_parts(server, dest, monkeypatch):
    def vanish_then_verify(path, expected, size=None):
        if path.name == "big.onnx.part4":  # the last part found on disk disappears
            path.unlink()
            path.mkdir()
        return None

    for entry, data in zip(META["parts"], PIECES):
        dest.with_name(entry["name"]).write_bytes(data)
    monkeypatch.setattr(w, "verify", vanish_then_verify)
    with pytest.raises(IsADirectoryError):
        w._fetch_parts(server.base_url, dest, META, False)
    assert names(dest.parent) == sorted(ASSETS)


def test_parts_from_a_file_url(tmp_path, dest):
    mirror = tmp_path / "mirror"
    mirror.mkdir()
    for name, data in ASSETS.items():
        (mirror / name).write_bytes(data)
    w._fetch_parts(mirror.as_uri() + "/", dest, META, False)
    assert dest.read_bytes() == WHOLE


def test_show_passes_the_module_progress_line(server, dest, monkeypatch):
    seen = []
    monkeypatch.setattr(w, "_progress", lambda name: lambda d, t: seen.append((name, d, t)))
    w._fetch_parts(server.base_url, dest, META, True)
    assert ("big.onnx.part3", 17, 17) in seen
    assert seen[-1] == ("big.onnx.part4", MiB, MiB)


hostile = st.one_of(
    st.none(),
    st.integers(min_value=-(1 << 70), max_value=1 << 70),
    st.text(max_size=20).filter(lambda s: ":" not in s and "/" not in s),
    st.binary(max_size=10),
    st.lists(st.dictionaries(st.sampled_from(["name", "sha256", "size"]),
                             st.one_of(st.text(max_size=10), st.integers()), max_size=3),
             max_size=3),
    st.just(object()),
)


@settings(max_examples=100, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(base=hostile, parts=hostile, sha=hostile, show=hostile)
def test_hostile_values_never_crash(server, tmp_path, monkeypatch, base, parts, sha, show):
    monkeypatch.chdir(tmp_path)
    for args in (
        (base, tmp_path / "x" / "big.onnx", META, False),
        (server.base_url, tmp_path / "y" / "big.onnx", {"parts": parts, "sha256": sha}, show),
        (server.base_url, parts, {"parts": []}, False),
    ):
        try:
            w._fetch_parts(*args)
        except Exception:
            pass
        try:
            w._part_path(args[1], {"name": sha})
        except Exception:
            pass
