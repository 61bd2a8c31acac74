"""Running a line in the foreground: the engine, the signals that stop it, and the optional web app.

The first SIGINT or SIGTERM stops grabbing and lets the engine finish every frame already grabbed,
flush its sinks and close the camera; the process then exits 0. A second one aborts at once (exit
status 130) without waiting.

At the end one line per sink says what it wrote or delivered and what it lost; a loss is also said
on standard error and in the exit status: ``LOST_STATUS`` when results were lost or not delivered,
``FAULT_STATUS`` when the line stopped by itself because its journal could not be written.
"""

from __future__ import annotations

import os
import signal
import sys
import threading
from typing import Any, Callable, TextIO

from tavro import _console
from tavro._console import StatusLine
from tavro._streams import tell
from tavro.deps import set_context
from tavro.line.config import LineConfig
from tavro.line.engine import Engine
from tavro.line.monitor import sink_endpoint

ABORT_STATUS = 130
LOST_STATUS = 5
FAULT_STATUS = 6


def summary_line(stats: dict[str, Any]) -> str:
    lat = stats["latency_ms"]
    p50 = f"{lat['p50']:.1f}" if lat["p50"] is not None else "-"
    p99 = f"{lat['p99']:.1f}" if lat["p99"] is not None else "-"
    return (f"inspected {stats['frames']} (OK {stats['ok']}, NG {stats['ng']}, ERROR {stats['error']}), "
            f"dropped {stats['dropped']}, latency p50 {p50} ms p99 {p99} ms, camera losses {stats['camera']['losses']}")


def closing_lines(engine: Engine) -> list[str]:
    """One line per sink: where it delivered, how many results it wrote or delivered, how many it lost."""
    out = []
    for sink, h in zip(engine.sinks, (engine._health(s) for s in engine.sinks)):
        lost = int(h.get("dropped") or 0) + int(h.get("queued") or 0)
        verb = "written" if h.get("type") == "journal" else "delivered"
        why = f" ({h['last_error']})" if lost and h.get("last_error") else ""
        out.append(f"sink {h.get('name')} {sink_endpoint(sink)}: {h.get('delivered', 0)} {verb}, {lost} lost{why}")
    return out


def loss_report(engine: Engine) -> tuple[int, str | None]:
    """The exit status the line's end deserves, and what to say on standard error about it."""
    lost = {name: n for name, n in engine.losses().items() if n}
    total = sum(lost.values())
    which = ", ".join(f"{name} {n}" for name, n in lost.items())
    if engine.stop_reason:
        text = f"error: the line stopped by itself: {engine.stop_reason}"
        if total:
            text += f"; {total} results were lost ({which})"
        return FAULT_STATUS, text
    if total:
        return LOST_STATUS, f"error: {total} results were lost or not delivered ({which}); the sink lines above say why"
    return 0, None


def run_line(config: LineConfig, *, max_frames: int | None = None, serve: bool = False, host: str = "127.0.0.1",
             port: int = 8000, out: TextIO | None = None, engine: Engine | None = None,
             on_started: Callable[[Engine], None] | None = None, status_every_s: float | None = None) -> int:
    """Runs the line until stopped (or ``max_frames`` grabbed, or the source ends); the exit status."""
    out = out or sys.stdout

    def say(text: str) -> None:
        tell(out, text)

    engine = engine or Engine(config, max_frames=max_frames)
    status: StatusLine | None = None
    web = None
    if serve:
        # The web app (FastAPI, uvicorn) is loaded only when it is served; it starts the way `tavro serve`
        # starts it: the same token rule for a non-loopback host, warning and shutdown.
        from tavro.web.server import WebServer

        web = WebServer(config.root, host, port)
    stop_requested = threading.Event()

    def on_signal(signum: int, _frame: Any) -> None:
        if stop_requested.is_set():
            try:
                tell(sys.stderr, "aborted")
            finally:
                os._exit(ABORT_STATUS)
        stop_requested.set()
        engine.request_stop()
        _console.end_status_row()
        tell(sys.stderr, f"stopping: finishing the frames already grabbed ({signal.Signals(signum).name} again aborts)")

    in_main = threading.current_thread() is threading.main_thread()
    previous = {}
    if in_main:
        for sig in (signal.SIGINT, signal.SIGTERM):
            previous[sig] = signal.signal(sig, on_signal)
    try:
        set_context(config.app_config(), engine)
        if web is not None:
            web.start()  # first: a port in use stops the command before the camera is opened
        engine.start()
        if on_started is not None:
            on_started(engine)
        say(f"line '{config.name}': product '{config.product}', module {config.module}, "
            f"{config.workers} worker(s), camera {engine.stats()['camera']['description']}")
        if web is not None:
            say(f"web app: {web.url}?product={config.product}  (Ctrl+C to stop)")
        if status_every_s:
            status = StatusLine(engine.stats, out, status_every_s)
            status.start()
        while not engine.wait(0.2):
            pass
        if status is not None:
            status.stop()
        stats = engine.stats()
        say(summary_line(stats))
        for text in closing_lines(engine):
            say(text)
        code, report = loss_report(engine)
        if report:
            tell(sys.stderr, report)
        if web is not None and not stop_requested.is_set():
            say("the line has stopped; the web app keeps serving (Ctrl+C to quit)")
            while not stop_requested.wait(0.2):
                pass
        return 1 if engine.error is not None else code
    finally:
        if status is not None:
            status.stop()
        if web is not None:
            web.stop()
        if engine.is_running():
            engine.request_stop()
            engine.wait(30)
        set_context(None, None)
        for sig, handler in previous.items():
            signal.signal(sig, handler)
