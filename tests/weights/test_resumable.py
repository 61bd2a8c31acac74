"""The resumable download against a real loopback HTTP server and file:// URLs."""

from __future__ import annotations

import hashlib
import http.client
import os
import select
import signal
import subprocess
import sys
import textwrap
import urllib.error

import loopback_http
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import tavro.weights as w

MiB = 1 << 20
DATA = os.urandom(4 * MiB + 123)
SHA = hashlib.sha256(DATA).hexdigest()


@pytest.fixture
def server():
    with loopback_http.serve({"model.onnx": DATA}) as srv:
        yield srv


@pytest.fixture
def dest(tmp_path):
    return tmp_path / "cache" / "model.onnx"


def resume_of(dest):
    return dest.parent / "model.onnx.resume"


def place(server, dest, progress=None, *, sha=SHA, size=len(DATA)):
    w._place_resumable(server.url("model.onnx"), dest, sha, size, progress)


def ranges(server):
    return [r.headers.get("range") for r in server.requests]


def test_fresh_download_sends_no_range_and_places_the_file(server, dest):
    calls = []
    place(server, dest, lambda d, t: calls.append((d, t)))
    assert dest.read_bytes() == DATA
    assert sorted(p.name for p in dest.parent.iterdir()) == ["model.onnx"]
    assert ranges(server) == [None]
    assert server.requests[0].headers["user-agent"] == "tavro"
    assert calls[0] == (MiB, len(DATA)) and calls[-1] == (len(DATA), len(DATA))


@pytest.mark.parametrize("honour_range", [True, False], ids=["206", "200"])
def test_a_prefix_is_continued_or_restarted(server, dest, honour_range):
    have = MiB + 17
    dest.parent.mkdir(parents=True)
    resume_of(dest).write_bytes(DATA[:have])
    server.honour_range = honour_range
    calls = []
    place(server, dest, lambda d, t: calls.append(d))
    assert ranges(server) == [f"bytes={have}-"]
    assert calls[0] == (have + MiB if honour_range else MiB)
    assert dest.read_bytes() == DATA
    assert not resume_of(dest).exists()


def test_a_cut_connection_keeps_the_prefix_for_the_next_attempt(server, dest):
    server.drop_after = 2 * MiB + 5
    with pytest.raises(http.client.IncompleteRead):
        place(server, dest)
    assert resume_of(dest).read_bytes() == DATA[: 2 * MiB + 5]
    assert not dest.exists()

    server.drop_mode = "reset"  # a reset while resuming: the prefix only grows
    server.drop_after = MiB
    with pytest.raises((ConnectionError, http.client.IncompleteRead)):
        place(server, dest)
    assert DATA.startswith(resume_of(dest).read_bytes())
    assert resume_of(dest).stat().st_size >= 2 * MiB + 5

    server.drop_after = None
    place(server, dest)
    assert dest.read_bytes() == DATA
    assert ranges(server)[0] is None and ranges(server)[1] == f"bytes={2 * MiB + 5}-"


@pytest.mark.parametrize("correct", [True, False])
def test_a_complete_prefix_answered_416_is_checked_without_transfer(server, dest, correct):
    dest.parent.mkdir(parents=True)
    body = DATA if correct else DATA[:-1] + bytes([DATA[-1] ^ 1])
    resume_of(dest).write_bytes(body)
    calls = []
    if correct:
        place(server, dest, calls.append)
        assert dest.read_bytes() == DATA
    else:
        with pytest.raises(w.ChecksumMismatch, match="model.onnx.resume: sha256"):
            place(server, dest, calls.append)
        assert not dest.exists()
    assert ranges(server) == [f"bytes={len(DATA)}-"]
    assert calls == []
    assert not resume_of(dest).exists()


def test_a_longer_leftover_is_discarded_before_the_request(server, dest):
    dest.parent.mkdir(parents=True)
    resume_of(dest).write_bytes(DATA + b"tail")
    place(server, dest)
    assert ranges(server) == [None]
    assert dest.read_bytes() == DATA


@pytest.mark.parametrize(
    "files, sha, message",
    [
        ({"model.onnx": DATA + b"x"}, SHA, "size"),
        ({"model.onnx": b"y" * len(DATA)}, SHA, "sha256"),
    ],
    ids=["too long", "different"],
)
def test_a_wrong_file_is_deleted_so_the_next_attempt_starts_clean(server, dest, files, sha,
                                                                    message):
    server.files = files
    with pytest.raises(w.ChecksumMismatch, match=f"model.onnx.resume: {message}"):
        place(server, dest, sha=sha)
    assert list(dest.parent.iterdir()) == []


