"""_place_resumable of a 512 MiB file over the loopback HTTP server against a plain urllib
read-write-hash loop (written here) that fetches the same file into the same folder.

Prints the time ratio = our time / baseline time. Ours hashes the file after the
transfer (the resume file may hold a prefix from an earlier attempt); the loop
hashes the bytes as they arrive.
"""

from __future__ import annotations

import hashlib
import os
import sys
import urllib.request
from pathlib import Path

import _bench

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "support"))
import loopback_http  # noqa: E402

import tavro.weights as w  # noqa: E402

SIZE = 512 * _bench.MiB


def main() -> None:
    with _bench.scratch() as folder:
        served = folder / "served"
        served.mkdir()
        _bench.make_file(served / "model.onnx", SIZE)
        sha = _bench.file_sha256(served / "model.onnx")
        dest = folder / "cache" / "model.onnx"
        plain = folder / "cache" / "plain.onnx"
        dest.parent.mkdir()

        with loopback_http.serve(root=served) as srv:
            url = srv.url("model.onnx")

            def ours():
                w._place_resumable(url, dest, sha, SIZE, None)

            def baseline():
                h = hashlib.sha256()
                tmp = plain.with_name("plain.onnx.tmp")
                req = urllib.request.Request(url, headers={"User-Agent": "tavro"})
                with urllib.request.urlopen(req, timeout=60) as r, open(tmp, "wb") as f:
                    while block := r.read(1 << 20):
                        f.write(block)
                        h.update(block)
                assert h.hexdigest() == sha and tmp.stat().st_size == SIZE
                os.replace(tmp, plain)

            ours_s, base_s = _bench.alternate(5, ours, baseline, outputs=(dest, plain))
        print(f"_place_resumable 512 MiB loopback: ours {ours_s:.3f}s  urllib loop {base_s:.3f}s  "
              f"time ratio (ours/baseline) = {ours_s / base_s:.3f}")


if __name__ == "__main__":
    main()
