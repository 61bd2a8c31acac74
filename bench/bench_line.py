"""The line engine end to end at 1280 x 1024 on the synthetic camera, against what the machine can do.

References, measured in the same run:
- R1: one process inspecting in a plain loop (the module's inspect, the heat-map for NG frames as
  the line draws it; native thread pools held to one thread), frames/s;
- the process pool: N such loops in N processes at once (``ProcessPoolExecutor``), frames/s: what
  N cores give without any line around them. Its ratio to R1 x N is printed too;
- at 20 % NG, R1's loop with each NG result's images also encoded as the journal keeps them:
  the share of R1 that no line keeping NG images can pass.

1. Frames/s of the engine in steady state (free-running camera, journal sink keeping NG images;
   timed from the first tenth of the frames on, while the worker processes map the camera's
   buffers for the first time, to the last result: the figure given is the time for all frames
   at that rate; the stop that follows is printed apart) with 1, 2, 4, ...
   workers up to the cores available, at 0 % and 20 % NG: the ratio to R1 x min(workers, cores)
   (goal on all cores: >= 0.8 at no NG, >= 0.6 at 20 % NG; on 2 cores >= 0.8 / >= 0.7), and
   whether frames/s ever fell with more workers; with a worker per core, also the ratio to the
   process pool (what the line keeps of what its cores can do in plain loops).
2. Latency: a camera paced at half the engine's capacity on all cores; p50/p99 grab-to-journal
   in steady state (the first second is printed apart) against the single-frame inspection time
   (R1's median per frame; goal p99 <= 3x).
3. A camera faster than inspection: dropped frames counted, the queue bounded.

By default the whole run is made on every core, then once more in a child process held to cores 0
and 1 (``--cpus 0,1``, as ``taskset -c 0,1`` would). The load of the machine is printed with each
part: the figures are only comparable within one run.

    python bench/bench_line.py [--frames 2000] [--cpus 0,1] [--no-pinned]
"""

from __future__ import annotations

import argparse
import os
import statistics
import subprocess
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

SIZE = tuple(int(x) for x in os.environ.get("BENCH_SIZE", "1280x1024").split("x"))
THREADS_ONE = {"OMP_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1", "MKL_NUM_THREADS": "1"}


def line(root: Path, workers, ng_share: float, rate: float = 0.0, queue: int = 8, sinks=None):
    from tavro.line.config import parse

    table = {
        "line": {"product": "bench", "workers": workers, "data": str(root), "queue": queue},
        "io": {"camera": {"driver": "synthetic", "width": SIZE[0], "height": SIZE[1], "rate": rate, "seed": 3,
                          "ng_share": ng_share}},
    }
    if sinks:
        table["sinks"] = sinks
    return parse(table)


def load() -> str:
    return "load " + " ".join(f"{x:.1f}" for x in os.getloadavg())


# -- the references: plain loops in processes --------------------------------------------------
_child: dict = {}


def _child_init(state, ng_share: float, barrier=None) -> None:
    import cv2

    cv2.setNumThreads(1)
    from tavro.inspection.modules.presence.inspector import PresenceInspector
    from tavro.io.camera import make_camera
    from tavro.line.process_workers import overlay_mode

    camera = make_camera(line(Path("."), 1, ng_share).camera)
    camera.open()
    _child["shots"] = [camera.grab(1.0) for _ in range(32)]
    _child["barrier"] = barrier
    _child["inspector"] = inspector = PresenceInspector()
    _child["mode"] = overlay_mode(inspector, "presence")  # as a worker process inspects: NG frames once
    _child["state"] = state


def _child_loop(frames: int, encode: bool = False) -> tuple[float, float, list[float]]:
    """Inspects ``frames`` frames in a plain loop: (start, end, seconds per frame). ``encode``: the
    images of each NG result encoded too, as a line that journals them encodes them."""
    from tavro.line.process_workers import encode_images, inspect_frame

    shots, inspector, state, mode = _child["shots"], _child["inspector"], _child["state"], _child["mode"]
    if _child["barrier"] is not None:
        _child["barrier"].wait()  # every process starts at once (and each takes one loop)
    per: list[float] = []
    start = time.perf_counter()
    for i in range(frames):
        f = shots[i % len(shots)]
        t0 = time.perf_counter()
        result = inspect_frame(inspector, state, f.image, f.frame_id, module="presence", roi=None, overlay=mode)
        if encode:
            encode_images(result, f.image)
        per.append(time.perf_counter() - t0)
    return start, time.perf_counter(), per


