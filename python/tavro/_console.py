"""What the line's commands (``run``, ``teach``, ``demo``) tell the console: log lines and a status line.

The library only logs (its loggers have a ``NullHandler``); ``install_logging`` is what a command calls
to have warnings and errors shown on standard error as time-stamped lines. A failure that repeats
(the same message of the same logger, say "journal write failed for frame %s") is shown once and then
summarised ("... repeated 312 times in 10 s") instead of flooding the console with one line per frame.

``StatusLine`` prints the line's counters every few seconds: redrawn in place on a terminal, one line
per interval into a file or pipe (a service's journal).
"""

from __future__ import annotations

import logging
import os
import shlex
import shutil
import sys
import threading
import time
from typing import Any, Callable, TextIO

from tavro._streams import tell

REPEAT_WINDOW_S = 10.0
_FORMAT = "%(asctime)s %(levelname)s %(name)s: %(message)s"


class SummarisingHandler(logging.StreamHandler):
    """Shows the first of a kind of message at once and the count of its repeats once per window."""

    def __init__(self, stream: TextIO | None = None, window_s: float = REPEAT_WINDOW_S,
                 before_write: Callable[[], None] | None = None) -> None:
        super().__init__(stream or sys.stderr)
        self.window_s = window_s
        self.before_write = before_write
        self._seen: dict[tuple[str, int, str], list[Any]] = {}  # key -> [window start, repeats, last record]
        self.setFormatter(logging.Formatter(_FORMAT, "%Y-%m-%d %H:%M:%S"))

    def emit(self, record: logging.LogRecord) -> None:
        key = (record.name, record.levelno, str(record.msg))
        now = record.created
        pending: list[logging.LogRecord] = []
        with_record = True
        self.acquire()
        try:
            entry = self._seen.get(key)
            if entry is not None and now - entry[0] < self.window_s:
                entry[1] += 1
                entry[2] = record
                with_record = False
            else:
                if entry is not None and entry[1]:
                    pending.append(self._summary(entry))
                self._seen[key] = [now, 0, record]
            for other_key, other in list(self._seen.items()):  # windows that ended meanwhile
                if other_key != key and now - other[0] >= self.window_s:
                    if other[1]:
                        pending.append(self._summary(other))
                    del self._seen[other_key]
        finally:
            self.release()
        for summary in pending:
            self._write(summary)
        if with_record:
            self._write(record)

    def _summary(self, entry: list[Any]) -> logging.LogRecord:
        last: logging.LogRecord = entry[2]
        record = logging.makeLogRecord(last.__dict__)
        record.msg = f"{last.getMessage()} (and {entry[1]} more like it in {self.window_s:.0f} s)"
        record.args = None
        record.exc_info = record.exc_text = None
        return record

    def _write(self, record: logging.LogRecord) -> None:
        if self.before_write is not None:
            self.before_write()
        super().emit(record)

    def flush_repeats(self) -> None:
        """Shows the counts of repeats not shown yet (at the end of a command)."""
        self.acquire()
        try:
            pending = [self._summary(e) for e in self._seen.values() if e[1]]
            self._seen.clear()
        finally:
            self.release()
        for record in pending:
            self._write(record)


_installed: SummarisingHandler | None = None
_active_status: "StatusLine | None" = None


def _clear_status() -> None:
    status = _active_status
    if status is not None:
        status.clear()


def end_status_row() -> None:
    """Ends the status line drawn in place on a terminal with a newline, without waiting for its
    lock: for a signal handler, which may interrupt the thread that holds it."""
    status = _active_status
    if status is not None and status._tty and status._drawn:
        status._drawn = False
        try:
            status.stream.write("\n")
            status.stream.flush()
        except (OSError, ValueError):
            pass


def install_logging(level: int = logging.WARNING, stream: TextIO | None = None,
                    before_write: Callable[[], None] | None = None) -> SummarisingHandler:
    """Shows tavro's log lines of ``level`` and above on ``stream`` (standard error); idempotent."""
    global _installed
    logger = logging.getLogger("tavro")
    if _installed is not None:
        logger.removeHandler(_installed)
    handler = SummarisingHandler(stream, before_write=before_write or _clear_status)
    handler.setLevel(level)
    logger.addHandler(handler)
    if logger.level == logging.NOTSET or logger.level > level:
        logger.setLevel(level)
    _installed = handler
    return handler


