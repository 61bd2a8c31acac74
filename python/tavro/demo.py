"""A small inspection line that runs on any machine with nothing to configure.

``run`` makes a seeded synthetic product, brings the demo module's weights into
the cache from a mirror folder it lays out itself (the whole download path:
sources, split parts, checksums, archive, licences), starts a heartbeat, teaches
the presence inspector from good shots and inspects a stream of frames, the
host's way: it fills in the time, frame number, duration and region of interest
of every result and journals it, NG images and heat-maps included.
"""

from __future__ import annotations

import os
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Callable

PRODUCT_ID = "demo-board"
TEACH_SHOTS = 10
# Share of the stream that lacks a part.
NG_SHARE = 0.2
# Distinct shots generated for the stream, then drawn from at random.
POOL_GOOD, POOL_NG = 24, 12


def default_root() -> Path:
    """Where the demo keeps its product, mirror and journal unless told otherwise."""
    from tavro import userdirs

    return userdirs.data_dir() / "demo"


@dataclass
class Summary:
    root: Path
    frames: int = 0
    ok: int = 0
    ng: int = 0
    true_ng: int = 0
    detected: int = 0  # NG shots judged NG
    false_alarms: int = 0  # good shots judged NG
    seconds: float = 0.0
    inspect_seconds: float = 0.0
    threshold: float = 0.0
    producers: list = field(default_factory=list)
    weights_ready: bool = False
    weights_files: list = field(default_factory=list)
    onnx_provider: str = ""
    heartbeat_alive: bool = False
    heartbeat_beats: int = 0
    journal: Path | None = None
    images_saved: int = 0

    @property
    def detection_rate(self) -> float:
        return self.detected / self.true_ng if self.true_ng else 1.0

    @property
    def false_alarm_rate(self) -> float:
        good = self.frames - self.true_ng
        return self.false_alarms / good if good else 0.0

    @property
    def per_second(self) -> float:
        return self.frames / self.seconds if self.seconds else 0.0

    def lines(self) -> list[str]:
        out = [
            f"frames inspected   {self.frames}  (OK {self.ok}, NG {self.ng})",
            f"detection rate     {self.detection_rate:6.1%}  ({self.detected} of {self.true_ng} shots with a part missing)",
            f"false alarms       {self.false_alarm_rate:6.1%}  ({self.false_alarms} of {self.frames - self.true_ng} good shots)",
            f"throughput         {self.per_second:.1f} inspections/s end to end"
            f" ({self.frames / self.inspect_seconds if self.inspect_seconds else 0:.1f}/s inspecting)",
            f"threshold          {self.threshold:.4f} (taught from {TEACH_SHOTS} good shots)",
            f"camera producers   {len(self.producers)} found"
            + "".join(f"\n                     {p['vendor']}: {p['path']}" for p in self.producers),
            f"weights 'demo'     {'ready' if self.weights_ready else 'NOT ready'}"
            f" ({len(self.weights_files)} files; ONNX Runtime on {self.onnx_provider or 'unknown'})",
            f"heartbeat          {'alive' if self.heartbeat_alive else 'NOT alive'} ({self.heartbeat_beats} beats)",
            f"journal            {self.journal}  ({self.images_saved} images saved)",
        ]
        return out


def _progress_printer(stream) -> Callable[[int, int, int, int, float], None]:
    tty = hasattr(stream, "isatty") and stream.isatty()

    def show(done: int, total: int, ok: int, ng: int, rate: float) -> None:
        line = f"  inspected {done:4d}/{total}  OK {ok:4d}  NG {ng:4d}  {rate:6.1f}/s"
        if tty:
            stream.write("\r" + line)
            if done == total:
                stream.write("\n")
            stream.flush()
        elif done == total or done % 100 == 0:
            stream.write(line + "\n")
            stream.flush()

    return show


def fetch_weights(root: Path, show: bool) -> list[Path]:
    """Lay out the demo mirror under ``root`` and download the demo module from it."""
    from tavro import demo_assets
    import tavro.weights as weights

    mirror = demo_assets.write_mirror(root / "mirror")
    previous = os.environ.get("TAVRO_WEIGHTS_BASE_URL")
    os.environ["TAVRO_WEIGHTS_BASE_URL"] = mirror.resolve().as_uri()
    try:
        return weights.download_module(demo_assets.MODULE, show=show)
    finally:
        if previous is None:
            os.environ.pop("TAVRO_WEIGHTS_BASE_URL", None)
        else:
            os.environ["TAVRO_WEIGHTS_BASE_URL"] = previous


