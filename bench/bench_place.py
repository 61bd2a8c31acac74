"""Placement costs.

1. _place of a local 512 MiB file against shutil.copyfile followed by hashlib.file_digest
   of the copy, in child processes run alternately. _place hashes while it writes and,
   unlike the baseline, flushes the file to the disk before its rename: it is timed both
   with the flushes and with them turned into no-ops (the shim of 2). Prints the time
   ratios = our time / baseline time; the target is <= 0.8.
2. What durable placement costs: the same _place calls with the flushes to the disk
   (the write-out started after the copy, the file flushed before its rename, the folder
   after it) against the same calls with all three turned into no-ops by a preloaded shim (compiled here with the system's C
   compiler). Measured for one 1 GiB file and for 100 files of 1 MiB, in child
   processes run alternately. Prints the time ratio = with flushes / without.
   The scratch folder must be on a real disk (not tmpfs) for the figure to mean anything.
"""

from __future__ import annotations

import os
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

import _bench

import tavro.weights as w

NO_FLUSH = """
#define _GNU_SOURCE
#include <fcntl.h>
int fsync(int fd) { (void)fd; return 0; }
int fdatasync(int fd) { (void)fd; return 0; }
int sync_file_range(int fd, off_t offset, off_t nbytes, unsigned int flags) {
  (void)fd; (void)offset; (void)nbytes; (void)flags; return 0;
}
"""

# Places `count` copies of the source file into a fresh folder; prints the seconds.
CHILD = """
import pathlib, sys, time
import tavro.weights as w
src, sha, size, count, out = pathlib.Path(sys.argv[1]), sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), pathlib.Path(sys.argv[5])
start = time.perf_counter()
for i in range(count):
    w._place(lambda: open(src, "rb"), out / f"f{i}.bin", sha, size, None)
print(time.perf_counter() - start)
"""


# copyfile then file_digest of the copy; prints the seconds.
BASE_CHILD = """
import hashlib, pathlib, shutil, sys, time
src, sha, out = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
out.mkdir(exist_ok=True)
start = time.perf_counter()
shutil.copyfile(src, out / "copy.bin")
with open(out / "copy.bin", "rb") as f:
    assert hashlib.file_digest(f, "sha256").hexdigest() == sha
print(time.perf_counter() - start)
"""


def build_shim(folder: Path) -> Path | None:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        return None
    (folder / "noflush.c").write_text(NO_FLUSH)
    shim = folder / "noflush.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(shim), str(folder / "noflush.c")], check=True)
    return shim


def timed_child(code: str, args: list[str], shim: Path | None = None) -> float:
    env = dict(os.environ)
    if shim is not None:
        env["LD_PRELOAD"] = f"{shim} {env.get('LD_PRELOAD', '')}".strip()
    os.sync()  # dirty pages of the previous run are written out before the clock starts
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True,
                          text=True, check=True)
    return float(done.stdout.strip())


def copy_against_baseline(folder: Path) -> None:
    size = 512 * _bench.MiB
    src = folder / "src.bin"
    _bench.make_file(src, size)
    sha = _bench.file_sha256(src)
    out = folder / "out"
    shim = build_shim(folder)
    ours = [str(src), sha, str(size), "1", str(out)]
    runs = {"flushed": [], "unflushed": [], "base": []}
    for i in range(6):
        shutil.rmtree(out, ignore_errors=True)
        a = timed_child(CHILD, ours)
        shutil.rmtree(out, ignore_errors=True)
        b = timed_child(CHILD, ours, shim) if shim else float("nan")
        shutil.rmtree(out, ignore_errors=True)
        c = timed_child(BASE_CHILD, [str(src), sha, str(out)])
        if i:  # the first round warms the caches
            runs["flushed"].append(a), runs["unflushed"].append(b), runs["base"].append(c)
    f, u, base = (statistics.median(runs[k]) for k in ("flushed", "unflushed", "base"))
    print(f"_place 512 MiB local: copyfile+file_digest {base:.3f}s")
    print(f"  ours with the flushes to disk {f:.3f}s  time ratio (ours/baseline) = {f / base:.3f}  (target <= 0.8)")
    print(f"  ours without the flushes      {u:.3f}s  time ratio (ours/baseline) = {u / base:.3f}  (target <= 0.8)")
    shutil.rmtree(out, ignore_errors=True)
    src.unlink()


def flush_cost(folder: Path) -> None:
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        print("flush cost: skipped, no C compiler to build the no-flush shim")
        return
    (folder / "noflush.c").write_text(NO_FLUSH)
    shim = folder / "noflush.so"
    subprocess.run([cc, "-shared", "-fPIC", "-O2", "-o", str(shim), str(folder / "noflush.c")], check=True)

    for label, size, count, rounds in (("1 GiB file", _bench.GiB, 1, 5), ("100 files of 1 MiB", _bench.MiB, 100, 7)):
        src = folder / "src.bin"
        _bench.make_file(src, size)
        sha = _bench.file_sha256(src)

        def run(preload: bool) -> float:
            out = folder / "out"
            shutil.rmtree(out, ignore_errors=True)
            env = dict(os.environ)
            if preload:
                env["LD_PRELOAD"] = f"{shim} {env.get('LD_PRELOAD', '')}".strip()
            # Dirty pages of the previous run are written out before the clock starts.
            os.sync()
            done = subprocess.run([sys.executable, "-c", CHILD, str(src), sha, str(size), str(count), str(out)],
                                  env=env, capture_output=True, text=True, check=True)
            return float(done.stdout.strip())

        run(True), run(False)
        with_s, without_s = [], []
        for _ in range(rounds):
            with_s.append(run(False))
            without_s.append(run(True))
        a, b = statistics.median(with_s), statistics.median(without_s)
        print(f"durable _place, {label}: with flushes {a:.3f}s  without {b:.3f}s  "
              f"time ratio (with/without) = {a / b:.3f}")
        src.unlink()
        shutil.rmtree(folder / "out", ignore_errors=True)


def main() -> None:
    with _bench.scratch() as folder:
        start = time.perf_counter()
        copy_against_baseline(folder)
        flush_cost(folder)
        print(f"(bench ran {time.perf_counter() - start:.0f}s)")


if __name__ == "__main__":
    main()
