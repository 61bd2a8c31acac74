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

A second set of cases (``--cases products``) uses products made from
photographs (scikit-image's data: coffee, rocket, gravel), a white moulded
housing and a page of repeating print (bench/_scenes.py, ProductScene), each
with small faint films (0.25-0.29 % of the frame, contrast 0.5-0.6), printed
codes of about 0.25 % and larger parts:

* small parts at the taught threshold: every goal part (at least 0.25 % of
  the frame, contrast at least 0.5) whose AUROC is at least 0.99 must be
  judged NG in at least 95 % of the shots lacking it;
* large shifts: FULL line variation with parts (and the teach shots) shifted
  up to +-8, +-40 and +-64 px per axis (+-64 not on the repeating print);
  +-40 and +-64 must lose nothing against +-8 (false alarms, AUROC and
  detection of the goal parts); "unsure" is the share of the new good shots
  whose registration the result calls unsure (placed right, it should be 0);
* exposure drift: taught with the exposure steady (+-3 %), then judged with
  it steady and drifting +-20 %, on the white housing and the page; the drift
  may add at most 0.5 % false alarms;
* calibration below the floor: ``calibrate_threshold`` with 60 good shots and
  3 shots lacking each part, at +-8 px: the threshold it sets against the
  good-shot floor (auto_threshold of those good scores), and the false alarms
  and detection after it.

``--previous REV`` runs everything with the detector of git revision REV
instead of the installed one (before/after figures from one tree).

    python bench/presence_quality.py [--cases board products] [--seeds 1 2 3] [--good 400] [--per-part 20]
                                     [--jobs 4] [--cache DIR] [--previous REV]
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
from _scenes import FULL, MILD, ProductScene, Scene, Variation, previous_detector  # noqa: E402

from tavro.inspection.modules.anomaly import detector as anomaly  # noqa: E402
from tavro.inspection.modules.presence.inspector import PresenceInspector  # noqa: E402
from tavro.schemas.common import Verdict  # noqa: E402

N_TEACH = 10
STEADY = Variation(brightness=0.03, gamma=0.05, gradient=0.05)
LEVELS = {"MILD": MILD, "FULL": FULL, "S8": FULL, "S40": Variation(shift=40.0), "S64": Variation(shift=64.0),
          "STEADY": STEADY, "DRIFT": Variation(brightness=0.20, gamma=0.05, gradient=0.05)}
GOAL_FA = {"MILD": 0.005, "FULL": 0.01}
PRODUCTS = ("coffee", "rocket", "gravel", "white", "print")
REPEATING = ("print",)
BRIGHT = ("white", "print")

_SCENES: dict[str, Scene] = {}


def _scene(key: str) -> Scene:
    """"7" is the board of seed 7; "coffee" a product scene (seed 1)."""
    scene = _SCENES.get(key)
    if scene is None:
        cv2.setNumThreads(1)
        scene = _SCENES[key] = Scene(int(key)) if key.isdigit() else ProductScene(1, key)
    return scene


def _shot(args):
    seed, i, level, missing, cache = args
    name = f"s{seed}" if str(seed).isdigit() else str(seed)
    path = Path(cache, f"{name}-{level}-{missing or 'good'}-{i}.jpg") if cache else None
    if path is not None and path.exists():
        return cv2.imdecode(np.frombuffer(path.read_bytes(), np.uint8), cv2.IMREAD_COLOR)
    scene = _scene(str(seed))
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
    ap.add_argument("--cases", nargs="+", default=["board", "products"], choices=["board", "products"])
    ap.add_argument("--products", nargs="+", default=list(PRODUCTS), choices=list(PRODUCTS))
    ap.add_argument("--previous", default="", help="git revision whose detector to measure instead")
    args = ap.parse_args()
    cv2.setNumThreads(1)
    if args.cache:
        Path(args.cache).mkdir(parents=True, exist_ok=True)
    if args.previous:
        import tavro.inspection.modules.presence.inspector as module
        module.detector = previous_detector(args.previous)
        print(f"detector of {args.previous}")

    started = time.perf_counter()
    with ProcessPoolExecutor(args.jobs) as pool:
        def shots(seed, indices, level, missing=None):
            return list(pool.map(_shot, [(seed, i, level, missing, args.cache) for i in indices], chunksize=4))

        if "board" in args.cases:
            boards(args, shots)
        if "products" in args.cases:
            products(args, shots)
    print(f"({time.perf_counter() - started:.0f} s)")


def boards(args, shots) -> None:
    inspector = PresenceInspector()
    summary = []
    worst_visible = 1.0
    for seed in args.seeds:
        scene = Scene(seed)
        for level in GOAL_FA:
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
    for level in list(GOAL_FA) + ["CALIBRATED"]:
        rows = [r for r in summary if r[1] == level]
        if rows:
            fa, n = sum(r[2] for r in rows), sum(r[3] for r in rows)
            goal = GOAL_FA.get(level, 0.01)
            print(f"  {level:<11}{fa:>5}/{n:<6} = {fa / n:.2%}   [goal <= {goal:.1%}]")
    print(f"smallest AUROC of a goal part: {worst_visible:.4f}   [goal >= 0.99]")


def _judge(inspector, state, images) -> list[float]:
    return [inspector.inspect(im, state, with_overlay=False).score for im in images]


def _case(args, shots, inspector, product, teach_level, level):
    """Teach at ``teach_level``, judge at ``level``: (state, false-alarm rate, {part: (AUROC, NG rate)}, share of
    the good shots whose registration was reported unsure)."""
    scene = _scene(product)
    state = inspector.teach(shots(product, range(N_TEACH), teach_level), {"product_id": product})
    results = [inspector.inspect(im, state, with_overlay=False)
               for im in shots(product, range(1000, 1000 + args.good), level)]
    good = [r.score for r in results]
    unsure = sum(r.details.get("position", {}).get("sure") is False for r in results) / len(results)
    fa = sum(s > state.threshold for s in good) / len(good)
    parts = {}
    for part in scene.parts:
        scores = _judge(inspector, state, shots(product, range(args.per_part), level, part.name))
        parts[part.name] = (auroc(good, scores), sum(s > state.threshold for s in scores) / len(scores))
    return state, fa, parts, unsure


def _goal_part(part) -> bool:
    return part.area_fraction >= 0.0025 and max(part.grey_contrast, part.colour_contrast) >= 0.5


def products(args, shots) -> None:
    inspector = PresenceInspector()
    results = {}
    for product in args.products:
        scene = _scene(product)
        print(f"\nproduct {product}: parts " + ", ".join(
            f"{p.name} {p.kind} {p.area_fraction:.2%} c{max(p.grey_contrast, p.colour_contrast):.2f}"
            + ("" if _goal_part(p) else " (not a goal)") for p in scene.parts))
        cases = [("S8", "S8"), ("S40", "S40")] + ([("S64", "S64")] if product not in REPEATING else [])
        if product in BRIGHT:
            cases += [("STEADY", "STEADY"), ("STEADY", "DRIFT")]
        for teach_level, level in cases:
            state, fa, parts, unsure = _case(args, shots, inspector, product, teach_level, level)
            results[product, level] = (state.threshold, fa, parts)
            goal = [parts[p.name] for p in scene.parts if _goal_part(p)]
            print(f"  {level:<7} threshold {state.threshold:.3f}  false alarms {fa:6.2%}  goal parts: AUROC min "
                  f"{min(a for a, _ in goal):.4f}, NG rate min {min(d for _, d in goal):6.1%}, unsure {unsure:.1%}  | " +
                  " ".join(f"{name}:{a:.3f}/{d:.0%}" for name, (a, d) in parts.items()))
        # Calibration at +-8 px with shots lacking each part.
        state = inspector.teach(shots(product, range(N_TEACH), "S8"), {"product_id": product})
        cal_good = shots(product, range(5000, 5060), "S8")
        cal_defect = [im for p in scene.parts for im in shots(product, range(100, 103), "S8", p.name)]
        try:
            inspector.calibrate_threshold(state, cal_good, cal_defect)
        except ValueError as exc:
            print(f"  calibration refused: {exc}")
            continue
        floor = anomaly.auto_threshold(_judge(inspector, state, cal_good), sigma=state.params["calibration"]["sigma"])
        after = _judge(inspector, state, shots(product, range(6000, 6000 + args.good), "S8"))
        fa = sum(s > state.threshold for s in after) / len(after)
        caught = [sum(s > state.threshold for s in _judge(inspector, state, shots(product, range(args.per_part), "S8",
                                                                                   p.name))) / args.per_part
                  for p in scene.parts if _goal_part(p)]
        print(f"  calibrated: threshold {state.threshold:.3f} against the good-shot floor {floor:.3f} "
              f"({'below' if state.threshold < floor - 1e-9 else 'not below'}); false alarms {fa:.2%}, goal parts NG rate "
              f"min {min(caught):.1%}")
        results[product, "CAL"] = (state.threshold, fa, caught)

    print("\nsummary:")
    missed = [(product, level, name, a, d) for (product, level), (_, _, parts) in results.items() if level != "CAL"
              for name, (a, d) in parts.items()
              if _goal_part(next(p for p in _scene(product).parts if p.name == name)) and a >= 0.99 and d < 0.95]
    n = sum(1 for (product, level), (_, _, parts) in results.items() if level != "CAL"
            for name, (a, _) in parts.items()
            if _goal_part(next(p for p in _scene(product).parts if p.name == name)) and a >= 0.99)
    print(f"  goal parts with AUROC >= 0.99 caught < 95 % at the taught threshold: {len(missed)} of {n}   [goal 0]")
    for row in missed:
        print("    {} {} {}: AUROC {:.3f}, NG rate {:.0%}".format(*row))
    for product in args.products:
        row = []
        for level in ("S8", "S40", "S64"):
            hit = results.get((product, level))
            if hit:
                goal = [v for k, v in hit[2].items() if _goal_part(next(p for p in _scene(product).parts if p.name == k))]
                row.append(f"{level}: FA {hit[1]:.2%}, AUROC {min(a for a, _ in goal):.3f}, "
                           f"NG {min(d for _, d in goal):.0%}")
        print(f"  shifts  {product:<8} " + " | ".join(row))
    for product in args.products:
        if (product, "DRIFT") in results:
            steady, drift = results[product, "STEADY"][1], results[product, "DRIFT"][1]
            print(f"  drift   {product:<8} false alarms steady {steady:.2%}, drifting +-20 % {drift:.2%}: "
                  f"added {drift - steady:+.2%}   [goal <= +0.5 %]")


if __name__ == "__main__":
    main()
