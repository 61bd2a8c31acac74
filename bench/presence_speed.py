"""Speed of the presence inspection on one core, for 1280 x 1024 BGR shots.

The shots are realistic synthetic ones (bench/_scenes.py, full line
variation: shifted, rotated, relit, JPEG). OpenCV is set to one thread and
NumPy's BLAS to one thread (environment, before NumPy loads). Printed:

* the time to teach from 10 shots;
* inspections per second without and with the overlay, and the inspector's
  own overhead: ``ratio = inspector / direct``, where "direct" calls the same
  host functions (image check, preprocessing, similarity, defect score,
  overlay) straight from Python on the same shots;
* the overlay's cost against the inspection's: ``ratio = (with - without) /
  without`` (the heat-map may cost at most as much as the inspection);
* the inspection against the bare reduction of the shot (three halvings with
  area averaging, which only reads the image): on a loaded machine both slow
  down alike, so this ratio says more than the rates;
* the control flow alone, with host functions that do nothing, against the
  same control flow written in Python;
* where an inspection's time goes: the detector's steps timed one by one
  (medians over the shots), the reduction of the shot inside preprocessing,
  and the same inspection reading every row of the shot (the detector's
  ``ROW_STEP_FROM = 0``) against the default, as a ratio.

All are measured alternately in the same run; medians of per-round figures.

Goals: >= 300 inspections/s without the overlay, >= 100/s with it, overlay
cost <= 1 x the inspection, teach of 10 shots < 1 s, overhead <= 5 %.
With ``--previous REV`` the inspection without the overlay is also timed
against the detector of git revision REV (taught from the same shots).

    taskset -c 3 python bench/presence_speed.py [--rounds 15] [--per-round 40] [--previous REV]
"""

from __future__ import annotations

import argparse
import os
import statistics
import time
import types

os.environ.setdefault("OMP_NUM_THREADS", "1")
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import sys  # noqa: E402
from pathlib import Path  # noqa: E402

import cv2  # noqa: E402

from tavro.inspection.modules.anomaly import detector as anomaly  # noqa: E402
from tavro.inspection.modules.presence import detector, overlay  # noqa: E402
from tavro.inspection.modules.presence import inspector as presence  # noqa: E402
from tavro.schemas.common import InspectionResult, Verdict  # noqa: E402
from tavro.utils.imaging import validate_image  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from _scenes import FULL, Scene, previous_detector  # noqa: E402


def direct(image, state, with_overlay):
    """The host functions that one inspection calls, called straight from Python."""
    validate_image(image)
    template = state.arrays["template"]
    pre = detector.preprocess(image, state.params["template_size"])
    detector.similarity(pre, template)
    score = detector.defect_score(pre, template)
    if hasattr(detector, "result_details"):  # the inspector adds them to every result
        detector.result_details(pre, template)
    passed = score <= state.threshold
    return overlay.render_overlay(image, pre, template, score, passed) if with_overlay else None


def python_inspect(self, image, model_state, *, with_overlay=True):
    """The inspector's control flow written in Python, for the control-flow comparison."""
    if model_state is None or "template" not in model_state.arrays:
        return InspectionResult.error(self.name, "product is not taught yet (run teach first)")
    presence.validate_image(image)
    template = model_state.arrays["template"]
    size = int(model_state.params.get("template_size", presence.detector.TEMPLATE_SIZE))
    pre = presence.detector.preprocess(image, size)
    sim = presence.detector.similarity(pre, template)
    score = presence.detector.defect_score(pre, template)
    threshold = model_state.threshold
    passed = score <= threshold
    details = {"similarity": round(sim, 4), "reason": "present" if passed else "absent_or_changed",
               "ratio_over_threshold": round(score / threshold, 3) if threshold else None}
    if hasattr(presence.detector, "result_details"):
        details.update(presence.detector.result_details(pre, template))
    return InspectionResult(verdict=Verdict.OK if passed else Verdict.NG, score=round(score, 4),
                            threshold=round(threshold, 4), module=self.name, details=details,
                            overlay=presence.overlay_render.render_overlay(image, pre, template, score, passed)
                            if with_overlay else None)


