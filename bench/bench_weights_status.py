"""Weights status over 50 modules x 20 files (half present) against plain-Python lookups.

Prints ratio = status() time / plain-Python time, both measured alternately in
this run (below 1 means the native status is faster).
"""

from __future__ import annotations

import json
import os
import statistics
import tempfile
import time
from pathlib import Path

MODULES, FILES, ROUNDS = 50, 20, 30


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        os.environ["TAVRO_CACHE_DIR"] = str(tmp / "cache")
        os.environ["TAVRO_WEIGHTS_DIR"] = str(tmp / "weights")
        import tavro.config
        import tavro.userdirs
        import tavro.weights as w

        modules = {}
        for m in range(MODULES):
            modules[f"mod{m:02d}"] = {"files": {f"file{f:02d}.onnx": {"sha256": "0" * 64, "size": 1000 + f} for f in range(FILES)}}
        path = tmp / "manifest.json"
        path.write_text(json.dumps({"sets": {"v1": {"repo": "r", "tag": "t", "modules": modules}}}))
        w._MANIFEST_PATH = path
        w._manifest_cache = None
        for m, spec in modules.items():
            for i, name in enumerate(spec["files"]):
                if i % 2 == 0:
                    target = (w.cache_dir(m) if i % 4 == 0 else tavro.config.weights_root() / m) / name
                    target.parent.mkdir(parents=True, exist_ok=True)
                    target.write_bytes(b"x")

        def plain() -> dict:
            # The same answers in plain Python: two candidate paths per file.
            sets = w._manifest_cache["sets"]["v1"]["modules"]
            wroot = tavro.config.weights_root()
            croot = tavro.userdirs.cache_dir() / "models" / "v1"
            out = {}
            for m in sorted(sets):
                rows = []
                for name, meta in sets[m]["files"].items():
                    found = None
                    for cand in (os.path.join(wroot, m, name), os.path.join(croot, m, name)):
                        if os.path.isfile(cand):
                            found = cand
                            break
                    rows.append({"name": name, "size": meta["size"], "present": found is not None, "path": found})
                out[m] = {"ready": all(r["present"] for r in rows), "files": rows}
            return out

        assert w.status() == plain(), "the two lookups disagree"
        ours, base = [], []
        for _ in range(ROUNDS):
            t = time.perf_counter(); w.status(); ours.append(time.perf_counter() - t)
            t = time.perf_counter(); plain(); base.append(time.perf_counter() - t)
        o, b = statistics.median(ours), statistics.median(base)
        print(f"status() over {MODULES}x{FILES} files, half present: {o*1e3:.2f} ms; plain Python: {b*1e3:.2f} ms")
        print(f"ratio = {o / b:.2f}")


if __name__ == "__main__":
    main()
