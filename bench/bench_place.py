"""_place of a local 1 GiB file against shutil.copyfile followed by hashlib.file_digest
of the copy.

Prints the time ratio = our time / baseline time; the target is <= 1.1.
"""

from __future__ import annotations

import shutil

import _bench

import tavro.weights as w


def main() -> None:
    with _bench.scratch() as folder:
        src = folder / "src.bin"
        _bench.make_file(src, _bench.GiB)
        sha = _bench.file_sha256(src)
        dest = folder / "cache" / "dest.bin"
        copy = folder / "copy.bin"

        def ours():
            w._place(lambda: open(src, "rb"), dest, sha, _bench.GiB, None)

        def baseline():
            shutil.copyfile(src, copy)
            assert _bench.file_sha256(copy) == sha

        ours_s, base_s = _bench.alternate(5, ours, baseline, outputs=(dest, copy))
        print(f"_place 1 GiB local: ours {ours_s:.3f}s  copyfile+file_digest {base_s:.3f}s  "
              f"time ratio (ours/baseline) = {ours_s / base_s:.3f}  (target <= 1.1)")


if __name__ == "__main__":
    main()
