"""Offline import of a 1 GiB module against a plain-Python copy-hash-unpack.

The module has four files: three large weight files and a zip archive of 2,000
small files. `import_module_files` copies each into the cache through a
temporary file, verifies size and SHA-256, renames it into place and unpacks the
archive. The baseline does the same work in plain Python (one pass that copies
and hashes, a rename, zipfile's extractall; no flush to the disk). The two are
run alternately in one process, each after os.sync() so that neither pays for
the other's dirty pages, and the ratio of the median times is printed (below 1:
ours is faster). The goal is <= 0.8. Then the same in a child process whose
flushes to the disk are no-ops (bench_place's shim), to compare like with like.

    python bench/bench_weights_import.py [--size-mib 1024] [--rounds 3]
"""

from __future__ import annotations

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import zipfile
from pathlib import Path

import _bench
import bench_place

MODULE = "bench"
BLOCK = 1 << 20


def make_module(src: Path, total: int) -> dict:
    """Writes the module's files into `src` and returns its manifest files mapping."""
    (src).mkdir(parents=True)
    archive = src / "images.zip"
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as zf:
        for i in range(2000):
            zf.writestr(f"img/{i % 20:02d}/{i:04d}.txt", (f"sample {i} " * 200).encode())
    files = {"images.zip": archive}
    left = total - archive.stat().st_size
    for n in range(3):
        path = src / f"weights_{n}.onnx"
        size = left // 3 if n < 2 else left - 2 * (left // 3)
        chunk = os.urandom(BLOCK)
        with open(path, "wb") as f:
            written = 0
            while written < size:
                part = chunk[: min(BLOCK, size - written)]
                f.write(part)
                written += len(part)
        files[path.name] = path
    manifest = {}
    for name, path in files.items():
        h = hashlib.sha256()
        with open(path, "rb") as f:
            while block := f.read(BLOCK):
                h.update(block)
        manifest[name] = {"sha256": h.hexdigest(), "size": path.stat().st_size}
    manifest["images.zip"]["archive"] = {"extract_to": "images"}
    return manifest


def baseline(src: Path, dest: Path, files: dict) -> None:
    """Plain Python: copy while hashing, check, rename; unpack the archive."""
    dest.mkdir(parents=True, exist_ok=True)
    for name, meta in files.items():
        tmp = dest / f"{name}.{os.getpid()}.part"
        h = hashlib.sha256()
        with open(src / name, "rb") as fin, open(tmp, "wb") as fout:
            while block := fin.read(BLOCK):
                h.update(block)
                fout.write(block)
        if tmp.stat().st_size != meta["size"] or h.hexdigest() != meta["sha256"]:
            raise RuntimeError(f"{name}: mismatch")
        os.replace(tmp, dest / name)
        if meta.get("archive"):
            out = dest / meta["archive"]["extract_to"]
            with zipfile.ZipFile(dest / name) as zf:
                zf.extractall(out)
            (dest / f"{out.name}.extracted").write_text(meta["sha256"])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size-mib", type=int, default=1024)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--no-flush", action="store_true", help=argparse.SUPPRESS)  # the shim's run
    args = parser.parse_args()

    work = Path(tempfile.mkdtemp(prefix="tavro-bench-import-"))
    try:
        src = work / "usb"
        files = make_module(src, args.size_mib << 20)
        manifest = work / "weights_manifest.json"
        manifest.write_text(json.dumps(
            {"sets": {"v1": {"repo": "r", "tag": "t", "modules": {MODULE: {"files": files}}}}}))
        os.environ["TAVRO_CACHE_DIR"] = str(work / "cache")
        os.environ["TAVRO_WEIGHTS_DIR"] = str(work / "weights")

        import tavro.weights as w

        w._MANIFEST_PATH = manifest
        w._manifest_cache = None
        cache = w.cache_dir(MODULE)
        plain = work / "plain"

        ours_t, base_t = [], []
        for _ in range(args.rounds):
            shutil.rmtree(cache, ignore_errors=True)
            os.sync()  # the previous run's dirty pages are written out before the clock starts
            t0 = time.perf_counter()
            w.import_module_files(MODULE, src, show=False)
            ours_t.append(time.perf_counter() - t0)

            shutil.rmtree(plain, ignore_errors=True)
            os.sync()
            t0 = time.perf_counter()
            baseline(src, plain, files)
            base_t.append(time.perf_counter() - t0)

        assert len(list((cache / "images").rglob("*.txt"))) == 2000
        ours, base = statistics.median(ours_t), statistics.median(base_t)
        if args.no_flush:
            print(f"without the flushes to the disk (like the baseline): ours {ours:.3f} s, baseline "
                  f"{base:.3f} s, ratio = {ours / base:.2f}  load {os.getloadavg()}")
            return
        print(f"import_module_files, {args.size_mib} MiB in 4 files (one zip of 2,000 files), "
              f"{args.rounds} rounds")
        print(f"  ours     {ours:7.3f} s (median)")
        print(f"  baseline {base:7.3f} s (median, plain Python copy-hash-unpack)")
        print(f"ratio = ours / baseline = {ours / base:.2f}  (goal <= 0.8; ours flushes every file to the "
              f"disk, the baseline does not)  load {os.getloadavg()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    # The same once more with every flush turned into a no-op by bench_place's shim.
    with _bench.scratch() as folder:
        shim = bench_place.build_shim(folder)
        if shim is None:
            print("without the flushes: skipped, no C compiler to build the no-flush shim")
            return
        env = dict(os.environ, LD_PRELOAD=f"{shim} {os.environ.get('LD_PRELOAD', '')}".strip())
        subprocess.run([sys.executable, __file__, "--size-mib", str(args.size_mib), "--rounds",
                        str(args.rounds), "--no-flush"], env=env, check=True)


if __name__ == "__main__":
    main()
