"""Placement costs.

1. _place of a local 512 MiB file against two baselines, in child processes run
   alternately (interleaved rounds, medians of five after a warm-up round):
   - copyfile+file_digest: shutil.copyfile, then hashlib.file_digest of the copy;
   - the same + os.fsync of the copy: the fair baseline of a durable placement,
     since _place flushes its file to the disk before the rename (and the folder
     after it);
   - the limit: the larger of SHA-256 alone and copyfile + os.fsync alone (a
     placement that hashes beside writing cannot beat the slower of the two;
     goal: within 1.2x of it).
   _place is timed as shipped (with the flushes) and with the flushes turned into
   no-ops by a preloaded shim (compiled here with the system's C compiler). Prints
   time ratios = our time / baseline time (below 1: ours is faster); the goal,
   <= 0.8 against copyfile+file_digest, is read on the line "as shipped /
   copyfile+file_digest"; the other lines compare like with like. SHA-256 alone
   over the file (hashlib, one thread) is printed as the floor: a placement
   cannot hash faster.
2. What durable placement costs: the same _place calls with the flushes to the disk
   against the same calls with every flush turned into a no-op by the shim.
   Measured for one 1 GiB file and for 100 files of 1 MiB, in child processes run
   alternately. Prints the time ratio = with flushes / without.
   The scratch folder must be on a real disk (not tmpfs) for the figure to mean anything.
"""

from __future__ import annotations

import argparse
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


# copyfile then file_digest of the copy (and, with a third argument, os.fsync of
# the copy); prints the seconds.
BASE_CHILD = """
import hashlib, os, pathlib, shutil, sys, time
src, sha, out, flush = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3]), len(sys.argv) > 4
out.mkdir(exist_ok=True)
start = time.perf_counter()
shutil.copyfile(src, out / "copy.bin")
with open(out / "copy.bin", "rb") as f:
    assert hashlib.file_digest(f, "sha256").hexdigest() == sha
    if flush:
        os.fsync(f.fileno())
print(time.perf_counter() - start)
"""

# Writing and flushing alone: copyfile, then os.fsync of the copy; prints the seconds.
COPY_CHILD = """
import os, pathlib, shutil, sys, time
src, out = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
out.mkdir(exist_ok=True)
start = time.perf_counter()
shutil.copyfile(src, out / "copy.bin")
with open(out / "copy.bin", "rb") as f:
    os.fsync(f.fileno())
print(time.perf_counter() - start)
"""

# SHA-256 alone over the file; prints the seconds.
HASH_CHILD = """
import hashlib, sys, time
start = time.perf_counter()
with open(sys.argv[1], "rb") as f:
    hashlib.file_digest(f, "sha256")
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
    runs = {
        "shipped": lambda: timed_child(CHILD, ours),
        "unflushed": (lambda: timed_child(CHILD, ours, shim)) if shim else (lambda: float("nan")),
        "base": lambda: timed_child(BASE_CHILD, [str(src), sha, str(out)]),
        "base_fsync": lambda: timed_child(BASE_CHILD, [str(src), sha, str(out), "fsync"]),
        "hash": lambda: timed_child(HASH_CHILD, [str(src)]),
        "copy_fsync": lambda: timed_child(COPY_CHILD, [str(src), str(out)]),
    }
    times: dict[str, list[float]] = {k: [] for k in runs}
    for i in range(6):
        for key, run in runs.items():
            shutil.rmtree(out, ignore_errors=True)
            t = run()
            if i:  # the first round warms the caches
                times[key].append(t)
    m = {k: statistics.median(v) for k, v in times.items()}
    print(f"_place 512 MiB local, medians of 5 interleaved rounds, load {os.getloadavg()}")
    print(f"  copyfile+file_digest          {m['base']:.3f}s")
    print(f"  copyfile+file_digest+fsync    {m['base_fsync']:.3f}s")
    print(f"  SHA-256 alone (the floor)     {m['hash']:.3f}s  = {m['hash'] / m['base']:.3f} x copyfile+file_digest")
    print(f"  copyfile+fsync alone          {m['copy_fsync']:.3f}s")
    limit = max(m["hash"], m["copy_fsync"])
    print(f"  _place as shipped (flushed)   {m['shipped']:.3f}s")
    print(f"  _place without the flushes    {m['unflushed']:.3f}s")
    print(f"  time ratio as shipped / copyfile+file_digest       = {m['shipped'] / m['base']:.3f}  (goal <= 0.8)")
    print(f"  time ratio as shipped / copyfile+file_digest+fsync = {m['shipped'] / m['base_fsync']:.3f}  (both durable)")
    print(f"  time ratio unflushed  / copyfile+file_digest       = {m['unflushed'] / m['base']:.3f}  (neither flushes)")
    print(f"  time ratio as shipped / max(SHA-256 alone, copyfile+fsync alone) = {m['shipped'] / limit:.3f}"
          f"  (goal <= 1.2: hashing beside writing and flushing, not after)")
    shutil.rmtree(out, ignore_errors=True)
    src.unlink()


def flush_cost(folder: Path) -> None:
    shim = build_shim(folder)
    if shim is None:
        print("flush cost: skipped, no C compiler to build the no-flush shim")
        return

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
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--only", choices=("copy", "flush"), help="run one of the two measurements")
    args = parser.parse_args()
    with _bench.scratch() as folder:
        start = time.perf_counter()
        if args.only in (None, "copy"):
            copy_against_baseline(folder)
        if args.only in (None, "flush"):
            flush_cost(folder)
        print(f"(bench ran {time.perf_counter() - start:.0f}s)")


if __name__ == "__main__":
    main()
