"""The anomaly (patchcore) inspection: quality on real surfaces, speed on one core, the line's workers.

The shots are real photographs from scikit-image's sample data (brick, gravel,
coffee, a cat's fur, grass) at 1280 x 1024, varied as on a line (shift of a
few pixels, a fraction of a degree, brightness, sensor noise); faulty shots
carry one surface defect: a thin scratch, a stain, a small foreign object or a
patch of coarser texture (tests/support/surface_scenes.py). The weights are
built by the converter into a scratch mirror and downloaded from it, as a
plant would download them.

1. Quality, per scene, on one surface shot again and again (a printed part) and
   on pieces that each show another part of the surface (a window moving over
   a photograph half as large again as the frame: brick, gravel or grass
   differ from piece to piece, which a template cannot follow): both inspections taught from the same ``--teach`` good
   shots; image AUROC of the score (new good shots against faulty ones), per
   defect kind and over all kinds, and the false alarms at the taught threshold
   on ``--good`` new good shots, patchcore beside presence on the same shots.
   Goals (patchcore): AUROC >= 0.98, false alarms <= 1 %.
2. Speed, the process bound to one core: inspections/s at 1280 x 1024 without
   the heat-map (goal >= 25), with it, and presence's rate as the baseline
   measured in the same run; teach of 50 shots (goal <= 10 s); memory of a
   taught product: the bank and the stored model file (goal <= 64 MiB).
3. The line engine on patchcore with 1, 2 and 4 workers (ONNX Runtime runs one
   thread per inspection, so the threads at work are the workers): frames/s,
   latency p50/p99 and the speed-up over one worker.

    python bench/patchcore_bench.py [--teach 30] [--good 100] [--per-kind 15] [--scenes brick gravel ...]
                                    [--travel 0.5 0]
                                    [--skip quality speed engine]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "support"))

from _bench import MiB, scratch  # noqa: E402
from surface_scenes import DEFECTS, SurfaceScene  # noqa: E402

SCENES = ("brick", "gravel", "coffee", "chelsea", "grass")


def auroc(good, bad) -> float:
    g, b = np.asarray(good, float), np.asarray(bad, float)
    return float((b[:, None] > g[None]).mean() + 0.5 * (b[:, None] == g[None]).mean())


def fetch_weights(root: Path) -> None:
    """Build the module's files into a mirror folder and download them into a scratch cache."""
    from tavro.inspection.modules.patchcore import convert

    convert.build(root / "mirror")
    os.environ["TAVRO_WEIGHTS_BASE_URL"] = (root / "mirror" / "patchcore").as_uri()
    os.environ["TAVRO_CACHE_DIR"] = str(root / "cache")
    os.environ["TAVRO_WEIGHTS_DIR"] = str(root / "weights")
    import tavro.weights as weights

    weights.download_module("patchcore", show=False)


def inspectors():
    from tavro.inspection.modules.patchcore.inspector import PatchcoreInspector
    from tavro.inspection.modules.presence.inspector import PresenceInspector

    return {"patchcore": PatchcoreInspector(), "presence": PresenceInspector()}


def quality(args, travel: float) -> None:
    what = ("every piece shows another part of the surface (a window moving over half the frame's size "
            "more)" if travel else "one surface, as a printed part: only the small variations of a line")
    print(f"1. quality (patchcore input_size {args.input_size}, bank_size {args.bank_size}), {what}: taught from {args.teach} good shots; {args.good} new good shots and "
          f"{args.per_kind} faulty shots per kind and scene (1280 x 1024)")
    kinds = DEFECTS
    pooled: dict[str, dict[str, list]] = {m: {"fa": [], "auc": []} for m in ("patchcore", "presence")}
    for name in args.scenes:
        scene = SurfaceScene(name, seed=1, travel=travel)
        teach = [scene.shot(i) for i in range(args.teach)]
        good = [scene.shot(1000 + i) for i in range(args.good)]
        bad = {k: [scene.shot(2000 + i, k) for i in range(args.per_kind)] for k in kinds}
        for module, inspector in inspectors().items():
            options = {"input_size": args.input_size, "bank_size": args.bank_size} if module == "patchcore" else {}
            state = inspector.teach(teach, {"product_id": name, **options})
            score = lambda img: float(inspector.inspect(img, state, with_overlay=False).score)  # noqa: E731
            g = [score(img) for img in good]
            false_alarms = float(np.mean(np.array(g) > state.threshold))
            per = {k: [score(img) for img in bad[k]] for k in kinds}
            every = [s for k in kinds for s in per[k]]
            detected = float(np.mean(np.array(every) > state.threshold))
            pooled[module]["fa"].append(false_alarms)
            pooled[module]["auc"].append(auroc(g, every))
            cells = "  ".join(f"{k} {auroc(g, per[k]):.3f}" for k in kinds)
            print(f"   {name:8s} {module:9s} AUROC all {auroc(g, every):.3f} ({cells})   "
                  f"false alarms {false_alarms:6.1%}   detected at threshold {detected:6.1%}", flush=True)
    for module, p in pooled.items():
        print(f"   {module:9s} over scenes: AUROC min {min(p['auc']):.3f} mean {np.mean(p['auc']):.3f}; "
              f"false alarms max {max(p['fa']):.1%}")