def _open_demo_model() -> str:
    """Open the demo's ONNX model through a runner, as an inspection would; its provider."""
    from tavro import demo_assets
    from tavro.inspection.detect import dfine_runner
    import tavro.weights as weights

    path = weights.model_path(demo_assets.MODULE, demo_assets.ONNX_NAME)
    runner = dfine_runner.get_detector(path)
    return getattr(runner, "provider", "") or ""


def run(
    root: Path | None = None,
    frames: int = 300,
    seed: int = 7,
    size: tuple[int, int] = (640, 512),
    out=None,
) -> Summary:
    """Run the demo line; print progress and return the summary."""
    import numpy as np

    from tavro.inspection.modules.presence.inspector import PresenceInspector
    from tavro.io.camera.producer_scan import discover_producers
    from tavro.management.result_journal import ResultJournal
    from tavro.runtime.heartbeat import Heartbeat
    from tavro.synthetic import SyntheticProduct
    import tavro.weights as weights

    out = out or sys.stdout
    if frames < 1:
        raise ValueError("frames must be at least 1")
    root = Path(root) if root is not None else default_root()
    root.mkdir(parents=True, exist_ok=True)
    summary = Summary(root=root.resolve())

    def say(text: str) -> None:
        out.write(text + "\n")
        out.flush()

    say(f"tavro demo line in {summary.root}")

    say("weights: downloading the demo module from a local mirror")
    fetched = fetch_weights(root, show=hasattr(sys.stderr, "isatty") and sys.stderr.isatty())
    st = weights.status().get("demo", {})
    summary.weights_ready = bool(st.get("ready"))
    summary.weights_files = [str(p) for p in fetched]
    summary.onnx_provider = _open_demo_model()

    summary.producers = discover_producers()

    beats = []
    heartbeat = Heartbeat(0.2, beats.append)
    heartbeat.start()
    try:
        say(f"product '{PRODUCT_ID}': making seeded shots ({size[0]} x {size[1]})")
        product = SyntheticProduct(seed=seed, size=size)
        teach = [product.good(i).image for i in range(TEACH_SHOTS)]
        good_pool = [product.good(TEACH_SHOTS + i) for i in range(POOL_GOOD)]
        ng_pool = [product.missing_part(i) for i in range(POOL_NG)]
        shots_dir = root / "products" / PRODUCT_ID / "shots"
        shots_dir.mkdir(parents=True, exist_ok=True)
        import cv2

        cv2.imwrite(str(shots_dir / "good_example.png"), teach[0])
        cv2.imwrite(str(shots_dir / "missing_part_example.png"), ng_pool[0].image)

        inspector = PresenceInspector()
        state = inspector.teach(teach, {"product_id": PRODUCT_ID})
        summary.threshold = float(state.threshold)
        say(f"taught from {TEACH_SHOTS} good shots: threshold {summary.threshold:.4f}")

        journal = ResultJournal(root)
        journal.clear_logs(PRODUCT_ID)
        summary.journal = root / "products" / PRODUCT_ID / "logs" / "results.jsonl"
        rng = np.random.default_rng(seed)
        roi = {"x": 0, "y": 0, "w": size[0], "h": size[1]}
        progress = _progress_printer(out)
        started = time.perf_counter()
        for frame in range(1, frames + 1):
            if rng.random() < NG_SHARE:
                shot = ng_pool[int(rng.integers(len(ng_pool)))]
            else:
                shot = good_pool[int(rng.integers(len(good_pool)))]
            t0 = time.perf_counter()
            result = inspector.inspect(shot.image, state)
            elapsed = time.perf_counter() - t0
            summary.inspect_seconds += elapsed
            result.inspected_at = time.time()
            result.frame_id = frame
            result.elapsed_ms = elapsed * 1000.0
            result.roi = dict(roi)
            journal.append(PRODUCT_ID, result, shot.image)
            judged_ng = result.verdict.value == "NG"
            summary.frames += 1
            summary.ng += judged_ng
            summary.ok += not judged_ng
            if not shot.good:
                summary.true_ng += 1
                summary.detected += judged_ng
            else:
                summary.false_alarms += judged_ng
            if frame % 10 == 0 or frame == frames:
                progress(frame, frames, summary.ok, summary.ng, frame / (time.perf_counter() - started))
        summary.seconds = time.perf_counter() - started
        summary.images_saved = sum(1 for _ in journal_dir(root).glob("*.jpg"))
    finally:
        summary.heartbeat_alive = heartbeat.is_alive()
        heartbeat.stop()
        summary.heartbeat_beats = len(beats)
    return summary


def journal_dir(root: Path) -> Path:
    from tavro.paths import product_logs_dir

    return product_logs_dir(PRODUCT_ID, root)
