"""The line engine end to end at 1280 x 1024 on the synthetic camera.

1. Frames/s and grab-to-journal latency (p50, p99) with 1, 2 and 4 workers (free-running camera:
   the engine takes frames as fast as it inspects, nothing is dropped), beside the inspection alone
   in as many plain threads (no queue, no journal): what the workers can at best share.
2. The engine's overhead on one worker against a plain loop doing the same work (grab, inspect,
   overlay for NG, fill in time/frame/duration/ROI, journal append with image), alternated in the
   same run: ``overhead = engine seconds / loop seconds - 1``. Target: <= 10 %.
3. A camera faster than inspection (paced at 3x what one worker inspects): dropped frames are
   counted, the queue depth never exceeds its capacity and the latency stays bounded.

    python bench/bench_line.py [--frames 300] [--rounds 3]
"""

from __future__ import annotations

import argparse
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from _bench import scratch  # noqa: E402

from tavro.io.camera import make_camera  # noqa: E402
from tavro.line.config import parse  # noqa: E402
from tavro.line.engine import Engine  # noqa: E402
from tavro.line.teach import frames_from_camera, teach_product  # noqa: E402

SIZE = (1280, 1024)


NG_SHARE = 0.2


def line(root: Path, workers: int, rate: float = 0.0, queue: int = 8):
    return parse({
        "line": {"product": "bench", "workers": workers, "data": str(root), "queue": queue},
        "io": {"camera": {"driver": "synthetic", "width": SIZE[0], "height": SIZE[1], "rate": rate, "seed": 3,
                          "ng_share": NG_SHARE}},
    })


def run_engine(root: Path, state, workers: int, frames: int, rate: float = 0.0, queue: int = 8,
               sample: list | None = None, halfway: list | None = None) -> tuple[float, dict]:
    config = line(root, workers, rate, queue)
    camera = make_camera(config.camera)
    camera.open()  # shots made before the clock starts
    engine = Engine(config, camera=camera, model_state=state, max_frames=frames)
    started = time.perf_counter()
    engine.start()
    while not engine.wait(0.01):
        if sample is not None:
            sample.append(engine.stats()["queue"]["depth"])
        if halfway is not None and not halfway and engine.stats()["grabbed"] >= frames // 2:
            halfway.append(engine.stats())
    return time.perf_counter() - started, engine.stats()


def plain_loop(root: Path, state, frames: int) -> float:
    """The same work as one worker, written as a loop: no queue, no threads, no ordering."""
    from tavro.inspection.modules.presence.inspector import PresenceInspector
    from tavro.management.result_journal import ResultJournal
    from tavro.schemas.common import Verdict

    config = line(root, 1)
    camera = make_camera(config.camera)
    camera.open()  # shots made before the clock starts, as for the engine
    inspector = PresenceInspector()
    journal = ResultJournal(root)
    started = time.perf_counter()
    for _ in range(frames):
        frame = camera.grab(1.0)
        t0 = time.perf_counter()
        result = inspector.inspect(frame.image, state, with_overlay=False)
        if result.verdict == Verdict.NG:
            result = inspector.inspect(frame.image, state, with_overlay=True)
        result.elapsed_ms = (time.perf_counter() - t0) * 1000
        result.inspected_at = time.time()
        result.frame_id = frame.frame_id
        h, w = frame.image.shape[:2]
        result.roi = {"x": 0, "y": 0, "w": w, "h": h}
        journal.append("bench", result, frame.image)
    return time.perf_counter() - started


def inspect_in_threads(root: Path, state, workers: int, frames: int) -> float:
    """Frames/s of the inspection alone (overlay for NG included) in ``workers`` plain threads:
    no queue, no journal, no order. The ceiling that the engine's workers share."""
    import threading

    from tavro.inspection.modules.presence.inspector import PresenceInspector
    from tavro.schemas.common import Verdict

    camera = make_camera(line(root, workers).camera)
    camera.open()
    shots = [camera.grab(1.0).image for _ in range(frames)]
    inspector = PresenceInspector()

    def work(part):
        for image in part:
            result = inspector.inspect(image, state, with_overlay=False)
            if result.verdict == Verdict.NG:
                inspector.inspect(image, state, with_overlay=True)

    threads = [threading.Thread(target=work, args=(shots[i::workers],)) for i in range(workers)]
    started = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return frames / (time.perf_counter() - started)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=300)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--ng-share", type=float, default=0.2, help="share of NG frames (their images are saved)")
    args = parser.parse_args()
    global NG_SHARE
    NG_SHARE = args.ng_share
    with scratch() as root:
        config = line(root, 1)
        state = teach_product(config, frames_from_camera(config, 10), source="bench")
        print(f"synthetic camera {SIZE[0]} x {SIZE[1]}, {args.frames} frames per run, {100 * NG_SHARE:.0f} % NG")

        print("\n1. end to end (free-running camera)")
        one_worker_fps = 0.0
        for workers in (1, 2, 4):
            seconds, stats = run_engine(root, state, workers, args.frames)
            fps = stats["frames"] / seconds
            one_worker_fps = one_worker_fps or fps
            lat = stats["latency_ms"]
            ceiling = inspect_in_threads(root, state, workers, args.frames)
            print(f"   workers {workers}: {fps:7.1f} frames/s ({fps / one_worker_fps:4.2f}x one worker)"
                  f"   latency p50 {lat['p50']:6.1f} ms  p99 {lat['p99']:6.1f} ms   dropped {stats['dropped']}"
                  f"   | inspection alone in {workers} threads {ceiling:7.1f}/s (engine / that {fps / ceiling:4.2f})")

        print("\n2. engine overhead on one worker against a plain loop (alternating rounds)")
        ratios = []
        for _ in range(args.rounds):
            engine_s, _ = run_engine(root, state, 1, args.frames)
            loop_s = plain_loop(root, state, args.frames)
            ratios.append(engine_s / loop_s)
            print(f"   engine {args.frames / engine_s:7.1f} frames/s   plain loop {args.frames / loop_s:7.1f} frames/s"
                  f"   ratio {engine_s / loop_s:5.3f}")
        median = statistics.median(ratios)
        print(f"   overhead (median) {100 * (median - 1):+.1f} %   target <= 10 %   {'OK' if median <= 1.10 else 'MISSED'}")

        print("\n3. a camera faster than inspection (paced at 3x one worker, queue of 8)")
        rate = 3 * one_worker_fps
        depths: list[int] = []
        halfway: list[dict] = []
        frames = int(rate * 4)
        seconds, stats = run_engine(root, state, 1, frames, rate=rate, queue=8, sample=depths, halfway=halfway)
        lat, half = stats["latency_ms"], halfway[0] if halfway else stats
        print(f"   camera {rate:.0f} frames/s for {seconds:.1f} s: grabbed {stats['grabbed']}, inspected "
              f"{stats['frames']}, dropped {stats['dropped']} (grabbed = inspected + dropped: "
              f"{stats['grabbed'] == stats['frames'] + stats['dropped']})")
        print(f"   queue depth max {max(depths or [0])} of {stats['queue']['capacity']}")
        print(f"   latency p99 at half time {half['latency_ms']['p99']:.1f} ms, at the end {lat['p99']:.1f} ms"
              f" (end / half {lat['p99'] / half['latency_ms']['p99']:.2f}: does not grow with the backlog of"
              f" {stats['dropped']} frames a queue without a bound would hold)")


if __name__ == "__main__":
    main()