def _rate(fn, images, seconds: float = 4.0) -> float:
    fn(images[0])
    n, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        fn(images[n % len(images)])
        n += 1
    return n / (time.perf_counter() - start)


def speed(args, root: Path) -> None:
    from tavro.line.store import ProductStore

    cpu = sorted(os.sched_getaffinity(0))[0]
    os.sched_setaffinity(0, {cpu})
    print(f"2. speed on one core (cpu {cpu}), 1280 x 1024; load average {os.getloadavg()[0]:.1f} "
          f"on {os.cpu_count()} cores")
    scene = SurfaceScene("coffee", seed=2)
    shots = [scene.shot(i) for i in range(50)]
    tests = [scene.shot(100 + i, DEFECTS[i % 4] if i % 3 == 0 else None) for i in range(12)]
    ins = inspectors()
    states = {}
    for module in ("patchcore", "presence"):
        ins[module].teach(shots[:3], {})  # sessions opened, caches warm
        start = time.perf_counter()
        states[module] = ins[module].teach(shots, {"product_id": module})
        print(f"   {module:9s} teach of 50 shots {time.perf_counter() - start:6.2f} s")
    rates = {}
    for module in ("patchcore", "presence"):
        for overlay in (False, True):
            rates[module, overlay] = _rate(lambda img: ins[module].inspect(img, states[module], with_overlay=overlay),
                                           tests)
        print(f"   {module:9s} {rates[module, False]:6.1f} inspections/s without the heat-map, "
              f"{rates[module, True]:6.1f} with it")
    print(f"   patchcore / presence (without heat-map): {rates['patchcore', False] / rates['presence', False]:.2f}")
    state = states["patchcore"]
    path = ProductStore(root / "data").save(state, source="bench", frames=50)
    bank = state.arrays["bank"]
    print(f"   taught product: bank {bank.shape[0]} x {bank.shape[1]} = {bank.nbytes / MiB:.2f} MiB, "
          f"model file {path.stat().st_size / MiB:.2f} MiB")
    os.sched_setaffinity(0, set(range(os.cpu_count() or 1)))


def engine(args, root: Path) -> None:
    from tavro.io.camera.base import Camera, EndOfStream, Frame
    from tavro.line.config import parse
    from tavro.line.engine import Engine

    scene = SurfaceScene("brick", seed=3)
    shots = [scene.shot(i, DEFECTS[i % 4] if i % 5 == 0 else None) for i in range(40)]
    state = inspectors()["patchcore"].teach([scene.shot(500 + i) for i in range(20)], {"product_id": "bench"})

    class Replay(Camera):
        driver = "replay"
        realtime = False

        def __init__(self, count: int) -> None:
            super().__init__({})
            self.count, self.i = count, 0

        def grab(self, timeout: float):
            if self.i >= self.count:
                raise EndOfStream()
            self.i += 1
            return Frame(image=shots[self.i % len(shots)], frame_id=self.i, grabbed_at=time.monotonic())

    print(f"3. the engine on patchcore, {args.frames} frames, 1280 x 1024 (1 ONNX Runtime thread per inspection); "
          f"load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    base = None
    for workers in (1, 2, 4):
        config = parse({"line": {"product": "bench", "module": "patchcore", "workers": workers,
                                 "data": str(root / f"line{workers}")},
                        "io": {"camera": {"driver": "synthetic"}}})
        eng = Engine(config, camera=Replay(args.frames), model_state=state, max_frames=args.frames)
        start = time.perf_counter()
        eng.start()
        eng.wait()
        seconds = time.perf_counter() - start
        st = eng.stats()
        fps = st["frames"] / seconds if isinstance(st.get("frames"), (int, float)) else args.frames / seconds
        base = base or fps
        lat = st["latency_ms"] or {"p50": float("nan"), "p99": float("nan")}
        print(f"   workers {workers}: {fps:6.1f} frames/s   latency p50 {lat['p50']:6.1f} ms  p99 {lat['p99']:6.1f} ms"
              f"   speed-up over 1 worker {fps / base:.2f}", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--teach", type=int, default=30)
    parser.add_argument("--good", type=int, default=100)
    parser.add_argument("--per-kind", type=int, default=15)
    parser.add_argument("--frames", type=int, default=200)
    parser.add_argument("--input-size", type=int, default=320, help="patchcore's input_size for the quality runs")
    parser.add_argument("--bank-size", type=int, default=2048, help="patchcore's bank_size for the quality runs")
    parser.add_argument("--scenes", nargs="+", default=list(SCENES))
    parser.add_argument("--travel", nargs="+", type=float, default=[0.5, 0.0],
                        help="how far pieces differ: 0 one surface, 0.5 a window over 1.5 times the frame")
    parser.add_argument("--skip", nargs="*", default=[], choices=("quality", "speed", "engine"))
    args = parser.parse_args()
    with scratch() as root:
        fetch_weights(root)
        if "quality" not in args.skip:
            for travel in args.travel:
                quality(args, travel)
        if "speed" not in args.skip:
            speed(args, root)
        if "engine" not in args.skip:
            engine(args, root)


if __name__ == "__main__":
    main()
