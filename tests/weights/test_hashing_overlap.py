"""The placement hashes each block on a thread of its own while the next one is read
and written: the digest must cover exactly the bytes that reached the file, and every
failure while blocks are still being hashed must end as it does without the overlap."""

from __future__ import annotations

import errno
import hashlib
import os
import subprocess
import sys
import textwrap

import pytest

import tavro.weights as w

MiB = 1 << 20


class Scribbler:
    """A source that reuses one buffer and changes what it handed over after the fact:
    read() returns the same bytearray every time, readinto() keeps the view it was given
    and overwrites it on the next call before filling it."""

    def __init__(self, data: bytes, step: int, readinto: bool):
        self.data, self.pos, self.step = data, 0, step
        self.buf = bytearray(step)
        self.kept = None
        if not readinto:
            self.readinto = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def _next(self) -> bytes:
        piece = self.data[self.pos:self.pos + self.step]
        self.pos += len(piece)
        return piece

    def read(self, n):
        self.buf[:] = b"\xff" * len(self.buf)
        piece = self._next()
        if len(piece) < self.step:  # the last piece
            return piece
        self.buf[:] = piece
        return self.buf

    def readinto(self, view):  # replaced by None when only read(n) is offered
        if self.kept is not None:
            self.kept[:] = b"\xff" * len(self.kept)
        piece = self._next()
        view[:len(piece)] = piece
        self.kept = view
        return len(piece)


@pytest.mark.parametrize("readinto", [True, False], ids=["readinto", "read"])
@pytest.mark.parametrize("step", [MiB, 333_333], ids=["whole blocks", "uneven blocks"])
def test_the_digest_covers_the_bytes_written_even_when_the_source_changes_them_later(
        tmp_path, monkeypatch, readinto, step):
    data = os.urandom(9 * MiB + 5)  # more blocks than the ring holds
    dest = tmp_path / "model.onnx"

    def no_read_back(*a, **k):
        raise AssertionError("the placed file must not be read back for its digest")

    monkeypatch.setattr(w, "sha256", no_read_back)
    w._place(lambda: Scribbler(data, step, readinto), dest, hashlib.sha256(data).hexdigest(),
             len(data), None)
    assert dest.read_bytes() == data
    with pytest.raises(w.ChecksumMismatch, match="sha256"):
        w._place(lambda: Scribbler(data, step, readinto), dest, "0" * 64, len(data), None)
    assert [p.name for p in tmp_path.iterdir()] == ["model.onnx"]


# A file size limit makes the writes fail part-way (EFBIG) while earlier blocks are
# still with the hashing thread; a source that stops early or raises Ctrl-C there
# ends the same way it does without the overlap.
_CHILD = textwrap.dedent(
    """
    import errno, hashlib, io, os, resource, signal, sys
    from pathlib import Path
    import tavro.weights as w

    MiB = 1 << 20
    folder = Path(sys.argv[1])
    data = os.urandom(12 * MiB)
    good = hashlib.sha256(data).hexdigest()

    class Src(io.BytesIO):
        def __init__(self, data, ctrl_c_at=None):
            super().__init__(data)
            self.reads, self.ctrl_c_at = 0, ctrl_c_at
        def readinto(self, b):
            self.reads += 1
            if self.reads == self.ctrl_c_at:
                raise KeyboardInterrupt
            return super().readinto(b)

    def attempt(label, src, size=len(data), limit=None):
        dest = folder / label
        old = resource.getrlimit(resource.RLIMIT_FSIZE)
        if limit:
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, old[1]))
        try:
            w._place(lambda: src, dest, good, size, None)
            outcome = "placed"
        except OSError as e:
            outcome = errno.errorcode.get(e.errno, "?") + " " + Path(e.filename).name
            outcome = outcome.replace(str(os.getpid()), "PID")
        except w.ChecksumMismatch as e:
            outcome = str(e).replace(str(os.getpid()), "PID")
        except KeyboardInterrupt:
            outcome = "KeyboardInterrupt"
        finally:
            resource.setrlimit(resource.RLIMIT_FSIZE, old)
        print(label, outcome, sorted(p.name for p in folder.iterdir()), flush=True)
        for p in folder.iterdir():
            p.unlink()

    attempt("write", Src(data), limit=7 * MiB + 3)
    attempt("short", Src(data[:10 * MiB + 1]))
    attempt("ctrl-c", Src(data, ctrl_c_at=9))
    attempt("whole", Src(data))
    """
)


def test_failures_while_blocks_are_being_hashed(tmp_path):
    proc = subprocess.run([sys.executable, "-c", _CHILD, str(tmp_path)],
                          capture_output=True, text=True, timeout=120)
    assert proc.stdout.splitlines() == [
        "write EFBIG write.PID.part []",
        f"short short.PID.part: size {10 * MiB + 1} != expected {12 * MiB} []",
        "ctrl-c KeyboardInterrupt []",
        "whole placed ['whole']",
    ], proc.stderr


# A file that open() returned is read from its descriptor straight into the ring's
# slots, not through its methods: from where its reader stands, to the end the file
# has then; a reader holding bytes read ahead goes through its methods.
OPENERS = {
    "buffered, seeked": lambda p: _at(open(p, "rb"), "seek"),
    "buffered, read ahead": lambda p: _at(open(p, "rb"), "read"),
    "raw, read": lambda p: _at(open(p, "rb", buffering=0), "read"),
}


def _at(f, how):
    f.seek(10) if how == "seek" else f.read(10)
    return f


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_a_plain_file_is_placed_from_where_its_reader_stands(tmp_path, opener):
    data = os.urandom(3 * MiB + 10)
    src = tmp_path / "src.bin"
    src.write_bytes(data)
    rest, seen = data[10:], []
    w._place(lambda: opener(src), tmp_path / "out.bin", hashlib.sha256(rest).hexdigest(), len(rest),
             lambda done, total: seen.append(done))
    assert (tmp_path / "out.bin").read_bytes() == rest
    assert seen == [MiB, 2 * MiB, 3 * MiB]


@pytest.mark.parametrize("opener", OPENERS.values(), ids=OPENERS.keys())
def test_a_plain_file_that_shrinks_while_it_is_read(tmp_path, opener):
    data = os.urandom(4 * MiB + 10)
    src = tmp_path / "src.bin"
    src.write_bytes(data)

    def shrink(done, total):
        if done == MiB:
            os.truncate(src, 2 * MiB + 15)

    with pytest.raises(w.ChecksumMismatch, match=f"size {2 * MiB + 5} != expected {4 * MiB}"):
        w._place(lambda: opener(src), tmp_path / "out.bin", hashlib.sha256(data[10:]).hexdigest(),
                 4 * MiB, shrink)
    assert [p.name for p in tmp_path.iterdir()] == ["src.bin"]


@pytest.mark.skipif(not os.path.exists("/proc/self/mem"), reason="needs Linux's /proc/self/mem")
def test_a_read_error_of_a_plain_file_fails_the_placement(tmp_path):
    # Reading a process's memory at address 0 fails with EIO: a regular file that cannot be read.
    with pytest.raises(OSError) as info:
        w._place(lambda: open("/proc/self/mem", "rb"), tmp_path / "out.bin", "0" * 64, MiB, None)
    assert info.value.errno == errno.EIO
    assert list(tmp_path.iterdir()) == []
