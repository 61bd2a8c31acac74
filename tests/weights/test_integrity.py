"""Digest, size-then-digest check, and the atomic placement of a complete file."""

from __future__ import annotations

import errno
import hashlib
import io
import os
import subprocess
import sys
import textwrap

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import hostile as odd
import tavro.weights as w

MiB = 1 << 20


def digest(data: bytes) -> str:
    return hashlib.sha256(data).hexdigest()


def leftovers(folder) -> list[str]:
    return sorted(p.name for p in folder.iterdir() if p.name.endswith(".part"))


class Source:
    """A readable context manager that records how it is used and can fail."""

    def __init__(self, data: bytes, *, fail_at: int | None = None, error=OSError("link down"),
                 readinto: bool = True):
        self._buf = io.BytesIO(data)
        self.fail_at, self.error = fail_at, error
        self.reads = 0
        self.exited_with = "not exited"
        if not readinto:
            self.readinto = None  # only read(n) is offered

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.exited_with = exc[0]
        return False

    def _count(self):
        self.reads += 1
        if self.fail_at is not None and self.reads > self.fail_at:
            raise self.error

    def read(self, n):
        self._count()
        return self._buf.read(n)

    def readinto(self, b):  # replaced by None when only read(n) is offered
        self._count()
        return self._buf.readinto(b)


# -- sha256 and verify -------------------------------------------------------------------


@pytest.mark.parametrize("size", [0, 1, MiB - 1, MiB, 3 * MiB + 7])
@pytest.mark.parametrize("chunk", [1, 4096, MiB, 1 << 40])
def test_sha256_matches_hashlib_for_any_size_and_chunk(tmp_path, size, chunk):
    data = os.urandom(size)
    f = tmp_path / "f.bin"
    f.write_bytes(data)
    assert w.sha256(f, chunk) == digest(data)
    assert w.sha256(str(f), chunk=chunk) == digest(data)
    if size == 0:
        assert w.sha256(f).startswith("e3b0c442")


