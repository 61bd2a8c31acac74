"""Peak resident memory added while _place puts a 1 GiB local file into the cache.

The placement runs in a fresh child process; the child's peak resident set
(VmHWM) is read just before and just after the call. Target: <= 16 MiB.
"""

from __future__ import annotations

import subprocess
import sys
import textwrap

import _bench

CHILD = textwrap.dedent(
    """
    import sys
    from pathlib import Path
    import tavro.weights as w

    def peak_kib():
        for line in open("/proc/self/status"):
            if line.startswith("VmHWM:"):
                return int(line.split()[1])

    src, dest, sha, size = Path(sys.argv[1]), Path(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    progress = lambda done, total: None
    before = peak_kib()
    w._place(lambda: open(src, "rb"), dest, sha, size, progress)
    after = peak_kib()
    print(before, after)
    """
)


def main() -> None:
    with _bench.scratch() as folder:
        src = folder / "src.bin"
        _bench.make_file(src, _bench.GiB)
        sha = _bench.file_sha256(src)
        out = subprocess.run(
            [sys.executable, "-c", CHILD, str(src), str(folder / "cache" / "dest.bin"), sha,
             str(_bench.GiB)],
            check=True, capture_output=True, text=True,
        ).stdout.split()
        before, after = (int(x) for x in out)
        added = (after - before) / 1024
        print(f"_place 1 GiB: peak RSS before {before / 1024:.1f} MiB, after {after / 1024:.1f} MiB, "
              f"added {added:.2f} MiB  (target <= 16 MiB)")


if __name__ == "__main__":
    main()