@pytest.mark.parametrize("status", [404, 500, 416])
def test_http_errors_reach_the_caller_and_leave_the_prefix(server, dest, status):
    dest.parent.mkdir(parents=True)
    resume_of(dest).write_bytes(DATA[:100])
    server.status = status
    with pytest.raises(urllib.error.HTTPError) as info:
        place(server, dest)
    assert info.value.code == status
    info.value.close()
    assert resume_of(dest).read_bytes() == DATA[:100]


def test_no_server_reaches_the_caller_as_url_error(dest):
    with loopback_http.serve() as srv:
        url = srv.url("model.onnx")
    with pytest.raises(urllib.error.URLError):
        w._place_resumable(url, dest, SHA, len(DATA), None)


def test_file_urls_are_downloaded_whole(tmp_path, dest):
    (tmp_path / "model.onnx").write_bytes(DATA)
    dest.parent.mkdir(parents=True)
    resume_of(dest).write_bytes(b"junk")  # no range support: restarted from zero
    w._place_resumable((tmp_path / "model.onnx").as_uri(), dest, SHA, len(DATA), None)
    assert dest.read_bytes() == DATA


def test_the_module_verify_and_urlopen_are_used(server, dest, monkeypatch):
    import urllib.request

    opened = []
    real = urllib.request.urlopen

    def urlopen(request, timeout):
        opened.append((request.full_url, timeout))
        return real(request, timeout=timeout)

    monkeypatch.setattr(urllib.request, "urlopen", urlopen)
    checked = []
    monkeypatch.setattr(w, "verify", lambda p, e, s: checked.append((p.name, e, s)))
    place(server, dest)
    assert opened == [(server.url("model.onnx"), 60)]
    assert checked == [("model.onnx.resume", SHA, len(DATA))]


# -- killed mid-way ----------------------------------------------------------------------

# The child stops at a given point (urlopen, a byte count, the last block) and
# says so; the test then kills it with SIGKILL.
_CHILD = textwrap.dedent(
    """
    import sys, time, urllib.request
    from pathlib import Path
    import tavro.weights as w

    url, dest, sha, size, stop = sys.argv[1:]

    def pause():
        print("stopped", flush=True)
        time.sleep(60)

    if stop == "open":
        urllib.request.urlopen = lambda *a, **k: pause()

    def progress(done, total):
        if stop == "end" and done == total or stop.isdigit() and done >= int(stop):
            pause()

    w._place_resumable(url, Path(dest), sha, int(size), progress)
    """
)


@pytest.mark.parametrize(
    "stop, prefix_before, prefix_after",
    [
        ("open", MiB, MiB),  # before the transfer: the earlier prefix is untouched
        (str(2 * MiB), 0, 2 * MiB),  # during
        ("end", MiB, len(DATA)),  # after the last byte, before the check and rename
    ],
    ids=["before", "during", "after"],
)
def test_a_killed_download_leaves_no_unverified_file_and_is_resumed(
    server, dest, stop, prefix_before, prefix_after
):
    dest.parent.mkdir(parents=True)
    if prefix_before:
        resume_of(dest).write_bytes(DATA[:prefix_before])
    child = subprocess.Popen(
        [sys.executable, "-c", _CHILD, server.url("model.onnx"), str(dest), SHA,
         str(len(DATA)), stop],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE,
    )
    try:
        ready, _, _ = select.select([child.stdout], [], [], 60)
        assert ready and child.stdout.readline() == b"stopped\n", child.stderr.read1()
    finally:
        os.kill(child.pid, signal.SIGKILL)
        child.wait(timeout=60)
        child.stdout.close()
        child.stderr.close()
    assert not dest.exists()
    assert resume_of(dest).read_bytes() == DATA[:prefix_after]

    before = len(server.requests)
    place(server, dest)
    assert dest.read_bytes() == DATA
    assert not resume_of(dest).exists()
    assert ranges(server)[before:] == [f"bytes={prefix_after}-"]


# -- hostile values ----------------------------------------------------------------------

hostile = st.one_of(
    st.none(),
    st.integers(min_value=-(1 << 70), max_value=1 << 70),
    st.floats(allow_nan=True),
    st.text(max_size=30),
    st.binary(max_size=10),
    st.just(object()),
)


@settings(max_examples=60, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(url=hostile.filter(lambda u: ":" not in str(u)), expected=hostile, size=hostile,
       progress=hostile)
def test_hostile_values_never_crash(server, tmp_path, url, expected, size, progress):
    server.files["small"] = b"abc"
    for args in (
        (url, tmp_path / "a" / "m", SHA, len(DATA), None),
        (server.url("small"), tmp_path / "b" / "m", expected, size, progress),
    ):
        try:
            w._place_resumable(*args)
        except Exception:
            pass