def references(state, ng_share: float, n: int, frames: int) -> tuple[float, float, float, float]:
    """(R1 frames/s, median seconds per frame, frames/s of n plain loops in n processes, R1 with
    the NG images encoded)."""
    import multiprocessing

    ctx = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(1, mp_context=ctx, initializer=_child_init, initargs=(state, ng_share)) as ex:
        ex.submit(_child_loop, 100).result()  # warm-up (the detector settles over its first frames)
        start, end, per = ex.submit(_child_loop, frames).result()
        r1_encoding = r1 = frames / (end - start)
        if ng_share > 0:
            start_e, end_e, _ = ex.submit(_child_loop, frames, True).result()
            r1_encoding = frames / (end_e - start_e)
    barrier = ctx.Barrier(n)
    with ProcessPoolExecutor(n, mp_context=ctx, initializer=_child_init, initargs=(state, ng_share, barrier)) as ex:
        list(ex.map(_child_loop, [100] * n))  # warm-up
        done = list(ex.map(_child_loop, [frames] * n))
    wall = max(d[1] for d in done) - min(d[0] for d in done)
    return r1, statistics.median(per), n * frames / wall, r1_encoding


# -- the engine --------------------------------------------------------------------------------
def run_engine(root: Path, state, workers, frames: int, ng_share: float, rate: float = 0.0, queue: int = 8,
               sample: list | None = None) -> tuple[float, dict]:
    from tavro.io.camera import make_camera
    from tavro.line.engine import Engine

    config = line(root, workers, ng_share, rate, queue)
    camera = make_camera(config.camera)
    camera.open()  # shots made before the clock starts
    engine = Engine(config, camera=camera, model_state=state, max_frames=frames)
    warm = getattr(engine, "prepare", None)
    if warm is not None:
        warm()  # worker processes started before the clock starts
    started = time.perf_counter()
    engine.start()
    marks: list[tuple[float, int]] = []
    first_second = None
    while not engine.wait(0.01):
        stats = engine.stats()
        marks.append((time.perf_counter(), stats["frames"]))
        if first_second is None and marks[-1][0] - started >= 1.0:
            first_second = stats["latency_ms"]
        if sample is not None:
            sample.append(stats["queue"]["depth"])
    ended = time.perf_counter()
    stats = engine.stats()
    # Steady state: timed from the first tenth of the frames on (until then the worker processes
    # map the camera's buffers for the first time), to the last result (the stop after it is
    # given apart, as ``stop_s``).
    skip = frames // 10
    start_at = next(((t, n) for t, n in marks if n >= skip), None)
    last_at = next((t for t, n in marks if n >= stats["frames"]), ended)
    stats["stop_s"] = ended - last_at
    stats["first_second_latency_ms"] = first_second
    if start_at is None or stats["frames"] - start_at[1] < frames // 2:
        return ended - started, stats
    return (last_at - start_at[0]) * stats["frames"] / (stats["frames"] - start_at[1]), stats


def worker_counts(cores: int) -> list[int]:
    out, n = [], 1
    while n < cores:
        out.append(n)
        n *= 2
    return out + [cores]


