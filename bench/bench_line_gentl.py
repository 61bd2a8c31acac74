"""The gentl driver on the virtual GenTL camera of the genicam package: no frame lost on the way.

Runs the line on the virtual camera at its nominal frame rate and compares the producer's frame
counter (the baseline, in the same run) with what reached the journal: every counter value between
the first and the last journaled frame must be in the journal exactly once.

    python bench/bench_line_gentl.py [--frames 200] [--rate 20]
"""

from __future__ import annotations

import argparse
import json
import os
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _bench import scratch  # noqa: E402


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--rate", type=float, default=20.0, help="the camera's frame rate (its nominal 20)")
    parser.add_argument("--workers", type=int, default=2)
    args = parser.parse_args()

    import genicam

    os.environ["GENICAM_GENTL64_PATH"] = str(Path(genicam.__file__).resolve().parent)
    from tavro.line.config import parse
    from tavro.line.engine import Engine
    from tavro.line.teach import frames_from_camera, teach_product

    with scratch() as root:
        config = parse({
            "line": {"product": "viky", "workers": args.workers, "data": str(root)},
            "io": {"camera": {"driver": "gentl", "device": "0", "frame_rate": args.rate}},
        })
        teach_product(config, frames_from_camera(config, 5), source="bench")
        engine = Engine(config, max_frames=args.frames)
        stats = engine.run()
        journal = root / "products" / "viky" / "logs" / "results.jsonl"
        ids = [json.loads(line)["frame_id"] for line in journal.read_text().splitlines()]
        counted = ids[-1] - ids[0] + 1
        missing = sorted(set(range(ids[0], ids[-1] + 1)) - set(ids))
        seconds = (stats["camera"]["last_frame_at"] or 0) - (stats["started_at"] or 0)
        print(f"virtual camera {engine.camera.describe()}, {args.rate:g} frames/s nominal, {args.workers} workers")
        print(f"producer counter {ids[0]}..{ids[-1]}: {counted} frames; journaled {len(ids)}"
              f" (journal / producer = {len(ids) / counted:.4f}); missing {len(missing)}; duplicates {len(ids) - len(set(ids))}")
        print(f"engine: grabbed {stats['grabbed']}, dropped {stats['dropped']}, camera losses {stats['camera']['losses']},"
              f" {stats['grabbed'] / seconds if seconds > 0 else 0:.1f} frames/s received,"
              f" latency p50 {stats['latency_ms']['p50']} ms p99 {stats['latency_ms']['p99']} ms")
        print("no frame lost" if not missing and stats["dropped"] == 0 else "FRAMES LOST")


if __name__ == "__main__":
    main()
