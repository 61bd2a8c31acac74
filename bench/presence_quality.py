"""Quality of the presence inspection on realistic synthetic products (bench/_scenes.py).

For each scene (seed) and each range of line variation (MILD: +-3 px, +-1 deg,
+-12 % brightness and gamma; FULL: +-8 px, +-2 deg, +-25 % brightness, +-20 %
gamma, a +-15 % lighting gradient; both with blur, sensor noise and JPEG), the
inspector is taught from 10 good shots taken under that range. Then:

* false alarms: the share of new good shots judged NG at the taught threshold;
* per part (0.3 % to 3 % of the frame; grey, colour-only, faint and shiny
  parts): the AUROC of the defect score, shots lacking the part against the
  new good shots, and the share of them judged NG at the taught threshold;
* calibration (FULL only): ``calibrate_threshold`` with 20 new good shots and
  shots lacking every part, faint ones included (parts it may not see), then
  the false alarms on other new good shots, next to the held-out rates that
  the calibration reported.

Goals: false alarms <= 0.5 % (MILD) and <= 1 % (FULL) at the taught
threshold, <= 1 % after calibration; AUROC >= 0.99 for every part of at least
0.3 % of the frame whose grey or colour contrast is at least half the image's
spread ("goal" parts; faint parts are reported but not judged).

    python bench/presence_quality.py [--seeds 1 2 3] [--good 400] [--per-part 20] [--jobs 4] [--cache DIR]
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import cv2  # noqa: E402
import numpy as np  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _scenes import FULL, MILD, Scene  # noqa: E402

from tavro.inspection.modules.presence.inspector import PresenceInspector  # noqa: E402
from tavro.schemas.common import Verdict  # noqa: E402

N_TEACH = 10
LEVELS = {"MILD": MILD, "FULL": FULL}
GOAL_FA = {"MILD": 0.005, "FULL": 0.01}

_SCENES: dict[int, Scene] = {}


def _shot(args):
    seed, i, level, missing, cache = args
    path = Path(cache, f"s{seed}-{level}-{missing or 'good'}-{i}.jpg") if cache else None
    if path is not None and path.exists():
        return cv2.imdecode(np.frombuffer(path.read_bytes(), np.uint8), cv2.IMREAD_COLOR)
    scene = _SCENES.get(seed)
    if scene is None:
        cv2.setNumThreads(1)
        scene = _SCENES[seed] = Scene(seed)
    image = scene.shot(i, LEVELS[level], missing).image
    if path is not None:
        tmp = path.with_suffix(f".{os.getpid()}.tmp")
        tmp.write_bytes(scene.last_jpeg)
        os.replace(tmp, path)
    return image


def auroc(negatives, positives) -> float:
    """P(positive score > negative score), ties counting half (Mann-Whitney U)."""
    neg, pos = np.asarray(negatives, float), np.asarray(positives, float)
    greater = (pos[:, None] > neg[None, :]).sum()
    ties = (pos[:, None] == neg[None, :]).sum()
    return float((greater + 0.5 * ties) / (pos.size * neg.size))


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    ap.add_argument("--good", type=int, default=400, help="new good shots per scene and range")
    ap.add_argument("--per-part", type=int, default=20, help="shots lacking each part, per scene and range")
    ap.add_argument("--calib-good", type=int, default=20, help="good shots handed to the calibration")
    ap.add_argument("--calib-defect", type=int, default=3, help="shots per missing part handed to the calibration")
    ap.add_argument("--after", type=int, default=400, help="new good shots judged after the calibration")
    ap.add_argument("--cache", default="", help="folder to keep generated shots in (as their JPEG files) between runs")
    ap.add_argument("--jobs", type=int, default=max(1, min(8, (os.cpu_count() or 2) // 2)))
    args = ap.parse_args()
    cv2.setNumThreads(1)
    if args.cache:
        Path(args.cache).mkdir(parents=True, exist_ok=True)

    inspector = PresenceInspector()
    started = time.perf_counter()
    summary = []
    worst_visible = 1.0
    with ProcessPoolExecutor(args.jobs) as pool:
        def shots(seed, indices, level, missing=None):
            return list(pool.map(_shot, [(seed, i, level, missing, args.cache) for i in indices], chunksize=4))

        for seed in args.seeds:
            scene = Scene(seed)
            for level in LEVELS:
                state = inspector.teach(shots(seed, range(N_TEACH), level), {"product_id": f"scene{seed}"})
                good = [inspector.inspect(im, state, with_overlay=False).score
                        for im in shots(seed, range(1000, 1000 + args.good), level)]
                fa = sum(s > state.threshold for s in good)
                print(f"\nscene {seed} {level}: threshold {state.threshold:.4f} (teach scores held out: mean "
                      f"{state.params['good_score_mean']:.4f}, max {state.params['good_score_max']:.4f}); "
                      f"new good: max {max(good):.4f}, false alarms {fa}/{len(good)} = {fa / len(good):.2%}"
                      f"   [goal <= {GOAL_FA[level]:.1%}]")
                print(f"  {'part':<5}{'kind':<8}{'area':>7}{'grey':>7}{'colour':>8}{'AUROC':>8}{'NG rate':>9}"
                      f"{'min score':>11}")
                for part in scene.parts:
                    scores = [inspector.inspect(im, state, with_overlay=False).score
                              for im in shots(seed, range(args.per_part), level, part.name)]
                    a = auroc(good, scores)
                    ng = sum(s > state.threshold for s in scores) / len(scores)
                    mark = "" if part.visible else "  (faint: not a goal)"
                    if part.visible:
                        worst_visible = min(worst_visible, a)
                    print(f"  {part.name:<5}{part.kind:<8}{part.area_fraction:>7.2%}{part.grey_contrast:>7.2f}"
                          f"{part.colour_contrast:>8.2f}{a:>8.4f}{ng:>9.1%}{min(scores):>11.4f}{mark}")
                summary.append((seed, level, fa, len(good)))
                if level != "FULL":
                    continue
                # Calibration with good shots and shots lacking every part, faint ones included.
                cal_good = shots(seed, range(5000, 5000 + args.calib_good), level)
                cal_defect = [im for part in scene.parts
                              for im in shots(seed, range(100, 100 + args.calib_defect), level, part.name)]
                try:
                    inspector.calibrate_threshold(state, cal_good, cal_defect)
                except ValueError as exc:
                    print(f"  calibration refused: {exc}")
                    continue
                metrics = state.params["calibration"]
                after = [inspector.inspect(im, state, with_overlay=False)
                         for im in shots(seed, range(6000, 6000 + args.after), level)]
                fa_after = sum(r.verdict != Verdict.OK for r in after)
                print(f"  calibrated: threshold {state.threshold:.4f} (sigma {metrics['sigma']}); held-out rates "
                      f"reported: detection {metrics['tpr']:.1%}, good passed {metrics['tnr']:.1%}; "
                      f"new good shots: false alarms {fa_after}/{len(after)} = {fa_after / len(after):.2%}"
                      f"   [goal <= 1 %]")
                summary.append((seed, "CALIBRATED", fa_after, len(after)))

    print("\nfalse alarms, all scenes:")
    for level in list(LEVELS) + ["CALIBRATED"]:
        rows = [r for r in summary if r[1] == level]
        if rows:
            fa, n = sum(r[2] for r in rows), sum(r[3] for r in rows)
            goal = GOAL_FA.get(level, 0.01)
            print(f"  {level:<11}{fa:>5}/{n:<6} = {fa / n:.2%}   [goal <= {goal:.1%}]")
    print(f"smallest AUROC of a goal part: {worst_visible:.4f}   [goal >= 0.99]")
    print(f"({time.perf_counter() - started:.0f} s)")


if __name__ == "__main__":
    main()