def measure(args) -> None:
    from _bench import scratch

    from tavro.line.teach import frames_from_camera, teach_product

    cores = len(os.sched_getaffinity(0))
    print(f"=== {cores} cores ({sorted(os.sched_getaffinity(0))}), synthetic camera {SIZE[0]} x {SIZE[1]}, "
          f"{args.frames} frames per engine run, {load()}")
    with scratch() as root:
        config = line(root, 1, 0.2)
        state = teach_product(config, frames_from_camera(config, 10), source="bench")
        per_frame_s = None
        capacity = 0.0
        for ng_share in (0.0, 0.2):
            r1, per, pool, r1_encoding = references(state, ng_share, cores, max(400, args.frames // cores))
            per_frame_s = per_frame_s or per
            print(f"\n{100 * ng_share:.0f} % NG   R1 {r1:7.1f}/s   process pool of {cores}: {pool:7.1f}/s "
                  f"= {pool / (r1 * cores):.2f} x R1 x {cores}   ({load()})")
            if ng_share > 0:
                # A line that journals NG images encodes each one (JPEG, as the journal keeps it):
                # R1 leaves that out, so no line can pass this share of R1 x workers.
                print(f"   R1 with each NG image encoded as the journal keeps it: {r1_encoding:7.1f}/s "
                      f"= {r1_encoding / r1:.2f} x R1 (the most a line that keeps them can reach)")
            last, fell = 0.0, False
            for workers in worker_counts(cores):
                seconds, stats = run_engine(root, state, workers, args.frames, ng_share)
                fps = stats["frames"] / seconds
                fell = fell or fps < last * 0.97
                last = max(last, fps)
                if ng_share == 0.0:
                    capacity = max(capacity, fps)
                used = min(workers, cores)
                lat = stats["latency_ms"]
                share = f" = {fps / pool:.2f} x the pool" if workers == cores else ""
                print(f"   workers {workers}: {fps:7.1f} frames/s = {fps / (r1 * used):.2f} x R1 x {used}{share}"
                      f"   latency p50 {lat['p50']:6.1f} ms p99 {lat['p99']:6.1f} ms   dropped {stats['dropped']}"
                      f"   stop {1000 * stats['stop_s']:.0f} ms"
                      f"   ({load()})")
            print(f"   frames/s fell with more workers: {'YES' if fell else 'no'}")

        print(f"\nlatency at half capacity (camera paced at {capacity / 2:.0f} frames/s, 0 % NG, {cores} workers)")
        rate = capacity / 2
        # The engine's figures cover its last 4096 results: the run lasts 1.5 s longer than those,
        # so they are the steady state; the start (each worker's first frames, the camera's
        # buffers mapped by each worker for the first time) is given apart, from the first second.
        seconds, stats = run_engine(root, state, cores, max(int(rate * 4), 4096 + int(rate * 1.5)), 0.0, rate=rate)
        lat, start = stats["latency_ms"], stats["first_second_latency_ms"] or {}
        print(f"   p50 {lat['p50']:.1f} ms  p99 {lat['p99']:.1f} ms   single-frame inspect {1000 * per_frame_s:.1f} ms"
              f"   p99 / inspect = {lat['p99'] / (1000 * per_frame_s):.2f} (goal <= 3)   dropped {stats['dropped']}"
              f"   ({load()})")
        print(f"   the first second alone: p50 {start.get('p50') or 0:.1f} ms  p99 {start.get('p99') or 0:.1f} ms")

        print("\na camera faster than inspection (paced at 3x one worker's rate, 1 worker, queue of 8)")
        rate = 3 * r1
        depths: list[int] = []
        frames = int(rate * 3)
        seconds, stats = run_engine(root, state, 1, frames, 0.2, rate=rate, queue=8, sample=depths)
        print(f"   camera {rate:.0f} frames/s for {seconds:.1f} s: grabbed {stats['grabbed']}, inspected "
              f"{stats['frames']}, dropped {stats['dropped']} (grabbed = inspected + dropped: "
              f"{stats['grabbed'] == stats['frames'] + stats['dropped']}); queue depth max {max(depths or [0])} of "
              f"{stats['queue']['capacity']}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--frames", type=int, default=2000)
    parser.add_argument("--cpus", help="run held to these cores only (for example 0,1)")
    parser.add_argument("--no-pinned", action="store_true", help="skip the second run on cores 0 and 1")
    args = parser.parse_args()
    os.environ.update(THREADS_ONE)
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
        measure(args)
        return
    measure(args)
    if not args.no_pinned and len(os.sched_getaffinity(0)) > 2:
        print()
        subprocess.run([sys.executable, __file__, "--frames", str(args.frames), "--cpus", "0,1"], check=False)


if __name__ == "__main__":
    main()
