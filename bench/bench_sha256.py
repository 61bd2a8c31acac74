"""sha256 of a file against hashlib.file_digest of the same file.

1. The file in the page cache (1 GiB and 512 MiB): prints the speed ratio = baseline time / our
   time; the target is >= 1.0 (reading and hashing on one thread, as the baseline does).
2. The file evicted from the page cache before every run (posix_fadvise DONTNEED on a file with no
   dirty pages): reading then costs, and reading the next blocks while hashing the earlier ones
   should make ours faster than the baseline, which reads and hashes in turn.
"""

from __future__ import annotations

import os

import _bench

import tavro.weights as w


def evict(path) -> None:
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


def main() -> None:
    print(f"load {os.getloadavg()}")
    with _bench.scratch() as folder:
        for size, label in ((_bench.GiB, "1 GiB"), (512 * _bench.MiB, "512 MiB")):
            f = folder / "big.bin"
            _bench.make_file(f, size)
            assert w.sha256(f) == _bench.file_sha256(f)
            ours_s, base_s = _bench.alternate(5, lambda: w.sha256(f), lambda: _bench.file_sha256(f))
            print(f"sha256 {label} cached: ours {ours_s:.3f}s  hashlib.file_digest {base_s:.3f}s  "
                  f"speed ratio (baseline/ours) = {base_s / ours_s:.3f}  (target >= 1.0)")

        def cold(fn):
            def run():
                evict(f)
                fn()
            return run

        ours_s, base_s = _bench.alternate(3, cold(lambda: w.sha256(f)), cold(lambda: _bench.file_sha256(f)))
        print(f"sha256 512 MiB evicted before each run: ours {ours_s:.3f}s  hashlib.file_digest {base_s:.3f}s  "
              f"speed ratio (baseline/ours) = {base_s / ours_s:.3f}  (eviction included in both)")


if __name__ == "__main__":
    main()