def per_call(fn, shots, repeat=1):
    t0 = time.perf_counter()
    for _ in range(repeat):
        for shot in shots:
            fn(shot)
    return (time.perf_counter() - t0) / (len(shots) * repeat)


def compare(ours, base, shots, rounds, repeat=1):
    """Median per-call times and the median of per-round ratios ours/base, measured alternately."""
    t_ours, t_base, ratios = [], [], []
    for r in range(rounds):
        pair = [(ours, t_ours), (base, t_base)]
        for fn, sink in (pair if r % 2 == 0 else pair[::-1]):
            sink.append(per_call(fn, shots, repeat))
        ratios.append(t_ours[-1] / t_base[-1])
    return statistics.median(t_ours), statistics.median(t_base), statistics.median(ratios)


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rounds", type=int, default=15)
    ap.add_argument("--per-round", type=int, default=40)
    ap.add_argument("--previous", default="", help="git revision whose detector to time against, inspection "
                                                    "without the overlay")
    args = ap.parse_args()
    cv2.setNumThreads(1)

    scene = Scene(seed=4)
    teach_shots = [scene.shot(i, FULL).image for i in range(10)]
    names = [p.name for p in scene.parts]
    shots = [scene.shot(100 + i, FULL).image for i in range(args.per_round // 2)] + \
            [scene.shot(i, FULL, names[i % len(names)]).image for i in range(args.per_round - args.per_round // 2)]
    inspector = presence.PresenceInspector()
    print(f"image {shots[0].shape[1]} x {shots[0].shape[0]} BGR, cv2 threads {cv2.getNumThreads()}, "
          f"load average {os.getloadavg()[0]:.2f}")

    teach_times = []
    for _ in range(5):
        t0 = time.perf_counter()
        state = inspector.teach(teach_shots, {})
        teach_times.append(time.perf_counter() - t0)

    print(f"teach from 10 shots: {statistics.median(teach_times) * 1e3:.1f} ms   [goal < 1000 ms]")

    times = {}
    for with_overlay, target in ((False, 300), (True, 100)):
        ours, base, ratio = compare(lambda im: inspector.inspect(im, state, with_overlay=with_overlay),
                                    lambda im: direct(im, state, with_overlay), shots, args.rounds)
        times[with_overlay] = ours
        label = "with overlay   " if with_overlay else "without overlay"
        print(f"inspect {label}: {1 / ours:7.1f}/s  ({ours * 1e3:.2f} ms; direct host calls {base * 1e3:.2f} ms)"
              f"  ratio = {ratio:.4f}  overhead {ratio - 1:+.2%}   [goal >= {target}/s, overhead <= 5 %]")
    ours, base, ratio = compare(lambda im: inspector.inspect(im, state, with_overlay=True),
                                lambda im: inspector.inspect(im, state, with_overlay=False), shots, args.rounds)
    print(f"overlay cost against the inspection: ratio = {ratio - 1:.3f}   [goal <= 1]")

    def reduce_only(im):
        a = cv2.resize(im, (im.shape[1] // 2, im.shape[0] // 2), interpolation=cv2.INTER_AREA)
        a = cv2.resize(a, (a.shape[1] // 2, a.shape[0] // 2), interpolation=cv2.INTER_AREA)
        return cv2.resize(a, (a.shape[1] // 2, a.shape[0] // 2), interpolation=cv2.INTER_AREA)

    ours, base, ratio = compare(lambda im: inspector.inspect(im, state, with_overlay=False), reduce_only, shots,
                                args.rounds)
    print(f"inspection against reducing the shot by 8: {ours * 1e3:.2f} ms / {base * 1e3:.2f} ms, "
          f"ratio = {ratio:.2f}")

    if args.previous:
        old = previous_detector(args.previous)

        def judged_by(module):
            taught = state if module is detector else inspector_with(module).teach(teach_shots, {})

            def judge(im):
                presence.detector = module
                try:
                    return inspector.inspect(im, taught, with_overlay=False)
                finally:
                    presence.detector = detector
            return judge

        ours, base, ratio = compare(judged_by(detector), judged_by(old), shots, args.rounds)
        print(f"against the detector of {args.previous}: {1 / ours:.1f}/s against {1 / base:.1f}/s, "
              f"ratio of times = {ratio:.3f}")

    stages(state, shots, args.rounds)

    # The control flow alone: host functions that do nothing.
    noop = types.SimpleNamespace(TEMPLATE_SIZE=128, preprocess=lambda image, size: image,
                                 similarity=lambda pre, t: 0.99, defect_score=lambda pre, t: 0.1234567)
    saved = presence.detector, presence.validate_image, presence.overlay_render
    presence.detector, presence.validate_image = noop, (lambda image: None)
    presence.overlay_render = types.SimpleNamespace(render_overlay=lambda *a: "")
    try:
        PyInspector = type("PyInspector", (presence.BaseInspector,), {"name": "presence", "inspect": python_inspect})
        py = PyInspector()
        ours, base, ratio = compare(lambda im: inspector.inspect(im, state), lambda im: py.inspect(im, state),
                                    shots, args.rounds, repeat=250)
        print(f"control flow alone: native {ours * 1e6:.2f} us, Python {base * 1e6:.2f} us per inspection"
              f"  ratio = {ratio:.3f}")
    finally:
        presence.detector, presence.validate_image, presence.overlay_render = saved

    print(f"load average {os.getloadavg()[0]:.2f}")


def inspector_with(module):
    """An inspector that teaches with the image module ``module`` (swapped in for the call)."""
    inspector = presence.PresenceInspector()

    class Teaching:
        def teach(self, images, config):
            presence.detector = module
            try:
                return inspector.teach(images, config)
            finally:
                presence.detector = detector
    return Teaching()


def stages(state, shots, rounds):
    """The detector's steps one by one, and the inspection reading every row against the default."""
    template, size = state.arrays["template"], state.params["template_size"]
    times: dict[str, list[float]] = {}
    for _ in range(max(1, rounds // 3)):
        for image in shots:
            t0 = time.perf_counter()
            detector._reduce(image, detector._factor(image.shape[0], image.shape[1], size))
            t1 = time.perf_counter()
            pre = detector.preprocess(image, size)
            t2 = time.perf_counter()
            detector.similarity(pre, template)  # aligns the shot and corrects its lighting
            t3 = time.perf_counter()
            score = detector.defect_score(pre, template)
            t4 = time.perf_counter()
            overlay.render_overlay(image, pre, template, score, score <= state.threshold)
            t5 = time.perf_counter()
            for name, t in (("reduction (inside preprocess)", t1 - t0), ("preprocess", t2 - t1),
                            ("similarity: align + lighting", t3 - t2), ("defect score", t4 - t3),
                            ("overlay", t5 - t4)):
                times.setdefault(name, []).append(t)
    print("stages (median per shot):  " + ",  ".join(f"{name} {statistics.median(v) * 1e3:.3f} ms"
                                                    for name, v in times.items()))

    def inspect(im):
        pre = detector.preprocess(im, size)
        detector.similarity(pre, template)
        detector.defect_score(pre, template)

    def every_row(im):
        saved = detector.ROW_STEP_FROM
        detector.ROW_STEP_FROM = 0
        try:
            inspect(im)
        finally:
            detector.ROW_STEP_FROM = saved

    ours, base, ratio = compare(every_row, inspect, shots, rounds)
    print(f"reading every row of the shot: {ours * 1e3:.2f} ms against {base * 1e3:.2f} ms, ratio = {ratio:.3f}")


if __name__ == "__main__":
    main()
