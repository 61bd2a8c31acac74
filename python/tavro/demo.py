"""A small inspection line that runs on any machine with nothing to configure.

``run`` brings the demo module's weights into the cache from a mirror folder it
lays out itself (the whole download path: sources, split parts, checksums,
archive, licences), then runs the line engine on the synthetic camera, the same
code path as ``tavro run``: it teaches the product from good shots into the
product store and inspects a stream of frames, journaling every result (NG
images and heat-maps included) in the data folder that ``tavro serve`` shows.
"""

from __future__ import annotations

import os
import shlex
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import cv2

import tavro.weights as weights
from tavro import demo_assets, userdirs
from tavro.deps import set_context
from tavro.inspection.detect import dfine_runner
from tavro.io.camera.producer_scan import discover_producers
from tavro.line.config import parse
from tavro.line.engine import Engine
from tavro.line.teach import frames_from_camera, teach_product
from tavro.management.result_journal import ResultJournal
from tavro.paths import product_logs_dir
from tavro.synthetic import SyntheticProduct

PRODUCT_ID = "demo-board"
TEACH_SHOTS = 10
# Share of the stream that lacks a part.
NG_SHARE = 0.2


def default_root() -> Path:
    """The data folder the demo works in unless told otherwise: the one ``tavro serve`` shows."""
    return userdirs.data_dir()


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
    dropped: int = 0
    errors: int = 0
    latency_ms: tuple = (None, None)
    default_root: bool = True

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

    def lines(self, url: str | None = None) -> list[str]:
        """The summary; ``url``: where the web app serves the results (else the command that would)."""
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
            f"latency            grab to journal p50 {_ms(self.latency_ms[0])}, p99 {_ms(self.latency_ms[1])};"
            f" {self.dropped} frames dropped, {self.errors} errors",
            f"see the results    {self.serve_command()}   then open http://127.0.0.1:8000/?product={PRODUCT_ID}"
            if url is None else f"see the results    open {url}?product={PRODUCT_ID}",
        ]
        return out

    def serve_command(self) -> str:
        """The command that shows the demo's results in the web app, as this shell can run it."""
        from tavro._console import command_name

        command = f"{command_name()} serve"
        if self.default_root:
            return command
        return f"{command} --root {shlex.quote(str(self.root))}"


def _ms(value: float | None) -> str:
    return f"{value:.1f} ms" if value is not None else "-"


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
    path = weights.model_path(demo_assets.MODULE, demo_assets.ONNX_NAME)
    runner = dfine_runner.get_detector(path)
    return getattr(runner, "provider", "") or ""


def demo_config(root: Path, seed: int = 7, size: tuple[int, int] = (640, 512), workers: int = 2) -> Any:
    """The demo's line: the seeded synthetic product on the synthetic camera, journal only."""
    return parse({
        "line": {"product": PRODUCT_ID, "module": "presence", "workers": workers, "name": "demo",
                 "data": str(root)},
        "teach": {"frames": TEACH_SHOTS},
        "io": {
            "camera": {"driver": "synthetic", "seed": seed, "width": size[0], "height": size[1],
                       "ng_share": NG_SHARE},
            "sinks": [{"type": "journal"}],
        },
    })


def run(
    root: Path | None = None,
    frames: int = 300,
    seed: int = 7,
    size: tuple[int, int] = (640, 512),
    out=None,
    workers: int = 2,
) -> Summary:
    """Run the demo line on the engine; print progress and return the summary."""
    out = out or sys.stdout
    if frames < 1:
        raise ValueError("frames must be at least 1")
    root = Path(root) if root is not None else default_root()
    root.mkdir(parents=True, exist_ok=True)
    summary = Summary(root=root.resolve(), default_root=(root.resolve() == default_root().resolve()))

    def say(text: str) -> None:
        out.write(text + "\n")
        out.flush()

    say(f"tavro demo line in {summary.root}")

    say("weights: downloading the demo module from a local mirror")
    fetched = fetch_weights(root / "demo", show=hasattr(sys.stderr, "isatty") and sys.stderr.isatty())
    st = weights.status().get("demo", {})
    summary.weights_ready = bool(st.get("ready"))
    summary.weights_files = [str(p) for p in fetched]
    summary.onnx_provider = _open_demo_model()

    summary.producers = discover_producers()

    config = demo_config(root, seed=seed, size=size, workers=workers)
    say(f"product '{PRODUCT_ID}': synthetic camera, seeded shots ({size[0]} x {size[1]})")
    teach = frames_from_camera(config, TEACH_SHOTS)
    state = teach_product(config, teach, source="the synthetic camera")
    summary.threshold = float(state.threshold)
    say(f"taught from {TEACH_SHOTS} good shots: threshold {summary.threshold:.4f}")
    _save_examples(root, config, teach[0])

    journal = ResultJournal(root)
    journal.clear_logs(PRODUCT_ID)
    summary.journal = journal_dir(root) / "results.jsonl"

    engine = Engine(config, model_state=state, max_frames=frames)
    camera = engine.camera
    events = engine.events.subscribe(maxsize=max(1000, frames + 1))
    progress = _progress_printer(out)
    set_context(config.app_config(), engine)
    try:
        engine.start()  # opens the camera, which makes the shots
        started = time.perf_counter()
        while True:
            event = events.get(timeout=0.5)
            if event is None:
                if engine.wait(0):
                    event = events.get(timeout=0)
                    if event is None:
                        break
                continue
            judged_ng = event.record["verdict"] == "NG"
            summary.frames += 1
            summary.ng += judged_ng
            summary.ok += event.record["verdict"] == "OK"
            summary.inspect_seconds += event.record["elapsed_ms"] / 1000.0
            if camera.truth(event.record["frame_id"]) is not None:
                summary.true_ng += 1
                summary.detected += judged_ng
            else:
                summary.false_alarms += judged_ng
            if summary.frames % 10 == 0 or summary.frames == frames:
                progress(summary.frames, frames, summary.ok, summary.ng, summary.frames / (time.perf_counter() - started))
        engine.wait()
    finally:
        engine.stop()
        events.close()
        set_context(None, None)
    summary.seconds = time.perf_counter() - started
    stats = engine.stats()
    summary.dropped = stats["dropped"]
    summary.errors = stats["error"]
    summary.latency_ms = (stats["latency_ms"]["p50"], stats["latency_ms"]["p99"])
    summary.heartbeat_alive = stats["heartbeat"]["alive"]
    summary.heartbeat_beats = stats["heartbeat"]["beats"]
    summary.images_saved = sum(1 for _ in journal_dir(root).glob("*.jpg"))
    return summary


def _save_examples(root: Path, config: Any, good: Any) -> None:
    """One good and one faulty shot beside the product, to look at."""
    shots_dir = root / "products" / PRODUCT_ID / "shots"
    shots_dir.mkdir(parents=True, exist_ok=True)
    cam = config.camera
    product = SyntheticProduct(seed=cam["seed"], size=(cam["width"], cam["height"]))
    cv2.imwrite(str(shots_dir / "good_example.png"), good)
    cv2.imwrite(str(shots_dir / "missing_part_example.png"), product.missing_part(0).image)


def journal_dir(root: Path) -> Path:
    return product_logs_dir(PRODUCT_ID, root)