@pytest.mark.parametrize("evicted_from", [0, 5 * MiB // 2])
def test_sha256_of_a_file_partly_or_wholly_out_of_the_page_cache(tmp_path, evicted_from):
    # Read from memory up to the first page that is not resident, then with the reads beside the
    # hashing: the digest is the same either way.
    data = os.urandom(6 * MiB + 123)
    f = tmp_path / "f.bin"
    f.write_bytes(data)
    fd = os.open(f, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.read(fd, len(data))
        os.posix_fadvise(fd, evicted_from, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)
    assert w.sha256(f) == digest(data)


@pytest.mark.parametrize(
    "path, error",
    [("missing.bin", FileNotFoundError), (".", IsADirectoryError)],
)
def test_sha256_raises_the_os_error_naming_the_file(tmp_path, path, error):
    with pytest.raises(error) as info:
        w.sha256(tmp_path / path)
    assert info.value.filename == str(tmp_path / path)


@pytest.mark.parametrize("chunk", [0, -1])
def test_sha256_refuses_a_block_that_would_read_nothing(tmp_path, chunk):
    # A block of 0 would read no byte and report the digest of an empty file.
    (tmp_path / "f").write_bytes(b"data")
    with pytest.raises(ValueError):
        w.sha256(tmp_path / "f", chunk)


def test_verify_checks_size_before_digest(tmp_path, monkeypatch):
    data = b"x" * 1000
    f = tmp_path / "model.onnx"
    f.write_bytes(data)
    w.verify(f, digest(data), 1000)
    w.verify(f, digest(data))  # size None: the digest alone

    def no_hashing(*a, **k):
        raise AssertionError("the digest must not be computed when the size differs")

    monkeypatch.setattr(w, "sha256", no_hashing)
    with pytest.raises(w.ChecksumMismatch) as info:
        w.verify(f, digest(data), 999)
    assert str(info.value) == "model.onnx: size 1000 != expected 999"


@pytest.mark.parametrize(
    "expected, shown",
    [
        ("0" * 64, "0" * 16 + "\u2026"),
        ("abc", "abc\u2026"),  # shorter than 16: shown whole
    ],
)
def test_verify_digest_message_shows_sixteen_digits_and_an_ellipsis(tmp_path, expected, shown):
    f = tmp_path / "model.onnx"
    f.write_bytes(b"abc")
    with pytest.raises(w.ChecksumMismatch) as info:
        w.verify(f, expected, 3)
    assert isinstance(info.value, w.WeightsError)
    assert str(info.value) == f"model.onnx: sha256 {digest(b'abc')[:16]}\u2026 != expected {shown}"


def test_verify_compares_digests_as_exact_text(tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"abc")
    with pytest.raises(w.ChecksumMismatch):
        w.verify(f, digest(b"abc").upper())


# -- _place ------------------------------------------------------------------------------


@pytest.mark.parametrize("readinto", [True, False], ids=["readinto", "read"])
def test_place_streams_verifies_and_renames(tmp_path, readinto):
    data = os.urandom(2 * MiB + 5)
    dest = tmp_path / "a" / "b" / "model.onnx"  # missing folders are created
    calls = []
    src = Source(data, readinto=readinto)
    w._place(lambda: src, dest, digest(data), len(data), lambda d, t: calls.append((d, t)))
    assert dest.read_bytes() == data
    assert leftovers(dest.parent) == []
    assert calls == [(MiB, len(data)), (2 * MiB, len(data)), (len(data), len(data))]
    assert src.exited_with is None


def test_place_from_a_local_file_without_progress(tmp_path):
    data = os.urandom(MiB + 1)
    (tmp_path / "src.bin").write_bytes(data)
    dest = tmp_path / "cache" / "src.bin"
    w._place(lambda: open(tmp_path / "src.bin", "rb"), dest, digest(data), len(data), None)
    assert dest.read_bytes() == data


def test_place_writes_to_a_temporary_name_with_the_process_id(tmp_path, monkeypatch):
    monkeypatch.setattr(os, "getpid", lambda: 4242)
    data = os.urandom(3 * MiB)
    dest = tmp_path / "dfine_m_coco.onnx"
    seen = []

    def progress(done, total):
        seen.append((sorted(p.name for p in tmp_path.iterdir()), dest.exists()))

    w._place(lambda: Source(data), dest, digest(data), len(data), progress)
    assert seen[0] == (["dfine_m_coco.onnx.4242.part"], False)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["dfine_m_coco.onnx"]


@pytest.mark.parametrize(
    "body, expected_size, message",
    [
        (b"x" * 99, 100, "model.onnx.{pid}.part: size 99 != expected 100"),
        (b"x" * 101, 100, "model.onnx.{pid}.part: size 101 != expected 100"),
        (b"y" * 100, 100, "model.onnx.{pid}.part: sha256 " + digest(b"y" * 100)[:16] + "\u2026"),
    ],
    ids=["short", "long", "different"],
)
def test_place_rejects_a_bad_file_and_keeps_the_older_one(tmp_path, body, expected_size, message):
    dest = tmp_path / "model.onnx"
    dest.write_bytes(b"older")
    with pytest.raises(w.ChecksumMismatch) as info:
        w._place(lambda: Source(body), dest, digest(b"x" * 100), expected_size, None)
    assert str(info.value).startswith(message.format(pid=os.getpid()))
    assert dest.read_bytes() == b"older"
    assert leftovers(tmp_path) == []


class Interrupted(BaseException):
    pass


@pytest.mark.parametrize(
    "make_source, error",
    [
        (lambda data: Source(data, fail_at=2), OSError),
        (lambda data: Source(data, fail_at=2, error=KeyboardInterrupt()), KeyboardInterrupt),
        (lambda data: Source(data, fail_at=1, error=Interrupted()), Interrupted),
    ],
    ids=["read error", "ctrl-c", "base exception"],
)
def test_place_removes_the_temporary_file_on_every_failure(tmp_path, make_source, error):
    data = os.urandom(3 * MiB)
    dest = tmp_path / "model.onnx"
    src = make_source(data)
    with pytest.raises(error):
        w._place(lambda: src, dest, digest(data), len(data), None)
    assert src.exited_with is error  # the source was left with the exception
    assert list(tmp_path.iterdir()) == []


def test_place_failures_of_the_opener_callback_and_rename(tmp_path):
    data = os.urandom(MiB + 1)
    dest = tmp_path / "model.onnx"

    def opener():
        raise ConnectionRefusedError("no server")

    with pytest.raises(ConnectionRefusedError):
        w._place(opener, dest, digest(data), len(data), None)

    def progress(done, total):
        raise RuntimeError("display gone")

    with pytest.raises(RuntimeError, match="display gone"):
        w._place(lambda: Source(data), dest, digest(data), len(data), progress)

    dest.mkdir()  # the rename onto a folder fails
    with pytest.raises(OSError):
        w._place(lambda: Source(data), dest, digest(data), len(data), None)
    assert [p.name for p in tmp_path.iterdir()] == ["model.onnx"]


@pytest.mark.skipif(not os.path.exists("/dev/full"), reason="needs /dev/full")
def test_place_reports_a_full_disk_and_removes_the_temporary_file(tmp_path):
    part = tmp_path / f"model.onnx.{os.getpid()}.part"
    part.symlink_to("/dev/full")  # every write to the temporary file fails with ENOSPC
    src = Source(os.urandom(MiB))
    with pytest.raises(OSError) as info:
        w._place(lambda: src, tmp_path / "model.onnx", "0" * 64, MiB, None)
    assert info.value.errno == errno.ENOSPC and info.value.filename == str(part)
    assert src.exited_with is OSError
    assert list(tmp_path.iterdir()) == []


def test_place_honours_a_source_that_suppresses_the_error(tmp_path):
    # `with` semantics: the error goes to __exit__, which may swallow it; the short file
    # then fails the check instead.
    class Swallowing(Source):
        def __exit__(self, *exc):
            return True

    data = os.urandom(2 * MiB)
    with pytest.raises(w.ChecksumMismatch, match="size 1048576 != expected"):
        w._place(lambda: Swallowing(data, fail_at=1), tmp_path / "m", digest(data), len(data), None)
    assert list(tmp_path.iterdir()) == []


def test_place_uses_the_module_verify(tmp_path, monkeypatch):
    checked = []
    monkeypatch.setattr(w, "verify", lambda p, e, s: checked.append((p.name, e, s)))
    w._place(lambda: Source(b"abc"), tmp_path / "m", "whatever", 3, None)
    assert checked == [(f"m.{os.getpid()}.part", "whatever", 3)]
    assert (tmp_path / "m").read_bytes() == b"abc"


# -- the GIL -----------------------------------------------------------------------------

# A FIFO makes the native code wait for another Python thread of the same process:
# the child finishes only if the GIL is released while the native code waits.
_GIL_CHILD = textwrap.dedent(
    """
    import hashlib, io, os, sys, threading
    from pathlib import Path
    import tavro.weights as w

    folder = Path(sys.argv[1])
    data = os.urandom(8 << 20)
    fifo = folder / "fifo"
    os.mkfifo(fifo)

    def feed():
        with open(fifo, "wb") as f:
            f.write(data)

    t = threading.Thread(target=feed)
    t.start()
    assert w.sha256(fifo) == hashlib.sha256(data).hexdigest()
    t.join()

    # The placement's temporary file is a FIFO drained by another thread.
    dest = folder / "model.onnx"
    os.unlink(fifo)
    os.mkfifo(folder / f"model.onnx.{os.getpid()}.part")
    got = []

    def drain():
        with open(folder / f"model.onnx.{os.getpid()}.part", "rb") as f:
            got.append(f.read())

    t = threading.Thread(target=drain)
    t.start()
    try:
        w._place(lambda: io.BytesIO(data), dest, hashlib.sha256(data).hexdigest(), len(data),
                 None)
    except w.ChecksumMismatch:
        pass  # a FIFO has no size: the check fails, which is not what is tested here
    t.join()
    assert got == [data]
    print("ok")
    """
)


def test_hashing_and_writing_let_other_threads_run(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", _GIL_CHILD, str(tmp_path)],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.stdout.strip() == "ok", proc.stderr


# Ctrl-C reaches a long native loop: hashing an endless file, placing an endless source.
_SIGINT_CHILD = textwrap.dedent(
    """
    import os, signal, sys, threading, time
    from pathlib import Path
    import tavro.weights as w

    folder = Path(sys.argv[1])
    for run in ("sha256", "place"):
        reached = threading.Event()

        def interrupt():
            reached.wait(30)
            time.sleep(0.1)
            os.kill(os.getpid(), signal.SIGINT)

        t = threading.Thread(target=interrupt)
        t.start()
        try:
            if run == "sha256":
                reached.set()
                w.sha256("/dev/zero")
            else:
                w._place(lambda: open("/dev/zero", "rb"), folder / "m", "0" * 64, 1,
                         lambda done, total: reached.set() if done >= 8 << 20 else None)
        except KeyboardInterrupt:
            print(run, sorted(p.name for p in folder.iterdir()))
        t.join()
    """
)


def test_ctrl_c_interrupts_the_native_loops_and_removes_the_temporary_file(tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", _SIGINT_CHILD, str(tmp_path)],
        capture_output=True, text=True, timeout=60,
    )
    assert proc.stdout.splitlines() == ["sha256 []", "place []"], proc.stderr


# -- hostile values ----------------------------------------------------------------------


def _raise(*a, **k):
    raise ValueError("callback")


hostile = odd.scalars(st.text(max_size=40), st.lists(st.integers(), max_size=3),
                      st.dictionaries(st.text(max_size=5), st.integers(), max_size=3), st.just(_raise))
names = st.text(max_size=30).filter(lambda s: "/" not in s and "\0" not in s)

fixture_ok = settings(max_examples=150, deadline=None,
                      suppress_health_check=[HealthCheck.function_scoped_fixture])


@fixture_ok
@given(chunk=hostile, expected=hostile, size=hostile, name=names)
def test_hostile_values_for_the_check(tmp_path, chunk, expected, size, name):
    f = tmp_path / "f"
    f.write_bytes(b"abc")
    for call in (
        lambda: w.sha256(f, chunk),
        lambda: w.sha256(tmp_path / name),
        lambda: w.sha256(chunk),
        lambda: w.verify(f, expected, size),
        lambda: w.verify(expected, "0" * 64),
    ):
        try:
            call()
        except Exception:
            pass


class Weird:
    """A source whose reads return whatever it was given."""

    def __init__(self, value, via):
        self.value, self.via, self.calls = value, via, 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def __getattr__(self, name):
        if name != self.via:
            raise AttributeError(name)
        return self._next

    def _next(self, *args):
        self.calls += 1
        if self.calls > 3:
            return b"" if self.via == "read" else 0
        return self.value


@fixture_ok
@given(value=hostile, via=st.sampled_from(["read", "readinto"]), size=hostile,
       expected=hostile, progress=hostile, name=names)
def test_hostile_values_for_the_placement(tmp_path, monkeypatch, value, via, size, expected,
                                          progress, name):
    monkeypatch.chdir(tmp_path)
    for src_open, dest in (
        (lambda: Weird(value, via), tmp_path / "d" / (name or "x")),
        (lambda: value, tmp_path / "e"),
        (value, tmp_path / "f"),
        (lambda: Source(b"abc"), name if isinstance(value, (str, bytes)) else value),
    ):
        try:
            w._place(src_open, dest, expected, size, progress)
        except Exception:
            pass
    assert not [p for p in tmp_path.rglob("*.part")]
