"""Download sources and asset URLs, the progress line, and the disk check."""

from __future__ import annotations

import io
import shutil
import sys
from collections import namedtuple

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import hostile as odd
import tavro.weights as w

GB = 1 << 30
DEFAULT = w._MIRROR_BASE + "acme/weights/releases/download/v1/x.onnx"


# -- sources -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "base, url",
    [
        (None, DEFAULT),
        ("", DEFAULT),
        ("file:///srv/mirror/", "file:///srv/mirror/x.onnx"),
        ("file:///srv/mirror///", "file:///srv/mirror/x.onnx"),
        ("http://127.0.0.1:8000/assets", "http://127.0.0.1:8000/assets/x.onnx"),
    ],
)
def test_url_default_form_and_override(monkeypatch, base, url):
    if base is not None:
        monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", base)
    assert w._url("acme/weights", "v1", "x.onnx") == url


def test_url_reads_the_environment_and_the_base_at_each_call(monkeypatch):
    assert w._url("acme/weights", "v1", "x.onnx") == DEFAULT
    monkeypatch.setenv("TAVRO_WEIGHTS_BASE_URL", "file:///a")
    assert w._url("r", "t", "x.onnx") == "file:///a/x.onnx"
    monkeypatch.delenv("TAVRO_WEIGHTS_BASE_URL")
    monkeypatch.setattr(w, "_MIRROR_BASE", "https://mirror.example/")
    assert w._url("r", "t", "x.onnx") == "https://mirror.example/r/releases/download/t/x.onnx"


@pytest.mark.parametrize(
    "meta, mirror_first, expected",
    [
        ({}, False, ["M"]),
        ({}, True, ["M"]),
        ({"origin": ""}, True, ["M"]),
        ({"origin": None}, False, ["M"]),
        ({"origin": "https://up/x"}, False, ["https://up/x", "M"]),
        ({"origin": "https://up/x"}, True, ["M", "https://up/x"]),
        ({"origin": "https://up/x"}, 1, ["M", "https://up/x"]),
    ],
)
def test_sources_order(monkeypatch, meta, mirror_first, expected):
    monkeypatch.setattr(w, "_url", lambda repo, tag, name: "M")  # late-bound
    assert w._sources("r", "t", "x", meta, mirror_first) == expected
    if not mirror_first:
        assert w._sources("r", "t", "x", meta) == expected


# -- progress ----------------------------------------------------------------------------


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    "done, total, line",
    [
        (5_242_880, 88_080_384, "\r  x.onnx      5.0 / 84.0MB    6.0%"),
        (0, 0, "\r  x.onnx      0.0 / 0.0MB    0.0%"),
        (7, 7, "\r  x.onnx      0.0 / 0.0MB  100.0%"),
        (3 << 20, 1 << 20, "\r  x.onnx      3.0 / 1.0MB  300.0%"),
        (1_234_567_890_123, 2_000_000_000_000, "\r  x.onnx  1177375.7 / 1907348.6MB   61.7%"),
    ],
)
def test_progress_line_layout(monkeypatch, done, total, line):
    term = Terminal()
    monkeypatch.setattr(sys, "stderr", term)
    show = w._progress("x.onnx")
    show(done, total)
    assert term.getvalue() == line
    show(done, total)
    assert term.getvalue() == line * 2


def test_progress_is_silent_off_a_terminal_decided_once(monkeypatch):
    log = io.StringIO()
    monkeypatch.setattr(sys, "stderr", log)
    show = w._progress("x.onnx")
    monkeypatch.setattr(log, "isatty", lambda: True, raising=False)
    show(1, 2)
    assert show(1, 2) is None
    assert log.getvalue() == ""
    monkeypatch.setattr(sys, "stderr", None)  # no stream at all: silent too
    w._progress("x")(1, 2)


def test_progress_writes_to_the_stream_current_at_each_call(monkeypatch):
    first, second = Terminal(), Terminal()
    monkeypatch.setattr(sys, "stderr", first)
    show = w._progress("a")
    monkeypatch.setattr(sys, "stderr", second)
    show(0, 1)
    assert first.getvalue() == "" and second.getvalue().startswith("\r  a  ")


# -- disk check --------------------------------------------------------------------------

Usage = namedtuple("Usage", "total used free")


@pytest.fixture
def disk(monkeypatch):
    """Sets the module's need and the disk's free bytes; records what was measured."""
    state = {"need": 0, "free": 0, "asked": []}
    monkeypatch.setattr(w, "module_size", lambda module, needs=None, model_set=None: state["need"])

    def disk_usage(path):
        state["asked"].append(path)
        if isinstance(state["free"], Exception):
            raise state["free"]
        return Usage(10 * state["free"], 0, state["free"])

    monkeypatch.setattr(shutil, "disk_usage", disk_usage)
    return state


@pytest.mark.parametrize("free_minus_twice_need, ok", [(0, True), (-1, False), (1, True)])
def test_check_disk_asks_for_twice_the_download(disk, free_minus_twice_need, ok):
    disk["need"] = 3 * GB
    disk["free"] = 6 * GB + free_minus_twice_need
    if ok:
        assert w.check_disk("detect") is None
    else:
        with pytest.raises(w.WeightsError):
            w.check_disk("detect")


def test_check_disk_measures_the_nearest_existing_folder(disk, tmp_path):
    disk["need"], disk["free"] = 3 * GB, 5 * GB
    probe = w.cache_dir("detect").parents[2]  # <cache root>, below it nothing exists
    probe.mkdir(parents=True)
    with pytest.raises(w.WeightsError) as info:
        w.check_disk("detect", "inference", "v2")
    assert disk["asked"] == [probe]
    assert str(info.value) == (
        f"not enough disk space for 'detect': need about 6.0GB free, 5.0GB available at {probe}"
        "\n        (twice the download size - the temporary file and the final one exist "
        "together while it is being verified)"
    )


def test_check_disk_skips_what_it_cannot_measure(disk):
    disk["need"], disk["free"] = 0, 0
    w.check_disk("detect")
    assert disk["asked"] == []  # nothing to fetch: the disk is not asked
    disk["need"], disk["free"] = 1, PermissionError("no access")
    w.check_disk("detect")  # the query failed: the download goes ahead
    disk["free"] = ValueError("not an OS error")
    with pytest.raises(ValueError):
        w.check_disk("detect")


# -- hostile values ----------------------------------------------------------------------


hostile = odd.scalars(st.text(max_size=40), st.dictionaries(st.text(max_size=8), st.text(max_size=8), max_size=3))


@settings(max_examples=200, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(a=hostile, b=hostile, c=hostile, d=hostile, e=hostile)
def test_hostile_values_never_crash(monkeypatch, a, b, c, d, e):
    monkeypatch.setattr(sys, "stderr", Terminal())
    monkeypatch.setattr(shutil, "disk_usage", lambda p: Usage(1, 1, 1))
    for call in (
        lambda: w._url(a, b, c),
        lambda: w._sources(a, b, c, d, e),
        lambda: w._sources("r", "t", "n", {"origin": a}, e),
        lambda: w._progress(a)(b, c),
        lambda: w._progress("n")(b, c),
        lambda: w.check_disk(a, b, c),
    ):
        try:
            call()
        except Exception:
            pass