def uninstall_logging() -> None:
    global _installed
    if _installed is not None:
        _installed.flush_repeats()
        logging.getLogger("tavro").removeHandler(_installed)
        _installed = None


def sink_health_text(sinks: list[dict[str, Any]]) -> str:
    parts = []
    for s in sinks:
        if s.get("type") == "journal":
            state = "ok" if s.get("connected", True) else "FAILING"
        else:
            state = "up" if s.get("connected") else "DOWN"
        lost = s.get("dropped") or 0
        queued = s.get("queued") or 0
        extra = "".join([f" {queued} queued" if queued else "", f" {lost} lost" if lost else ""])
        parts.append(f"{s.get('name') or s.get('type')} {state}{extra}")
    return ", ".join(parts)


def status_text(stats: dict[str, Any]) -> str:
    text = (f"inspected {stats.get('frames', 0)}, NG {stats.get('ng', 0)}, ERROR {stats.get('error', 0)}, "
            f"{stats.get('fps', 0.0):.1f} frames/s, dropped {stats.get('dropped', 0)}")
    sinks = stats.get("sinks") or []
    if sinks:
        text += f" | {sink_health_text(sinks)}"
    state = stats.get("state")
    if state and state not in ("running", "stopped"):
        text += f" | {state}"
    return text


class StatusLine:
    """Every ``every_s`` seconds, the line's counters on ``stream``: in place on a terminal."""

    def __init__(self, stats: Callable[[], dict[str, Any]], stream: TextIO | None = None,
                 every_s: float = 5.0) -> None:
        self.stats = stats
        self.stream = stream or sys.stderr
        self.every_s = every_s
        self._tty = bool(getattr(self.stream, "isatty", lambda: False)())
        self._drawn = False
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._thread: threading.Thread | None = None

    def start(self) -> None:
        global _active_status
        _active_status = self
        self._thread = threading.Thread(target=self._run, name="tavro-status", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        global _active_status
        if _active_status is self:
            _active_status = None
        self._stop.set()
        if self._thread is not None:
            self._thread.join(5)
        self.clear()

    def clear(self) -> None:
        """Takes the redrawn line off the terminal (before a log line or the summary)."""
        with self._lock:
            if self._tty and self._drawn:
                try:
                    self.stream.write("\r\x1b[2K")
                    self.stream.flush()
                except (OSError, ValueError):
                    pass
                self._drawn = False

    def _run(self) -> None:
        while not self._stop.wait(self.every_s):
            try:
                text = status_text(self.stats())
            except Exception:
                continue
            with self._lock:
                if self._tty:
                    try:
                        self.stream.write("\r\x1b[2K" + time.strftime("%H:%M:%S ") + text)
                        self.stream.flush()
                    except (OSError, ValueError):
                        return
                    self._drawn = True
                else:
                    tell(self.stream, time.strftime("%Y-%m-%d %H:%M:%S ") + text)


def _shown_path(path: str) -> str:
    """``path`` relative to the working folder when it lies below it (``.venv/bin/tavro``)."""
    try:
        rel = os.path.relpath(path)
    except ValueError:
        return path
    return rel if not rel.startswith("..") else path


def command_name() -> str:
    """How to start ``tavro`` again from this shell: ``tavro`` when the shell finds this very command
    on its PATH, else the path of the command (``.venv/bin/tavro``), else ``python -m tavro``."""
    argv0 = sys.argv[0] if sys.argv else ""
    candidates = []
    if os.path.basename(argv0) in ("tavro", "tavro.exe"):
        candidates.append(argv0)
    candidates.append(os.path.join(os.path.dirname(sys.executable), "tavro"))
    on_path = shutil.which("tavro")
    for candidate in candidates:
        if not os.path.isfile(candidate):
            continue
        if on_path and os.path.samefile(on_path, candidate):
            return "tavro"
        return shlex.quote(_shown_path(os.path.abspath(candidate)))
    return f"{shlex.quote(_shown_path(sys.executable))} -m tavro"
