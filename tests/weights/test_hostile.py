"""Hostile values for the procurement functions: a Python exception or the specified result, never a crash."""

from __future__ import annotations

import os
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavro.weights as w
from weight_files import entry, zip_bytes

import hostile as odd
from hostile import Disguised

SETTINGS = settings(max_examples=120, deadline=None,
                    suppress_health_check=[HealthCheck.function_scoped_fixture])


texts = odd.texts(12, [*odd.ODD_NAMES, "detect"])
hostile = odd.values(texts)


@pytest.fixture(autouse=True)
def _in_tmp(tmp_path, monkeypatch):
    # Hostile relative paths land in the test's own folder.
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")


@pytest.fixture
def world(install_manifest, roots, tmp_path):
    data = os.urandom(64)
    archive = zip_bytes({"a.txt": b"a"})
    install_manifest({"detect": {"f.bin": entry(data, license={"name": "MIT"}),
                                 "s.zip": entry(archive, archive={})}})
    src = tmp_path / "usb"
    src.mkdir()
    (src / "f.bin").write_bytes(data)
    (src / "s.zip").write_bytes(archive)
    sentinel = roots[0].parent / "sentinel.txt"
    sentinel.parent.mkdir(parents=True, exist_ok=True)
    sentinel.write_text("must survive")
    yield src
    assert sentinel.read_text() == "must survive"


def calls(fn, *args):
    try:
        return fn(*args)
    except Exception:  # any Python exception is an acceptable answer
        return None


def inside_by_python(dest: Path, name: str) -> bool:
    root = dest.resolve()
    target = (dest / name).resolve()
    return target == root or root in target.parents


@SETTINGS
@given(names=st.lists(st.text(alphabet="./ab\\\u00e9", max_size=10), max_size=6))
def test_safe_members_agrees_with_path_resolution(tmp_path, names):
    dest = tmp_path / "dest"
    (dest / "a").mkdir(parents=True, exist_ok=True)
    if not (dest / "b").is_symlink():
        os.symlink(tmp_path, dest / "b")  # a link on disk that leads outside
    expected_ok = all(inside_by_python(dest, n) for n in names)
    try:
        w._safe_members(names, dest)
        ok = True
    except w.WeightsError:
        ok = False
    assert ok == expected_ok


@SETTINGS
@given(args=st.tuples(hostile, hostile))
def test_safe_members_hostile(tmp_path, args):
    calls(w._safe_members, *args)


@SETTINGS
@given(args=st.tuples(hostile, hostile, hostile, hostile))
def test_extract_and_notices_hostile(world, tmp_path, args):
    calls(w._extract_archive, world / "s.zip", tmp_path / "x", args[2], args[3])
    calls(w._extract_archive, *args)
    calls(w._write_notices, *args[:3])
    calls(w._write_notices, args[0], {"f": {"license": args[1]}}, tmp_path / "n")


@SETTINGS
@given(args=st.tuples(hostile, hostile))
def test_purge_hostile(world, args):
    result = calls(w.purge, *args)
    assert result is None or (isinstance(result, int) and result >= 0)
    calls(w.purge, [args[0]], None)


@SETTINGS
@given(args=st.tuples(hostile, hostile, hostile, hostile, hostile, hostile))
def test_orchestrators_hostile(world, monkeypatch, args):
    monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", "file:///nonexistent-tavro-mirror")
    calls(w.download_module, *args)
    calls(w.download_module, "detect", *args[1:])
    calls(w.ensure, *args[:3])
    calls(w.import_module_files, args[0], world, *args[2:])
    calls(w.import_module_files, "detect", *args[1:])


def test_paths_are_built_from_the_text_that_was_checked(install_manifest, roots, tmp_path, monkeypatch):
    data = os.urandom(32)
    install_manifest({"m": {"f.bin": entry(data)}})
    cache, _ = roots
    (tmp_path / "usb").mkdir()
    (tmp_path / "usb" / "f.bin").write_bytes(data)
    monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", (tmp_path / "usb").as_uri())
    victim = cache.parent / "victim"
    (victim / "m").mkdir(parents=True)
    (victim / "m" / "keep.txt").write_text("outside the cache")
    mine = w.cache_dir("m")
    mine.mkdir(parents=True)
    (mine / "x.bin").write_bytes(b"12345")

    assert w.cache_dir(Disguised("m", "../../../victim")) == mine
    assert w.cache_dir("m", Disguised("v1", "../../victim")) == mine
    assert w._part_path(mine / "f.bin", {"name": Disguised("p", "../../../../victim")}) == mine / "p"
    assert w.download_module(Disguised("m", "../../../victim"), show=False) == [mine / "f.bin"]
    assert w.purge(["m"], Disguised("v1", "../../victim")) == 5 + 32
    mine.mkdir(parents=True)
    assert w.purge([Disguised("m", "../../../victim")]) == 0
    assert sorted(p.name for p in victim.rglob("*")) == ["keep.txt", "m"]
