"""sha256 of a 1 GiB file against hashlib.file_digest of the same file (both from the page cache).

Prints the speed ratio = baseline time / our time; the target is >= 0.95.
"""

from __future__ import annotations

import _bench

import tavro.weights as w


def main() -> None:
    with _bench.scratch() as folder:
        f = folder / "big.bin"
        _bench.make_file(f, _bench.GiB)

        assert w.sha256(f) == _bench.file_sha256(f)
        ours_s, base_s = _bench.alternate(5, lambda: w.sha256(f), lambda: _bench.file_sha256(f))
        print(f"sha256 1 GiB: ours {ours_s:.3f}s  hashlib.file_digest {base_s:.3f}s  "
              f"speed ratio (baseline/ours) = {base_s / ours_s:.3f}  (target >= 0.95)")


if __name__ == "__main__":
    main()
