"""Calls each hot entry point of the native modules 100,000 times and reports how
resident memory moved: a reference-counting leak of even one small object per call
shows as megabytes here.

    python scripts/leak-check.py [--calls N]

Exits non-zero when any entry point grows resident memory by more than 2 MiB after
its warm-up.
"""

from __future__ import annotations

import argparse
import gc
import json
import os
import sys
import tempfile
import time
from pathlib import Path

PAGE = os.sysconf("SC_PAGE_SIZE")
LIMIT = 2 * 1024 * 1024


def rss() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


def measure(name: str, fn, calls: int, results: list) -> None:
    warm = max(1, calls // 10)
    for _ in range(warm):
        fn()
    gc.collect()
    before = rss()
    t = time.perf_counter()
    for _ in range(calls):
        fn()
    seconds = time.perf_counter() - t
    gc.collect()
    grown = rss() - before
    results.append((name, grown))
    flag = "  <-- grows" if grown > LIMIT else ""
    print(f"{name:40s} {calls:7d} calls {seconds:7.2f} s  rss {grown / 1024:+9.0f} KiB{flag}", flush=True)


def main() -> int:
    ap = argparse.ArgumentParser()
    ap.add_argument("--calls", type=int, default=100_000)
    calls = ap.parse_args().calls

    tmp = Path(tempfile.mkdtemp(prefix="tavro-leak-"))
    os.environ["TAVRO_CACHE_DIR"] = str(tmp / "cache")
    os.environ["TAVRO_WEIGHTS_DIR"] = str(tmp / "weights")
    os.environ["TAVRO_DATA_DIR"] = str(tmp / "data")

    import numpy as np

    import tavro.weights as w
    from tavro.api import system
    from tavro.inspection.modules.presence.inspector import PresenceInspector
    from tavro.io.camera import producer_scan
    from tavro.management.result_journal import ResultJournal, _crop
    from tavro.runtime.heartbeat import Heartbeat
    from tavro.schemas.common import InspectionResult, Verdict

    results: list = []

    # weights
    demo = w.module_files("demo")
    name = next(iter(demo))
    small = tmp / "small.bin"
    small.write_bytes(b"x" * 4096)
    digest = w.sha256(small)
    measure("weights.status", w.status, calls // 10, results)
    measure("weights.available", lambda: w.available("demo", name), calls, results)

    def not_found():
        try:
            w.model_path("demo", name)
        except w.WeightsNotFound:
            pass

    measure("weights.model_path (not found)", not_found, calls, results)
    measure("weights.verify (4 KiB)", lambda: w.verify(small, digest, 4096), calls, results)
    measure("weights._sources", lambda: w._sources("r", "t", name, {"origin": "https://x/y"}, True), calls, results)

    # result journal
    journal = ResultJournal(tmp / "data")
    result = InspectionResult(verdict=Verdict.OK, score=0.1, threshold=0.5, module="presence", details={"a": 1})
    result.frame_id = 1
    measure("result_journal.append (OK)", lambda: journal.append("p", result), calls, results)
    measure("result_journal.tail(100)", lambda: journal.tail("p", 100), calls // 10, results)
    measure("result_journal.image_path", lambda: journal.image_path("p", "../x.jpg"), calls, results)
    img = np.zeros((64, 64, 3), np.uint8)
    roi = {"x": 5, "y": 5, "w": 20, "h": 20}
    measure("result_journal._crop", lambda: _crop(img, roi), calls, results)

    # presence inspector
    inspector = PresenceInspector()
    rng = np.random.default_rng(1)
    shots = [rng.integers(0, 255, (96, 128, 3), dtype=np.uint8) for _ in range(3)]
    state = inspector.teach(shots, {"template_size": 32})
    measure("inspector.inspect (no overlay)", lambda: inspector.inspect(shots[0], state, with_overlay=False), calls // 10, results)
    measure("inspector.inspect (untaught)", lambda: inspector.inspect(shots[0], None), calls, results)

    # producer discovery
    cti = tmp / "cti"
    cti.mkdir()
    for i in range(3):
        (cti / f"p{i}.cti").write_bytes(b"")
    measure("producer_scan.discover_producers", lambda: producer_scan.discover_producers(str(cti)), calls, results)
    measure("producer_scan.producer_summary", lambda: producer_scan.producer_summary(str(cti)), calls // 10, results)

    # heartbeat
    hb = Heartbeat(0.2)
    measure("heartbeat.is_alive", hb.is_alive, calls, results)

    def cycle():
        h = Heartbeat(5.0)
        h.start()
        h.stop()

    measure("heartbeat start/stop", cycle, calls // 100, results)

    # system status
    measure("system._about", system._about, calls, results)
    measure("system._onnx_device", system._onnx_device, calls // 10, results)
    measure("system.system", system.system, calls // 10, results)
    json.dumps(system.system())

    bad = [n for n, g in results if g > LIMIT]
    if bad:
        print("resident memory grew for: " + ", ".join(bad))
        return 1
    print("resident memory flat for every entry point")
    return 0


if __name__ == "__main__":
    sys.exit(main())
